// zm4ctl publish: the payloads, the batching and the bounded queue as plain
// values; then the built program as a child process against the simulated
// sensor and a real mosquitto broker on a loopback port, with a subscriber.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "publish/broker_url.h"
#include "publish/link.h"
#include "publish/payload.h"
#include "publish/pending_queue.h"
#include "serial/clock.h"
#include "tests/mqtt_fixture.h"
#include "tests/sim_process.h"

#ifndef ZM4CTL_PATH
#error "ZM4CTL_PATH must name zm4ctl"
#endif

// Checks the publishing of sensor readings over MQTT, from its pure building blocks up to whole
// runs. The plain tests compare payload text, the batches from Feed and the queue's drops with
// literal values or with figures worked out separately in the test. The process tests share a
// fixture that starts the simulated sensor; where a subscriber listens, it is ready before Zm4ctl
// forks the program, so no message goes by unseen. After the program ends, its stderr summary, the
// messages received and the simulator's frame counts are held against each other. Field, Items and
// CheckReadings turn payloads back into numbers for that.
extern char** environ;

namespace zm4::test {
namespace {

using publish::Batch;
using publish::Batcher;
using publish::Message;
using publish::MmRange;
using publish::PendingQueue;

// Signed, so that a deadline already past gives a negative remainder in Zm4ctl::Wait and not a
// huge one.
int64_t NowMs() { return static_cast<int64_t>(MonotonicMs()); }

// --- small JSON readers for the payloads under test ---

// The text of key's value: a number, null, or a [...] array.
std::string Field(const std::string& json, const std::string& key) {
    // The quotes and the colon are part of the search, so "mm" does not match inside "mean_mm",
    // nor "readings" the start of "readings_per_s".
    const std::string tag = "\"" + key + "\":";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return "<missing>";
    size_t from = at + tag.size();
    size_t to = from;
    if (json[from] == '[') {
        // The first closing bracket ends the array, which is enough because the arrays in these
        // payloads are flat.
        to = json.find(']', from) + 1;
    } else if (json[from] == '"') {
        // Both quotes stay in the result, so a string value has to be compared with its quotes, as
        // the judgement of a part is.
        to = json.find('"', from + 1) + 1;
    } else {
        while (to < json.size() && json[to] != ',' && json[to] != '}') ++to;
    }
    return json.substr(from, to - from);
}

// The items of a JSON array of numbers or strings (quotes dropped).
std::vector<std::string> Items(const std::string& array) {
    std::vector<std::string> items;
    if (array.size() < 2 || array == "[]") return items;
    // Starts behind the opening bracket and stops before the closing one. For [1,22], six
    // characters long, the items run from 1 to 2 and from 3 to 5; i then becomes 6 and the loop
    // ends.
    size_t i = 1;
    while (i < array.size() - 1) {
        size_t j = array.find(',', i);
        // The last item has no comma after it, so it ends at the closing bracket.
        if (j == std::string::npos) j = array.size() - 1;
        std::string item = array.substr(i, j - i);
        if (!item.empty() && item.front() == '"') item = item.substr(1, item.size() - 2);
        items.push_back(item);
        i = j + 1;
    }
    return items;
}

// stoull throws on text that does not begin with a number, so a field that is "<missing>" or
// "null" fails the test and does not pass as 0.
uint64_t U(const std::string& text) { return std::stoull(text); }
// Seconds with six decimals as whole microseconds, digit by digit.
int64_t Micros(const std::string& text) {
    const size_t dot = text.find('.');
    // "2.600000" gives 2 * 1000000 + 600000 = 2600000. The fraction must have all six digits:
    // "1.5" would count as 1000005.
    return std::stoll(text.substr(0, dot)) * 1'000'000 + std::stoll(text.substr(dot + 1));
}
double D(const std::string& text) {
    double value = 0;
    std::istringstream in(text);
    // With the classic locale the decimal point is a dot whatever the global locale says.
    in.imbue(std::locale::classic());
    in >> value;
    // Text that is no number leaves 0 here, unlike U, which throws.
    return value;
}

// The millimetres of a reading by the sensor's formula: 0x100000 is the
// centre, 699050 counts (1048575 / 1.5) a half range.
double Mm(uint32_t reading, double center, double halfRange) {
    // The conversion to double comes before the subtraction because a reading below the centre
    // would wrap round in unsigned arithmetic. For 0x1FFFFF, centre 30 and half range 5: 1048575 *
    // 5 / 699050 + 30 = 37.5.
    return (static_cast<double>(reading) - 1048576.0) * halfRange / (1048575.0 / 1.5) + center;
}

// --- payloads ---

TEST(PublishPayload, StatusObjects) {
    EXPECT_EQ(publish::StatusOnline("/dev/ttyUSB0", 921600, 1),
              R"({"state":"online","port":"/dev/ttyUSB0","rate":921600,"type":1})");
    // The expected text is a raw string, so its backslashes are really in the payload: quotes in
    // the port name have to be escaped for JSON. A type of -1 comes out as null.
    EXPECT_EQ(publish::StatusOnline("/tmp/a \"b\"", 1843200, -1),
              R"({"state":"online","port":"/tmp/a \"b\"","rate":1843200,"type":null})");
    EXPECT_EQ(publish::StatusOffline(), R"({"state":"offline"})");
}

TEST(PublishPayload, ReadingsWithAndWithoutType) {
    // One reading below the centre, the centre itself and the greatest 21-bit value, to cover both
    // signs of the offset.
    const uint32_t readings[] = {0x0BFF06, 0x100000, 0x1FFFFF};
    // Type 1: 30 mm +- 5.
    EXPECT_EQ(publish::ReadingsPayload(7, 1234, 1'500'042, readings, 3, {30, 5}),
              R"({"seq":7,"first":1234,"t_s":1.500042,"readings":["0BFF06","100000","1FFFFF"],)"
              R"("mm":[28.123,30.000,37.500]})");
    // Only the first of the three readings is passed by count. A default range gives null for mm,
    // and 42 microseconds must keep their leading zeros in t_s.
    EXPECT_EQ(publish::ReadingsPayload(0, 0, 42, readings, 1, {}),
              R"({"seq":0,"first":0,"t_s":0.000042,"readings":["0BFF06"],"mm":null})");
    // Ties the test's own Mm to the literal above, since later tests use Mm as their reference.
    EXPECT_NEAR(Mm(0x0BFF06, 30, 5), 28.123, 0.0005);
}

TEST(PublishPayload, StatsOfASpan) {
    // Three values whose mean and deviation do not come out even, so the rounding to the printed
    // decimals is tested too.
    measure::Statistics s;
    for (double v : {1.0, 2.0, 4.0}) s.Add(v);
    // mean 7/3, sample variance ((4/3)^2 + (1/3)^2 + (5/3)^2) / 2 = 7/3.
    EXPECT_EQ(publish::StatsPayload(3'000'000, 1.0, 3, &s),
              R"({"t_s":3.000000,"count":3,"readings_per_s":3.000,"mean_mm":2.333333,"min_mm":1.000,)"
              R"("max_mm":4.000,"std_mm":1.527525})");
    // Confirms that the literal std_mm above is the square root of the variance 7/3, to half a
    // unit of its last digit.
    EXPECT_NEAR(std::sqrt(7.0 / 3.0), 1.527525, 5e-7);
    measure::Statistics one;
    one.Add(28.5);
    // The sample variance divides by n - 1, which is 0 for a single reading, so there is no
    // deviation to report.
    EXPECT_EQ(Field(publish::StatsPayload(2'500'000, 0.5, 1, &one), "std_mm"), "null");
    // The rate is the count over the span: 1 reading in 0.5 s gives 2.000.
    EXPECT_EQ(Field(publish::StatsPayload(2'500'000, 0.5, 1, &one), "readings_per_s"), "2.000");
    // Without statistics the count and the rate are still numbers; only the millimetre fields turn
    // null.
    EXPECT_EQ(publish::StatsPayload(1'000'000, 1.0, 0, nullptr),
              R"({"t_s":1.000000,"count":0,"readings_per_s":0.000,"mean_mm":null,"min_mm":null,)"
              R"("max_mm":null,"std_mm":null})");
}

// --- the batcher ---

struct Fed {
    // The time of the step in seconds. Feed hands the steps on in the order of the vector, so the
    // list has to be sorted by time.
    double t;
    // Left empty, the step only lets time pass: Feed then calls Tick and not Add.
    std::vector<uint32_t> readings;
};

// Runs a whole session through a Batcher and returns everything it gave out, readings and
// statistics mixed in the order of output. Finish at the end brings out what is still gathered for
// the unfinished interval and second.
std::vector<Batch> Feed(uint32_t everyMs, MmRange range, const std::vector<Fed>& feed, double end) {
    Batcher b(everyMs, range);
    std::vector<Batch> out;
    for (const Fed& f : feed) {
        if (f.readings.empty())
            b.Tick(f.t, out);
        else
            b.Add(f.t, f.readings.data(), f.readings.size(), out);
    }
    b.Finish(end, out);
    return out;
}

// Drives three reads and a bare tick through 100 ms intervals and compares whole payloads, so the
// numbering is checked together with the grouping.
TEST(PublishBatcher, OneMessagePerIntervalSeqAndFirstFollowOn) {
    // Intervals of 100 ms: reads at 0.01 and 0.05 share one, 0.25 has its
    // own, the empty ones between send nothing.
    const auto out = Feed(100, {}, {{0.01, {1, 2}}, {0.05, {3}}, {0.15, {}}, {0.25, {4, 5, 6}}}, 0.3);
    std::vector<std::string> readings;
    for (const Batch& b : out)
        if (b.kind == Batch::Readings) readings.push_back(b.payload);
    // Statistics come out in the same list, so the readings are picked by kind before they are
    // counted.
    ASSERT_EQ(readings.size(), 2u);
    // t_s is the time of the first read in the interval, 0.01, not that of the read at 0.05 which
    // joined it.
    EXPECT_EQ(readings[0], R"({"seq":0,"first":0,"t_s":0.010000,"readings":["000001","000002","000003"],"mm":null})");
    // first goes on from the three readings sent before, and seq rises by one although an interval
    // without readings lies between.
    EXPECT_EQ(readings[1], R"({"seq":1,"first":3,"t_s":0.250000,"readings":["000004","000005","000006"],"mm":null})");
}

// Compares the batcher's statistics with a mean and deviation computed directly from all values of
// a second, for a full second, an empty one and a shortened one.
TEST(PublishBatcher, StatsEachSecondAgainstDirectFormulas) {
    // Readings over 2.6 s, none in the second [1, 2); the last second is cut
    // at 2.6.
    const MmRange range{30, 5};
    std::vector<Fed> feed;
    // The reference values by whole second: casting t to int puts 0.9 under 0 and 2.05 under 2.
    std::map<int, std::vector<double>> bySecond;
    uint32_t r = 0x0F0000;
    for (double t : {0.1, 0.3, 0.35, 0.9, 2.05, 2.4}) {
        // Three different readings a step, so that no second has a deviation of zero.
        std::vector<uint32_t> rs = {r, r + 0x3000, r + 0x51};
        r += 0x1234;
        for (uint32_t x : rs) bySecond[static_cast<int>(t)].push_back(Mm(x, 30, 5));
        feed.push_back({t, rs});
    }
    feed.push_back({1.5, {}});  // a tick in the empty second
    // The tick at 1.5 was appended last and has to move between 0.9 and 2.05, because time must
    // not run backwards for the batcher.
    std::sort(feed.begin(), feed.end(), [](const Fed& a, const Fed& b) { return a.t < b.t; });
    const auto out = Feed(100, range, feed, 2.6);
    std::vector<std::string> stats;
    for (const Batch& b : out)
        if (b.kind == Batch::Stats) stats.push_back(b.payload);
    ASSERT_EQ(stats.size(), 3u);
    // The last second ends at 2.6, so its rate is taken over 0.6 s: 6 readings give 10 a second.
    const double spans[] = {1.0, 1.0, 0.6};
    const char* ends[] = {"1.000000", "2.000000", "2.600000"};
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(stats[s]);
        // Second 1 has no entry; operator[] adds an empty vector, which leads to the branch for
        // null values below.
        const auto& v = bySecond[s];
        EXPECT_EQ(Field(stats[s], "t_s"), ends[s]);
        EXPECT_EQ(U(Field(stats[s], "count")), v.size());
        // The tolerances are half a unit of the last printed digit: 0.0005 for three decimals,
        // 5e-7 for the six of mean and deviation.
        EXPECT_NEAR(D(Field(stats[s], "readings_per_s")), v.size() / spans[s], 0.0005);
        if (v.empty()) {
            EXPECT_EQ(Field(stats[s], "mean_mm"), "null");
            continue;
        }
        // Two passes: the mean, then the squares about it.
        double sum = 0;
        for (double x : v) sum += x;
        const double mean = sum / v.size();
        double sq = 0;
        for (double x : v) sq += (x - mean) * (x - mean);
        EXPECT_NEAR(D(Field(stats[s], "mean_mm")), mean, 5e-7);
        EXPECT_NEAR(D(Field(stats[s], "std_mm")), std::sqrt(sq / (v.size() - 1)), 5e-7);
        EXPECT_NEAR(D(Field(stats[s], "min_mm")), *std::min_element(v.begin(), v.end()), 5e-4);
        EXPECT_NEAR(D(Field(stats[s], "max_mm")), *std::max_element(v.begin(), v.end()), 5e-4);
    }
    // Each second's readings went out before its statistics.
    ASSERT_GE(out.size(), 2u);
    // Finish has both an open message and an open second to close here, and the statistics must
    // come out last.
    EXPECT_EQ(out.back().kind, Batch::Stats);
}

