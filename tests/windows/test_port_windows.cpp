// The Windows port layer against the simulated sensor. Under Wine the test
// script serves zm4sim on a COM port (ZM4_SIM_PORT) and lets each test set
// the simulator's state through its control line (ZM4_SIM_CONTROL); every
// test starts from a fresh simulator at 921600 bit/s.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/exception.h"
#include "protocol/exchange.h"
#include "protocol/line.h"
#include "protocol/rates.h"
#include "protocol/scanner.h"
#include "serial/clock.h"
#include "serial/log.h"
#include "serial/port.h"
#include "serial/port_names.h"
#include "tests/windows/sim_control.h"

namespace zm4 {
namespace {

using test::SimControl;
using test::SimPortName;

// Generous bound for waits on the simulator; only a broken port reaches it.
constexpr uint64_t WaitLimitMs = 10000;
constexpr uint32_t ReplyTimeoutMs = 150;
constexpr uint32_t SimRate = 921600;

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The rates with a speed code of their own; 1843200, 312500, 625000 and
// 1250000 are custom rates.
bool StandardRate(uint32_t rate) { return rate != 1843200 && rate != 312500 && rate != 625000 && rate != 1250000; }

std::vector<uint32_t> StandardRates() {
    std::vector<uint32_t> rates;
    for (const BaudEntry& e : BaudTable)
        if (StandardRate(e.rate)) rates.push_back(e.rate);
    return rates;
}

class WindowsPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (SimPortName().empty())
            GTEST_SKIP() << "no simulator on a COM port: scripts/test-windows.sh serves one under Wine";
        ASSERT_TRUE(sim_.Connect()) << sim_.Error();
        ASSERT_EQ(sim_.Command("start --rate " + std::to_string(SimRate)), "ok");
        system_ = MakeSystem();
        PortError why;
        port_ = system_->Open(SimPortName(), why);
        ASSERT_NE(port_, nullptr) << why.reason;
        SetRateSeen(SimRate);
    }

    void Sim(const std::string& line) { ASSERT_EQ(sim_.Command(line), "ok") << line; }

    bool SetRate(uint32_t rate) { return SetLineRate(port_.get(), rate, 28); }

    // One counter of the simulator's stats line, as text ("" when missing).
    std::string SimStat(const std::string& key) {
        const std::string line = " " + sim_.Command("stats");
        const size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) return {};
        const size_t from = at + key.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    }

    // Set the rate and wait until the simulator has seen it: it looks at the
    // line's rate between its reads, and bytes that come before it noticed
    // count as sent at the old rate.
    void SetRateSeen(uint32_t rate) {
        ASSERT_TRUE(SetRate(rate)) << rate << ": " << port_->Error().reason;
        const uint64_t end = MonotonicMs() + WaitLimitMs;
        while (SimStat("program_rate") != std::to_string(rate))
            ASSERT_LT(MonotonicMs(), end) << "the simulator did not see " << rate;
    }

    ReplyData Exchange(const CommandFrame& frame) {
        uint32_t errors = 0;
        PortStatus status;
        return ReplyExchange(port_.get(), *system_, frame, {}, ReplyTimeoutMs, errors, status, nullptr);
    }

    // Wait (bounded) until the input queue holds at least n bytes; the count.
    uint32_t WaitQueued(uint32_t n) {
        uint32_t errors = 0;
        PortStatus status;
        const uint64_t end = MonotonicMs() + WaitLimitMs;
        while (MonotonicMs() < end) {
            if (!port_->ClearError(errors, status)) {
                ADD_FAILURE() << "ClearError: " << port_->Error().reason;
                break;
            }
            if (status.inQueue >= n) break;
            port_->WaitForInput(50);
        }
        return status.inQueue;
    }

    uint32_t Queued() {
        uint32_t errors = 0;
        PortStatus status;
        EXPECT_TRUE(port_->ClearError(errors, status)) << port_->Error().reason;
        EXPECT_EQ(errors, 0u) << "a pseudo-terminal has no line errors";
        return status.inQueue;
    }

    SimControl sim_;
    std::unique_ptr<SerialSystem> system_;
    std::unique_ptr<Port> port_;
};

TEST(WindowsOpenTest, FailuresKeepTheirReason) {
    auto system = MakeSystem();
    PortError why;
    EXPECT_EQ(system->Open("COM250", why), nullptr);
    EXPECT_EQ(why.kind, PortFailure::Missing);
    EXPECT_EQ(why.code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(why.reason, "does not exist");

    // A file opens, but it takes no serial time-outs.
    char dir[MAX_PATH];
    char file[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "zm4", 0, file), 0u);
    EXPECT_EQ(system->Open(file, why), nullptr);
    DeleteFileA(file);
    EXPECT_EQ(why.kind, PortFailure::NotSerial);
    EXPECT_NE(why.code, 0);
    EXPECT_FALSE(why.reason.empty());
    EXPECT_EQ(why.reason.find_first_of("\r\n"), std::string::npos) << why.reason;
}

