// zm4ctl end to end: the built program as a child process against the
// simulated sensor on its pseudo-terminal; its stdout, stderr and exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <vector>

#include "protocol/readout.h"
#include "tests/sim_process.h"

#ifndef ZM4CTL_PATH
#error "ZM4CTL_PATH must name zm4ctl"
#endif
#ifndef ZM4COMM_PATH
#error "ZM4COMM_PATH must name zm4comm"
#endif

// Runs the built zm4ctl as a child process and checks what a user would see, its stdout, stderr
// and exit status, against what the simulated sensor counted on the other end of the line. The
// fixture starts a simulator first, since its device path exists only after that; Zm4ctl() then
// runs one command to its end through Cli, which forks the program and gathers both streams. Tests
// that must act in the middle of a run hold a Cli themselves, wait for a simulator counter to show
// how far the program got, then signal it or stop the simulator. Counters add up over the life of
// one simulator, so expected totals cover all commands run since the last Start().
extern char** environ;

namespace zm4::test {
namespace {

// The monotonic clock keeps deadlines right when the system time is set during a test. 12 s and
// 345678901 ns give 12345.
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// A program ended by a signal also leaves status at -1, so a comparison with an expected exit code
// fails for a crash or a time-out kill.
struct Result {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out, err;
};

// zm4ctl running: its stdout and stderr gathered, ended by pid.
class Cli {
public:
    // All strings and pointer arrays are built before fork(), so the child only has to call dup2,
    // execve and _exit. argv and envp point into argv0 and envs, which must not change once the
    // pointers are taken.
    explicit Cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                 const std::string& program = ZM4CTL_PATH) {
        int out[2], err[2];
        // O_CLOEXEC makes the pipe's own descriptors vanish at execve. The copies dup2 puts on 1
        // and 2 do not carry the flag, so the program keeps just those and the streams end when it
        // exits.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv0{program};
        argv0.insert(argv0.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv0) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        // An inherited variable that env also sets is left out, so the program finds one entry per
        // name. With LC_ALL in env, an inherited "LC_ALL=C" is dropped and the given value added
        // below.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (env.count(entry.substr(0, entry.find('='))) == 0) envs.push_back(entry);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and 127 shows up as the exit status.
            _exit(127);
        }
        // The parent has to give up its write ends: while one is open, read() never reports the
        // end of the stream and Wait() would run into its time-out.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Takes effect when a test leaves early, for example at a failed assertion, since Wait()
    // resets pid_. Waiting after the kill reaps the child, so no zombie is left behind.
    ~Cli() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait(5000);
        }
    }
    pid_t pid() const { return pid_; }

    // Gather the output until it exits; killed after timeoutMs.
    Result Wait(int timeoutMs = 20000) {
        // The deadline is fixed once and each poll gets what is left of it, so a program that
        // keeps writing cannot extend its time.
        const int64_t end = NowMs() + timeoutMs;
        // Both streams are read in the same loop; otherwise the program could block on a full
        // stderr pipe while the test waited for stdout. A stream that has ended is -1, which poll
        // ignores, and the loop ends when both are.
        while (out_ >= 0 || err_ >= 0) {
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            const int64_t left = end - NowMs();
            if (left <= 0) {
                // The kill ends the program by signal, so the status below becomes -1, and the
                // added note tells a time-out apart from a crash in the failure output.
                kill(pid_, SIGKILL);
                result_.err += "\n[killed: no exit within the time-out]";
                break;
            }
            if (poll(p, 2, static_cast<int>(left)) <= 0) continue;
            Drain(p[0], out_, result_.out);
            Drain(p[1], err_, result_.err);
        }
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the pid may be given to another process, so it is forgotten here and the
        // destructor sends no signal.
        pid_ = -1;
        result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // Still open only after a time-out; otherwise Drain() has closed both at their end.
        for (int* fd : {&out_, &err_})
            if (*fd >= 0) close(*fd), *fd = -1;
        return result_;
    }

private:
    // Any event counts, a hang-up included, because the last output and the end of the stream are
    // both found by reading. One call takes up to 65536 bytes and the rest waits for the next
    // poll. End or error closes the descriptor and sets the caller's fd to -1, which is what ends
    // the loop in Wait(); an interrupted read leaves it open for another try.
    static void Drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || p.revents == 0) return;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    Result result_;
};

Result Zm4ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return Cli(args, env).Wait();
}

// A final line feed adds no empty line: "a\nb\n" gives two lines. "a\nb" gives two as well, so
// tests that need a whole last row check the final character of the text separately.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file that cannot be opened reads as an empty string, so callers assert on the content or the
// number of lines.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes the map by const reference and adds nothing to it, unlike operator[]. A missing or empty
// counter counts as 0.
uint64_t Number(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() || it->second.empty() ? 0 : std::stoull(it->second);
}