// Both reads lie in the interval from 0.9 to 1.2, so without the cut at 1.0 they would share one
// message stamped 0.950000.
TEST(PublishBatcher, AMessageNeverSpansTwoSeconds) {
    // Intervals of 300 ms straddle the second: the message is cut there.
    const auto out = Feed(300, {}, {{0.95, {1}}, {1.05, {2}}}, 1.1);
    std::vector<std::string> times;
    for (const Batch& b : out)
        if (b.kind == Batch::Readings) times.push_back(Field(b.payload, "t_s"));
    EXPECT_EQ(times, (std::vector<std::string>{"0.950000", "1.050000"}));
}

// --- the bounded queue ---

Message Msg(size_t payload, uint64_t readings) { return Message{"t", std::string(payload, 'x'), 1, false, readings}; }

// Follows the drops push by push. Push returns the number of readings it had to drop, so each
// expected value names the messages that went.
TEST(PublishQueue, KeepsOrderAndDropsTheOldestBeyondTheBound) {
    // The bound is set in the queue's own measure, Bytes(), because a message may count for more
    // than its 1000 payload bytes.
    const size_t each = Msg(1000, 0).Bytes();
    PendingQueue q(each * 3);
    EXPECT_EQ(q.Push(Msg(1000, 10)), 0u);
    EXPECT_EQ(q.Push(Msg(1000, 20)), 0u);
    // The third message fills the bound exactly, which must not yet drop anything.
    EXPECT_EQ(q.Push(Msg(1000, 30)), 0u);
    EXPECT_EQ(q.readings(), 60u);
    // A fourth: the first goes.
    EXPECT_EQ(q.Push(Msg(1000, 40)), 10u);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.front().readings, 20u);
    // Bytes held elsewhere count against the bound too.
    EXPECT_EQ(q.Push(Msg(1000, 50), each * 2), 20u + 30u + 40u);
    // With two messages' worth of bytes held elsewhere there is room for one, the newest.
    EXPECT_EQ(q.size(), 1u);
    // The newest stays even when it alone is over the bound.
    EXPECT_EQ(q.Push(Msg(10 * each, 60)), 50u);
    EXPECT_EQ(q.front().readings, 60u);
    // 10 from the fourth push, 20 + 30 + 40 from the fifth and 50 from the last make 150 readings
    // in five messages.
    EXPECT_EQ(q.droppedReadings(), 150u);
    EXPECT_EQ(q.droppedMessages(), 5u);
    q.pop_front();
    EXPECT_TRUE(q.empty());
    // The byte count has to return to zero with the last message; a remainder would make later
    // pushes drop too early.
    EXPECT_EQ(q.bytes(), 0u);
}

