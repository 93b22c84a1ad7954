// zm4ctl.exe end to end on Windows: the built program as a child process
// against the simulated sensor on a COM port (ZM4_SIM_PORT), which each test
// sets up through the simulator's control line (ZM4_SIM_CONTROL); its
// stdout, stderr and exit status. Under Wine scripts/test-windows.sh serves
// both.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/rates.h"
#include "protocol/readout.h"
#include "serial/clock.h"
#include "tests/windows/sim_control.h"

#ifndef ZM4CTL_PATH
#error "ZM4CTL_PATH must name zm4ctl.exe"
#endif

namespace zm4::test {
namespace {

// Generous bounds: only a hung program or simulator reaches them.
constexpr DWORD RunLimitMs = 60000;
constexpr uint64_t WaitLimitMs = 10000;

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The program's path as Windows takes it: a cross build names it by its Unix
// path, which Wine reaches through the drive Z:.
std::string Zm4ctlPath() {
    std::string path = ZM4CTL_PATH;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// One argument for a command line as the C runtime splits it.
std::string Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

struct Result {
    DWORD status = 0xFFFFFFFF;  // exit code; 0xFFFFFFFF when it did not start
    std::string out, err;
};

// An inheritable write end for the child and our read end, or false.
bool ChildPipe(HANDLE& read, HANDLE& write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, 0)) return false;
    return SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Everything that comes through the pipe until its writers close it.
void Drain(HANDLE pipe, std::string* into) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
}

// zm4ctl running: its stdout and stderr gathered while it runs, ended by
// its process handle.
class Cli {
public:
    // consoleGroup: the program gets a console and a process group of its
    // own, so that a console control event can reach it alone; otherwise it
    // runs without a console, with only the pipes.
    explicit Cli(const std::vector<std::string>& args, bool consoleGroup = false) {
        HANDLE outWrite = nullptr, errWrite = nullptr;
        if (!ChildPipe(outRead_, outWrite) || !ChildPipe(errRead_, errWrite)) {
            result_.err = "CreatePipe failed: " + std::to_string(GetLastError());
            return;
        }
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        const HANDLE nul =
            CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

        const std::string exe = Zm4ctlPath();
        std::string line = Quoted(exe);
        for (const std::string& a : args) line += " " + Quoted(a);
        std::vector<char> commandLine(line.begin(), line.end());
        commandLine.push_back('\0');

        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul;
        si.hStdOutput = outWrite;
        si.hStdError = errWrite;
        const DWORD flags = consoleGroup ? CREATE_NEW_PROCESS_GROUP : DETACHED_PROCESS;
        const bool started = CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                            nullptr, &si, &pi_) != 0;
        const DWORD startError = GetLastError();
        // Only the child holds the write ends now: its exit ends the reads.
        CloseHandle(outWrite);
        CloseHandle(errWrite);
        if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
        if (!started) {
            result_.err = "CreateProcess " + exe + " failed: " + std::to_string(startError);
            pi_ = {};
            return;
        }
        CloseHandle(pi_.hThread);
        outReader_ = std::thread(Drain, outRead_, &result_.out);
        errReader_ = std::thread(Drain, errRead_, &result_.err);
    }
    Cli(const Cli&) = delete;
    Cli& operator=(const Cli&) = delete;
    ~Cli() {
        if (pi_.hProcess != nullptr) TerminateProcess(pi_.hProcess, 0xFFFFFFFF);
        Wait();
        for (HANDLE h : {outRead_, errRead_})
            if (h != nullptr) CloseHandle(h);
    }

    DWORD pid() const { return pi_.dwProcessId; }

    // The output and exit code once it exits; ended after RunLimitMs.
    Result Wait() {
        if (pi_.hProcess == nullptr) return result_;
        if (WaitForSingleObject(pi_.hProcess, RunLimitMs) != WAIT_OBJECT_0) {
            TerminateProcess(pi_.hProcess, 0xFFFFFFFF);
            WaitForSingleObject(pi_.hProcess, INFINITE);
            timedOut_ = true;
        }
        outReader_.join();
        errReader_.join();
        if (timedOut_) result_.err += "\n[terminated: no exit within the time-out]";
        GetExitCodeProcess(pi_.hProcess, &result_.status);
        CloseHandle(pi_.hProcess);
        pi_ = {};
        return result_;
    }

private:
    HANDLE outRead_ = nullptr, errRead_ = nullptr;
    PROCESS_INFORMATION pi_{};
    std::thread outReader_, errReader_;
    bool timedOut_ = false;
    Result result_;
};