// The readings the summary line on stderr reports ("... N readings in ...").
uint64_t SummaryReadings(const std::string& err) {
    std::smatch m;
    // Without a summary line the result is UINT64_MAX rather than 0, so it cannot pass for a
    // recording of no rows.
    if (!std::regex_search(err, m, std::regex(R"(: (\d+) readings in [0-9]+\.[0-9]{3} s)"))) return UINT64_MAX;
    return std::stoull(m[1]);
}

// Used with regex_match, so the whole line has to fit: "1.234567,0BFF06,28.123" does, while a row
// cut short, a lower-case reading or a decimal comma does not.
const std::regex kCsvRow(R"([0-9]+\.[0-9]{6},[0-9A-F]{6},[0-9]+\.[0-9]{3})");
const std::regex kJsonlRow(R"(\{"t_s":[0-9]+\.[0-9]{6},"reading":"[0-9A-F]{6}","mm":[0-9]+\.[0-9]{3}\})");

class CliTest : public ::testing::Test {
protected:
    SimProcess sim;
    // The pid in the name keeps test processes that run at the same time from writing to each
    // other's file.
    std::string file = ::testing::TempDir() + "zm4ctl_test_" + std::to_string(getpid()) + ".out";

    // start() ends a simulator that is still running first, so a test may call this in a loop and
    // gets a new process with its own device path each time.
    void Start(const std::vector<std::string>& args = {}) { ASSERT_TRUE(sim.start(args)) << sim.error(); }
    void TearDown() override {
        sim.stop();
        std::remove(file.c_str());
    }
    std::string Path() const { return sim.path(); }
    // The frames the sensor sent that were readings: every frame but the
    // type replies.
    uint64_t ReadingsSent(std::map<std::string, std::string>& m) {
        // Holds as long as the sensor answers each of these three commands with one frame: 203
        // frames sent with one p? among the commands make 202 readings.
        return Number(m, "frames_sent") - Number(m, "p?") - Number(m, "M?") - Number(m, "B");
    }
    // The counters once the sensor's output has ended.
    std::map<std::string, std::string> QuietStats() {
        // Frame counts can be compared with written rows only once nothing more is on its way, so
        // both the output being off and an empty queue are awaited. m keeps the last counters
        // seen, also when the wait fails.
        std::map<std::string, std::string> m;
        EXPECT_TRUE(sim.waitFor([&](auto& s) {
            m = s;
            return s["streaming"] == "0" && s["queued"] == "0";
        }));
        return m;
    }
};

// --- Usage ---

TEST(CliUsage, BadCallsExitTwoWithTheUsageOnStderr) {
    // Each call is wrong in its arguments alone. The check has to come before the port is used,
    // since a port that cannot be opened gives status 3 and not 2.
    const std::vector<std::vector<std::string>> calls = {
        {},
        {"frobnicate"},
        {"type"},
        {"type", "/dev/null", "--bogus"},
        {"type", "/dev/null", "-r", "fast"},
        {"set-rate", "/dev/null", "1234"},
        {"measure", "/dev/null", "--format", "xml"},
        {"measure", "/dev/null", "--type", "6"},
        {"record", "/dev/null", "-n", "0"},
        {"record", "/dev/null", "--hunt", "-r", "9600"},
        {"record", "/dev/null", "--format", "text"},
    };
    for (const auto& args : calls) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Result r = Zm4ctl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 finds the text only at the very start, so this is a "starts with"
        // test; the other tests use it the same way.
        EXPECT_EQ(r.err.rfind("zm4ctl: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Usage: zm4ctl"), std::string::npos) << r.err;
    }
}

TEST(CliUsage, AnUnknownCommandIsNamedWithTheCommands) {
    const Result r = Zm4ctl({"-v", "badcmd", "/dev/null"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("zm4ctl: unknown command 'badcmd'\n", 0), 0u) << r.err;
    std::smatch commands;
    ASSERT_TRUE(std::regex_search(r.err, commands, std::regex("\nCommands: ([^\n]*)\n"))) << r.err;
    for (const char* name : {"ports", "type", "measure", "sweep", "record"})
        EXPECT_NE(commands[1].str().find(name), std::string::npos) << name;
}

// Every command of zm4ctl has a heading of its own in the man page's
// COMMANDS: a tagged paragraph (.TP) whose tag starts with its name.
TEST(CliUsage, EveryCommandHasItsHeadingInTheManPage) {
    const Result r = Zm4ctl({"badcmd"});
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(r.err, listed, std::regex("\nCommands: ([^\n]*)\n"))) << r.err;
    std::ifstream page(ZM4_SOURCE_DIR "/docs/man/zm4ctl.1");
    ASSERT_TRUE(page.good());
    std::set<std::string> headings;
    std::string line, previous;
    bool commands = false;
    // Takes the name from lines such as .B, .BR or .BI, with or without an opening quote. The name
    // ends at the first character that is not a lower-case letter, a hyphen or a backslash, so
    // arguments after it are left out.
    const std::regex tag("^\\.B[IR]* \"?([a-z][a-z\\\\-]*)");
    while (std::getline(page, line)) {
        // Each .SH line decides anew, so the flag goes off again at the section after COMMANDS and
        // tags there do not count as headings.
        if (line.rfind(".SH", 0) == 0) commands = line == ".SH COMMANDS";
        std::smatch m;
        if (commands && previous == ".TP" && std::regex_search(line, m, tag)) {
            std::string heading = m[1].str();  // "set\-rate": the escaped hyphen
            std::erase(heading, '\\');
            headings.insert(heading);
        }
        previous = line;
    }
    std::istringstream names(listed[1].str());
    std::string name;
    int count = 0;
    // Names are split at commas; std::ws drops the blanks before a name and the loop below those
    // after it, so "type, set-rate" gives "type" and "set-rate".
    while (std::getline(names >> std::ws, name, ',')) {
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name.empty()) continue;
        ++count;
        EXPECT_TRUE(headings.count(name)) << name << " has no heading of its own in COMMANDS";
    }
    // Guards the loop itself: a list that split into nothing would otherwise pass without a single
    // heading being looked up.
    EXPECT_GT(count, 5) << listed[1].str();
}

