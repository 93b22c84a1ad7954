// The simulated sensor: its logic on a virtual clock, and the program zm4sim
// through its pseudo-terminal, talked to with a plain descriptor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "protocol/frames.h"
#include "protocol/rates.h"
#include "serial/clock.h"
#include "serial/port.h"
#include "serial/termios2.h"
#include "sim/sensor.h"
#include "tests/sim_process.h"

namespace zm4 {
namespace {

using Bytes = std::vector<uint8_t>;
using test::SimProcess;

Bytes ToBytes(const CommandFrame& f) { return Bytes(f.begin(), f.end()); }
Bytes Reply(uint8_t d1, uint8_t d2, uint8_t d3) {
    auto f = MakeReply(d1, d2, d3);
    return Bytes(f.begin(), f.end());
}

// Wire time of n bytes at rate, as the line allows it: 10 bits a byte.
uint64_t WireNs(uint64_t n, uint32_t rate) { return (n * 10'000'000'000ull + rate - 1) / rate; }

// Reply frames anywhere in the bytes.
size_t CountFrames(const Bytes& b) {
    size_t n = 0;
    for (size_t i = 0; i + ReplyFrameSize <= b.size(); ++i)
        if (IsReplyFrame(b.data() + i)) ++n;
    return n;
}

// Reply frames at every sixth byte from the first, as a whole-frame stream has them.
size_t CountAligned(const Bytes& b) {
    size_t n = 0;
    for (size_t i = 0; i + ReplyFrameSize <= b.size(); i += ReplyFrameSize)
        if (IsReplyFrame(b.data() + i)) ++n;
    return n;
}

std::map<std::string, std::string> ParseStats(const std::string& line) {
    std::map<std::string, std::string> m;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = std::min(line.find(' ', i), line.size());
        size_t eq = line.find('=', i);
        if (eq < j) m[line.substr(i, eq - i)] = line.substr(eq + 1, j - eq - 1);
        i = j + 1;
    }
    return m;
}

// ---------------------------------------------------------------------------
// The sensor's logic on a virtual clock.

struct Captured {
    Bytes bytes;
    long accept = -1;  // bytes the next write takes; -1 = all
    sim::LineWriter writer() {
        return [this](const uint8_t* d, size_t n) -> long {
            size_t take = accept < 0 ? n : std::min(n, static_cast<size_t>(accept));
            bytes.insert(bytes.end(), d, d + take);
            return static_cast<long>(take);
        };
    }
};

sim::Sensor MakeSensor(uint32_t rate, uint32_t programRate, uint64_t periodNs = 10'000'000) {
    sim::SensorOptions o;
    o.type = 2;
    o.rate = rate;
    o.periodNs = periodNs;
    o.reading = 0x123456;
    sim::Sensor s(o, 0);
    s.ObserveProgramRate(programRate, 0);
    return s;
}

class SensorPacing : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SensorPacing, NoByteBeforeItsWireTimeIsOver) {
    const uint32_t rate = GetParam();
    auto s = MakeSensor(rate, rate);
    Captured line;
    const uint64_t t0 = 1'000'000;
    s.Receive(FrameMeasure.data(), FrameMeasure.size(), t0);
    for (uint64_t k = 1; k <= ReplyFrameSize; ++k) {
        s.Pump(t0 + WireNs(k, rate) - 1, line.writer());
        EXPECT_EQ(line.bytes.size(), k - 1);
        ASSERT_EQ(s.NextDueNs(), t0 + WireNs(k, rate));
        s.Pump(t0 + WireNs(k, rate), line.writer());
        EXPECT_EQ(line.bytes.size(), k);
    }
    EXPECT_EQ(line.bytes, Reply(0x12, 0x34, 0x56));
    EXPECT_FALSE(s.NextDueNs());
}

TEST_P(SensorPacing, BackToBackStreamKeepsToTheLineLimit) {
    const uint32_t rate = GetParam();
    auto s = MakeSensor(rate, rate, 0);
    Captured line;
    s.Receive(FrameStartContinuous.data(), FrameStartContinuous.size(), 0);
    // Pump at uneven moments; the bytes out never exceed what the line carries.
    uint64_t t = 0;
    for (int i = 0; i < 300; ++i) {
        t += 37'000 + static_cast<uint64_t>(i % 7) * 91'000;
        s.Pump(t, line.writer());
        ASSERT_LE(line.bytes.size(), t * rate / 10'000'000'000ull) << "at " << t << " ns";
        ASSERT_GE(line.bytes.size() + 2 * ReplyFrameSize, t * rate / 10'000'000'000ull) << "the line idles";
    }
    EXPECT_EQ(CountAligned(line.bytes), line.bytes.size() / ReplyFrameSize);
}

INSTANTIATE_TEST_SUITE_P(Rates, SensorPacing, ::testing::Values(9600u, 312500u, 921600u, 1843200u));

TEST(SensorLogic, LateReplyAndRateSwitchWaitForTheirTime) {
    auto s = MakeSensor(921600, 921600);
    Captured line;
    EXPECT_EQ(s.Control("late 5", 0), "ok");
    const auto b = RateFrame(4);  // 115200
    s.Receive(b.data(), b.size(), 0);
    const uint64_t start = 5'000'000;
    s.Pump(start + WireNs(1, 921600) - 1, line.writer());
    EXPECT_TRUE(line.bytes.empty());
    // The rate changes only once the whole answer is on the wire.
    s.Pump(start + WireNs(6, 921600) - 1, line.writer());
    EXPECT_EQ(line.bytes.size(), 5u);
    EXPECT_EQ(s.Rate(), 921600u);
    s.Pump(start + WireNs(6, 921600), line.writer());
    EXPECT_EQ(line.bytes, Reply('>', 0, 0));
    EXPECT_EQ(s.Rate(), 115200u);
}

TEST(SensorLogic, FramesStayWholeWhenTheLineBlocks) {
    const uint32_t rate = 921600;
    auto s = MakeSensor(rate, rate, 0);
    Captured line;
    s.Control("stream on", 0);
    uint64_t t = 0;
    auto pump = [&](long accept) {
        t += 1'000'000;
        line.accept = accept;
        s.Pump(t, line.writer());
    };
    pump(-1);
    pump(3);  // half a frame, then nothing: a frame begun is finished later
    pump(0);
    pump(0);
    auto stats = ParseStats(s.Stats());
    EXPECT_GT(std::stoull(stats["dropped_frames"]), 20u);
    pump(-1);
    pump(-1);
    // Only whole frames reached the line, and the counters agree with it.
    ASSERT_EQ(line.bytes.size() % ReplyFrameSize, 0u);
    EXPECT_EQ(CountAligned(line.bytes), line.bytes.size() / ReplyFrameSize);
    s.Control("stream off", t);
    pump(-1);
    stats = ParseStats(s.Stats());
    EXPECT_EQ(std::stoull(stats["frames_sent"]), line.bytes.size() / ReplyFrameSize);
    EXPECT_EQ(std::stoull(stats["bytes_sent"]), line.bytes.size());
    EXPECT_EQ(stats["queued"], "0");
}

TEST(SensorLogic, TheRestOfAFrameBegunComesOutGarbledAfterASwitch) {
    auto s = MakeSensor(921600, 921600, 0);
    Captured line;
    s.Control("stream on", 0);
    line.accept = 3;  // half a frame out, the rest held back by the writer
    s.Pump(1'000'000, line.writer());
    ASSERT_EQ(line.bytes.size(), 3u);
    s.ObserveProgramRate(460800, 1'000'000);
    s.Control("stream off", 1'000'000);
    line.accept = -1;
    s.Pump(2'000'000, line.writer());
    ASSERT_EQ(line.bytes.size(), ReplyFrameSize);
    EXPECT_EQ(CountFrames(line.bytes), 0u);
    EXPECT_EQ(std::count(line.bytes.begin() + 3, line.bytes.end(), STX), 0);
    auto stats = ParseStats(s.Stats());
    EXPECT_EQ(stats["garbled_in_flight"], "3");
    EXPECT_EQ(stats["garbled_frames"], "1");
}

TEST(SensorLogic, ControlCommandsAreCheckedAndAnswered) {
    auto s = MakeSensor(921600, 921600);
    for (const char* good :
         {"silent on",      "silent off", "late 0",       "stx bad",         "stx ok",     "etx bad",
          "etx ok",         "bcc bad",    "bcc ok",       "cut on",          "cut off",    "extra on",
          "extra off",      "garbage 3",  "b-reply nak",  "b-reply unknown", "b-reply ok", "reading 0a0B0c",
          "reading moving", "type 5",     "rate 1250000", "stream on",       "stream off", "period 0"})
        EXPECT_EQ(s.Control(good, 0), "ok") << good;
    for (const char* bad : {"", "frobnicate", "silent maybe", "late -1", "type 6", "rate 1000", "reading 1000000",
                            "reading xyz", "garbage", "stats now", "b-reply yes"})
        EXPECT_EQ(s.Control(bad, 0).rfind("error", 0), 0u) << '"' << bad << '"';
    EXPECT_EQ(s.Control("stats", 0), s.Stats());
    EXPECT_EQ(ParseStats(s.Stats())["rate"], "1250000");
}

// ---------------------------------------------------------------------------
// zm4sim on its pseudo-terminal.

// Signed, for deadlines that may lie in the past.
int64_t NowNs() { return static_cast<int64_t>(MonotonicNs()); }

// A plain descriptor on the simulator's device, raw at a rate.
class Device {
public:
    Device(const std::string& path, uint32_t rate) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 || !SetRawRate(fd_, rate)) ADD_FAILURE() << "cannot open " << path;
    }
    ~Device() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    void setRate(uint32_t rate) { ASSERT_TRUE(SetRawRate(fd_, rate)); }
    void send(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    void send(const CommandFrame& f) { send(ToBytes(f)); }
    void purge() { tcflush(fd_, TCIFLUSH); }

    // Read until done(bytes) holds or timeoutMs passes.
    template <typename Done>
    Bytes readUntil(Done done, int timeoutMs = 2000) {
        Bytes got;
        const int64_t end = NowNs() + int64_t{timeoutMs} * 1'000'000;
        while (!done(got)) {
            const int64_t left = end - NowNs();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    Bytes read(size_t n, int timeoutMs = 2000) {
        return readUntil([n](const Bytes& b) { return b.size() >= n; }, timeoutMs);
    }
    // Everything up to and including the tail bytes.
    Bytes readThrough(const Bytes& tail, int timeoutMs = 2000) {
        return readUntil(
            [&tail](const Bytes& b) {
                return b.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), b.rbegin());
            },
            timeoutMs);
    }

private:
    int fd_ = -1;
};

bool EndsWith(const Bytes& b, const Bytes& tail) {
    return b.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), b.rbegin());
}
Bytes WithoutTail(Bytes b, const Bytes& tail) {
    b.resize(b.size() - std::min(b.size(), tail.size()));
    return b;
}

std::string LinkName() {
    static int n = 0;
    return "/tmp/zm4sim-test-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

class SimLifecycle : public ::testing::TestWithParam<int> {};

TEST_P(SimLifecycle, AnnouncesServesAndEndsCleanlyOnSignal) {
    const std::string link = LinkName();
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--link", link})) << sim.error();
    struct stat st {};
    ASSERT_EQ(stat(sim.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.path(), target);

    EXPECT_TRUE(sim.stop(GetParam()));
    EXPECT_TRUE(WIFEXITED(sim.status()));
    EXPECT_EQ(WEXITSTATUS(sim.status()), 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";
}

INSTANTIATE_TEST_SUITE_P(Signals, SimLifecycle, ::testing::Values(SIGTERM, SIGINT));

TEST(SimOptions, RefusedWithExitCode2) {
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"}, {"--type", "6"}, {"--rate", "1000"}, {"--reading", "1000000"}, {"--period-us", "x"}, {"--link"},
    };
    for (const auto& args : rows) {
        SimProcess sim;
        EXPECT_FALSE(sim.start(args)) << args[0];
        EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) == 2) << args[0];
    }
}

// A simulator with a fixed reading and a device open at its rate.
class SimTest : public ::testing::Test {
protected:
    static constexpr uint32_t Rate = 921600;
    void Start(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--type", "1", "--reading", "123456"});
        ASSERT_TRUE(sim_.start(args)) << sim_.error();
        dev_ = std::make_unique<Device>(sim_.path(), Rate);
    }
    void SetUp() override { Start(); }
    // Wait until the simulator has taken in count (by key) and sent all it had to.
    bool Settled(const char* key, uint64_t count) {
        return sim_.waitFor([&](auto& m) { return std::stoull(m[key]) == count && m["queued"] == "0"; });
    }
    // Command frames taken in, of every kind, including the ignored ones.
    static uint64_t Received(std::map<std::string, std::string>& m) {
        uint64_t n = 0;
        for (const char* key : {"p?", "M?", "M1", "M0", "B", "unknown", "badcheck"}) n += std::stoull(m[key]);
        return n;
    }
    const Bytes typeReply_ = Reply('1', 0, 0);
    const Bytes reading_ = Reply(0x12, 0x34, 0x56);
    SimProcess sim_;
    std::unique_ptr<Device> dev_;
};

TEST_F(SimTest, AnswersTypeAndReading) {
    for (int type = 0; type <= 5; ++type) {
        ASSERT_EQ(sim_.command("type " + std::to_string(type)), "ok");
        dev_->send(FrameGetType);
        EXPECT_EQ(dev_->read(6), Reply(static_cast<uint8_t>('0' + type), 0, 0));
    }
    dev_->send(FrameMeasure);
    EXPECT_EQ(dev_->read(6), reading_);
    ASSERT_EQ(sim_.command("reading moving"), "ok");
    dev_->send(FrameMeasure);
    Bytes r = dev_->read(6);
    ASSERT_EQ(r.size(), 6u);
    ASSERT_TRUE(IsReplyFrame(r.data()));
    // Within the measuring range around the centre.
    EXPECT_GE(Reading(r.data() + 1), 0x055556u);
    EXPECT_LE(Reading(r.data() + 1), 0x1AAAAAu);
}

TEST_F(SimTest, FrameWithWrongCheckByteIsIgnored) {
    auto bad = FrameGetType;
    bad[4] ^= 0x01;
    dev_->send(bad);
    ASSERT_TRUE(Settled("badcheck", 1));
    EXPECT_EQ(sim_.counter("bytes_sent"), 0u);
    // The next right frame is answered, and only it.
    dev_->send(FrameGetType);
    EXPECT_EQ(dev_->readThrough(typeReply_), typeReply_);
}

TEST_F(SimTest, CountsWhatItReceivesAndSends) {
    const Bytes unknown = ToBytes(MakeCommand('X', '?'));
    Bytes all;
    for (const Bytes& f : {ToBytes(FrameGetType), ToBytes(FrameMeasure), ToBytes(FrameStartContinuous),
                           ToBytes(FrameStopContinuous), ToBytes(RateFrame(7)), unknown})
        all.insert(all.end(), f.begin(), f.end());
    dev_->send(all);  // in one write: the frames are found back to back
    ASSERT_TRUE(Settled("unknown", 1));
    auto m = sim_.stats();
    for (const char* key : {"p?", "M?", "M1", "M0", "B"}) EXPECT_EQ(m[key], "1") << key;
    EXPECT_EQ(m["badcheck"], "0");
    // The stream may have sent frames between M1 and M0; all arrive whole.
    const uint64_t frames = std::stoull(m["frames_sent"]);
    Bytes got = dev_->read(frames * ReplyFrameSize);
    EXPECT_EQ(got.size(), std::stoull(m["bytes_sent"]));
    EXPECT_EQ(CountFrames(got), frames);
    EXPECT_GE(frames, 3u);  // type, reading, rate answer
}

TEST_F(SimTest, AtAnotherRateNothingIsUnderstood) {
    dev_->setRate(115200);
    ASSERT_TRUE(sim_.waitFor([](auto& m) { return m["program_rate"] == "115200"; }));
    dev_->send(FrameGetType);
    ASSERT_TRUE(Settled("dropped_bytes", 5));
    EXPECT_EQ(sim_.counter("p?"), 0u);
    EXPECT_EQ(sim_.counter("bytes_sent"), 0u);
}

TEST(SimRates, StreamAtAnotherRateCarriesNoFrame) {
    SimProcess sim;
    // STX in every data byte: only garbling can keep it off the line.
    ASSERT_TRUE(sim.start({"--stream", "--period-us", "0", "--reading", "020202"})) << sim.error();
    Device dev(sim.path(), 921600);
    dev.setRate(460800);
    ASSERT_TRUE(sim.waitFor([](auto& m) { return m["program_rate"] == "460800"; }));
    dev.purge();
    Bytes got = dev.read(1200);
    ASSERT_GE(got.size(), 1200u);
    EXPECT_EQ(CountFrames(got), 0u);
    EXPECT_EQ(std::count(got.begin(), got.end(), STX), 0);
    EXPECT_GT(sim.counter("garbled_frames"), 0u);
    // Back at the sensor's rate the frames come through.
    // Drop the garbage queued meanwhile; a loaded machine may need a while.
    dev.setRate(921600);
    ASSERT_TRUE(sim.waitFor([](auto& m) { return m["program_rate"] == "921600"; }));
    dev.purge();
    Bytes frames = dev.readUntil([](const Bytes& b) { return CountFrames(b) >= 3; }, 10000);
    EXPECT_GE(CountFrames(frames), 3u);
}

// Bytes the sensor sent at the program's rate but the program had not read
// when it moved to another rate are read at the new one: garbled.
TEST(SimRates, BytesOnTheirWayAcrossASwitchComeOutGarbled) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--period-us", "1000", "--reading", "020202"})) << sim.error();
    Device dev(sim.path(), 921600);
    ASSERT_TRUE(sim.waitFor([](auto& m) { return m["openers"] == "1"; }));
    ASSERT_EQ(sim.command("stream on"), "ok");
    ASSERT_TRUE(sim.waitFor([](auto& m) { return std::stoull(m["frames_sent"]) >= 20; }));
    ASSERT_EQ(sim.command("stream off"), "ok");
    std::map<std::string, std::string> m;
    ASSERT_TRUE(sim.waitFor([&](auto& s) {
        m = s;
        return s["queued"] == "0";
    }));
    // All of it waits unread in the device's queue, sent at 921600.
    const uint64_t sent = std::stoull(m["bytes_sent"]);
    EXPECT_EQ(m["garbled_in_flight"], "0");
    dev.setRate(460800);
    ASSERT_TRUE(sim.waitFor([](auto& s) { return s["program_rate"] == "460800"; }));
    const Bytes got = dev.read(sent);
    EXPECT_EQ(got.size(), sent);
    EXPECT_EQ(CountFrames(got), 0u);
    EXPECT_EQ(std::count(got.begin(), got.end(), STX), 0);
    EXPECT_EQ(sim.counter("garbled_in_flight"), sent);
}