Result Zm4ctl(const std::vector<std::string>& args) { return Cli(args).Wait(); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::regex kCsvRow(R"([0-9]+\.[0-9]{6},[0-9A-F]{6},[0-9]+\.[0-9]{3})");

// Rows of CSV as zm4ctl writes it, on every platform: the header, then rows
// that end in a bare line feed.
void ExpectCsv(const std::string& text, size_t rows) {
    EXPECT_EQ(text.find('\r'), std::string::npos) << "lines end in \\n only";
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), rows + 1) << text.substr(0, 400);
    EXPECT_EQ(lines[0], "t_s,reading,mm");
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], kCsvRow)) << lines[i];
}

// The rates with a speed code of their own; the other four are custom rates.
bool StandardRate(uint32_t rate) { return rate != 1843200 && rate != 312500 && rate != 625000 && rate != 1250000; }

TEST(WindowsCliUsage, BadCallsExitTwoWithTheUsageOnStderr) {
    const std::vector<std::vector<std::string>> calls = {
        {"frobnicate"},
        {"type", "COM9", "--bogus"},
        {"measure", "COM9", "--format", "xml"},
    };
    for (const auto& args : calls) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const Result r = Zm4ctl(args);
        EXPECT_EQ(r.status, 2u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zm4ctl: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Usage: zm4ctl"), std::string::npos) << r.err;
    }
}

TEST(WindowsCliUsage, PublishIsNotBuiltIn) {
    const Result r = Zm4ctl({"publish", "COM9", "--broker", "mqtt://localhost", "--topic", "lab/zm4"});
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zm4ctl: publish is not built in: this zm4ctl was built without libmosquitto\n");
}

TEST(WindowsCliUsage, AMissingPortExitsThree) {
    const Result r = Zm4ctl({"type", "COM42"});
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zm4ctl: COM42: cannot open: does not exist\n");
}

class WindowsCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (SimPortName().empty())
            GTEST_SKIP() << "no simulator on a COM port: scripts/test-windows.sh serves one under Wine";
        ASSERT_TRUE(sim_.Connect()) << sim_.Error();
        port_ = SimPortName();
    }
    void TearDown() override {
        if (!file_.empty()) DeleteFileA(file_.c_str());
    }

    // A fresh simulator with these zm4sim options.
    void Start(const std::string& options) { ASSERT_EQ(sim_.Command("start " + options), "ok") << options; }
    void Sim(const std::string& line) { ASSERT_EQ(sim_.Command(line), "ok") << line; }

    std::map<std::string, std::string> Stats() {
        std::map<std::string, std::string> m;
        std::istringstream in(sim_.Command("stats"));
        for (std::string word; in >> word;) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return m;
    }
    uint64_t Counter(std::map<std::string, std::string>& m, const std::string& key) {
        return m[key].empty() ? UINT64_MAX : std::stoull(m[key]);
    }

    // The counters once the sensor's output has ended (bounded wait).
    std::map<std::string, std::string> QuietStats() {
        std::map<std::string, std::string> m;
        const uint64_t end = MonotonicMs() + WaitLimitMs;
        do {
            m = Stats();
            if (m["streaming"] == "0" && m["queued"] == "0") return m;
        } while (MonotonicMs() < end);
        ADD_FAILURE() << "the sensor's output did not end: " << sim_.Command("stats");
        return m;
    }

    // A fresh file name in the temporary folder.
    const std::string& File() {
        char dir[MAX_PATH];
        char name[MAX_PATH];
        if (GetTempPathA(MAX_PATH, dir) != 0 && GetTempFileNameA(dir, "zm4", 0, name) != 0) file_ = name;
        return file_;
    }

    // The type at each standard (or custom) rate, the rate as the rate list
    // shows it; the simulator at that rate with another type each time.
    void ExpectTypeAtRates(bool standard) {
        int type = 0;
        for (const BaudEntry& e : BaudTable) {
            if (StandardRate(e.rate) != standard) continue;
            SCOPED_TRACE(e.text);
            ASSERT_NO_FATAL_FAILURE(Start("--rate " + std::to_string(e.rate) + " --type " + std::to_string(type)));
            const Result r = Zm4ctl({"type", port_, "-r", e.text});
            EXPECT_EQ(r.status, 0u) << r.err << sim_.Command("stats");
            EXPECT_EQ(r.out, std::to_string(type) + " " + TypeTable[type].caption + "\n");
            EXPECT_EQ(r.err, "");
            type = (type + 1) % static_cast<int>(TypeTable.size());
        }
    }

    SimControl sim_;
    std::string port_;
    std::string file_;
};

TEST_F(WindowsCliTest, TypeAtEachStandardRate) { ExpectTypeAtRates(true); }

