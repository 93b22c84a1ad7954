// Parts on crafted sequences: the boundaries of each cycle, the trim, the
// hold modes, and the figures over the parts worked out here by the plain
// formulas (sums, two passes, the moving ranges one by one).
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "measure/parts.h"

namespace zm4::measure {
namespace {

// The value at index i comes at i quarter seconds: every time and trim is exact.
constexpr double kStep = 0.25;

struct Found {
    std::vector<Part> parts;
    PartFigures figures;
};

Found FindParts(const PartSettings& settings, const std::vector<double>& values) {
    PartFinder finder(settings);
    Found f;
    finder.SetSink([&f](const Part& p) { f.parts.push_back(p); });
    for (size_t i = 0; i < values.size(); ++i) finder.Push(static_cast<double>(i) * kStep, values[i]);
    finder.Finish();
    f.figures = finder.Figures();
    return f;
}

Cycle CycleOf(const char* text) {
    Cycle c;
    std::string error;
    EXPECT_TRUE(ParseCycle(text, c, error)) << text << ": " << error;
    return c;
}

TEST(Parts, CyclesCutAtTheExactValues) {
    struct Case {
        const char* cycle;
        std::vector<double> values;
        std::vector<std::pair<int, int>> parts;  // first and last index of each part
        uint64_t incomplete;
    };
    const Case cases[] = {
        // A part open at the end is not reported.
        {"above:5", {1, 6, 7, 2, 8, 9, 9, 1, 6}, {{1, 2}, {4, 6}}, 1},
        // ENTER itself begins a part; a value at LEAVE stays inside.
        {"above:5", {1, 5, 4.999, 5, 5, 0}, {{1, 1}, {3, 4}}, 0},
        // A part present at the first value is not reported.
        {"above:5", {6, 7, 1, 6, 1}, {{3, 3}}, 1},
        // Hysteresis holds a part across a dip that stays above LEAVE...
        {"above:5:3", {1, 6, 4, 6, 2, 6, 2}, {{1, 3}, {5, 5}}, 0},
        // ...where without it the dip splits the part.
        {"above:5", {1, 6, 4, 6, 2, 6, 2}, {{1, 1}, {3, 3}, {5, 5}}, 0},
        // Between LEAVE and ENTER at the start nothing is known yet.
        {"above:5:3", {4, 6, 2, 6, 2}, {{3, 3}}, 1},
        {"above:5:3", {4, 4, 2, 4, 2}, {}, 0},
        // The mirror.
        {"below:2:3", {5, 1, 2.5, 1, 4, 2, 5}, {{1, 3}, {5, 5}}, 0},
        {"below:2", {1, 5, 2, 9, 0}, {{2, 2}}, 2},
        {"below:-1:-0.5", {0, -1, -0.6, -2, -0.4, -3}, {{1, 3}}, 1},
        // Every N values; the unfinished rest is incomplete.
        {"count:3", {1, 2, 3, 4, 5, 6, 7}, {{0, 2}, {3, 5}}, 1},
        {"count:3", {1, 2, 3, 4, 5, 6}, {{0, 2}, {3, 5}}, 0},
        {"count:1", {1, 2}, {{0, 0}, {1, 1}}, 0},
        // Periods of 500 ms (two values) from the first value's time; the
        // last period is unfinished.
        {"time:500", {1, 2, 3, 4, 5}, {{0, 1}, {2, 3}}, 1},
        {"time:750", {1, 2, 3, 4, 5, 6, 7}, {{0, 2}, {3, 5}}, 1},
        {"time:250", {1, 2}, {{0, 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycle);
        PartSettings settings;
        settings.cycle = CycleOf(c.cycle);
        const Found f = FindParts(settings, c.values);
        ASSERT_EQ(f.parts.size(), c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) {
            const auto [first, last] = c.parts[i];
            const Part& p = f.parts[i];
            EXPECT_EQ(p.number, i + 1);
            EXPECT_EQ(p.startS, first * kStep);
            EXPECT_EQ(p.endS, last * kStep);
            EXPECT_EQ(p.readings, static_cast<uint64_t>(last - first + 1));
            const double sum = std::accumulate(c.values.begin() + first, c.values.begin() + last + 1, 0.0);
            EXPECT_DOUBLE_EQ(*p.value, sum / (last - first + 1));
            EXPECT_FALSE(p.judgement);  // no limits
        }
        EXPECT_EQ(f.figures.count, c.parts.size());
        EXPECT_EQ(f.figures.incomplete, c.incomplete);
    }
}

TEST(Parts, TimePeriodsFollowTheValuesOwnClockAcrossAGap) {
    PartSettings settings;
    settings.cycle = CycleOf("time:100");
    PartFinder finder(settings);
    std::vector<Part> parts;
    finder.SetSink([&parts](const Part& p) { parts.push_back(p); });
    // Periods from 10.0 s: 0, 0, 1, 5 (nothing between), 5, 6.
    for (const double t : {10.0, 10.0625, 10.125, 10.5, 10.5625, 10.625}) finder.Push(t, t);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].readings, 2u);
    EXPECT_EQ(parts[1].startS, 10.125);
    EXPECT_EQ(parts[2].startS, 10.5);
    EXPECT_EQ(parts[2].endS, 10.5625);
    finder.Finish();
    EXPECT_EQ(finder.Figures().incomplete, 1u);
}

TEST(Parts, TrimLeavesOutBothEndsAndAnEmptiedPartIsNg) {
    // One part from index 1 to 6 (0.25 s .. 1.5 s); 500 ms off each end
    // keeps 0.75 s and 1.0 s: indexes 3 and 4.
    const std::vector<double> values = {0, 10, 11, 12, 13, 14, 15, 0, 20, 21, 22, 0};
    PartSettings settings;
    settings.cycle = CycleOf("above:5");
    settings.trimMs = 500;
    settings.limits = Limits{12, 13};
    const Found f = FindParts(settings, values);
    ASSERT_EQ(f.parts.size(), 2u);
    const Part& p = f.parts[0];
    EXPECT_EQ(p.startS, 0.25);  // before the trim
    EXPECT_EQ(p.endS, 1.5);
    EXPECT_EQ(p.readings, 2u);
    EXPECT_EQ(*p.value, 12.5);
    EXPECT_EQ(*p.min, 12);
    EXPECT_EQ(*p.max, 13);
    EXPECT_EQ(p.judgement, Judgement::Ok);
    // Three values over 0.5 s: nothing lies 500 ms from both ends.
    const Part& empty = f.parts[1];
    EXPECT_EQ(empty.readings, 0u);
    EXPECT_FALSE(empty.value);
    EXPECT_FALSE(empty.mean);
    EXPECT_FALSE(empty.pp);
    EXPECT_EQ(empty.judgement, Judgement::Ng);
    EXPECT_EQ(f.figures.ok, 1u);
    EXPECT_EQ(f.figures.ng, 1u);
    EXPECT_EQ(f.figures.values.Count(), 1u);  // the empty part gives no value
}

TEST(Parts, EachHoldModeGivesItsFigure) {
    // One count part of 6; a trim of 250 ms leaves 4, 9, 2, 7.
    const std::vector<double> values = {100, 4, 9, 2, 7, -100};
    struct Case {
        const char* hold;
        double value;
    };
    const Case cases[] = {{"average", 5.5}, {"peak", 9}, {"bottom", 2}, {"pp", 7}, {"sample", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hold);
        PartSettings settings;
        settings.cycle = CycleOf("count:6");
        settings.trimMs = 250;
        std::string error;
        ASSERT_TRUE(ParseHold(c.hold, settings.hold, error));
        EXPECT_EQ(HoldText(settings.hold), std::string(c.hold));
        const Found f = FindParts(settings, values);
        ASSERT_EQ(f.parts.size(), 1u);
        EXPECT_EQ(*f.parts[0].value, c.value);
        EXPECT_EQ(f.parts[0].readings, 4u);
        EXPECT_EQ(*f.parts[0].mean, 5.5);
        EXPECT_EQ(*f.parts[0].pp, 7);
    }
    Hold hold = Hold::Peak;
    std::string error;
    EXPECT_FALSE(ParseHold("max", hold, error));
    EXPECT_EQ(hold, Hold::Peak);
    EXPECT_NE(error.find("max"), std::string::npos);
}

TEST(Parts, FiguresOverThePartsAgreeWithADirectComputation) {
    // Parts of 50 values around a drifting level, with one far out.
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<double> values, means;
    for (int part = 0; part < 40; ++part) {
        const double level = 2.0 + 0.001 * part + (part == 27 ? 0.3 : 0.0);
        double sum = 0;
        for (int i = 0; i < 50; ++i) {
            values.push_back(level + noise(random));
            sum += values.back();
        }
        means.push_back(sum / 50);
    }
    PartSettings settings;
    settings.cycle = CycleOf("count:50");
    settings.limits = Limits{1.9, 2.1};
    const Found f = FindParts(settings, values);
    ASSERT_EQ(f.parts.size(), 40u);

    const double n = static_cast<double>(means.size());
    const double mean = std::accumulate(means.begin(), means.end(), 0.0) / n;
    double squares = 0;
    for (const double m : means) squares += (m - mean) * (m - mean);
    const double sd = std::sqrt(squares / (n - 1));
    double ranges = 0;
    for (size_t i = 1; i < means.size(); ++i) ranges += std::fabs(means[i] - means[i - 1]);
    const double mr = ranges / (n - 1);
    const double lower = mean - 2.66 * mr, upper = mean + 2.66 * mr;
    uint64_t outside = 0, ng = 0;
    for (const double m : means) {
        outside += m < lower || m > upper;
        ng += m < 1.9 || m > 2.1;
    }
    ASSERT_GT(outside, 0u);
    ASSERT_GT(ng, 0u);

    const PartFigures& g = f.figures;
    for (size_t i = 0; i < means.size(); ++i) EXPECT_NEAR(*f.parts[i].value, means[i], 1e-13);
    EXPECT_EQ(g.count, 40u);
    EXPECT_EQ(g.ng, ng);
    EXPECT_EQ(g.ok, 40u - ng);
    EXPECT_EQ(g.incomplete, 0u);
    EXPECT_NEAR(g.values.Mean(), mean, 1e-13);
    EXPECT_NEAR(*g.values.StdDev(), sd, 1e-13);
    EXPECT_NEAR(g.values.Min(), *std::min_element(means.begin(), means.end()), 1e-13);
    EXPECT_NEAR(g.values.Max(), *std::max_element(means.begin(), means.end()), 1e-13);
    EXPECT_NEAR(*g.capability.cp, 0.2 / (6 * sd), 1e-10);
    EXPECT_NEAR(*g.capability.cpk, std::min(2.1 - mean, mean - 1.9) / (3 * sd), 1e-10);
    ASSERT_TRUE(g.chart);
    EXPECT_NEAR(g.chart->centre, mean, 1e-13);
    EXPECT_NEAR(g.chart->meanMovingRange, mr, 1e-13);
    EXPECT_NEAR(g.chart->lower, lower, 1e-12);
    EXPECT_NEAR(g.chart->upper, upper, 1e-12);
    EXPECT_EQ(g.chart->outside, outside);
}

TEST(Parts, FewPartsHaveNoSpreadAndResetStartsAtOne) {
    PartSettings settings;
    settings.cycle = CycleOf("count:2");
    settings.limits = Limits{0, 10};
    PartFinder finder(settings);
    std::vector<uint64_t> numbers;
    finder.SetSink([&numbers](const Part& p) { numbers.push_back(p.number); });
    for (const double v : {1, 3, 5}) finder.Push(0, v);
    PartFigures f = finder.Figures();
    EXPECT_EQ(f.count, 1u);
    EXPECT_FALSE(f.values.StdDev());
    EXPECT_FALSE(f.capability.cp);
    EXPECT_FALSE(f.chart);
    finder.Reset();
    for (const double v : {1, 3, 5, 7}) finder.Push(0, v);
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 1, 2}));
    f = finder.Figures();
    EXPECT_EQ(f.count, 2u);
    ASSERT_TRUE(f.chart);
    EXPECT_EQ(f.chart->centre, 4);
    EXPECT_EQ(f.chart->meanMovingRange, 4);
    EXPECT_EQ(f.chart->outside, 0u);
}