TEST_F(SimTest, RateCommandSwitchesAfterTheAnswer) {
    // Through every rate code, each time from the rate set before.
    for (int i = 0; i < BaudCount; ++i) {
        const uint32_t rate = BaudTable[static_cast<size_t>(i)].rate;
        dev_->send(RateFrame(i));
        EXPECT_EQ(dev_->read(6), Reply('>', 0, 0)) << rate;
        ASSERT_TRUE(sim_.waitFor([&](auto& m) { return m["rate"] == std::to_string(rate); })) << rate;
        dev_->setRate(rate);
        dev_->send(FrameGetType);
        EXPECT_EQ(dev_->read(6), typeReply_) << rate;
    }
    // The old rate is no longer understood.
    dev_->setRate(Rate);
    ASSERT_TRUE(sim_.waitFor([](auto& m) { return m["program_rate"] == "921600"; }));
    dev_->send(FrameGetType);
    ASSERT_TRUE(Settled("dropped_bytes", 5));
}

// One fault switch: what a command then brings, up to a closing right answer
// to M? that shows nothing else followed.
struct FaultRow {
    const char* name;
    std::vector<const char*> controls;
    Bytes command;
    Bytes expected;
};

class SimFaults : public SimTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(SimFaults, ReplyAsSwitched) {
    const FaultRow& row = GetParam();
    for (const char* c : row.controls) ASSERT_EQ(sim_.command(c), "ok") << c;
    if (!row.command.empty()) {
        dev_->send(row.command);
        ASSERT_TRUE(sim_.waitFor([](auto& m) { return Received(m) == 1 && m["queued"] == "0"; }));
    }
    for (const char* off : {"silent off", "stx ok", "etx ok", "bcc ok", "cut off", "extra off", "late 0"})
        ASSERT_EQ(sim_.command(off), "ok");
    dev_->send(FrameMeasure);
    Bytes got = dev_->readThrough(reading_);
    ASSERT_TRUE(EndsWith(got, reading_)) << "no closing answer: the sensor changed its rate or went quiet";
    EXPECT_EQ(WithoutTail(got, reading_), row.expected);
}