// The default port follows from the scheme, 1883 or 8883. Brackets round an IPv6 address are not
// part of the host, one trailing slash is accepted, and ports run from 1 to 65535.
TEST(PublishBroker, Addresses) {
    // The defaults stand for a refused address; for those rows only text and ok are looked at.
    struct Case {
        const char* text;
        bool ok;
        bool tls = false;
        const char* host = "";
        int port = 0;
    } cases[] = {
        {"mqtt://localhost", true, false, "localhost", 1883},
        {"mqtts://broker.lan", true, true, "broker.lan", 8883},
        {"mqtt://10.0.0.5:1884", true, false, "10.0.0.5", 1884},
        {"mqtt://[::1]:1999/", true, false, "::1", 1999},
        {"mqtts://[fe80::1]", true, true, "fe80::1", 8883},
        {"http://localhost", false, false, "", 0},
        {"mqtt://", false, false, "", 0},
        {"mqtt://host:", false, false, "", 0},
        {"mqtt://host:0", false, false, "", 0},
        {"mqtt://host:65536", false, false, "", 0},
        {"mqtt://host:12x", false, false, "", 0},
        {"mqtt://user@host", false, false, "", 0},
        {"mqtt://[::1", false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto url = publish::ParseBrokerUrl(c.text, why);
        ASSERT_EQ(url.has_value(), c.ok) << why;
        if (!c.ok) {
            // A refusal has to come with a reason for the user.
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
    }
}

// --- a real broker, a subscriber, zm4ctl ---

struct Result {
    // Stays -1 unless the child exits by itself; a child ended by a signal reports -1 as well.
    int status = -1;
    std::string err;
};

// zm4ctl as a child, its stderr gathered, ended by pid.
class Zm4ctl {
public:
    // Forks and executes the program with stderr on a pipe and returns at once; Wait gathers the
    // output. If the pipe cannot be made, no child exists and pid_ stays -1.
    explicit Zm4ctl(const std::vector<std::string>& args) {
        int err[2];
        // Close-on-exec keeps these two descriptors out of programs started later, whose copy of
        // the write end would hold back the end of file. The copy that dup2 makes for the child's
        // stderr does not carry the flag.
        if (pipe2(err, O_CLOEXEC) != 0) return;
        // Owns the argument texts that argv points into, so it must not change or go away before
        // execv.
        std::vector<std::string> argv0{ZM4CTL_PATH};
        argv0.insert(argv0.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv0) argv.push_back(a.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            // The child's stdout is discarded; the tests look only at stderr and the exit status.
            dup2(null, 1);
            dup2(err[1], 2);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit leaves the child without running the test
            // program's exit handlers or writing out its copied buffers.
            _exit(127);
        }
        // The parent must give up its write end, or read would never report the end of the child's
        // output.
        close(err[1]);
        err_ = err[0];
    }
    // Covers a test that an ASSERT left early. SIGKILL also ends a stopped child, and Wait then
    // reaps it; after an earlier Wait pid_ is -1 and nothing happens.
    ~Zm4ctl() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait(5000);
        }
    }
    pid_t pid() const { return pid_; }
    // Meant for the time before Wait, which sets pid_ to -1: kill takes that value as every
    // process the caller may signal.
    void Signal(int sig) { kill(pid_, sig); }

    // Reads stderr until it closes and only then reaps the child. Draining it meanwhile keeps the
    // child from blocking on a full pipe. The time-out covers the whole reading, not each poll.
    Result Wait(int timeoutMs = 30000) {
        const int64_t end = NowMs() + timeoutMs;
        while (err_ >= 0) {
            const int64_t left = end - NowMs();
            if (left <= 0) {
                // Without the kill the waitpid below could block for as long as the child runs.
                kill(pid_, SIGKILL);
                result_.err += "\n[killed: no exit within the time-out]";
                break;
            }
            pollfd p{err_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the top, where the remaining time is
            // worked out anew.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(err_, buf, sizeof buf);
            if (n > 0) {
                result_.err.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(err_);
                err_ = -1;
            }
        }
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        // The pid may be given to another process once the child is reaped, so the destructor must
        // not signal it any more.
        pid_ = -1;
        // Still open only when the loop was left through the time-out.
        if (err_ >= 0) close(err_), err_ = -1;
        result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return result_;
    }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    Result result_;
};

// Looks for the state alone, because an online payload also carries port, rate and type.
bool IsStatus(const MqttReceived& m, const std::string& prefix, const std::string& state) {
    return m.topic == prefix + "/status" && m.payload.find("\"state\":\"" + state + "\"") != std::string::npos;
}

// What the readings messages say, checked on the way: each new seq follows
// the greatest so far, and its first follows the readings before it. A
// message seen again (QoS 1 sends again what a lost connection left
// unacknowledged) must be one already seen.
struct ReadingsSeen {
    // As seq starts at 0, this is also the seq expected next.
    uint64_t messages = 0;  // distinct
    uint64_t readings = 0;
    uint64_t repeats = 0;
    std::vector<std::string> faults;
    std::vector<std::string> payloads;  // distinct, in order
};

// Walks the messages in order of arrival. With three seen, seq 3 is the next, seq 1 is a repeat
// that must match its first copy, and seq 4 is recorded as a gap. Faults are collected, not
// asserted, so the caller can print them together.
ReadingsSeen CheckReadings(const std::vector<MqttReceived>& all, const std::string& topic) {
    ReadingsSeen seen;
    for (const MqttReceived& m : all) {
        if (m.topic != topic) continue;
        const uint64_t seq = U(Field(m.payload, "seq"));
        const uint64_t first = U(Field(m.payload, "first"));
        const size_t count = Items(Field(m.payload, "readings")).size();
        if (seq < seen.messages) {
            if (seen.payloads[seq] != m.payload) seen.faults.push_back("seq " + std::to_string(seq) + " changed");
            ++seen.repeats;
            continue;
        }
        if (seq != seen.messages) seen.faults.push_back("gap before seq " + std::to_string(seq));
        if (first != seen.readings)
            seen.faults.push_back("seq " + std::to_string(seq) + ": first " + std::to_string(first) + ", expected " +
                                  std::to_string(seen.readings));
        // Goes on from the message's own numbers, so that one gap is reported once and not again
        // for each message after it.
        seen.messages = seq + 1;
        seen.readings = first + count;
        seen.payloads.push_back(m.payload);
    }
    return seen;
}

// The readings the simulated sensor sent: every frame but the replies.
uint64_t ReadingsSent(std::map<std::string, std::string>& m) {
    // A counter that is absent or empty counts as 0. operator[] may add the key, which is why the
    // map is not const.
    auto n = [&](const char* k) { return m[k].empty() ? 0 : std::stoull(m[k]); };
    return n("frames_sent") - n("p?") - n("M?") - n("B");
}

// Each test gets its own simulator, already running after SetUp, and a broker that it has to start
// itself. That lets a test add users first, or leave the broker down.
class PublishTest : public ::testing::Test {
protected:
    SimProcess sim;
    MqttBroker broker;
    // The pid makes the topics differ between test processes.
    std::string prefix = "zm4test/" + std::to_string(getpid());

    void SetUp() override {
        // 10000 readings a second: brisk, with room on the line for a slow
        // (sanitized) build to keep up.
        ASSERT_TRUE(sim.start({"--type", "1", "--rate", "921600", "--period-us", "100"})) << sim.error();
    }
    // The topic stands at index 5 of the result; the test of the will replaces it there, so the
    // order of these arguments matters.
    std::vector<std::string> Args(std::vector<std::string> more) {
        std::vector<std::string> a = {"publish", sim.path(), "--broker", broker.url(), "--topic", prefix};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Waits until the simulator has stopped streaming and has nothing queued, because only then is
    // its frame count final. To be called after zm4ctl has ended or been told to stop.
    std::map<std::string, std::string> QuietStats() {
        std::map<std::string, std::string> m;
        EXPECT_TRUE(sim.waitFor([&](auto& s) {
            // Keeps the snapshot that was judged, so the caller sees the same numbers that met the
            // condition.
            m = s;
            return s["streaming"] == "0" && s["queued"] == "0";
        }));
        return m;
    }
};

// An undisturbed run of 2.5 s. The number of readings must agree in three places: the simulator's
// count, the messages received and the summary on stderr.
TEST_F(PublishTest, EveryReadingArrivesOnceInOrderWithStatusAndStats) {
    ASSERT_TRUE(broker.Start());
    MqttSubscriber sub(prefix, broker.port(), "zm4test-sub-once");
    // The subscriber has to be ready before zm4ctl starts, or the first messages would be missed
    // and CheckReadings would report a gap.
    ASSERT_TRUE(sub.Ready());
    Zm4ctl run(Args({"-d", "2.5"}));
    const Result r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    // The offline status ends the publisher's messages, so waiting for it comes before the list is
    // taken.
    ASSERT_TRUE(sub.WaitForMessage([&](const MqttReceived& m) { return IsStatus(m, prefix, "offline"); }, 10000));
    auto stats = QuietStats();
    const auto all = sub.Messages();

    const ReadingsSeen seen = CheckReadings(all, prefix + "/readings");
    EXPECT_TRUE(seen.faults.empty()) << ::testing::PrintToString(seen.faults);
    // The connection was never lost, so QoS 1 had no reason to send anything again.
    EXPECT_EQ(seen.repeats, 0u);
    EXPECT_EQ(seen.readings, ReadingsSent(stats)) << r.err;
    // 2.5 s at 10000 readings a second would be about 25000; the lower limit leaves room for a
    // slow build.
    EXPECT_GT(seen.readings, 10000u);  // not a trickle
    EXPECT_NE(r.err.find(": " + std::to_string(seen.readings) + " readings in " + std::to_string(seen.messages) +
                         " messages"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("0 reconnects, 0 readings dropped"), std::string::npos) << r.err;

    // Status: online with the port, the rate and the type asked for, then
    // offline; offline stays retained for who comes later.
    std::vector<std::string> status;
    for (const MqttReceived& m : all)
        if (m.topic == prefix + "/status") status.push_back(m.payload);
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status.front(), R"({"state":"online","port":")" + sim.path() + R"(","rate":921600,"type":1})");
    EXPECT_EQ(status.back(), R"({"state":"offline"})");
    {
        // A client id of its own, because a broker drops an existing connection when another
        // client comes with the same id.
        MqttSubscriber late(prefix, broker.port(), "zm4test-sub-late");
        ASSERT_TRUE(late.WaitForMessage(
            [&](const MqttReceived& m) { return m.retained && IsStatus(m, prefix, "offline"); }, 10000));
    }

    // Every mm is the reading's, and each second's statistics are its
    // readings' (type 1: 30 mm +- 5).
    std::map<int64_t, std::vector<double>> bySecond;
    for (const std::string& p : seen.payloads) {
        const auto hex = Items(Field(p, "readings"));
        const auto mm = Items(Field(p, "mm"));
        ASSERT_EQ(hex.size(), mm.size());
        for (size_t i = 0; i < hex.size(); ++i) {
            const double exact = Mm(static_cast<uint32_t>(std::stoul(hex[i], nullptr, 16)), 30, 5);
            // Half a unit of the third decimal, and a little more for the rounding of the doubles
            // themselves.
            ASSERT_NEAR(D(mm[i]), exact, 0.0005 + 1e-9) << hex[i];
            // The message's t_s can stand for all its readings because a message never spans two
            // seconds.
            bySecond[Micros(Field(p, "t_s")) / 1'000'000].push_back(exact);
        }
    }
    int checked = 0;
    uint64_t counted = 0;
    for (const MqttReceived& m : all) {
        if (m.topic != prefix + "/stats") continue;
        SCOPED_TRACE(m.payload);
        const int64_t end = Micros(Field(m.payload, "t_s"));
        // t_s is the end of the span, so one microsecond is taken off first: 2.000000 belongs to
        // second 1, and a last span cut at 2.500000 to second 2.
        const int64_t second = (end - 1) / 1'000'000;
        const auto& v = bySecond[second];
        counted += U(Field(m.payload, "count"));
        ASSERT_EQ(U(Field(m.payload, "count")), v.size());
        // A deviation needs two readings. A shorter span was still counted above, so the total at
        // the end stays complete.
        if (v.size() < 2) continue;
        double sum = 0, sq = 0;
        for (double x : v) sum += x;
        const double mean = sum / v.size();
        for (double x : v) sq += (x - mean) * (x - mean);
        EXPECT_NEAR(D(Field(m.payload, "mean_mm")), mean, 1e-6);
        EXPECT_NEAR(D(Field(m.payload, "std_mm")), std::sqrt(sq / (v.size() - 1)), 1e-6);
        EXPECT_NEAR(D(Field(m.payload, "min_mm")), *std::min_element(v.begin(), v.end()), 5e-4);
        EXPECT_NEAR(D(Field(m.payload, "max_mm")), *std::max_element(v.begin(), v.end()), 5e-4);
        ++checked;
    }
    EXPECT_GE(checked, 2);
    // Together the spans must hold every reading once: none lost or counted twice at the edge of a
    // second.
    EXPECT_EQ(counted, seen.readings);
}

TEST_F(PublishTest, AKilledOrFrozenPublisherIsAnnouncedOfflineByTheWill) {
    ASSERT_TRUE(broker.Start());
    // SIGKILL: the socket closes with the process and the broker sends the
    // will at once. SIGSTOP: the connection stays open but silent, as when a
    // network goes away; the broker gives up after 1.5 keepalives (7.5 s).
    for (const int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGSTOP");
        // A topic for each signal keeps the offline status of the first round from being taken for
        // that of the second.
        const std::string topic = prefix + "/" + std::to_string(sig);
        MqttSubscriber sub(topic, broker.port(), "zm4test-sub-will-" + std::to_string(sig));
        ASSERT_TRUE(sub.Ready());
        std::vector<std::string> args = Args({"--keepalive", "5", "--client-id", "zm4test-will"});
        args[5] = topic;
        Zm4ctl run(args);
        ASSERT_TRUE(sub.WaitForMessage([&](const MqttReceived& m) { return IsStatus(m, topic, "online"); }, 15000));
        // Readings have to be flowing first, so that the signal hits a publisher at work and not
        // one still starting.
        ASSERT_TRUE(sub.WaitForMessage([&](const MqttReceived& m) { return m.topic == topic + "/readings"; }, 10000));
        const int64_t stopped = NowMs();
        run.Signal(sig);
        // The wait must be well over the 7.5 s that the broker needs to give up a silent
        // connection.
        ASSERT_TRUE(sub.WaitForMessage([&](const MqttReceived& m) { return IsStatus(m, topic, "offline"); }, 20000));
        RecordProperty(sig == SIGKILL ? "will_after_kill_ms" : "will_after_stop_ms", std::to_string(NowMs() - stopped));
        // A stopped process still has to be ended. In the first round the child is already dead
        // but not yet reaped, so its pid is still its own.
        run.Signal(SIGKILL);
        run.Wait();
    }
}

// Stops the broker in mid-run and starts it again within the 6 s of the run. Unlike in the
// undisturbed run repeats are allowed here, but gaps and drops are not.
TEST_F(PublishTest, NothingIsLostWhileTheBrokerRestarts) {
    ASSERT_TRUE(broker.Start());
    MqttSubscriber sub(prefix, broker.port(), "zm4test-sub-restart");
    ASSERT_TRUE(sub.Ready());
    Zm4ctl run(Args({"-d", "6", "--keepalive", "5"}));
    // The topic is tested first because a status payload has no seq, and U would throw on it.
    ASSERT_TRUE(sub.WaitForMessage(
        [&](const MqttReceived& m) { return m.topic == prefix + "/readings" && U(Field(m.payload, "seq")) >= 5; },
        15000));
    broker.Stop();
    // The sensor goes on while the broker is away: 15000 more readings (1.5 s)
    // wait in zm4ctl.
    auto atStop = sim.stats();
    // The simulator's count at the stop is the base, so the wait below measures sensor data and
    // not elapsed time.
    const uint64_t before = ReadingsSent(atStop);
    ASSERT_TRUE(sim.waitFor([&](auto& s) { return ReadingsSent(s) >= before + 15000; }, 10000));
    ASSERT_TRUE(broker.Start());
    const Result r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sub.WaitForMessage([&](const MqttReceived& m) { return IsStatus(m, prefix, "offline"); }, 15000));
    auto stats = QuietStats();
    const ReadingsSeen seen = CheckReadings(sub.Messages(), prefix + "/readings");
    EXPECT_TRUE(seen.faults.empty()) << ::testing::PrintToString(seen.faults);
    // Equality with the sensor's count shows that the readings held back during the outage arrived
    // too.
    EXPECT_EQ(seen.readings, ReadingsSent(stats)) << r.err;
    EXPECT_NE(r.err.find("connection lost"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 reconnect, 0 readings dropped"), std::string::npos) << r.err;
}

// The simulator's parts (20 readings of 1.5 mm above the rest, then 30
// without, a reading a millisecond) arrive one message each, numbered on
// from 1, through a broker that goes away and comes back.
TEST_F(PublishTest, EveryPartArrivesInOrderThroughABrokerRestart) {
    ASSERT_TRUE(sim.start({"--type", "1", "--rate", "921600", "--period-us", "1000", "--signal", "part:20@30:1.5"}))
        << sim.error();
    ASSERT_TRUE(broker.Start());
    MqttSubscriber sub(prefix, broker.port(), "zm4test-sub-parts");
    ASSERT_TRUE(sub.Ready());
    // The threshold of 31 mm lies between the rest at 30 and the part at 31.5, and the limits of
    // 31.4 and 31.6 enclose the part, so each one must be judged OK.
    Zm4ctl run(Args({"-d", "4", "--keepalive", "5", "--type", "1", "--cycle", "above:31", "--hold", "peak", "--limits",
                     "31.4,31.6"}));
    const auto partsFrom = [&](const std::vector<MqttReceived>& all) {
        std::vector<std::string> parts;
        for (const MqttReceived& m : all)
            if (m.topic == prefix + "/parts") parts.push_back(m.payload);
        return parts;
    };
    ASSERT_TRUE(sub.WaitForMessage(
        [&](const MqttReceived& m) { return m.topic == prefix + "/parts" && U(Field(m.payload, "part")) >= 3; },
        15000));
    broker.Stop();
    // Ten parts (500 readings) pass while the broker is away.
    auto atStop = sim.stats();
    const uint64_t before = ReadingsSent(atStop);
    ASSERT_TRUE(sim.waitFor([&](auto& st) { return ReadingsSent(st) >= before + 500; }, 10000));
    ASSERT_TRUE(broker.Start());
    const Result r = run.Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sub.WaitForMessage([&](const MqttReceived& m) { return IsStatus(m, prefix, "offline"); }, 15000));

    const std::vector<std::string> parts = partsFrom(sub.Messages());
    // The sensor sends whole counts, so the height is rounded to one first: 0.3 * 699050 = 209715
    // above the centre, reading 1258291, which is 31.5 mm.
    const double high = Mm(static_cast<uint32_t>(std::lround(1048576 + 1.5 / 5 * (1048575.0 / 1.5))), 30, 5);
    uint64_t next = 1;
    for (const std::string& p : parts) {
        SCOPED_TRACE(p);
        const uint64_t number = U(Field(p, "part"));
        // A greater number would mean that a part is missing. A smaller one is a repeat and is
        // skipped below.
        ASSERT_LE(number, next);  // a part sent again after the restart is one seen already
        if (number < next) continue;
        ++next;
        EXPECT_EQ(p.rfind("{\"part\":", 0), 0u);
        EXPECT_EQ(Field(p, "readings"), "20");
        // Compared exactly: value_mm has to carry enough digits to read back as the same double.
        EXPECT_EQ(std::strtod(Field(p, "value_mm").c_str(), nullptr), high);
        // The signal is flat for the length of a part, so there is no spread between its readings.
        EXPECT_EQ(Field(p, "pp_mm"), "0");
        EXPECT_EQ(Field(p, "judgement"), "\"OK\"");
    }
    // next is the number still awaited, so the last part seen is one less.
    const uint64_t count = next - 1;
    EXPECT_GT(count, 13u);  // those before, during and after the restart
    EXPECT_NE(r.err.find(", " + std::to_string(count) + " parts ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 reconnect"), std::string::npos) << r.err;
}

TEST_F(PublishTest, AFullBufferDropsTheOldestAndSaysHowMany) {
    // The line's limit, so that 1 MiB of messages gathers within seconds.
    ASSERT_TRUE(sim.start({"--type", "1", "--rate", "1843200", "--period-us", "0"})) << sim.error();
    ASSERT_TRUE(broker.Start());
    MqttSubscriber sub(prefix, broker.port(), "zm4test-sub-full");
    ASSERT_TRUE(sub.Ready());
    // No duration is given; the run goes on until the SIGTERM below, however long the outage
    // takes.
    Zm4ctl run(Args({"-r", "1843.2k", "--buffer", "1"}));
    ASSERT_TRUE(sub.WaitForMessage([&](const MqttReceived& m) { return m.topic == prefix + "/readings"; }, 15000));
    broker.Stop();
    // 100000 readings are about 1.6 MiB of messages: more than the buffer.
    auto atStop = sim.stats();
    const uint64_t before = ReadingsSent(atStop);
    ASSERT_TRUE(sim.waitFor([&](auto& s) { return ReadingsSent(s) >= before + 100000; }, 30000));
    ASSERT_TRUE(broker.Start());
    // Readings from after the outage arrive: then stop it.
    const auto isReadings = [&](const MqttReceived& m) { return m.topic == prefix + "/readings"; };
    // Counts from the messages already there, so 20 further ones must come through the restarted
    // broker before the run is stopped.
    ASSERT_TRUE(sub.WaitForCount(isReadings, sub.Count(isReadings) + 20, 20000));
    run.Signal(SIGTERM);
    const Result r = run.Wait();
    ASSERT_TRUE(sub.WaitForMessage([&](const MqttReceived& m) { return IsStatus(m, prefix, "offline"); }, 15000));
    auto stats = QuietStats();

    // Readings went: the run failed, and stderr said how many.
    EXPECT_EQ(r.status, 1) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(, (\d+) readings dropped)"))) << r.err;
    const uint64_t dropped = std::stoull(m[1]);
    EXPECT_GT(dropped, 0u);
    uint64_t told = 0;
    // Each report on stderr gives only the readings dropped since the one before, so their sum has
    // to equal the total in the summary.
    const std::regex line(R"(buffer full \(1 MiB\): dropped (\d+) readings?)");
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), line); it != std::sregex_iterator(); ++it)
        told += std::stoull((*it)[1]);
    EXPECT_EQ(told, dropped) << r.err;

    // The subscriber sees the gap through seq and first: the oldest went,
    // whole messages, and nothing else is missing.
    uint64_t next = 0, missing = 0, readings = 0, expectedSeq = 0;
    std::map<uint64_t, bool> seqs;
    for (const MqttReceived& msg : sub.Messages()) {
        if (msg.topic != prefix + "/readings") continue;
        const uint64_t seq = U(Field(msg.payload, "seq"));
        // Skipping repeats matters for the sums: a message counted twice would raise readings, and
        // its low first would fail the order check.
        if (seqs.count(seq) != 0) continue;  // sent again after the reconnect
        seqs[seq] = true;
        // Not an equality, since dropped messages leave holes in seq; it must only never go back.
        EXPECT_GE(seq, expectedSeq);
        const uint64_t first = U(Field(msg.payload, "first"));
        EXPECT_GE(first, next);
        // If 100 readings have been seen and the next message starts at 250, then 150 are missing.
        // The hole lies before messages that did arrive, so it shows up here.
        missing += first - next;
        const uint64_t count = Items(Field(msg.payload, "readings")).size();
        readings += count;
        next = first + count;
        expectedSeq = seq + 1;
    }
    EXPECT_EQ(missing, dropped);
    // Against what zm4ctl took: at the line's limit a sanitized build may
    // not read everything the sensor sent before it lets go of the port,
    // which is the acquisition's affair, not the broker's.
    std::smatch taken;
    ASSERT_TRUE(std::regex_search(r.err, taken, std::regex(R"(: (\d+) readings in [0-9]+\.[0-9]{3} s)"))) << r.err;
    EXPECT_EQ(readings + dropped, std::stoull(taken[1])) << r.err;
    // Only an upper limit, for the reason given above: the sensor may have sent more than was
    // read.
    EXPECT_LE(readings + dropped, ReadingsSent(stats)) << r.err;
}