// zm4ctl, zm4comm and zm4sim take the same rate texts: the twelve rates in
// bit/s or as the rate lists write them; anything else is a usage error.
TEST(RateOptions, TheTwelveInAnySpellingAndNothingElse) {
    struct Row {
        const char* text;
        uint32_t rate;  // 0: refused
    };
    // A rate is taken in plain bit/s or with a k in either case, so 921.6k and 921600 are the same
    // rate, but 921.6 without the k is refused. The twenty nines do not fit the number and must be
    // refused rather than wrap to something else.
    const Row rows[] = {
        {"921600", 921600}, {"921.6k", 921600}, {"921.6K", 921600}, {"1843.2k", 1843200},
        {"9600", 9600},     {"38400", 38400},   {"-1", 0},          {"99999999999999999999", 0},
        {"921.6", 0},       {"12345", 0},       {"fast", 0},        {"", 0},
    };
    const std::string choices =
        "(9600, 19200, 38.4k, 57.6k, 115.2k, 230.4k, 312.5k, 460.8k, 625k, 921.6k, 1250k, 1843.2k)";
    const std::string missing = "/dev/zm4-no-such-port";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        const bool taken = row.rate != 0;
        // zm4ctl refuses before it opens a port; a rate it takes gets as far
        // as the missing port.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"type", missing, "-r", row.text},
                                                   {"record", missing, "-r", row.text},
                                                   {"set-rate", missing, row.text}}) {
            const Result r = Zm4ctl(args);
            EXPECT_EQ(r.status, taken ? 3 : 2) << args[0] << ": " << r.err;
            if (!taken) {
                EXPECT_NE(r.err.find("not one of the sensor's rates " + choices), std::string::npos) << r.err;
            }
        }
        // zm4comm checks before the window opens; --version answers once the rate is taken.
        const Result w = Cli({"--rate", row.text, "--version"}, {}, ZM4COMM_PATH).Wait();
        EXPECT_EQ(w.status, taken ? 0 : 2) << w.err;
        if (!taken) {
            EXPECT_NE(w.err.find("--rate: not one of the sensor's rates " + choices), std::string::npos) << w.err;
        }
        // zm4sim serves at the rate it takes.
        SimProcess sim;
        // A simulator that refuses the rate exits without announcing a device. start() then sees
        // its output end, reaps it and returns false, which leaves the exit status in status() for
        // the check below.
        EXPECT_EQ(sim.start({"--rate", row.text}), taken) << sim.error();
        if (taken)
            EXPECT_EQ(sim.stats()["rate"], std::to_string(row.rate));
        else
            EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) == 2);
    }
}

