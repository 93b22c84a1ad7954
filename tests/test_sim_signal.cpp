// The simulated sensor's signals and replay, on a virtual clock: reading n of
// the continuous output is the signal at n output periods, worked out here by
// the plain formula.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "measure/statistics.h"
#include "protocol/frames.h"
#include "protocol/readout.h"
#include "sim/sensor.h"
#include "sim/signal.h"
#include "tests/sim_process.h"

namespace zm4::sim {
namespace {

// The readings of the continuous output until count have come, pumping the
// sensor every 100 µs of virtual time.
std::vector<uint32_t> Stream(Sensor& s, size_t count) {
    // The sensor's output gathers here across pumps. One pump may add several frames or none: at
    // 1843200 baud a frame lasts about 33 µs, so a 100 µs step spans about three, while at a 1 ms
    // period most steps add nothing.
    std::vector<uint8_t> bytes;
    // Returning n tells the sensor that the whole write was taken, so no byte is held back or cut
    // off.
    const LineWriter writer = [&bytes](const uint8_t* d, size_t n) -> long {
        bytes.insert(bytes.end(), d, d + n);
        return static_cast<long>(n);
    };
    s.Receive(FrameStartContinuous.data(), FrameStartContinuous.size(), 0);
    for (uint64_t t = 0; bytes.size() < count * ReplyFrameSize; t += 100'000) s.Pump(t, writer);
    std::vector<uint32_t> readings;
    // The last pump may bring more than count frames; the surplus is left unread. The check is an
    // EXPECT because gtest's ASSERT macros need a function that returns void.
    for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(IsReplyFrame(bytes.data() + i * ReplyFrameSize)) << i;
        readings.push_back(Reading(bytes.data() + i * ReplyFrameSize + 1));
    }
    return readings;
}

Sensor Make(int type, uint32_t rate, uint64_t periodNs, const std::string& terms, std::vector<uint32_t> replay = {}) {
    SensorOptions o;
    o.type = type;
    o.rate = rate;
    o.periodNs = periodNs;
    // ParseSignal refuses an empty text, so empty terms skip it and leave the options' signal
    // unset, as the replay and control tests need.
    if (!terms.empty()) {
        SignalSpec signal;
        std::string error;
        EXPECT_TRUE(ParseSignal(terms, signal, error)) << error;
        o.signal = signal;
    }
    o.replay = std::move(replay);
    // The sensor's clock starts at 0, the same instant from which Stream counts its virtual time.
    Sensor s(o, 0);
    s.ObserveProgramRate(rate, 0);
    return s;
}

// The nearest count of mm from the centre of a range of halfRange: the
// readout's 1.5 / 1048575 of a half range per count.
uint32_t Count(double mm, double halfRange) {
    // With halfRange 5 a count is 7.5 / 1048575 mm, so 1.5 mm is 209715 counts above the centre
    // 0x100000, giving 0x133333. Nothing is clamped here: mm must stay above about -1.5 half
    // ranges, or the rounded value turns negative and wraps in the cast.
    return static_cast<uint32_t>(std::lround(0x100000 + mm / (halfRange * 1.5 / 1048575.0)));
}

TEST(SimSignal, SpecsGoodAndBad) {
    struct Case {
        const char* text;
        bool ok;
        size_t sines;
    };
    // Sines may repeat, but a second noise or part is refused. A comma separates terms, so a
    // decimal comma as in 0,05 leaves a stray "05", and a trailing comma leaves an empty term.
    const Case cases[] = {
        {"sine:37@0.05", true, 1},
        {"sine:37@0.05,sine:120@0.01,noise:0.002,offset:0.5,spikes:1000@0.3", true, 2},
        {"offset:-1.25", true, 0},
        {"noise:0", true, 0},
        {"spikes:1@-0.2", true, 0},
        {"", false, 0},
        {"sine:37", false, 0},
        {"sine:-1@0.1", false, 0},
        {"sine:37@x", false, 0},
        {"noise:-0.1", false, 0},
        {"noise:0.1,noise:0.2", false, 0},
        {"spikes:0@1", false, 0},
        {"spikes:10", false, 0},
        {"spikes:1.5@1", false, 0},
        {"square:10@1", false, 0},
        {"sine:37@0.05,", false, 0},
        {"sine:37@0,05", false, 0},
        {"part:200@300:1.5,noise:0.001", true, 0},
        {"part:0.5@0.25:-2", true, 0},
        {"part:200@300", false, 0},
        {"part:200:1.5", false, 0},
        {"part:0@300:1.5", false, 0},
        {"part:200@-1:1.5", false, 0},
        {"part:200@300:x", false, 0},
        {"part:200@300:1,part:100@100:1", false, 0},
    };
    for (const Case& c : cases) {
        SignalSpec terms;
        std::string error;
        EXPECT_EQ(ParseSignal(c.text, terms, error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(terms.sines.size(), c.sines) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// Found by the fuzzer: sine:1e300@1 made the value NaN at any time past 0
// (its phase is no number), and so every reading whatever lround made of it.
// Terms beyond 1e9 are refused; those within give a number for a year.
TEST(SimSignal, TermsTooLargeToComputeAreRefused) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The bound is on the size of a number, whatever its sign. The last row puts its terms right
    // at the limit, so it covers both the accepted edge and the largest sum they can make.
    const Case cases[] = {
        {"sine:1e300@1", false},
        {"sine:1@1e300", false},
        {"noise:1e308", false},
        {"offset:-1e308", false},
        {"spikes:2@1e308", false},
        {"offset:1e308,sine:1@1e308,noise:1e308", false},
        {"sine:1e9@1e9,sine:1e9@-1e9,noise:1e9,offset:-1e9,spikes:1@1e9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SignalSpec terms;
        std::string error;
        ASSERT_EQ(ParseSignal(c.text, terms, error), c.ok) << error;
        if (!c.ok) continue;
        Signal signal(terms);
        // 3.2e7 seconds is slightly more than a year.
        for (const double t : {0.0, 1e-4, 37.0, 3.2e7}) EXPECT_TRUE(std::isfinite(signal.At(t))) << t;
    }
}

TEST(SimSignal, MillimetresToTheNearestCountAndHeldToTheRange) {
    for (int t = 0; t < 6; ++t) {
        const double h = TypeTable[t].halfRange;
        // -1.4 half ranges lands near count 69906, close to the bottom but still above 0, so Count
        // can give the expected value without clamping.
        for (double mm : {0.0, 0.05, -0.3 * h, 0.999 * h, -1.4 * h}) {
            const uint32_t r = ReadingOfMm(mm, h);
            EXPECT_EQ(r, Count(mm, h)) << t << " " << mm;
            // Within half a count of the millimetres asked for.
            EXPECT_NEAR(Millimetres(r, TypeTable[t].center, h) - TypeTable[t].center, mm, h * 0.75 / 1048575 * 1.0001);
        }
        // Count can't serve as the reference for these two: 100 half ranges would be count
        // 70953576, and -2 half ranges would be -349524.
        EXPECT_EQ(ReadingOfMm(100.0 * h, h), 0xFFFFFFu);  // beyond the 24 bits
        EXPECT_EQ(ReadingOfMm(-2.0 * h, h), 0u);          // below count 0
    }
}

TEST(SimSignal, ReadingNIsTheSignalAtNOutputPeriods) {
    struct Case {
        const char* name;
        uint32_t rate;
        uint64_t periodNs;
        double periodS;  // the output period: the period, or the frame's time on the line
    };
    // A frame is six bytes of ten bits on the line, hence 60 / rate. At 115200 that is about 521
    // µs, longer than the 100 µs asked for, so the line sets the pace and not the period.
    const Case cases[] = {
        {"1 ms", 921600, 1'000'000, 1e-3},
        {"back to back at 1843200", 1843200, 0, 60.0 / 1843200},
        {"period shorter than a frame", 115200, 100'000, 60.0 / 115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sensor s = Make(1, c.rate, c.periodNs, "sine:37@0.05,sine:120@0.01,offset:0.5");
        const std::vector<uint32_t> got = Stream(s, 400);
        for (size_t n = 0; n < got.size(); ++n) {
            // The time is worked out from n afresh instead of being summed step by step, so
            // rounding doesn't build up over the 400 readings.
            const double t = static_cast<double>(n) * c.periodS;
            const double mm =
                0.5 + 0.05 * std::sin(2 * std::numbers::pi * 37 * t) + 0.01 * std::sin(2 * std::numbers::pi * 120 * t);
            ASSERT_EQ(got[n], Count(mm, 5)) << n;
        }
    }
}

TEST(SimSignal, PartsAreAStepOfTheirHeightForTheirLengthThenAGap) {
    // 1 ms per reading: 20 readings of the part, 30 without, repeated.
    Sensor s = Make(1, 921600, 1'000'000, "part:20@30:1.5,offset:0.25");
    const std::vector<uint32_t> got = Stream(s, 200);
    ASSERT_EQ(got.size(), 200u);
    // Reading 19 is the last of the part, 20 the first of the gap, and 50 starts the next part.
    // The offset stays on throughout, so the levels are 1.75 and 0.25.
    for (size_t n = 0; n < got.size(); ++n) ASSERT_EQ(got[n], Count(n % 50 < 20 ? 1.75 : 0.25, 5)) << n;
}

TEST(SimSignal, NoiseHasItsSigmaAndSpikesComeNowAndThen) {
    Sensor s = Make(5, 921600, 0, "noise:0.5,offset:10,spikes:500@100");
    const std::vector<uint32_t> got = Stream(s, 50000);
    measure::Statistics quiet;
    size_t spikes = 0;
    for (uint32_t r : got) {
        // Millimetres includes the type's centre of 2000, which is taken off to leave the signal's
        // own value.
        const double mm = Millimetres(r, 2000, 500) - 2000;
        // The quiet readings lie round 10 with a sigma of 0.5, and a spike adds 100, so 50 parts
        // them clearly. Left in, some 100 spikes would lift the mean by about 0.2 and the
        // deviation to about 4.5.
        if (mm > 50) {
            ++spikes;
        } else {
            quiet.Add(mm);
        }
    }
    // One in 500 of 50000: 100 expected; the bounds hold for any fair draw.
    EXPECT_GT(spikes, 50u);
    EXPECT_LT(spikes, 160u);
    // The mean of some 49900 readings has a standard error of about 0.002, so 0.02 is roughly nine
    // of them; the 3 % on the deviation is about as generous.
    EXPECT_NEAR(quiet.Mean(), 10.0, 0.02);
    EXPECT_NEAR(*quiet.StdDev(), 0.5, 0.5 * 0.03);
}

TEST(SimSignal, ReplayLoopsTheRecordingsReadings) {
    // Seven readings from three recorded ones cover two full passes and the start of a third, so
    // the wrap is seen twice.
    Sensor s = Make(1, 921600, 1'000'000, "", {0x0BFF06, 0x100000, 0x123456});
    const std::vector<uint32_t> got = Stream(s, 7);
    EXPECT_EQ(got, (std::vector<uint32_t>{0x0BFF06, 0x100000, 0x123456, 0x0BFF06, 0x100000, 0x123456, 0x0BFF06}));
}

TEST(SimSignal, TheControlCommandSetsAndClearsTheSignal) {
    Sensor s = Make(1, 921600, 1'000'000, "");
    EXPECT_EQ(s.Control("reading 123456", 0), "ok");
    EXPECT_EQ(s.Control("signal offset:1.5", 0), "ok");  // takes the fixed reading's place
    EXPECT_EQ(Stream(s, 3), (std::vector<uint32_t>(3, Count(1.5, 5))));
    // rfind with position 0 can match only at the start, so a result of 0 means that the answer
    // begins with "error".
    EXPECT_EQ(s.Control("signal sine:1@", 0).rfind("error", 0), 0u);
    EXPECT_EQ(s.Control("signal", 0).rfind("error", 0), 0u);
    EXPECT_EQ(s.Control("signal off", 0), "ok");
}

TEST(SimSignal, BadSignalAndReplayOptionsAreRefusedWithExitCode2) {
    // The process id keeps the files of test processes running at the same time apart.
    const std::string dir = ::testing::TempDir() + "zm4_" + std::to_string(getpid());
    const std::string empty = dir + "_empty.csv", other = dir + "_other.txt", wide = dir + "_wide.csv";
    // One file has a header and no readings, one isn't a recording at all, and one has a good
    // first row followed by a reading beyond 24 bits, so checking the first row alone isn't
    // enough.
    for (const auto& [path, text] : {std::pair{empty, "t_s,reading,mm\n"}, std::pair{other, "hello\n"},
                                     std::pair{wide, "t_s,reading,mm\n0,100000,\n0.1,80000000,\n"}}) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    // Besides bad values, the rows cover an option without its value, and a good signal given
    // together with a fixed reading, which exclude each other.
    const std::vector<std::vector<std::string>> rows = {
        {"--signal", "sine:37"}, {"--signal"},        {"--replay", "/nonexistent/zm4.csv"},
        {"--replay", empty},     {"--replay", other}, {"--signal", "offset:1", "--reading", "100000"},
        {"--replay", wide},
    };
    for (const auto& args : rows) {
        test::SimProcess sim;
        EXPECT_FALSE(sim.start(args)) << args.back();
        // The exit code means something only after a normal exit, so WIFEXITED is tested first; a
        // simulator killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) == 2) << args.back();
    }
    std::remove(empty.c_str());
    std::remove(other.c_str());
    std::remove(wide.c_str());
}

}  // namespace
}  // namespace zm4::sim
