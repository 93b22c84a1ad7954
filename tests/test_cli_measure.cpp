// zm4ctl stats and zm4ctl spectrum end to end: the built program as a child
// process, on recordings written here and against the simulated sensor with
// a signal. Every expected figure is worked out here from the readings by
// the plain formulas.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "protocol/readout.h"
#include "protocol/rows.h"
#include "serial/clock.h"
#include "tests/sim_process.h"

#ifndef ZM4CTL_PATH
#error "ZM4CTL_PATH must name zm4ctl"
#endif

namespace zm4::test {
namespace {

struct Result {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out, err;
};

// zm4ctl run to its end (killed after timeoutMs): stdout, stderr, status.
Result Zm4ctl(const std::vector<std::string>& args, int timeoutMs = 30000) {
    Result r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    std::vector<std::string> argv0{ZM4CTL_PATH};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    int fds[2] = {out[0], err[0]};
    std::string* into[2] = {&r.out, &r.err};
    const uint64_t end = MonotonicNs() / 1'000'000 + static_cast<uint64_t>(timeoutMs);
    while (fds[0] >= 0 || fds[1] >= 0) {
        const uint64_t now = MonotonicNs() / 1'000'000;
        if (now >= end) {
            kill(pid, SIGKILL);
            r.err += "\n[killed: no exit within the time-out]";
            break;
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(end - now)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The members of a one-line JSON object whose values are numbers, null or
// a list (kept as text): "key" -> text.
std::map<std::string, std::string> JsonMembers(const std::string& line) {
    std::map<std::string, std::string> m;
    const std::regex member(R"re("([a-z_]+)":(\[[^\]]*\]|[^,}\]]+))re");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), member); it != std::sregex_iterator(); ++it)
        m.emplace((*it)[1], (*it)[2]);
    return m;
}

// A JSON number read back as strtod reads it (none for null).
std::optional<double> Num(const std::map<std::string, std::string>& m, const std::string& key) {
    const auto it = m.find(key);
    if (it == m.end() || it->second == "null") return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    return *end == '\0' ? std::optional<double>(v) : std::nullopt;
}

// The figures of values by the plain formulas, in long double.
struct Figures {
    double mean = 0, sd = 0, min = 0, max = 0;
};
Figures FiguresOf(const std::vector<double>& v) {
    long double sum = 0;
    for (double x : v) sum += x;
    const long double mean = sum / v.size();
    long double sq = 0;
    for (double x : v) sq += (x - mean) * (x - mean);
    return {static_cast<double>(mean), static_cast<double>(std::sqrt(sq / (v.size() - 1))),
            *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// The nearest count of mm from the range's centre: 1.5 / 1048575 of a half
// range per count, 0x100000 the centre.
uint32_t Count(double mm, double halfRange) {
    return static_cast<uint32_t>(std::lround(0x100000 + mm / (halfRange * 1.5 / 1048575.0)));
}

class CliMeasure : public ::testing::Test {
protected:
    const std::string base = ::testing::TempDir() + "zm4ctl_measure_" + std::to_string(getpid());
    std::vector<std::string> files;
    SimProcess sim;

    // A recording of readings at t = i / rate, in format, with the mm column
    // of type (or none with type -1).
    std::string Write(const std::string& name, RecordFormat format, const std::vector<uint32_t>& readings, double rate,
                      int type, const std::string& tail = "") {
        std::string text = RecordHeader(format);
        const double center = type >= 0 ? TypeTable[type].center : 0, half = type >= 0 ? TypeTable[type].halfRange : 0;
        for (size_t i = 0; i < readings.size(); ++i)
            AppendReadingRow(text, format, static_cast<double>(i) / rate, readings[i], center, half);
        text += tail;
        const std::string path = base + name;
        std::ofstream(path, std::ios::binary) << text;
        files.push_back(path);
        return path;
    }
    void TearDown() override {
        sim.stop();
        for (const std::string& f : files) std::remove(f.c_str());
    }
};

// Readings of type 2 (85 mm ± 20): a slow ramp with a wobble, and one spike.
std::vector<uint32_t> Sample(size_t n) {
    std::vector<uint32_t> r;
    for (size_t i = 0; i < n; ++i) r.push_back(0x100000 + static_cast<uint32_t>((i * 37) % 500) + 20 * (i % 3));
    r[n / 2] = 0x180000;
    return r;
}

std::vector<double> Mm(const std::vector<uint32_t>& readings, int type) {
    std::vector<double> v;
    for (uint32_t r : readings) v.push_back(Millimetres(r, TypeTable[type].center, TypeTable[type].halfRange));
    return v;
}

TEST_F(CliMeasure, StatsOfARecordingInEitherFormatWithTheTypeFromItsMmColumn) {
    const std::vector<uint32_t> readings = Sample(400);
    const std::vector<double> mm = Mm(readings, 2);
    const Figures f = FiguresOf(mm);
    for (const RecordFormat format : {RecordFormat::Csv, RecordFormat::Jsonl}) {
        const std::string path = Write(format == RecordFormat::Csv ? ".csv" : ".jsonl", format, readings, 2000.0, 2);
        SCOPED_TRACE(path);
        const Result r = Zm4ctl({"stats", "--input", path, "--format", "json"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const auto m = JsonMembers(r.out);
        EXPECT_EQ(m.at("count"), "400");
        EXPECT_NEAR(*Num(m, "mean_mm"), f.mean, 1e-12);
        EXPECT_NEAR(*Num(m, "std_mm"), f.sd, f.sd * 1e-9);
        // Min and max are values themselves: they read back to the same double.
        EXPECT_EQ(*Num(m, "min_mm"), f.min);
        EXPECT_EQ(*Num(m, "max_mm"), f.max);
        EXPECT_EQ(*Num(m, "pp_mm"), f.max - f.min);
        // (rows - 1) / (last t_s - first t_s), with t_s to the microsecond.
        EXPECT_DOUBLE_EQ(*Num(m, "readings_per_s"), 399 / 0.1995);
        EXPECT_EQ(m.count("cp"), 0u);
    }

    // The text for a person has the same figures, with a '.' in any locale.
    const Result text = Zm4ctl({"stats", "--input", files[0]});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("count        400\n"), std::string::npos) << text.out;
    char mean[64];
    std::snprintf(mean, sizeof mean, "mean         %.6f mm\n", f.mean);
    EXPECT_NE(text.out.find(mean), std::string::npos) << text.out;
}

TEST_F(CliMeasure, StatsWithReferenceFilterAndLimits) {
    const std::vector<uint32_t> readings = Sample(400);
    const std::vector<double> mm = Mm(readings, 2);
    const std::string path = Write(".csv", RecordFormat::Csv, readings, 1000.0, 2);
    double first100 = 0;
    for (int i = 0; i < 100; ++i) first100 += mm[i];
    first100 /= 100;

    // --zero: every value less the mean of the first 100; --master adds MM.
    for (const auto& [option, add] : {std::pair<std::string, double>{"--zero", 0.0}, {"--master", 12.5}}) {
        std::vector<std::string> args = {"stats", "--input", path, "--format", "json", option};
        if (option == "--master") args.push_back("12.5");
        const Result r = Zm4ctl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto m = JsonMembers(r.out);
        EXPECT_NEAR(*Num(m, "mean_mm"), FiguresOf(mm).mean - first100 + add, 1e-9) << option;
        EXPECT_NEAR(*Num(m, "max_mm"), FiguresOf(mm).max - first100 + add, 1e-9) << option;
    }

    // median:3: the middle of each three; the spike is gone.
    std::vector<double> median;
    for (size_t i = 2; i < mm.size(); ++i) {
        double w[3] = {mm[i - 2], mm[i - 1], mm[i]};
        std::sort(w, w + 3);
        median.push_back(w[1]);
    }
    const Figures f = FiguresOf(median);
    ASSERT_LT(f.max, mm[200]);
    // Limits at the filtered values' own min and max: the boundaries are within.
    char limits[128];
    std::snprintf(limits, sizeof limits, "%.17g,%.17g", f.min, f.max);
    Result r = Zm4ctl({"stats", "--input", path, "--filter", "median:3", "--limits", limits, "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = JsonMembers(r.out);
    EXPECT_EQ(m.at("count"), std::to_string(median.size()));
    EXPECT_EQ(*Num(m, "max_mm"), f.max);
    EXPECT_EQ(*Num(m, "low_mm"), f.min);
    EXPECT_EQ(*Num(m, "high_mm"), f.max);
    EXPECT_EQ(m.at("below"), "0");
    EXPECT_EQ(m.at("above"), "0");
    EXPECT_EQ(m.at("within"), std::to_string(median.size()));
    EXPECT_NEAR(*Num(m, "cp"), (f.max - f.min) / (6 * f.sd), 1e-9);
    EXPECT_NEAR(*Num(m, "cpk"), std::min(f.max - f.mean, f.mean - f.min) / (3 * f.sd), 1e-9);

    // The same limits without the filter: the spike lies above, exit 4.
    r = Zm4ctl({"stats", "--input", path, "--limits", limits, "--format", "json"});
    EXPECT_EQ(r.status, 4) << r.err;
    m = JsonMembers(r.out);
    EXPECT_EQ(m.at("above"), std::to_string(std::count_if(mm.begin(), mm.end(), [&](double v) { return v > f.max; })));
    EXPECT_EQ(m.at("below"), std::to_string(std::count_if(mm.begin(), mm.end(), [&](double v) { return v < f.min; })));

    // A flat recording: no sigma, so no Cp or Cpk.
    const std::string flat = Write("_flat.csv", RecordFormat::Csv, std::vector<uint32_t>(50, 0x0BFF06), 100.0, 1);
    r = Zm4ctl({"stats", "--input", flat, "--limits", "28,29", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    m = JsonMembers(r.out);
    EXPECT_EQ(m.at("std_mm"), "0");
    EXPECT_EQ(m.at("cp"), "null");
    EXPECT_EQ(m.at("cpk"), "null");
}

TEST_F(CliMeasure, RecordingsThatCannotBeMeasured) {
    const std::vector<uint32_t> readings = Sample(50);
    const std::string noMm = Write("_nomm.csv", RecordFormat::Csv, readings, 100.0, -1);
    const std::string bad =
        Write("_bad.jsonl", RecordFormat::Jsonl, readings, 100.0, 1, "{\"t_s\":9,\"reading\":\"0BFF06\"}\n");
    // Readings no sensor sends, and an mm column that is not the reading's.
    const std::string wide = Write("_wide.csv", RecordFormat::Csv, readings, 100.0, 2, "9,80000000,15382.000\n");
    const std::string negative = Write("_neg.csv", RecordFormat::Csv, readings, 100.0, -1, "9,FFFFFFFF,\n");
    const std::string otherMm = Write("_mm.csv", RecordFormat::Csv, readings, 100.0, 2, "9,100000,30.000\n");
    const std::string noMmThenWrong = Write("_nomm_wrong.jsonl", RecordFormat::Jsonl, readings, 100.0, -1,
                                            "{\"t_s\":9,\"reading\":\"100000\",\"mm\":86}\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // part of stderr
    };
    const Case cases[] = {
        // No mm column: the type must be given.
        {{"stats", "--input", noMm}, 2, "--type"},
        {{"spectrum", "--input", noMm, "--size", "256"}, 2, "--type"},
        // A malformed line: exit 1, the file and the line named.
        {{"stats", "--input", bad}, 1, bad + ": line 51: "},
        {{"stats", "--input", wide}, 1, wide + ": line 52: reading is not six hex digits"},
        {{"spectrum", "--input", wide, "--size", "256"}, 1, wide + ": line 52: "},
        {{"stats", "--input", negative, "--type", "2"}, 1, negative + ": line 52: reading is not six hex digits"},
        {{"stats", "--input", otherMm}, 1, otherMm + ": line 52: mm 30 is not reading 100000 in mm for type 2"},
        {{"stats", "--input", otherMm, "--type", "1"}, 1, otherMm + ": line 2: "},
        {{"stats", "--input", noMmThenWrong}, 1, noMmThenWrong + ": line 51: mm 86 is not reading 100000"},
        {{"stats", "--input", base + "_missing.csv"}, 3, base + "_missing.csv: cannot open: No such file"},
        {{"spectrum", "--input", noMm, "--type", "1", "--size", "256"}, 1, "needs at least 256"},
        {{"stats", "--input", noMm, "--type", "1", "--filter", "median:51"}, 1, "median:51 needs 51"},
    };
    for (const Case& c : cases) {
        const Result r = Zm4ctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // With the type given, the reading column alone does.
    const Result r = Zm4ctl({"stats", "--input", noMm, "--type", "2", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(*Num(JsonMembers(r.out), "max_mm"), FiguresOf(Mm(readings, 2)).max);
}

// A recording cut off in its last line (a crash while writing) is measured
// without that line, with a warning; a byte-order mark in front is passed
// over.
TEST_F(CliMeasure, ACutLastLineIsLeftOutWithAWarningAndAByteOrderMarkPassedOver) {
    const std::vector<uint32_t> readings = Sample(50);
    const Figures f = FiguresOf(Mm(readings, 2));
    const std::string cut = Write("_cut.csv", RecordFormat::Csv, readings, 100.0, 2, "0.5,1000");
    const std::string cutJson =
        Write("_cut.jsonl", RecordFormat::Jsonl, readings, 100.0, 2, "{\"t_s\":0.5,\"reading\":\"100000\",\"mm\":8");
    std::string text = "\xEF\xBB\xBF" + RecordHeader(RecordFormat::Csv);
    for (size_t i = 0; i < readings.size(); ++i)
        AppendReadingRow(text, RecordFormat::Csv, i / 100.0, readings[i], 85, 20);
    const std::string bom = base + "_bom.csv";
    std::ofstream(bom, std::ios::binary) << text;
    files.push_back(bom);
    // The cut line: after the header and 50 rows in csv, after 50 rows in jsonl.
    for (const auto& [path, line] : {std::pair{cut, "52"}, std::pair{cutJson, "51"}, std::pair{bom, ""}}) {
        SCOPED_TRACE(path);
        const Result r = Zm4ctl({"stats", "--input", path, "--format", "json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto m = JsonMembers(r.out);
        EXPECT_EQ(m.at("count"), "50");
        EXPECT_EQ(*Num(m, "max_mm"), f.max);
        if (path == bom)
            EXPECT_EQ(r.err, "");
        else
            EXPECT_EQ(r.err.rfind("zm4ctl: " + path + ": line " + line + ": the last line is cut off (", 0), 0u)
                << r.err;
    }
}

TEST_F(CliMeasure, BadCallsExitTwo) {
    const std::string path = Write(".csv", RecordFormat::Csv, Sample(10), 100.0, 2);
    const std::vector<std::vector<std::string>> calls = {
        {"stats"},
        {"stats", "/dev/null", "--input", path},
        {"stats", "--input", path, "-r", "9600"},
        {"stats", "--input", path, "-d", "2"},
        {"stats", "/dev/null", "-d", "2", "-n", "100"},
        {"stats", "--input", path, "--filter", "median:4"},
        {"stats", "--input", path, "--filter", "median:1025"},
        {"stats", "--input", path, "--filter", "avg:1"},
        {"stats", "--input", path, "--filter", "avg:65537"},
        {"stats", "--input", path, "--filter", "mean:4"},
        {"stats", "--input", path, "--limits", "30.05,29.95"},
        {"stats", "--input", path, "--limits", "30"},
        {"stats", "--input", path, "--zero", "--master", "1"},
        {"stats", "--input", path, "--format", "csv"},
        {"spectrum", "--input", path, "--size", "1000"},
        {"spectrum", "--input", path, "--size", "128"},
        {"spectrum", "--input", path, "--size", "2097152"},
        {"spectrum", "--input", path, "--peaks", "0"},
        {"spectrum", "--input", path, "--sample-rate", "-5"},
    };
    for (const auto& args : calls) {
        const Result r = Zm4ctl(args);
        EXPECT_EQ(r.status, 2) << args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zm4ctl: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(Zm4ctl({"stats", "/nonexistent/ttyZM4"}).status, 3);
}

// Times that do not run steadily tell no rate: the spectrum is refused
// naming the line unless the rate is given, and stats says why its rate is
// unknown.
TEST_F(CliMeasure, TimesThatDoNotRunSteadilyTellNoRate) {
    const std::vector<uint32_t> readings = Sample(1000);
    std::string tail;
    const SensorType& t = TypeTable[2];
    for (int i = 0; i < 300; ++i)
        AppendReadingRow(tail, RecordFormat::Csv, 5.999 + i / 1000.0, readings[i], t.center, t.halfRange);
    // The header is line 1: the row at 0.999 s is line 1001.
    const std::string gap = Write("_gap.csv", RecordFormat::Csv, readings, 1000.0, 2, tail);

    Result r = Zm4ctl({"spectrum", "--input", gap, "--size", "256"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(gap + ": the times do not run steadily: a gap of 5.0 s after line 1001"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");

    r = Zm4ctl({"spectrum", "--input", gap, "--size", "256", "--sample-rate", "1000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("readings taken as evenly spaced (a gap of 5.0 s after line 1001)"), std::string::npos)
        << r.out;

    r = Zm4ctl({"stats", "--input", gap, "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"readings_per_s\":null"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(gap + ": readings/s unknown: a gap of 5.0 s after line 1001"), std::string::npos) << r.err;
}

// A number that is not finite, or a sample rate so small that every peak
// reads 0 Hz, is a usage error naming the option.
TEST_F(CliMeasure, NumbersThatAreNotFiniteAreUsageErrors) {
    const std::string path = Write(".csv", RecordFormat::Csv, Sample(10), 100.0, 2);
    struct Case {
        std::vector<std::string> args;
        std::string option;
    };
    const Case cases[] = {
        {{"stats", "--input", path, "--master", "nan"}, "--master"},
        {{"stats", "--input", path, "--master", "inf"}, "--master"},
        {{"stats", "--input", path, "--master", "-inf"}, "--master"},
        {{"stats", "--input", path, "--limits", "nan,1"}, "--limits"},
        {{"stats", "--input", path, "--limits", "0,inf"}, "--limits"},
        {{"stats", "/dev/null", "-d", "inf"}, "--duration"},
        {{"spectrum", "--input", path, "--sample-rate", "inf"}, "--sample-rate"},
        {{"spectrum", "--input", path, "--sample-rate", "nan"}, "--sample-rate"},
        {{"spectrum", "--input", path, "--sample-rate", "0.0009"}, "--sample-rate"},
        {{"record", "/dev/null", "-d", "nan"}, "--duration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = Zm4ctl(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.option), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The least sample rate is taken.
    const std::string more = Write("_more.csv", RecordFormat::Csv, Sample(300), 100.0, 2);
    EXPECT_EQ(Zm4ctl({"spectrum", "--input", more, "--size", "256", "--sample-rate", "0.001"}).status, 0);
}

// The simulator's sine of 37 Hz at 2000 readings a second repeats every 2000
// readings, so any 2000 in a row hold each of its values exactly once. The
// type is given: the type query's 150 ms reply time-out is not what these
// tests are about, and a loaded machine can miss it.
TEST_F(CliMeasure, StatsAgainstTheSimulatorWithASignal) {
    ASSERT_TRUE(sim.start({"--type", "1", "--period-us", "500", "--signal", "sine:37@0.05,offset:0.5"})) << sim.error();
    std::vector<double> mm;
    for (int n = 0; n < 2000; ++n)
        mm.push_back(Millimetres(Count(0.5 + 0.05 * std::sin(2 * std::numbers::pi * 37 * n / 2000.0), 5), 30, 5));
    const Figures f = FiguresOf(mm);
    const double low = 30.46, high = 30.54;
    const auto below = std::count_if(mm.begin(), mm.end(), [&](double v) { return v < low; });
    const auto above = std::count_if(mm.begin(), mm.end(), [&](double v) { return v > high; });
    ASSERT_GT(below + above, 0);

    const Result r =
        Zm4ctl({"stats", sim.path(), "-n", "2000", "--type", "1", "--limits", "30.46,30.54", "--format", "json"});
    ASSERT_EQ(r.status, 4) << r.err;
    const auto m = JsonMembers(r.out);
    EXPECT_EQ(m.at("count"), "2000");
    EXPECT_NEAR(*Num(m, "mean_mm"), f.mean, 1e-9);
    EXPECT_NEAR(*Num(m, "std_mm"), f.sd, f.sd * 1e-9);
    EXPECT_EQ(*Num(m, "min_mm"), f.min);
    EXPECT_EQ(*Num(m, "max_mm"), f.max);
    EXPECT_EQ(m.at("below"), std::to_string(below));
    EXPECT_EQ(m.at("above"), std::to_string(above));
    EXPECT_NEAR(*Num(m, "cp"), (high - low) / (6 * f.sd), 1e-9);
    EXPECT_NEAR(*Num(m, "cpk"), std::min(high - f.mean, f.mean - low) / (3 * f.sd), 1e-9);
    // The simulator's real pace: about 2000 a second on a quiet machine.
    EXPECT_GT(*Num(m, "readings_per_s"), 500.0);
    EXPECT_LT(*Num(m, "readings_per_s"), 4000.0);
}

TEST_F(CliMeasure, TheSimulatorReplaysARecordingThatStatsReadsAlike) {
    const std::vector<uint32_t> readings = Sample(300);
    const std::string path = Write(".csv", RecordFormat::Csv, readings, 1000.0, 2);
    ASSERT_TRUE(sim.start({"--type", "2", "--period-us", "500", "--replay", path})) << sim.error();
    const Result port = Zm4ctl({"stats", sim.path(), "-n", "300", "--type", "2", "--format", "json"});
    const Result file = Zm4ctl({"stats", "--input", path, "--format", "json"});
    ASSERT_EQ(port.status, 0) << port.err;
    ASSERT_EQ(file.status, 0) << file.err;
    const auto p = JsonMembers(port.out), f = JsonMembers(file.out);
    for (const char* key : {"count", "min_mm", "max_mm", "pp_mm"}) EXPECT_EQ(p.at(key), f.at(key)) << key;
    EXPECT_NEAR(*Num(p, "mean_mm"), *Num(f, "mean_mm"), 1e-12);
}

TEST_F(CliMeasure, SpectrumAgainstTheSimulatorWithTwoSines) {
    ASSERT_TRUE(sim.start({"--type", "1", "--period-us", "250", "--signal", "sine:37@0.05,sine:120@0.01,noise:0.001"}))
        << sim.error();
    // Reading n is the signal at n periods, so with the sample rate given
    // the sines sit exactly where they are, however the machine paces the
    // simulator.
    Result r = Zm4ctl({"spectrum", sim.path(), "-n", "6144", "--type", "1", "--size", "2048", "--sample-rate", "4000",
                       "--peaks", "2", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = JsonMembers(r.out);
    EXPECT_EQ(*Num(m, "sample_rate_hz"), 4000.0);
    EXPECT_EQ(m.at("size"), "2048");
    EXPECT_EQ(m.at("segments"), "5");
    EXPECT_EQ(*Num(m, "bin_hz"), 4000.0 / 2048);
    const std::regex peak(R"re(\{"hz":([^,]+),"amplitude_mm":([^}]+)\})re");
    std::vector<std::pair<double, double>> peaks;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), peak); it != std::sregex_iterator(); ++it)
        peaks.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    ASSERT_EQ(peaks.size(), 2u) << r.out;
    const double bin = 4000.0 / 2048;
    EXPECT_NEAR(peaks[0].first, 37.0, bin / 4);
    EXPECT_NEAR(peaks[0].second, 0.05, 0.05 * 0.02);
    EXPECT_NEAR(peaks[1].first, 120.0, bin / 4);
    EXPECT_NEAR(peaks[1].second, 0.01, 0.01 * 0.02);

    // Measured, the rate is the simulator's real pace (about 4000 a second
    // on a quiet machine) and the bins follow it.
    r = Zm4ctl({"spectrum", sim.path(), "-n", "2048", "--type", "1", "--size", "1024", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    m = JsonMembers(r.out);
    const double rate = *Num(m, "sample_rate_hz");
    EXPECT_GT(rate, 1000.0);
    EXPECT_LT(rate, 8000.0);
    EXPECT_EQ(*Num(m, "bin_hz"), rate / 1024);

    // A given sample rate, every bin as csv.
    r = Zm4ctl({"spectrum", sim.path(), "-n", "2048", "--type", "1", "--size", "2048", "--sample-rate", "1000",
                "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream csv(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u + 1025u);
    EXPECT_EQ(lines[0], "hz,amplitude_mm");
    EXPECT_EQ(lines[1].rfind("0,", 0), 0u);
    EXPECT_EQ(lines.back().rfind("500,", 0), 0u);
    // Bin 76 of 1000/2048 Hz each.
    EXPECT_EQ(lines[1 + 76].rfind("37.109375,", 0), 0u);

    // Too few readings for the size.
    r = Zm4ctl({"spectrum", sim.path(), "-n", "500", "--type", "1", "--size", "1024"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("500 readings; --size 1024 needs at least 1024"), std::string::npos) << r.err;
}

// ---- parts ------------------------------------------------------------------

// Type 1 readings at 1000 a second: 50 at 0 mm, then four parts of 40
// readings at 1.2 + k / 100 mm with a wobble, 30 at 0 mm after each, then a
// part still open at the end. Part k runs from index 50 + 70 k.
struct PartRecording {
    std::vector<uint32_t> readings;
    std::vector<std::pair<size_t, size_t>> parts;  // first and last index
};
PartRecording PartSample() {
    PartRecording r;
    for (int i = 0; i < 50; ++i) r.readings.push_back(Count(0, 5));
    for (int k = 0; k < 4; ++k) {
        r.parts.emplace_back(r.readings.size(), r.readings.size() + 39);
        for (int i = 0; i < 40; ++i) r.readings.push_back(Count(1.2 + k / 100.0 + 0.001 * ((i * 7) % 5), 5));
        for (int i = 0; i < 30; ++i) r.readings.push_back(Count(0, 5));
    }
    for (int i = 0; i < 20; ++i) r.readings.push_back(Count(1.2, 5));
    return r;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

TEST_F(CliMeasure, PartsOfARecordingInEitherFormat) {
    const PartRecording rec = PartSample();
    const std::vector<double> mm = Mm(rec.readings, 1);
    // A trim of 4.5 ms leaves 5 readings out at each end; the limits take
    // parts 1 to 3 (31.2x mm) and leave out part 4 (31.23x).
    struct Want {
        double start, end, mean, min, max;
    };
    std::vector<Want> want;
    for (const auto& [first, last] : rec.parts) {
        const std::vector<double> kept(mm.begin() + static_cast<long>(first) + 5,
                                       mm.begin() + static_cast<long>(last) - 4);
        ASSERT_EQ(kept.size(), 30u);
        const Figures f = FiguresOf(kept);
        want.push_back({first / 1000.0, last / 1000.0, f.mean, f.min, f.max});
    }
    for (const RecordFormat format : {RecordFormat::Csv, RecordFormat::Jsonl}) {
        const std::string path =
            Write(format == RecordFormat::Csv ? ".csv" : ".jsonl", format, rec.readings, 1000.0, 1);
        SCOPED_TRACE(path);
        const std::vector<std::string> common = {"parts",  "--input", path,       "--cycle",    "above:30.6:30.4",
                                                 "--trim", "4.5",     "--limits", "31.2,31.225"};
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--format", "csv"});
        Result r = Zm4ctl(args);
        ASSERT_EQ(r.status, 4) << r.err;  // part 4 is NG
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 5u) << r.out;
        EXPECT_EQ(lines[0], "part,start_s,end_s,readings,value_mm,mean_mm,min_mm,max_mm,pp_mm,judgement");
        for (size_t k = 0; k < 4; ++k) {
            const std::vector<std::string> f = Fields(lines[k + 1]);
            ASSERT_EQ(f.size(), 10u) << lines[k + 1];
            EXPECT_EQ(f[0], std::to_string(k + 1));
            EXPECT_EQ(std::stod(f[1]), want[k].start);
            EXPECT_EQ(std::stod(f[2]), want[k].end);
            EXPECT_EQ(f[3], "30");
            EXPECT_NEAR(std::stod(f[4]), want[k].mean, 1e-12);
            EXPECT_EQ(f[4], f[5]);  // average: the value is the mean
            // Min and max are values themselves: they read back exactly.
            EXPECT_EQ(std::strtod(f[6].c_str(), nullptr), want[k].min);
            EXPECT_EQ(std::strtod(f[7].c_str(), nullptr), want[k].max);
            EXPECT_EQ(std::strtod(f[8].c_str(), nullptr), want[k].max - want[k].min);
            EXPECT_EQ(f[9], k < 3 ? "OK" : "NG");
        }
        // The summary: the figures over the four values.
        std::vector<double> values;
        for (const Want& w : want) values.push_back(w.mean);
        const Figures over = FiguresOf(values);
        EXPECT_NE(r.err.find("parts        4\nincomplete   1\n"), std::string::npos) << r.err;
        char line[128];
        std::snprintf(line, sizeof line, "mean         %.6f mm\n", over.mean);
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("OK           3\nNG           1\n"), std::string::npos) << r.err;
        std::snprintf(line, sizeof line, "Cpk          %.3f\n",
                      std::min(31.225 - over.mean, over.mean - 31.2) / (3 * over.sd));
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;

        // jsonl: the same keys, the same numbers; the peak to peak held.
        args = common;
        args.insert(args.end(), {"--format", "jsonl", "--hold", "pp"});
        r = Zm4ctl(args);
        ASSERT_EQ(r.status, 4) << r.err;
        lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(lines[k].rfind("{\"part\":" + std::to_string(k + 1) + ",\"start_s\":", 0), 0u) << lines[k];
            const auto m = JsonMembers(lines[k]);
            EXPECT_EQ(*Num(m, "start_s"), want[k].start);
            EXPECT_EQ(*Num(m, "value_mm"), want[k].max - want[k].min);
            EXPECT_EQ(*Num(m, "pp_mm"), want[k].max - want[k].min);
            EXPECT_NEAR(*Num(m, "mean_mm"), want[k].mean, 1e-12);
            EXPECT_EQ(m.at("judgement"), "\"NG\"");  // a p-p of 4 um is far below 31.2 mm
        }
    }

    // Without limits no judgement (null); --count ends after that many
    // parts; the text table for a person.
    Result r = Zm4ctl({"parts", "--input", files[0], "--cycle", "above:30.6", "--count", "2", "--format", "jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(JsonMembers(r.out).at("judgement"), "null");
    EXPECT_NE(r.err.find("incomplete   0\n"), std::string::npos) << r.err;
    r = Zm4ctl({"parts", "--input", files[0], "--cycle", "count:100"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;  // 350 readings: three parts and the rest
    EXPECT_EQ(lines[1].substr(0, 28), "     1      0.000      0.099");
}

TEST_F(CliMeasure, PartsThatCannotBeFoundOrAreAskedForWrongly) {
    const PartRecording rec = PartSample();
    const std::string path = Write("_parts.csv", RecordFormat::Csv, rec.readings, 1000.0, 1);
    const std::string bad = Write("_bad.csv", RecordFormat::Csv, rec.readings, 1000.0, 1, "0.9,zz,1\n");
    const std::string out = base + "_out.csv";
    files.push_back(out);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // part of stderr
    };
    const Case cases[] = {
        {{"parts", "--input", path}, 2, "--cycle"},
        {{"parts", "--input", path, "--cycle", "above:1:2"}, 2, "LEAVE"},
        {{"parts", "--input", path, "--cycle", "below:2:1"}, 2, "LEAVE"},
        {{"parts", "--input", path, "--cycle", "time:0"}, 2, "MS"},
        {{"parts", "--input", path, "--cycle", "count:0"}, 2, "N"},
        {{"parts", "--input", path, "--cycle", "count:-2"}, 2, "count"},
        {{"parts", "--input", path, "--cycle", "square:5"}, 2, "unknown cycle"},
        {{"parts", "--input", path, "--cycle", "count:5", "--hold", "max"}, 2, "unknown hold"},
        {{"parts", "--input", path, "--cycle", "count:5", "--trim", "-1"}, 2, "--trim"},
        {{"parts", "--input", path, "--cycle", "count:5", "--count", "0"}, 2, "--count"},
        {{"parts", "--input", path, "--cycle", "count:5", "--format", "json"}, 2, "--format"},
        {{"parts", "--input", path, "--cycle", "count:5", "-d", "1"}, 2, "--duration"},
        {{"parts", "/dev/null", "--cycle", "count:5", "-d", "1", "--count", "3"}, 2, "--count"},
        {{"parts", "--input", base + "_missing.csv", "--cycle", "count:5"}, 3, "cannot open"},
        // Never above 40 mm: no part at all, and the file is not made.
        {{"parts", "--input", path, "--cycle", "above:40", "-o", out}, 1, path + ": no complete part: 350 readings"},
        {{"parts", "--input", bad, "--cycle", "count:5"}, 1, bad + ": line 352: "},
        // The output is opened with the first part.
        {{"parts", "--input", path, "--cycle", "count:5", "-o", base + "_none/out.csv"},
         3,
         base + "_none/out.csv: cannot open: No such file"},
    };
    for (const Case& c : cases) {
        const Result r = Zm4ctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status != 1) {
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    // -o FILE takes the rows; stdout stays empty.
    const Result r = Zm4ctl({"parts", "--input", path, "--cycle", "above:30.6", "--format", "csv", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(Lines(text.str()).size(), 5u) << text.str();
}

// The simulator's parts: 20 readings of 1.5 mm above the rest every 50 ms
// at one reading a millisecond, so every part has 20 readings of the same
// count. The type is given (see above).
TEST_F(CliMeasure, PartsAgainstTheSimulatorsPartSignal) {
    ASSERT_TRUE(sim.start({"--type", "1", "--period-us", "1000", "--signal", "part:20@30:1.5,offset:0.25"}))
        << sim.error();
    const double high = Millimetres(Count(1.75, 5), 30, 5);
    const Result r = Zm4ctl({"parts", sim.path(), "--type", "1", "--cycle", "above:31", "--count", "5", "--format",
                             "jsonl", "--limits", "31.7,31.8"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    double lastEnd = -1;
    for (size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(lines[k]);
        const auto m = JsonMembers(lines[k]);
        EXPECT_EQ(m.at("part"), std::to_string(k + 1));
        EXPECT_EQ(m.at("readings"), "20");
        EXPECT_EQ(*Num(m, "value_mm"), high);
        EXPECT_EQ(*Num(m, "pp_mm"), 0.0);
        EXPECT_EQ(m.at("judgement"), "\"OK\"");
        EXPECT_GE(*Num(m, "start_s"), lastEnd);
        lastEnd = *Num(m, "end_s");
    }
    EXPECT_NE(r.err.find("parts        5\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("OK           5\nNG           0\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zm4::test