const Bytes TypeQuery = ToBytes(FrameGetType);

INSTANTIATE_TEST_SUITE_P(
    Switches, SimFaults,
    ::testing::Values(
        FaultRow{"none", {}, TypeQuery, Reply('1', 0, 0)}, FaultRow{"silent", {"silent on"}, TypeQuery, {}},
        FaultRow{"late", {"late 20"}, TypeQuery, Reply('1', 0, 0)},
        FaultRow{"badstx", {"stx bad"}, TypeQuery, {sim::BadStxByte, '1', 0, 0, ETX, '1' ^ ETX}},
        FaultRow{"badetx", {"etx bad"}, TypeQuery, {STX, '1', 0, 0, sim::BadEtxByte, '1' ^ ETX}},
        FaultRow{"badbcc", {"bcc bad"}, TypeQuery, {STX, '1', 0, 0, ETX, '1' ^ ETX ^ 0x01}},
        FaultRow{"cut", {"cut on"}, TypeQuery, {STX, '1', 0, 0, ETX}},
        FaultRow{"extra", {"extra on"}, TypeQuery, {STX, '1', 0, 0, ETX, '1' ^ ETX, sim::ExtraByte}},
        FaultRow{"allframes",
                 {"stx bad", "bcc bad"},
                 ToBytes(FrameMeasure),
                 {sim::BadStxByte, 0x12, 0x34, 0x56, ETX, 0x73 ^ 0x01}},
        // Refused or not understood: the sensor stays at its rate, or the
        // closing answer would not come.
        FaultRow{"rate-nak", {"b-reply nak"}, ToBytes(RateFrame(4)), Reply('?', 0, 0)},
        FaultRow{"rate-unknown", {"b-reply unknown"}, ToBytes(RateFrame(4)), Reply(sim::UnknownRateAnswer, 0, 0)},
        FaultRow{"rate-bad-code", {}, ToBytes(MakeCommand('B', 'Z')), Reply('?', 0, 0)},
        FaultRow{"rate-same", {}, ToBytes(RateFrame(7)), Reply('>', 0, 0)}),
    [](const auto& row) {
        std::string n = row.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

TEST_F(SimTest, GarbageBurstHasNoStx) {
    ASSERT_EQ(sim_.command("garbage 500"), "ok");
    dev_->send(FrameMeasure);
    Bytes got = dev_->readThrough(reading_);
    ASSERT_EQ(got.size(), 500u + ReplyFrameSize);
    EXPECT_EQ(std::count(got.begin(), got.end() - ReplyFrameSize, STX), 0);
}

TEST_F(SimTest, StreamStartsAndStops) {
    ASSERT_EQ(sim_.command("period 1000"), "ok");
    ASSERT_EQ(sim_.command("reading moving"), "ok");
    dev_->send(FrameStartContinuous);
    Bytes frames = dev_->readUntil([](const Bytes& b) { return b.size() >= 20 * ReplyFrameSize; });
    ASSERT_GE(frames.size(), 20 * ReplyFrameSize);
    dev_->send(FrameStopContinuous);
    ASSERT_TRUE(sim_.waitFor([](auto& m) { return m["M0"] == "1" && m["streaming"] == "0" && m["queued"] == "0"; }));
    ASSERT_EQ(sim_.command("reading 123456"), "ok");
    dev_->send(FrameMeasure);
    Bytes rest = dev_->readThrough(reading_);
    frames.insert(frames.end(), rest.begin(), rest.end());
    // Whole frames only, every one counted, and after M0 none but the answer.
    ASSERT_EQ(frames.size() % ReplyFrameSize, 0u);
    const uint64_t sent = sim_.counter("frames_sent");
    EXPECT_EQ(CountAligned(frames), sent);
    EXPECT_EQ(frames.size(), sent * ReplyFrameSize);
    // The readings move.
    std::vector<uint32_t> readings;
    for (size_t i = 0; i + ReplyFrameSize < frames.size(); i += ReplyFrameSize)
        readings.push_back(Reading(&frames[i + 1]));
    EXPECT_GT(std::count_if(readings.begin(), readings.end(), [&](uint32_t r) { return r != readings[0]; }), 0);
}

class SimStreamLimit : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SimStreamLimit, NeverFasterThanTheLine) {
    const uint32_t rate = GetParam();
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--rate", std::to_string(rate), "--period-us", "0"})) << sim.error();
    Device dev(sim.path(), rate);
    const int64_t t0 = NowNs();
    dev.send(FrameStartContinuous);
    Bytes got = dev.readUntil([&](const Bytes&) { return NowNs() - t0 > 30'000'000; }, 1000);
    const int64_t t1 = NowNs();
    ASSERT_FALSE(got.empty());
    // A correctness bound, not a timing: every byte needs its 10 bit times
    // on the line after M1 was written, so no more can have arrived.
    const uint64_t elapsed = static_cast<uint64_t>(t1 - t0);
    EXPECT_LE(got.size(), elapsed * rate / 10'000'000'000ull);
    EXPECT_LE(CountAligned(got), elapsed * (rate / 60) / 1'000'000'000ull + 1);
}

// 1843200 bit/s: 30720 frames a second at most.
INSTANTIATE_TEST_SUITE_P(Rates, SimStreamLimit, ::testing::Values(115200u, 1843200u));

TEST_F(SimTest, SeesTheProgramsRateChanges) {
    for (uint32_t rate : {9600u, 19200u}) {
        dev_->setRate(rate);
        ASSERT_TRUE(sim_.waitFor([&](auto& m) { return m["program_rate"] == std::to_string(rate); }));
    }
    auto m = sim_.stats();
    EXPECT_EQ(m["rate_changes"], "2");
    // rate@milliseconds since start, in order.
    const std::string& log = m["rate_log"];
    uint64_t first = 0, second = 0;
    ASSERT_EQ(std::sscanf(log.c_str(), "9600@%" SCNu64 ",19200@%" SCNu64, &first, &second), 2) << log;
    EXPECT_LE(first, second);
}

TEST_F(SimTest, ProgramMayCloseAndReopenTheDevice) {
    dev_.reset();
    auto system = MakeSystem();
    for (int round = 0; round < 3; ++round) {
        auto port = system->Open(sim_.path());  // exclusive: flock and TIOCEXCL
        ASSERT_TRUE(port) << "round " << round;
        LineSettings ls;
        ASSERT_TRUE(port->GetState(ls));
        ls.baudRate = Rate;
        ASSERT_TRUE(port->SetState(ls));
        size_t n = 0;
        ASSERT_TRUE(port->Write(FrameGetType.data(), FrameGetType.size(), n));
        ASSERT_TRUE(Settled("p?", static_cast<uint64_t>(round) + 1));
        Bytes got(6);
        uint32_t errors = 0;
        PortStatus status;
        const int64_t end = NowNs() + 2'000'000'000;
        while (port->ClearError(errors, status) && status.inQueue < 6 && NowNs() < end) {
            EXPECT_EQ(errors, 0u) << "a pseudo-terminal reports no line errors";
        }
        ASSERT_TRUE(port->Read(got.data(), got.size(), n));
        EXPECT_EQ(got, typeReply_);
        port.reset();
        // Once the program has let go, its exclusive flag does not turn away its next open.
        ASSERT_TRUE(sim_.waitFor([](auto& m) { return m["openers"] == "0"; }));
        int fd = open(sim_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int exclusive = -1;
        ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0);
        close(fd);
    }
}

}  // namespace
}  // namespace zm4