TEST_F(WindowsPortTest, NamesOfThePortOpenIt) {
    port_.reset();
    std::string lower = SimPortName();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string& name : {SimPortName(), lower, "\\\\.\\" + SimPortName()}) {
        PortError why;
        EXPECT_NE(system_->Open(name, why), nullptr) << name << ": " << why.reason;
        EXPECT_FALSE(why) << name;
    }
}

// What the backend tells the log, as the Linux one does: opening with the
// rate, rate changes, failures with their reasons, closing.
TEST_F(WindowsPortTest, LogsOpenRatesFailuresAndClose) {
    struct Recorder : log::Sink {
        std::vector<std::string> lines;
        bool Enabled(log::Channel channel, log::Level level) const override {
            return channel == log::Channel::Serial && level == log::Level::Info;
        }
        void Write(log::Channel, log::Level, std::string_view message) override { lines.emplace_back(message); }
    } sink;
    log::SetSink(&sink);
    const std::string name = SimPortName();
    port_.reset();
    {
        auto port = system_->Open(name);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(SetLineRate(port.get(), 115200));
        PortError why;
        EXPECT_EQ(system_->Open("COM250", why), nullptr);
    }
    log::SetSink(nullptr);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{
                              "close " + name,
                              "open " + name + " at " + std::to_string(SimRate) + " bit/s",
                              name + ": rate 115200 bit/s asked, 115200 set",
                              "COM250: cannot open: does not exist",
                              "close " + name,
                          }));
}

// A fresh line's settings can be read, also where Wine cannot describe the
// simulator's pseudo-terminal (its rate then reads as 0, not known).
TEST_F(WindowsPortTest, FreshLineSettingsCanBeRead) {
    port_.reset();
    Sim("start --rate 115200");
    PortError why;
    port_ = system_->Open(SimPortName(), why);
    ASSERT_NE(port_, nullptr) << why.reason;
    LineSettings settings;
    ASSERT_TRUE(port_->GetState(settings)) << port_->Error().reason;
    EXPECT_TRUE(settings.baudRate == 115200 || settings.baudRate == 0) << settings.baudRate;
    EXPECT_EQ(settings.length, 28u);
    ASSERT_NO_FATAL_FAILURE(SetRateSeen(115200));
    EXPECT_EQ(Exchange(FrameGetType), (ReplyData{'1', 0, 0}));
}

TEST_F(WindowsPortTest, SecondOpenIsRefusedAsBusy) {
    if (UnderWine()) GTEST_SKIP() << "Wine lets a COM port be opened twice: needs a real Windows machine";
    PortError why;
    EXPECT_EQ(system_->Open(SimPortName(), why), nullptr);
    EXPECT_EQ(why.kind, PortFailure::Busy);
    EXPECT_EQ(why.reason, "in use by another program");
}

// Each standard rate is set, read back, and carries a reply when the
// simulator is at the same rate.
TEST_F(WindowsPortTest, StandardRatesReadBackAndCarryAReply) {
    for (uint32_t rate : StandardRates()) {
        SCOPED_TRACE(rate);
        Sim("rate " + std::to_string(rate));
        ASSERT_NO_FATAL_FAILURE(SetRateSeen(rate));
        LineSettings now;
        ASSERT_TRUE(port_->GetState(now)) << port_->Error().reason;
        EXPECT_EQ(now.baudRate, rate);
        EXPECT_EQ(now.byteSize, 8);
        EXPECT_EQ(now.parity, 0);
        EXPECT_EQ(now.stopBits, 0);
        ASSERT_TRUE(port_->Purge(PurgeAll));
        try {
            EXPECT_EQ(Exchange(FrameGetType), (ReplyData{'1', 0, 0}));
        } catch (const Exception& e) {
            ADD_FAILURE() << e.Message() << "; simulator: " << sim_.Command("stats");
        }
    }
}