TEST(CliUsage, HelpAndVersionOnStdout) {
    Result r = Zm4ctl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Examples:"), std::string::npos);
    EXPECT_NE(r.out.find("record"), std::string::npos);
    r = Zm4ctl({"record", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--keep-streaming"), std::string::npos);
    r = Zm4ctl({"--version"});
    EXPECT_EQ(r.status, 0);
    // Three numbers are required; text after them is allowed, but only up to the single line feed
    // that ends the output.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("zm4ctl [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n"))) << r.out;
}

TEST(CliUsage, AMissingPortCannotBeOpened) {
    const Result r = Zm4ctl({"type", "/dev/zm4-no-such-port"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind("zm4ctl: /dev/zm4-no-such-port: cannot open: ", 0), 0u) << r.err;
}

// --- The short commands ---

TEST_F(CliTest, TypePrintsCodeAndRangeAndTheFramesWithV) {
    for (const int type : {1, 3, 5}) {
        SCOPED_TRACE(type);
        Start({"--type", std::to_string(type)});
        const Result r = Zm4ctl({"-v", "type", Path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(type) + " " + TypeTable[type].caption + "\n");
        // The last byte is the exclusive or of the bytes after the leading 02: 70 xor 3F is 4F,
        // and 4F xor 03 is 4C.
        EXPECT_NE(r.err.find("zm4ctl: [protocol] sent 02 70 3F 03 4C\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": rate 921600 bit/s asked, 921600 set\n"), std::string::npos) << r.err;
    }
}

TEST_F(CliTest, AFailedExchangeNamesThePortAndTheWindowsText) {
    struct Row {
        const char* fault;
        const char* text;
    };
    // The texts are compared as a whole with what zm4ctl prints, so their spelling counts,
    // "missmatched" included.
    const Row rows[] = {
        {"silent on", "read timeout"},
        {"bcc bad", "check sum missmatched"},
        {"stx bad", "no STX"},
        {"etx bad", "no ETX"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        // A new simulator for each row, so the fault set for the row before is gone.
        Start();
        ASSERT_EQ(sim.command(row.fault), "ok");
        for (const char* command : {"type", "measure"}) {
            const Result r = Zm4ctl({command, Path()});
            // A failed exchange is status 1, unlike 2 for a wrong call and 3 for a port that
            // cannot be opened.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "zm4ctl: " + Path() + ": " + row.text + "\n");
        }
    }
}

TEST_F(CliTest, MeasureInEachFormat) {
    Start({"--reading", "0BFF06", "--rate", "230400"});
    const std::string text = DisplacementText(0x0BFF06, 30, 5);  // type 1
    ASSERT_EQ(text, "0BFF06,  28.123mm");

    Result r = Zm4ctl({"measure", Path(), "-r", "230.4k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text + "\n");

    r = Zm4ctl({"measure", Path(), "-r", "230400", "-n", "3", "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "t_s,reading,mm");
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], kCsvRow)) << lines[i];
        // The comparison starts at the first comma because the time before it differs from run to
        // run.
        EXPECT_EQ(lines[i].substr(lines[i].find(',')), ",0BFF06,28.123");
    }

    // --type instead of the query: no p? goes out, the range is type 3's.
    const uint64_t queries = sim.counter("p?");
    // The reading stays 0BFF06 and only the range differs: 28.123 mm as type 1 above becomes
    // 312.464 mm as type 3.
    r = Zm4ctl({"measure", Path(), "-r", "230400", "-n", "2", "-i", "20", "--format", "jsonl", "--type", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, kJsonlRow)) << line;
        EXPECT_NE(line.find("\"reading\":\"0BFF06\",\"mm\":312.464}"), std::string::npos) << line;
    }
    EXPECT_EQ(sim.counter("p?"), queries);
    // One reading from the first call, three from the csv call and two from this one.
    EXPECT_EQ(sim.counter("M?"), 6u);
}

TEST_F(CliTest, StartAndStopSwitchTheSensorsOutput) {
    Start();
    Result r = Zm4ctl({"start", Path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto m = sim.stats();
    EXPECT_EQ(m["M1"], "1");
    EXPECT_EQ(m["streaming"], "1");
    r = Zm4ctl({"stop", Path(), "-r", "921600"});
    EXPECT_EQ(r.status, 0) << r.err;
    m = sim.stats();
    EXPECT_EQ(m["M0"], "1");
    EXPECT_EQ(m["streaming"], "0");
}

TEST_F(CliTest, SetRatePrintsAckOrNak) {
    Start({"--rate", "230400"});
    // -r is the rate the sensor listens at now, the other argument the one it should change to.
    // After the ACK the sensor is at 1843200, so the calls below have to pass that as -r.
    Result r = Zm4ctl({"set-rate", Path(), "1843.2k", "-r", "230.4k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ACK\n");
    EXPECT_EQ(sim.stats()["rate"], "1843200");

    ASSERT_EQ(sim.command("b-reply nak"), "ok");
    r = Zm4ctl({"set-rate", Path(), "9600", "-r", "1843200"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "NAK\n");
    // After a NAK the sensor stays at its old rate, and so the next call still reaches it at
    // 1843200.
    EXPECT_EQ(sim.stats()["rate"], "1843200");

    ASSERT_EQ(sim.command("silent on"), "ok");
    r = Zm4ctl({"set-rate", Path(), "9600", "-r", "1843200"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zm4ctl: " + Path() + ": reply timeout\n");
}

TEST_F(CliTest, SweepFindsTheSensorsRate) {
    Start({"--rate", "230400"});
    Result r = Zm4ctl({"sweep", Path()});
    // The simulator's view (the rates it saw, the bytes it dropped) shows a
    // simulator held up past the reply time-out on a loaded machine.
    EXPECT_EQ(r.status, 0) << r.err << sim.command("stats");
    EXPECT_EQ(r.out, "230400\n");
    // Only the query at the sensor's own rate reached it.
    EXPECT_EQ(sim.counter("p?"), 1u);

    ASSERT_EQ(sim.command("silent on"), "ok");
    r = Zm4ctl({"sweep", Path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The reason in brackets belongs to the last rate tried; a silent sensor gives a read timeout
    // there.
    EXPECT_EQ(r.err, "zm4ctl: " + Path() + ": no answer at any rate (the last: read timeout)\n");
}

TEST_F(CliTest, DetectListensWithoutSending) {
    Start({"--rate", "230400", "--stream"});
    Result r = Zm4ctl({"detect", Path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "230400\n");

    ASSERT_EQ(sim.command("stream off"), "ok");
    r = Zm4ctl({"detect", Path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zm4ctl: " + Path() + ": no continuous output at any rate\n");
    auto m = sim.stats();
    // The counters cover both runs, the one that found the rate and the one that found nothing.
    // "unknown" is checked too, so bytes that form no known command would not go unnoticed.
    for (const char* command : {"p?", "M?", "M1", "M0", "B", "unknown"}) EXPECT_EQ(m[command], "0") << command;
}

// --- ports ---

// The objects of a JSON array of flat objects with string values; false
// when the text is not one.
bool ParseJsonArray(const std::string& text, std::vector<std::map<std::string, std::string>>& objects) {
    size_t i = 0;
    auto space = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    // Skips white space and consumes c only when it is there. On a mismatch the character stays
    // unread, which lets the loops below try for a comma and go on to the closing bracket when
    // there is none.
    auto expect = [&](char c) {
        space();
        if (i >= text.size() || text[i] != c) return false;
        ++i;
        return true;
    };
    auto string = [&](std::string& s) {
        if (!expect('"')) return false;
        s.clear();
        while (i < text.size() && text[i] != '"') {
            // JSON allows control characters in a string only as escapes, so a raw line feed or
            // tab makes the text invalid.
            if (static_cast<unsigned char>(text[i]) < 0x20) return false;
            if (text[i] == '\\') {
                if (++i >= text.size()) return false;
                const char e = text[i];
                if (e == 'u') {
                    if (i + 4 >= text.size()) return false;
                    s += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else {
                    s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                }
            } else {
                s += text[i];
            }
            ++i;
        }
        // The loop stopped either on the closing quote, consumed here, or at the end of the text,
        // where this returns false for an unterminated string.
        return expect('"');
    };
    if (!expect('[')) return false;
    space();
    // An empty array is valid, but only with nothing except white space after it: the comma
    // expression steps over the bracket, skips the space and returns whether the end was reached.
    if (i < text.size() && text[i] == ']') return ++i, space(), i == text.size();
    do {
        if (!expect('{')) return false;
        std::map<std::string, std::string> object;
        // At least one pair is required, so an empty object is refused. A key given twice keeps
        // its last value.
        do {
            std::string key, value;
            if (!string(key) || !expect(':') || !string(value)) return false;
            object[key] = value;
        } while (expect(','));
        if (!expect('}')) return false;
        objects.push_back(object);
    } while (expect(','));
    if (!expect(']')) return false;
    space();
    return i == text.size();
}

TEST_F(CliTest, PortsListsTheSimulatorsPortAndItsStatus) {
    const std::string link = "/tmp/ttyZM4SIMcli" + std::to_string(getpid());
    Start({"--link", link});
    Result r = Zm4ctl({"ports"});
    EXPECT_EQ(r.status, 0) << r.err;
    bool listed = false;
    for (const auto& line : Lines(r.out)) {
        // The blank after the link keeps a longer name that begins the same from matching, such as
        // one that ends in 1234 when this one ends in 123.
        if (line.rfind(link + " ", 0) != 0) continue;
        listed = true;
        EXPECT_EQ(line.substr(line.size() - 4), "  ok") << line;
    }
    EXPECT_TRUE(listed) << r.out;

    r = Zm4ctl({"ports", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::map<std::string, std::string>> ports;
    ASSERT_TRUE(ParseJsonArray(r.out, ports)) << r.out;
    bool found = false;
    for (auto& p : ports) {
        // Runs before p["path"] below, since operator[] would add a missing field and hide that it
        // was not in the output.
        for (const char* field : {"path", "byId", "description", "usbId", "status"})
            EXPECT_EQ(p.count(field), 1u) << field;
        if (p["path"] == link) {
            found = true;
            EXPECT_EQ(p["status"], "ok");
        }
    }
    EXPECT_TRUE(found) << r.out;
}

// Another program holds the port (flock, as picocom and pyserial take it).
TEST_F(CliTest, ABusyPortExitsThreeNamingTheHolder) {
    const std::string link = "/tmp/ttyZM4SIMbusy" + std::to_string(getpid());
    Start({"--link", link});
    // Two pipes keep the processes in step: the child reports over ready once it has tried for the
    // lock, and holds it until the parent closes its end of release.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        // Blocks until every write end of release is closed, which is why the child closed its own
        // copy above. The lock goes with the descriptor when the child exits.
        while (read(release[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    // Waits until the child has the lock; zm4ctl started any earlier could find the port free.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    const Result r = Zm4ctl({"type", Path()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zm4ctl: " + Path() + ": cannot open: ", 0), 0u) << r.err;
    // Where the port layer names the holder ("busy (pid N NAME)"), it must
    // be this one.
    if (r.err.find("busy") != std::string::npos) {
        EXPECT_NE(r.err.find("pid " + std::to_string(holder)), std::string::npos) << r.err;
    }
    // The refusal has to come before anything is sent: the sensor saw no query.
    EXPECT_EQ(sim.counter("p?"), 0u);

    const Result list = Zm4ctl({"ports"});
    for (const auto& line : Lines(list.out)) {
        if (line.rfind(link + " ", 0) == 0) {
            EXPECT_EQ(line.find("  ok"), std::string::npos) << line;
        }
    }

    // Closing the last write end lets the child's read return 0 and the child exit, so the waitpid
    // below comes back.
    close(release[1]);
    close(ready[0]);
    int st = 0;
    waitpid(holder, &st, 0);
}

// --- Beside a streaming sensor ---

// The sensor's output would answer a query: it is stopped for the query and
// started again after it.
TEST_F(CliTest, QueriesBesideAStreamingSensorStopItAskAndStartItAgain) {
    Start({"--type", "4", "--period-us", "1000", "--reading", "123456"});
    ASSERT_EQ(Zm4ctl({"start", Path()}).status, 0);
    // A single run could succeed by luck, because whether a reading is still under way when the
    // query goes out depends on timing. At one reading a millisecond, twenty runs give that many
    // chances to mix one up with the reply.
    for (int i = 0; i < 20; ++i) {
        const Result r = Zm4ctl({"type", Path()});
        ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err;
        ASSERT_EQ(r.out, std::string("4 ") + TypeTable[4].caption + "\n") << "run " << i;
    }
    Result r = Zm4ctl({"-v", "measure", Path(), "-n", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& line : Lines(r.out)) EXPECT_EQ(line.substr(0, 7), "123456,") << line;
    EXPECT_EQ(Lines(r.out).size(), 3u);
    EXPECT_NE(r.err.find(": the sensor sends its output at 921600 bit/s: M0, and the query once the line is quiet\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": M1: the output on again\n"), std::string::npos) << r.err;
    auto m = sim.stats();
    EXPECT_EQ(m["streaming"], "1");
    EXPECT_EQ(Number(m, "p?"), 21u) << "twenty times type, once measure";
    EXPECT_EQ(Number(m, "M?"), 3u);
    // The start at the top of the test has no stop before it. With one stop and one restart in
    // each of the 21 queries that makes 21 M0 and 22 M1.
    EXPECT_EQ(Number(m, "M0"), Number(m, "M1") - 1) << "every stop was followed by a start";
}

TEST_F(CliTest, SweepBesideAStreamingSensorFindsItsRate) {
    // The slowest rate: eleven wrong ones are tried first, each with the
    // output arriving garbled.
    Start({"--rate", "9600", "--stream"});
    for (int i = 0; i < 5; ++i) {
        const Result r = Zm4ctl({"sweep", Path()});
        ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err;
        ASSERT_EQ(r.out, "9600\n") << "run " << i;
    }
    // The sweep has to leave the sensor as it found it, with its output on.
    EXPECT_EQ(sim.stats()["streaming"], "1");
}

// --- record ---

TEST_F(CliTest, RecordForSecondsTakesEveryFrameSent) {
    Start({"--type", "3"});
    const Result r = Zm4ctl({"record", Path(), "-d", "2", "-o", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto lines = Lines(ReadFile(file));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "t_s,reading,mm");
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], kCsvRow)) << lines[i];
    const uint64_t rows = lines.size() - 1;
    EXPECT_EQ(SummaryReadings(r.err), rows) << r.err;
    EXPECT_NE(r.err.find(" 921600 bit/s"), std::string::npos) << r.err;
    // Two seconds at 10 ms make about 200 rows; asking for more than 100 leaves room for a slow
    // start on a loaded machine.
    EXPECT_GT(rows, 100u) << "a reading every 10 ms for 2 s";
    // The last t_s is about the two seconds.
    const double last = std::stod(lines.back());
    EXPECT_GE(last, 1.9);
    auto m = QuietStats();
    EXPECT_EQ(Number(m, "p?"), 1u);
    EXPECT_EQ(Number(m, "M1"), 1u);
    EXPECT_EQ(Number(m, "M0"), 2u) << "one before the type query, one at the end";
    // With the output stopped and the queue empty, sent and written must be equal: a reading lost
    // on the way or at the stop would show here.
    EXPECT_EQ(ReadingsSent(m), rows);
}

TEST_F(CliTest, RecordACountOfReadingsAsJsonl) {
    Start({"--period-us", "500"});
    const Result r = Zm4ctl({"record", Path(), "-n", "1000", "--format", "jsonl", "-o", file});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 1000u);
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, kJsonlRow)) << line;
    EXPECT_EQ(SummaryReadings(r.err), 1000u) << r.err;
    auto m = QuietStats();
    // The sensor goes on sending until the M0 reaches it, so it may have sent more than were asked
    // for, while the file holds exactly 1000.
    EXPECT_GE(ReadingsSent(m), 1000u);
    EXPECT_EQ(Number(m, "M0"), 2u);
}

TEST_F(CliTest, RecordToStdoutWithoutTypeQueryKeepsStreaming) {
    Start({"--period-us", "1000"});
    const Result r = Zm4ctl({"record", Path(), "-n", "50", "--type", "2", "--keep-streaming", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines[0], "t_s,reading,mm");
    auto m = sim.stats();
    EXPECT_EQ(m["p?"], "0");
    // Neither reason for an M0 applies: --type spares the query and the stop before it, and
    // --keep-streaming the one at the end.
    EXPECT_EQ(m["M0"], "0");
    EXPECT_EQ(m["streaming"], "1");
}

TEST_F(CliTest, RecordEndsAtASignalWithWholeLinesAndTheOutputOff) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        Start({"--period-us", "200"});
        Cli cli({"record", Path(), "-o", file});
        // Waits until the recording is well under way, about 0.4 s at one reading every 200 us, so
        // the signal arrives while rows are being written.
        ASSERT_TRUE(sim.waitFor([](auto& m) { return Number(m, "frames_sent") >= 2000; }, 10000));
        kill(cli.pid(), sig);
        const Result r = cli.Wait();
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string text = ReadFile(file);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        const auto lines = Lines(text);
        for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], kCsvRow)) << lines[i];
        EXPECT_EQ(SummaryReadings(r.err), lines.size() - 1) << r.err;
        auto m = QuietStats();
        EXPECT_EQ(Number(m, "M0"), 2u);
        // Readings still under way when the signal came must be in the file too, not only those
        // written before it.
        EXPECT_EQ(ReadingsSent(m), lines.size() - 1);
    }
}

TEST_F(CliTest, RecordHuntsForTheRateOfAStreamingSensor) {
    Start({"--rate", "230400", "--stream", "--type", "4"});
    const Result r = Zm4ctl({"record", Path(), "--hunt", "-n", "100", "-o", file});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 101u);
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], kCsvRow)) << lines[i];
    EXPECT_NE(r.err.find(" 230400 bit/s"), std::string::npos) << r.err;
    auto m = QuietStats();
    EXPECT_EQ(m["p?"], "1");
    // The hunt went through the faster rates first, then stayed.
    EXPECT_EQ(m["rate"], "230400");
}

TEST_F(CliTest, RecordHuntGivesUpWithoutASensor) {
    Start();
    ASSERT_EQ(sim.command("silent on"), "ok");
    // Neither -n nor -d is given, so the run ends by itself only when the hunt gives up.
    const Result r = Zm4ctl({"record", Path(), "--hunt", "-o", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zm4ctl: " + Path() + ": no continuous output at any rate\n");
}

// However it ends, a recording that takes no reading leaves an existing file
// as it was, says why and exits 1; with hints where something is amiss.
TEST_F(CliTest, ARecordingThatTakesNothingKeepsTheFileAndExitsOne) {
    struct Row {
        const char* name;
        std::vector<std::string> sim;
        const char* fault;  // a control command, or none
        std::vector<std::string> args;
        bool signal;  // SIGINT once M1 went out
        // Pieces of stderr that must all appear, in any order; other output between them is
        // allowed.
        std::vector<std::string> said;
        // A control command sent once the sensor has seen zm4ctl's line
        // settings and its M1 (bytes at the wrong rate): a stream begun
        // before would race the settings, and what the pseudo-terminal holds
        // from before them would arrive intact.
        const char* onceSet = nullptr;
    };
    const Row rows[] = {
        {"the type query at another rate", {}, nullptr, {"-r", "9600", "-n", "5"}, false, {": read timeout\n"}},
        {"bytes but no reading",
         {"--period-us", "0"},
         nullptr,
         {"-r", "115200", "--type", "1", "-d", "2.5"},
         false,
         {" s but no reading: the sensor may be at another rate than 115200 bit/s (--hunt finds it)\n",
          ": 0 readings in 2.5", ": no readings\n"},
         "stream on"},
        {"a silent sensor",
         {},
         "silent on",
         {"--type", "1", "-d", "3.5"},
         false,
         {": no reading for 2 s; still waiting at 921600 bit/s\n", ": no readings\n"}},
        {"stopped before the first reading",
         {},
         "silent on",
         {"--type", "1"},
         true,
         {": 0 readings in ", ": no readings\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.sim);
        if (row.fault) {
            ASSERT_EQ(sim.command(row.fault), "ok");
        }
        {
            // The block closes the stream, so the content is in the file before zm4ctl starts.
            std::ofstream precious(file, std::ios::binary);
            precious << "precious\n";
        }
        std::vector<std::string> args{"record", Path(), "-o", file};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Cli cli(args);
        if (row.onceSet) {
            // The simulator serves at its own rate, so an M1 sent at 115200 arrives as dropped
            // bytes and not as a command. That is why dropped_bytes and not the M1 counter shows
            // that it went out.
            ASSERT_TRUE(sim.waitFor(
                [](auto& m) { return Number(m, "program_rate") == 115200 && Number(m, "dropped_bytes") > 0; }, 20000))
                << sim.command("stats");
            ASSERT_EQ(sim.command(row.onceSet), "ok");
        }
        if (row.signal) {
            // Waiting for the M1 places the signal after the start of the recording; the sensor is
            // silent, so no reading can come before it.
            ASSERT_TRUE(sim.waitFor([](auto& m) { return Number(m, "M1") >= 1; }));
            kill(cli.pid(), SIGINT);
        }
        const Result r = cli.Wait();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(ReadFile(file), "precious\n");
        for (const std::string& text : row.said)
            EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    }
}

// The sensor gone in the middle of a recording: what happened in words, the
// rows so far whole, and the summary.
TEST_F(CliTest, ALostDeviceIsNamedInWordsAndSummarised) {
    Start({"--period-us", "1000"});
    // The 60 s are far beyond the 20 s that Wait() allows, so only the loss of the device can end
    // this run in time.
    Cli cli({"record", Path(), "--type", "1", "-d", "60", "-o", file});
    ASSERT_TRUE(sim.waitFor([](auto& m) { return Number(m, "frames_sent") >= 200; }, 30000));
    ASSERT_TRUE(sim.stop());
    const Result r = cli.Wait();
    EXPECT_EQ(r.status, 1);
    // The loss can show up in either of the two calls, depending on what the program was doing at
    // that moment, so both names are accepted.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(": (ClearCommError\\(\\)|ReadFile\\(\\)): the device is gone \\([a-z][^)]*\\)\n")))
        << r.err;
    const std::string text = ReadFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = Lines(text);
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], kCsvRow)) << lines[i];
    // The header alone would satisfy the checks above, so at least one row is required.
    EXPECT_GT(lines.size(), 1u);
    EXPECT_EQ(SummaryReadings(r.err), lines.size() - 1) << r.err;
}

// zm4ctl record with stderr on a pseudo-terminal and stdout there too or not;
// what reached the terminal.
std::string RecordOnATerminal(const std::vector<std::string>& args, bool rowsOnTheTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "[no pseudo-terminal]";
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);  // the bytes as written: no \r added to a line feed
    tcsetattr(slave, TCSANOW, &raw);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> argv0{ZM4CTL_PATH};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 2);
        dup2(rowsOnTheTerminal ? slave : null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent's copy has to go, or the terminal would still count as open after the program's
    // exit and the read below would not end until the time-out.
    close(slave);
    close(null);
    std::string seen;
    const int64_t end = NowMs() + 20000;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // The remaining time is held at 0 or above because poll takes a negative time-out as
        // waiting without limit.
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(end - NowMs(), 0))) <= 0) break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program's end is closed
        seen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    return seen;
}

// Progress only where it cannot run into the rows: on the terminal stderr
// writes to when stdout is not that terminal.
TEST_F(CliTest, ProgressOnlyWhenTheRowsGoElsewhere) {
    Start({"--period-us", "20000"});
    for (const bool rowsOnTheTerminal : {false, true}) {
        SCOPED_TRACE(rowsOnTheTerminal ? "rows on the terminal" : "rows elsewhere");
        const std::string seen = RecordOnATerminal({"record", Path(), "--type", "1", "-d", "1.2"}, rowsOnTheTerminal);
        EXPECT_NE(seen.find(" readings"), std::string::npos) << seen;
        // The carriage return marks the progress line, which is rewritten in place. The terminal
        // is in raw mode and adds none of its own, so one seen here was written by zm4ctl.
        EXPECT_EQ(seen.find('\r') != std::string::npos, !rowsOnTheTerminal) << seen;
        EXPECT_EQ(seen.find("t_s,reading,mm\n") != std::string::npos, rowsOnTheTerminal) << seen;
    }
}

// Under a locale with a decimal comma every number keeps its point.
TEST_F(CliTest, NumbersIgnoreTheLocale) {
    Start({"--period-us", "1000"});
    const std::map<std::string, std::string> german{{"LC_ALL", "de_DE.UTF-8"}};
    // The recording covers the rows in the file and the summary on stderr, the measure call below
    // the text format, as each prints numbers of its own.
    Result r = Zm4ctl({"record", Path(), "-n", "20", "-o", file}, german);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 21u);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], kCsvRow)) << lines[i];
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"( in [0-9]+\.[0-9]{3} s \([0-9]+\.[0-9] readings/s\))")))
        << r.err;
    r = Zm4ctl({"measure", Path(), "-n", "2"}, german);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& line : Lines(r.out))
        EXPECT_TRUE(std::regex_match(line, std::regex(R"([0-9A-F]{6}, +[0-9]+\.[0-9]{3}mm)"))) << line;
}

}  // namespace
}  // namespace zm4::test