TEST(Parts, CycleTextsAndTheirErrors) {
    struct Case {
        const char* text;
        bool ok;
        const char* back;  // CycleText of the result
    };
    const Case cases[] = {
        {"time:100", true, "time:100"},
        {"time:0.5", true, "time:0.5"},
        {"count:7", true, "count:7"},
        {"above:1.25", true, "above:1.25"},
        {"above:1.25:1", true, "above:1.25:1"},
        {"above:1:1", true, "above:1"},
        {"below:-0.5:-0.25", true, "below:-0.5:-0.25"},
        {"below:2", true, "below:2"},
        {"time:0", false, ""},
        {"time:-5", false, ""},
        {"time:inf", false, ""},
        {"time:nan", false, ""},
        {"time:", false, ""},
        {"time", false, ""},
        {"count:0", false, ""},
        {"count:-1", false, ""},
        {"count:1.5", false, ""},
        {"count: 3", false, ""},
        {"above:5:6", false, ""},  // LEAVE above ENTER
        {"below:5:4", false, ""},  // LEAVE below ENTER
        {"above:", false, ""},
        {"above:5:", false, ""},
        {"above:5:4:3", false, ""},
        {"above:x", false, ""},
        {"", false, ""},
        {"sideways:3", false, ""},
        {"TIME:100", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Cycle cycle;
        cycle.n = 99;
        std::string error;
        EXPECT_EQ(ParseCycle(c.text, cycle, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(CycleText(cycle), c.back);
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_EQ(cycle, Cycle{.n = 99});  // untouched
            EXPECT_FALSE(error.empty());
        }
    }
    PartSettings bad;
    bad.trimMs = -1;
    EXPECT_THROW(PartFinder{bad}, std::invalid_argument);
    bad.trimMs = 0;
    bad.limits = Limits{2, 1};
    EXPECT_THROW(PartFinder{bad}, std::invalid_argument);
}

}  // namespace
}  // namespace zm4::measure