TEST_F(PublishTest, LoginWithAPasswordFromAFile) {
    const std::string password = "s3cret-Pw";
    // The account is set up before the broker starts.
    ASSERT_TRUE(broker.AddUser("zm4", password));
    ASSERT_TRUE(broker.Start());
    const std::string right = broker.dir() + "/right", wrong = broker.dir() + "/wrong";
    // The file ends with a newline, which must not count as part of the password. The temporary
    // stream is closed at the end of the statement, before zm4ctl reads the file.
    std::ofstream(right) << password << "\n";
    std::ofstream(wrong) << "not-" << password << "\n";

    Zm4ctl refused(Args({"-n", "100", "--username", "zm4", "--password-file", wrong}));
    const Result no = refused.Wait();
    EXPECT_EQ(no.status, 3) << no.err;
    EXPECT_NE(no.err.find(broker.url() + ": not authorised"), std::string::npos) << no.err;
    // The wrong password contains the right one, so this search would find either of them in the
    // output.
    EXPECT_EQ(no.err.find(password), std::string::npos) << no.err;

    // The same call with the other file has to succeed, which shows that the refusal came from the
    // password alone.
    Zm4ctl taken(Args({"-n", "100", "--username", "zm4", "--password-file", right}));
    const Result yes = taken.Wait();
    EXPECT_EQ(yes.status, 0) << yes.err;
    // The limit of -n is exact: 100 readings, not the next full batch.
    EXPECT_NE(yes.err.find(": 100 readings in "), std::string::npos) << yes.err;
    EXPECT_EQ(yes.err.find(password), std::string::npos) << yes.err;
}