TEST_F(WindowsPortTest, CustomRatesSetOrAreRefused) {
    for (const BaudEntry& e : BaudTable) {
        if (StandardRate(e.rate)) continue;
        SCOPED_TRACE(e.rate);
        if (UnderWine()) {
            // Wine takes the rate and keeps 38400 on a pseudo-terminal: the
            // read-back turns that into a refusal naming the kept rate.
            EXPECT_FALSE(SetRate(e.rate));
            EXPECT_EQ(port_->Error().kind, PortFailure::RateRefused);
            EXPECT_NE(port_->Error().reason.find("38400"), std::string::npos) << port_->Error().reason;
        } else {
            ASSERT_TRUE(SetRate(e.rate)) << port_->Error().reason;
            LineSettings now;
            ASSERT_TRUE(port_->GetState(now));
            EXPECT_EQ(now.baudRate, e.rate);
        }
    }
    if (UnderWine())
        GTEST_SKIP() << "Wine cannot set 312500, 625000, 1250000, 1843200 on a pseudo-terminal: "
                        "needs a real Windows machine";
}

TEST_F(WindowsPortTest, QueueCountReadAndPurge) {
    Sim("garbage 100");
    ASSERT_EQ(WaitQueued(100), 100u);
    uint8_t buf[40];
    size_t got = 0;
    ASSERT_TRUE(port_->Read(buf, sizeof buf, got)) << port_->Error().reason;
    EXPECT_EQ(got, sizeof buf);
    EXPECT_EQ(Queued(), 60u);
    // The transmit side's purge leaves the input alone.
    ASSERT_TRUE(port_->Purge(PurgeTxAbort | PurgeTxClear)) << port_->Error().reason;
    EXPECT_EQ(Queued(), 60u);
    ASSERT_TRUE(port_->Purge(PurgeRxAbort | PurgeRxClear)) << port_->Error().reason;
    EXPECT_EQ(Queued(), 0u);
    // A read of an empty queue returns at once with nothing.
    ASSERT_TRUE(port_->Read(buf, sizeof buf, got));
    EXPECT_EQ(got, 0u);
}

TEST_F(WindowsPortTest, ReplyExchange) {
    struct Row {
        const char* simCommand;  // "" for none
        CommandFrame frame;
        ReplyData data;
        const char* failure;  // "" when the exchange succeeds
    };
    const Row rows[] = {
        {"", FrameGetType, {'1', 0, 0}, ""},
        {"type 3", FrameGetType, {'3', 0, 0}, ""},
        {"reading 123456", FrameMeasure, {0x12, 0x34, 0x56}, ""},
        {"bcc bad", FrameMeasure, {}, "check sum missmatched"},
        {"bcc ok", FrameMeasure, {0x12, 0x34, 0x56}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.simCommand);
        if (*r.simCommand != '\0') Sim(r.simCommand);
        ASSERT_TRUE(port_->Purge(PurgeAll));
        if (*r.failure == '\0') {
            EXPECT_EQ(Exchange(r.frame), r.data);
        } else {
            try {
                Exchange(r.frame);
                ADD_FAILURE() << "no failure";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), r.failure);
            }
        }
    }
}

TEST_F(WindowsPortTest, SilentSensorTimesOut) {
    Sim("silent on");
    try {
        Exchange(FrameGetType);
        ADD_FAILURE() << "no time-out";
    } catch (const EZM4Comm& e) {
        EXPECT_EQ(e.Message(), "read timeout");
    }
    Sim("silent off");
    EXPECT_EQ(Exchange(FrameGetType), (ReplyData{'1', 0, 0}));
}

TEST_F(WindowsPortTest, WaitForInputWakesOnInputAndOtherwiseWaitsItsTime) {
    const uint64_t before = MonotonicMs();
    EXPECT_FALSE(port_->WaitForInput(50));
    EXPECT_GE(MonotonicMs() - before, 50u);

    size_t written = 0;
    ASSERT_TRUE(port_->Write(FrameMeasure.data(), FrameMeasure.size(), written)) << port_->Error().reason;
    EXPECT_EQ(written, FrameMeasure.size());
    EXPECT_TRUE(port_->WaitForInput(static_cast<uint32_t>(WaitLimitMs)));
    EXPECT_GT(Queued(), 0u);
}

// The simulator goes away with the port open: every call reports a failure
// with the system's reason, the wait returns at once, nothing hangs.
TEST_F(WindowsPortTest, OtherEndClosedFailsInsteadOfHanging) {
    EXPECT_EQ(Exchange(FrameGetType), (ReplyData{'1', 0, 0}));
    Sim("stop");
    uint32_t errors = 0;
    PortStatus status;
    EXPECT_FALSE(port_->ClearError(errors, status));
    EXPECT_NE(port_->Error().code, 0);
    EXPECT_FALSE(port_->Error().reason.empty());
    EXPECT_TRUE(port_->WaitForInput(static_cast<uint32_t>(WaitLimitMs)));
    try {
        Exchange(FrameGetType);
        ADD_FAILURE() << "the exchange went through";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "WriteFile() error");
    }
    // Reading what is queued never waits; with the line gone nothing is.
    uint8_t buf[8];
    size_t got = 0;
    port_->Read(buf, sizeof buf, got);
    EXPECT_EQ(got, 0u);
}