TEST_F(WindowsCliTest, TypeAtEachCustomRate) {
    if (UnderWine())
        GTEST_SKIP() << "Wine cannot set 312500, 625000, 1250000, 1843200 on a pseudo-terminal: "
                        "needs a real Windows machine";
    ExpectTypeAtRates(false);
}

TEST_F(WindowsCliTest, MeasureAsTextAndCsv) {
    Start("--rate 230400 --reading 0BFF06");
    Result r = Zm4ctl({"measure", port_, "-r", "230.4k"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, "0BFF06,  28.123mm\n");

    r = Zm4ctl({"measure", port_, "-r", "230400", "-n", "5", "--format", "csv"});
    EXPECT_EQ(r.status, 0u) << r.err;
    ASSERT_NO_FATAL_FAILURE(ExpectCsv(r.out, 5));
    const std::vector<std::string> lines = Lines(r.out);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(lines[i].find(',')), ",0BFF06,28.123");
    auto m = Stats();
    EXPECT_EQ(Counter(m, "p?"), 2u);
    EXPECT_EQ(Counter(m, "M?"), 6u);
}

// The window's failure texts, with the port's name, exit 1.
TEST_F(WindowsCliTest, AFailedExchangeExitsOneWithTheWindowsText) {
    struct Row {
        const char* fault;
        const char* command;
        const char* text;
    };
    const Row rows[] = {
        {"silent on", "type", "read timeout"},
        {"silent on", "measure", "read timeout"},
        {"bcc bad", "type", "check sum missmatched"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fault) + " " + row.command);
        Start("");
        Sim(row.fault);
        const Result r = Zm4ctl({row.command, port_});
        EXPECT_EQ(r.status, 1u);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zm4ctl: " + port_ + ": " + row.text + "\n");
    }
}

// Another program holds the port.
TEST_F(WindowsCliTest, ABusyPortExitsThree) {
    if (UnderWine()) GTEST_SKIP() << "Wine lets a COM port be opened twice: needs a real Windows machine";
    Start("");
    const HANDLE holder =
        CreateFileA(("\\\\.\\" + port_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    const Result r = Zm4ctl({"type", port_});
    CloseHandle(holder);
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zm4ctl: " + port_ + ": cannot open: in use by another program\n");
    auto m = Stats();
    EXPECT_EQ(Counter(m, "p?"), 0u);
}

// The sweep tries the twelve rates from the top; under Wine the four custom
// ones fail as rates the line does not take and are passed over.
class WindowsCliSweepTest : public WindowsCliTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WindowsCliSweepTest, FindsTheSensorsRate) {
    const std::string rate = std::to_string(GetParam());
    Start("--rate " + rate);
    // -v: a failure shows each attempt and its fate.
    const Result r = Zm4ctl({"-v", "sweep", port_});
    EXPECT_EQ(r.status, 0u) << r.err << sim_.Command("stats");
    EXPECT_EQ(r.out, rate + "\n") << r.err << sim_.Command("stats");
    // Only the query at the sensor's own rate reached it.
    auto m = Stats();
    EXPECT_EQ(Counter(m, "p?"), 1u) << sim_.Command("stats");
}

INSTANTIATE_TEST_SUITE_P(SensorRates, WindowsCliSweepTest, ::testing::Values(115200u, 9600u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) { return std::to_string(p.param); });

// A count of readings from a streaming sensor into a file: the type asked
// with the output stopped, every row whole, the output off at the end.
class WindowsCliRecordTest : public WindowsCliTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WindowsCliRecordTest, ACountOfReadingsIntoAFile) {
    const std::string rate = std::to_string(GetParam());
    Start("--rate " + rate + " --stream --period-us 1000 --type 3");
    const std::string file = File();
    ASSERT_FALSE(file.empty());
    const Result r = Zm4ctl({"record", port_, "-r", rate, "-n", "1000", "--format", "csv", "-o", file});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(": 1000 readings in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" " + rate + " bit/s"), std::string::npos) << r.err;
    ASSERT_NO_FATAL_FAILURE(ExpectCsv(ReadWholeFile(file), 1000));
    auto m = QuietStats();
    EXPECT_EQ(Counter(m, "p?"), 1u);
    EXPECT_EQ(Counter(m, "M1"), 1u);
    EXPECT_EQ(Counter(m, "M0"), 2u) << "one before the type query, one at the end";
}

INSTANTIATE_TEST_SUITE_P(Rates, WindowsCliRecordTest, ::testing::Values(115200u, 921600u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) { return std::to_string(p.param); });

// Ctrl+Break at the console ends a recording as SIGINT does: the rows so
// far, all whole, the output off, the summary.
TEST_F(WindowsCliTest, RecordEndsAtCtrlBreakWithWholeLinesAndTheOutputOff) {
    if (UnderWine())
        GTEST_SKIP() << "Wine's console sends no control events (GenerateConsoleCtrlEvent fails): "
                        "needs a real Windows machine";
    // The event goes to a process group on the sender's own console.
    if (!AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED)
        GTEST_SKIP() << "no console to share with the program: " << GetLastError();
    Start("--period-us 1000");
    const std::string file = File();
    ASSERT_FALSE(file.empty());
    Cli cli({"record", port_, "-o", file}, true);
    const uint64_t end = MonotonicMs() + WaitLimitMs;
    for (auto m = Stats(); Counter(m, "M1") < 1 || Counter(m, "frames_sent") < 500; m = Stats())
        ASSERT_LT(MonotonicMs(), end) << "the recording did not start: " << sim_.Command("stats");
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, cli.pid())) << GetLastError();
    const Result r = cli.Wait();
    EXPECT_EQ(r.status, 0u) << r.err;
    const std::string text = ReadWholeFile(file);
    ASSERT_FALSE(text.empty());
    const size_t rows = Lines(text).size() - 1;
    ASSERT_NO_FATAL_FAILURE(ExpectCsv(text, rows));
    EXPECT_GT(rows, 0u);
    EXPECT_NE(r.err.find(": " + std::to_string(rows) + " readings in "), std::string::npos) << r.err;
    auto m = QuietStats();
    EXPECT_EQ(Counter(m, "M0"), 2u) << "one before the type query, one at the end";
    // Every reading the sensor sent is in the file.
    EXPECT_EQ(Counter(m, "frames_sent") - Counter(m, "p?"), rows);
}