TEST_F(PublishTest, NoBrokerListeningExitsThree) {
    // broker not started: nothing listens on its port.
    Zm4ctl run(Args({"-n", "10"}));
    const Result r = run.Wait();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("zm4ctl: " + broker.url() + ": connection refused"), std::string::npos) << r.err;
    // The sensor was not touched.
    EXPECT_EQ(sim.stats()["streaming"], "0");
}

TEST(PublishUsage, BadCallsExitTwo) {
    // Each call has one thing wrong: a missing or malformed option, a value out of range, a file
    // that does not exist, or an option without the one it depends on, such as --trim without
    // --cycle.
    const std::vector<std::vector<std::string>> calls = {
        {"publish", "/dev/null", "--topic", "a"},
        {"publish", "/dev/null", "--broker", "mqtt://h"},
        {"publish", "/dev/null", "--broker", "tcp://h", "--topic", "a"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a/#"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--qos", "2"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--every", "0"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--keepalive", "1"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--buffer", "0"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--password", "x"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--password-file", "/etc/hostname"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--cafile", "/etc/hostname"},
        {"publish", "/dev/null", "--broker", "mqtts://h", "--topic", "a", "--cafile", "/nonexistent/ca.pem"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--username", "u", "--password-file",
         "/nonexistent/pw"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--cycle", "above:1:2"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--cycle", "count:5", "--hold", "max"},
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--trim", "5"},  // no --cycle
        {"publish", "/dev/null", "--broker", "mqtt://h", "--topic", "a", "--limits", "1,2"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(::testing::PrintToString(call));
        Zm4ctl run(call);
        const Result r = run.Wait();
        // Status 2 is for wrong usage, apart from 3 for a broker that cannot be reached or refuses
        // the login and 1 for a run that dropped readings.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("zm4ctl: "), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace zm4::test