// The active sweep's loop: set each rate, purge, ask for the type; only the
// simulator's own rate answers.
class WindowsSweepTest : public WindowsPortTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WindowsSweepTest, OnlyTheSensorsRateAnswers) {
    const uint32_t sensorRate = GetParam();
    Sim("rate " + std::to_string(sensorRate));
    std::vector<uint32_t> answered;
    for (uint32_t rate : StandardRates()) {
        ASSERT_NO_FATAL_FAILURE(SetRateSeen(rate));
        ASSERT_TRUE(port_->Purge(PurgeAll));
        try {
            if (Exchange(FrameGetType) == ReplyData{'1', 0, 0}) answered.push_back(rate);
        } catch (const Exception&) {
            // no answer at this rate
        }
    }
    EXPECT_EQ(answered, std::vector<uint32_t>{sensorRate});
}

INSTANTIATE_TEST_SUITE_P(SensorRates, WindowsSweepTest, ::testing::Values(9600u, 115200u, 921600u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) { return std::to_string(p.param); });

// The reception loop's scan over the continuous output: every byte that
// arrives belongs to a frame.
TEST_F(WindowsPortTest, ReceptionScanCountsEveryFrame) {
    constexpr size_t WantFrames = 200;
    Sim("period 2000");
    Sim("stream on");
    std::vector<uint8_t> pending;
    size_t frames = 0, dropped = 0;
    const uint64_t end = MonotonicMs() + WaitLimitMs;
    while (frames < WantFrames && MonotonicMs() < end) {
        port_->WaitForInput(50);
        uint8_t buf[4096];
        size_t got = 0;
        ASSERT_TRUE(port_->Read(buf, sizeof buf, got)) << port_->Error().reason;
        pending.insert(pending.end(), buf, buf + got);
        const ScanResult r = ScanFrames(pending.data(), pending.size());
        frames += r.frames;
        dropped += r.drop;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(r.drop));
    }
    Sim("stream off");
    EXPECT_GE(frames, WantFrames);
    EXPECT_EQ(dropped, frames * ReplyFrameSize) << "bytes outside frames";
}

// The registry key's plain-string values, in natural order. Writes test
// values into the key, which needs the right to change HKLM.
TEST(WindowsListTest, RegistryPortsInNaturalOrder) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "cannot write HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM (not an administrator)";
    struct Value {
        const char* name;
        DWORD type;
        const char* data;
    };
    const Value values[] = {
        {"\\Device\\Zm4Test10", REG_SZ, "COM210"},
        {"\\Device\\Zm4Test2", REG_SZ, "COM202"},
        {"\\Device\\Zm4Test9", REG_SZ, "COM209"},
        {"\\Device\\Zm4TestExpand", REG_EXPAND_SZ, "COM277"},
    };
    for (const Value& v : values)
        ASSERT_EQ(RegSetValueExA(key, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.data),
                                 static_cast<DWORD>(strlen(v.data) + 1)),
                  ERROR_SUCCESS);
    const DWORD number = 7;
    ASSERT_EQ(RegSetValueExA(key, "\\Device\\Zm4TestNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                             sizeof number),
              ERROR_SUCCESS);

    const std::vector<std::string> listed = MakeSystem()->ListPorts();

    for (const Value& v : values) RegDeleteValueA(key, v.name);
    RegDeleteValueA(key, "\\Device\\Zm4TestNumber");
    RegCloseKey(key);

    auto at = [&](const char* name) { return std::find(listed.begin(), listed.end(), name) - listed.begin(); };
    const auto end = static_cast<std::ptrdiff_t>(listed.size());
    ASSERT_LT(at("COM202"), end);
    ASSERT_LT(at("COM209"), end);
    ASSERT_LT(at("COM210"), end);
    EXPECT_LT(at("COM202"), at("COM209"));
    EXPECT_LT(at("COM209"), at("COM210"));
    EXPECT_EQ(at("COM277"), end) << "an expandable string is no port name";
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), NaturalLess));
}

TEST(WindowsClockTest, TickCountAndMonotonicClockMove) {
    auto system = MakeSystem();
    const uint32_t tick = system->TickCount();
    const uint64_t start = MonotonicNs();
    uint64_t last = start;
    // The tick count moves in steps (about 16 ms under Wine): wait for one.
    while (system->TickCount() == tick && MonotonicNs() - start < WaitLimitMs * 1000000u) {
        const uint64_t now = MonotonicNs();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_NE(system->TickCount(), tick);
    EXPECT_GT(MonotonicNs(), start);
}

}  // namespace
}  // namespace zm4