// To stdout, with the type given and the output left on: the same CSV bytes
// as in a file, nothing on stderr.
TEST_F(WindowsCliTest, RecordToStdoutKeepsStreaming) {
    Start("--stream --period-us 1000");
    const Result r = Zm4ctl({"record", port_, "-n", "50", "--type", "2", "--keep-streaming", "--quiet"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_NO_FATAL_FAILURE(ExpectCsv(r.out, 50));
    auto m = Stats();
    EXPECT_EQ(Counter(m, "p?"), 0u);
    EXPECT_EQ(Counter(m, "M0"), 0u);
    EXPECT_EQ(m["streaming"], "1");
}

// stats and spectrum on recordings whose figures the test knows: written
// here row by row, the figures worked out here by the plain formulas.
class WindowsCliMeasureTest : public ::testing::Test {
protected:
    std::vector<std::string> files;
    void TearDown() override {
        for (const std::string& f : files) DeleteFileA(f.c_str());
    }
    // A csv recording of type 2 (85 mm +- 20): reading i at t = i / rate.
    std::string Write(const std::string& name, const std::vector<uint32_t>& readings, double rate) {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        const std::string path = std::string(dir) + "zm4ctl_" + std::to_string(GetCurrentProcessId()) + name;
        std::ofstream out(path, std::ios::binary);
        out << "t_s,reading,mm\n";
        char row[96];
        for (size_t i = 0; i < readings.size(); ++i) {
            std::snprintf(row, sizeof row, "%.6f,%06X,%.3f\n", static_cast<double>(i) / rate,
                          static_cast<unsigned>(readings[i]), Mm(readings[i]));
            out << row;
        }
        files.push_back(path);
        return path;
    }
    static double Mm(uint32_t reading) {
        return 85.0 + (static_cast<double>(reading) - 0x100000) * 20.0 * 1.5 / 1048575.0;
    }
    static uint32_t Count(double mm) {
        return static_cast<uint32_t>(std::lround(0x100000 + (mm - 85.0) / (30.0 / 1048575.0)));
    }
};

// The members of a one-line JSON object: "key" -> text.
std::map<std::string, std::string> JsonMembers(const std::string& line) {
    std::map<std::string, std::string> m;
    const std::regex member(R"re("([a-z_]+)":(\[[^\]]*\]|[^,}\]]+))re");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), member); it != std::sregex_iterator(); ++it)
        m.emplace((*it)[1], (*it)[2]);
    return m;
}

TEST_F(WindowsCliMeasureTest, StatsOfARecordingWithKnownFigures) {
    std::vector<uint32_t> readings;
    for (uint32_t i = 0; i < 400; ++i) readings.push_back(0x100000 + (i * 37) % 500 + 20 * (i % 3));
    readings[200] = 0x180000;
    long double sum = 0;
    for (uint32_t r : readings) sum += Mm(r);
    const long double mean = sum / readings.size();
    long double sq = 0;
    for (uint32_t r : readings) sq += (Mm(r) - mean) * (Mm(r) - mean);
    const double sd = static_cast<double>(std::sqrt(sq / (readings.size() - 1)));

    const Result r = Zm4ctl({"stats", "--input", Write(".csv", readings, 2000.0), "--format", "json"});
    ASSERT_EQ(r.status, 0u) << r.err;
    const auto m = JsonMembers(r.out);
    EXPECT_EQ(m.at("count"), "400");
    EXPECT_NEAR(std::stod(m.at("mean_mm")), static_cast<double>(mean), 1e-9);
    EXPECT_NEAR(std::stod(m.at("std_mm")), sd, sd * 1e-9);
    EXPECT_NEAR(std::stod(m.at("max_mm")), Mm(0x180000), 1e-9);
    EXPECT_NEAR(std::stod(m.at("readings_per_s")), 399 / 0.1995, 1e-6);
}

TEST_F(WindowsCliMeasureTest, SpectrumOfARecordedSineReadsItsAmplitude) {
    // 0.05 mm at bin 19 of 2048 readings at 4000 a second (37.109375 Hz),
    // 0.01 mm at bin 61, over 85 mm.
    const double bin = 4000.0 / 2048;
    std::vector<uint32_t> readings;
    for (int i = 0; i < 4096; ++i) {
        const double t = i / 4000.0;
        readings.push_back(Count(85.0 + 0.05 * std::sin(2 * std::numbers::pi * 19 * bin * t) +
                                 0.01 * std::sin(2 * std::numbers::pi * 61 * bin * t)));
    }
    const Result r = Zm4ctl({"spectrum", "--input", Write(".sine.csv", readings, 4000.0), "--size", "2048",
                             "--sample-rate", "4000", "--peaks", "2", "--format", "json"});
    ASSERT_EQ(r.status, 0u) << r.err;
    const std::regex peak(R"re(\{"hz":([^,]+),"amplitude_mm":([^}]+)\})re");
    std::vector<std::pair<double, double>> peaks;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), peak); it != std::sregex_iterator(); ++it)
        peaks.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    ASSERT_EQ(peaks.size(), 2u) << r.out;
    EXPECT_NEAR(peaks[0].first, 19 * bin, bin / 4);
    EXPECT_NEAR(peaks[0].second, 0.05, 0.05 * 0.02);
    EXPECT_NEAR(peaks[1].first, 61 * bin, bin / 4);
    EXPECT_NEAR(peaks[1].second, 0.01, 0.01 * 0.02);
}

TEST_F(WindowsCliMeasureTest, PartsOfARecordingWithKnownFigures) {
    // At 1000 readings a second: 50 at 85 mm, then four parts of 40 readings
    // at 86 + k / 100 mm with a wobble, 30 at 85 mm after each, and a part
    // still open at the end.
    std::vector<uint32_t> readings(50, Count(85.0));
    std::vector<std::pair<size_t, double>> parts;  // first index, mean
    for (int k = 0; k < 4; ++k) {
        const size_t first = readings.size();
        long double sum = 0;
        for (int i = 0; i < 40; ++i) {
            readings.push_back(Count(86.0 + k / 100.0 + 0.001 * ((i * 7) % 5)));
            sum += Mm(readings.back());
        }
        parts.emplace_back(first, static_cast<double>(sum / 40));
        readings.insert(readings.end(), 30, Count(85.0));
    }
    readings.insert(readings.end(), 20, Count(86.0));

    const Result r = Zm4ctl({"parts", "--input", Write(".parts.csv", readings, 1000.0), "--cycle", "above:85.6:85.4",
                             "--limits", "85.9,86.1", "--format", "csv"});
    ASSERT_EQ(r.status, 0u) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "part,start_s,end_s,readings,value_mm,mean_mm,min_mm,max_mm,pp_mm,judgement");
    for (size_t k = 0; k < 4; ++k) {
        std::vector<std::string> f;
        std::istringstream in(lines[k + 1]);
        for (std::string field; std::getline(in, field, ',');) f.push_back(field);
        ASSERT_EQ(f.size(), 10u) << lines[k + 1];
        EXPECT_EQ(f[0], std::to_string(k + 1));
        EXPECT_NEAR(std::stod(f[1]), parts[k].first / 1000.0, 1e-9);
        EXPECT_EQ(f[3], "40");
        EXPECT_NEAR(std::stod(f[5]), parts[k].second, 1e-9);
        EXPECT_EQ(f[9], "OK");
    }
    EXPECT_NE(r.err.find("incomplete   1\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zm4::test
