// The measurement library on known sequences: every expected figure is
// worked out here by the plain formula (sums, sorting, a direct DFT), not
// taken from the library.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/filters.h"
#include "measure/pipeline.h"
#include "measure/reference.h"
#include "measure/spectrum.h"
#include "measure/statistics.h"
#include "measure/values.h"
#include "protocol/readout.h"

namespace zm4::measure {
namespace {

// Follows a measured value through the stages it can pass: conversion to millimetres, a zero or
// master reference, a window filter, then statistics, limits and capability, with the amplitude
// spectrum tested apart from these. The stages are driven by pushing one value at a time, and two
// of them delay their output: a collecting reference holds values back, and a filter gives nothing
// until its window is full. That is why the tests check how many values come out as well as what
// they are. The pipeline test chains the stages and borrows the filter tests' direct window as its
// yardstick. Random input comes from fixed seeds, so a failure repeats.
constexpr double kPi = std::numbers::pi;

// ---- values ----------------------------------------------------------------

TEST(Values, MillimetresOfEachTypeAndTheTypeOfARoundedColumn) {
    // The centre reading is the range's centre; a count is 1.5 / 1048575 of
    // a half range.
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(ReadingMm(0x100000, t), TypeTable[t].center) << t;
        // 0x101000 lies 4096 counts above the centre, so this checks the slope, where the line
        // above checks only the zero point.
        const double expected = TypeTable[t].center + 4096.0 * TypeTable[t].halfRange * 1.5 / 1048575.0;
        EXPECT_NEAR(ReadingMm(0x101000, t), expected, 1e-12 * TypeTable[t].center) << t;
    }
    // The mask has bit t set for each type t whose millimetre value for the reading, rounded to
    // the places written in the text, equals that text.
    struct Case {
        uint32_t reading;
        const char* mm;
        unsigned mask;
    };
    // Worked for 0x0BFF06 and type 1: the reading is 262394 counts below the centre, which is
    // 262394 * 1.5 / 1048575 = 0.37536 of a half range. With the centre at 30 and a half range of
    // 5 that is 28.1232, so "28.123" matches and "28.124" does not. The offset 349525 in the last
    // rows is a third of 1048575, hence exactly half a half range.
    const Case cases[] = {
        {0x100000, "30.000", 1u << 1},
        {0x100000, "30", 1u << 1},  // written without its zeros
        {0x100000, "2000.000", 1u << 5},
        {0x0BFF06, "28.123", 1u << 1},
        {0x0BFF06, "28.124", 0},  // off by one in the last place
        {0x0BFF06, "", 0},
        {0x0BFF06, "28,123", 0},
        {0x0BFF06, "x", 0},
        // Half a half range below the centre: each type on its own number.
        {0x100000 - 349525, "24.500", 1u << 0},
        {0x100000 - 349525, "85.000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mm) + " of " + std::to_string(c.reading));
        EXPECT_EQ(TypesMatchingMm(c.reading, c.mm), c.mask);
    }
    // The answer is the bit's index when exactly one bit is set. No match and an ambiguous match
    // both give -1, so a caller can't tell them apart by this value.
    EXPECT_EQ(SingleType(1u << 3), 3);
    EXPECT_EQ(SingleType(0), -1);
    EXPECT_EQ(SingleType((1u << 2) | (1u << 4)), -1);
}

// ---- reference -------------------------------------------------------------

struct Out {
    std::vector<double> t, v;
    // The returned sink holds a pointer to this Out, so the Out must stay where it is for as long
    // as the sink is used. Each call makes a fresh sink that appends to the same two vectors,
    // where t[i] and v[i] belong to one value.
    auto Sink() {
        return [this](double ti, double vi) {
            t.push_back(ti);
            v.push_back(vi);
        };
    }
};

TEST(Reference, ZeroAndMasterHoldTheFirstHundredBackAndReportEveryValueAgainstTheirMean) {
    // Values in eighths: every sum and difference is exact.
    std::vector<double> in;
    // The values from index 100 on are raised by 1.0, so a mean that took in even one value too
    // many would show at once. The first hundred sum to 3042.75, giving a mean of 30.4275.
    for (int i = 0; i < 130; ++i) in.push_back(30.0 + (i % 8) * 0.125 + (i >= 100 ? 1.0 : 0.0));
    double sum = 0;
    for (int i = 0; i < 100; ++i) sum += in[i];
    const double mean = sum / 100;

    struct Case {
        const char* name;
        bool master;
        double mm;
    };
    for (const Case& c : {Case{"zero", false, 0.0}, Case{"master 12.5", true, 12.5}}) {
        SCOPED_TRACE(c.name);
        Reference ref;
        c.master ? ref.Master(c.mm) : ref.Zero();
        Out out;
        for (int i = 0; i < 130; ++i) {
            // At i = 98 there are 99 values held and none out. The push at i = 99 releases all
            // hundred in one call, and from then on each push delivers its own value straight
            // away.
            ref.Push(i * 0.01, in[i], out.Sink());
            // Nothing leaves before the hundredth; then all of them.
            EXPECT_EQ(out.v.size(), i < 99 ? 0u : i + 1u) << i;
        }
        ASSERT_EQ(out.v.size(), 130u);
        for (int i = 0; i < 130; ++i) {
            EXPECT_EQ(out.v[i], in[i] - mean + c.mm) << i;
            // Held values keep the time they were pushed with, not the time of their release.
            EXPECT_EQ(out.t[i], i * 0.01) << i;
        }
        EXPECT_FALSE(ref.Collecting());
        // The offset is what gets added to a value: minus the mean for a zero, and the master
        // value minus the mean for a master.
        EXPECT_EQ(ref.Offset(), c.mm - mean);
    }
}

TEST(Reference, FinishSettlesOnFewerValuesAndClearLetsThemGoUnchanged) {
    Reference ref;
    Out out;
    ref.Push(0, 5.0, out.Sink());  // no reference yet: unchanged
    ref.Zero();
    for (double v : {1.0, 2.0, 6.0}) ref.Push(0, v, out.Sink());
    EXPECT_EQ(ref.Held(), 3u);
    // Settles the reference on what is held, without waiting for a hundred. The mean of 1, 2 and 6
    // is 3, so they leave as -2, -1 and 3, behind the 5 that passed before the reference was asked
    // for.
    ref.Finish(out.Sink());
    EXPECT_EQ(out.v, (std::vector<double>{5.0, -2.0, -1.0, 3.0}));

    ref.Zero();
    ref.Push(0, 7.0, out.Sink());
    // Clearing during collection releases the held 7 as it came in. The offset of -3 from the
    // earlier reference must not be applied either, or a 4 would appear here.
    ref.Clear(out.Sink());
    ref.Push(0, 8.0, out.Sink());
    EXPECT_EQ(out.v.back(), 8.0);
    EXPECT_EQ(out.v[out.v.size() - 2], 7.0);
    EXPECT_EQ(ref.Offset(), 0.0);
}

// ---- filters ---------------------------------------------------------------

// The filter's outputs over in, and what the plain formula gives: output i
// (once n values are in) is the mean or the middle of in[i-n+1 .. i].
std::vector<double> Filtered(const FilterSpec& setting, const std::vector<double>& in) {
    Filter f(setting);
    std::vector<double> out;
    for (double v : in) {
        double o = 0;
        // Push returns false while the window is still filling and o then holds no result, so a
        // window of n gives n - 1 fewer outputs than inputs.
        if (f.Push(v, o)) out.push_back(o);
    }
    return out;
}

std::vector<double> Direct(const FilterSpec& setting, const std::vector<double>& in) {
    std::vector<double> out;
    // Starts at the first index with a full window behind it, so n must be at least 1. When n
    // exceeds the input length the loop never runs and the result is empty, as in the "median:15
    // short" case.
    for (size_t i = setting.n - 1; i < in.size(); ++i) {
        std::vector<double> w(in.begin() + static_cast<std::ptrdiff_t>(i + 1 - setting.n),
                              in.begin() + static_cast<std::ptrdiff_t>(i + 1));
        if (setting.kind == FilterKind::Median) {
            std::sort(w.begin(), w.end());
            // Medians are used here with odd n, so this index is the true middle: for n = 3 it is
            // element 1 of 0..2.
            out.push_back(w[w.size() / 2]);
        } else {
            long double s = 0;
            for (double x : w) s += x;
            out.push_back(static_cast<double>(s / w.size()));
        }
    }
    return out;
}

TEST(Filter, FirstOutputsAndAWindowSlidingPastASpike) {
    // Flat at 1, one spike of 100 at index 6.
    const std::vector<double> spike = {1, 1, 1, 1, 1, 1, 100, 1, 1, 1, 1, 1, 1};
    const std::vector<double> ramp = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        FilterSpec setting;
        // A reference, not a copy: the ramp and spike vectors have to outlive the table.
        const std::vector<double>& in;
        std::vector<double> out;
    };
    const Case cases[] = {
        {"none", {}, ramp, ramp},
        {"avg:2 ramp", {FilterKind::Average, 2}, ramp, {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5}},
        {"avg:4 ramp", {FilterKind::Average, 4}, ramp, {2.5, 3.5, 4.5, 5.5, 6.5}},
        {"median:3 ramp", {FilterKind::Median, 3}, ramp, {2, 3, 4, 5, 6, 7}},
        // The average carries a quarter of the spike for four outputs.
        {"avg:4 spike", {FilterKind::Average, 4}, spike, {1, 1, 1, 25.75, 25.75, 25.75, 25.75, 1, 1, 1}},
        // The median never shows it.
        {"median:3 spike", {FilterKind::Median, 3}, spike, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"median:5 spike", {FilterKind::Median, 5}, spike, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        // Too few values: nothing.
        {"median:15 short", {FilterKind::Median, 15}, spike, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Filtered(c.setting, c.in), c.out);
        // The unfiltered case is left out because it has no window for Direct to slide.
        if (c.setting.kind != FilterKind::None) {
            EXPECT_EQ(Direct(c.setting, c.in), c.out);
        }
    }
}

TEST(Filter, MatchesTheDirectWindowOnLongNoisySequencesWithRepeats) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int> level(0, 40);  // repeated values on purpose
    std::vector<double> in(6000);
    for (double& v : in) v = 30.0 + level(random) * 0.001;
    for (const FilterSpec setting :
         {FilterSpec{FilterKind::Median, 3}, FilterSpec{FilterKind::Median, 51}, FilterSpec{FilterKind::Median, 1023},
          FilterSpec{FilterKind::Average, 16}, FilterSpec{FilterKind::Average, 1000}}) {
        SCOPED_TRACE(FilterText(setting));
        const std::vector<double> got = Filtered(setting, in), want = Direct(setting, in);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // A median is one of the input values, so it must match to the bit. An average depends
            // on the order in which its sum was rounded, so it is given a small tolerance.
            if (setting.kind == FilterKind::Median)
                ASSERT_EQ(got[i], want[i]) << i;
            else
                ASSERT_NEAR(got[i], want[i], 1e-14 * 30) << i;
        }
    }
}

TEST(Filter, TheAverageDoesNotDriftOverMillionsOfValues) {
    // Values far from 0 with a small part that a plain running sum would lose
    // bit by bit; after millions, the window's mean is still the direct one.
    const FilterSpec setting{FilterKind::Average, 64};
    Filter f(setting);
    double out = 0;
    std::vector<double> last;
    // The counter is 64 bits wide because i * 7919 reaches about 2.4e10. As 7919 shares no factor
    // with 1000, the remainder runs through all thousand levels before it repeats.
    for (uint64_t i = 0; i < 3'000'000; ++i) {
        const double v = 2000.0 + static_cast<double>((i * 7919) % 1000) * 1.37e-4;
        f.Push(v, out);
        // Keeps the final 64 values, which are exactly the window behind the last output.
        if (i >= 3'000'000 - 64) last.push_back(v);
    }
    long double s = 0;
    for (double v : last) s += v;
    EXPECT_NEAR(out, static_cast<double>(s / 64), 1e-12);
}

TEST(Filter, SpecsAsTextAndTheirLimits) {
    struct Case {
        const char* text;
        bool ok;
        FilterSpec setting;
    };
    // The accepted ranges are 2 to 65536 for an average and odd sizes from 3 to 1023 for a median.
    // The twenty-digit number doesn't fit in 64 bits, so it must be refused and not wrap round to
    // a small valid size.
    const Case cases[] = {
        {"none", true, {}},
        {"avg:2", true, {FilterKind::Average, 2}},
        {"avg:65536", true, {FilterKind::Average, 65536}},
        {"median:3", true, {FilterKind::Median, 3}},
        {"median:1023", true, {FilterKind::Median, 1023}},
        {"avg:1", false, {}},
        {"avg:65537", false, {}},
        {"avg:99999999999999999999", false, {}},
        {"median:4", false, {}},
        {"median:1", false, {}},
        {"median:1025", false, {}},
        {"median:", false, {}},
        {"avg:x", false, {}},
        {"avg:-4", false, {}},
        {"mean:4", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from a setting that none of the cases expects, so a parse that reports success
        // without writing its result is caught.
        FilterSpec setting{FilterKind::Median, 77};
        std::string error;
        EXPECT_EQ(ParseFilter(c.text, setting, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(setting, c.setting);
            EXPECT_EQ(FilterText(setting), c.text);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // The constructor checks the limits itself, so a spec built in code without ParseFilter can't
    // bring in an even median.
    EXPECT_THROW(Filter(FilterSpec{FilterKind::Median, 4}), std::invalid_argument);
}

// ---- statistics, limits, capability -----------------------------------------

TEST(Statistics, AKnownSequenceAndTheCasesWithoutASpread) {
    Statistics s;
    EXPECT_EQ(s.Count(), 0u);
    EXPECT_FALSE(s.StdDev());
    for (double v : {2, 4, 4, 4, 5, 5, 7, 9}) s.Add(v);
    EXPECT_EQ(s.Count(), 8u);
    EXPECT_EQ(s.Mean(), 5.0);
    EXPECT_DOUBLE_EQ(*s.StdDev(), std::sqrt(32.0 / 7.0));  // sum of squares 32, n - 1 = 7
    EXPECT_EQ(s.Min(), 2.0);
    EXPECT_EQ(s.Max(), 9.0);
    EXPECT_EQ(s.PeakToPeak(), 7.0);

    Statistics one;
    one.Add(-3.5);
    EXPECT_EQ(one.Mean(), -3.5);
    EXPECT_FALSE(one.StdDev());  // one value has no sample deviation
    EXPECT_EQ(one.PeakToPeak(), 0.0);

    Statistics flat;
    for (int i = 0; i < 1000; ++i) flat.Add(28.123);
    // 28.123 has no exact binary form, yet the result must be exactly 0: repeated equal values may
    // not leave a rounding residue that passes for a spread.
    EXPECT_EQ(*flat.StdDev(), 0.0);
    EXPECT_EQ(flat.Mean(), 28.123);
}

TEST(Statistics, SoundOverMillionsOfValuesFarFromZero) {
    // 5 million values around 2000 mm with a spread of a few µm: the naive
    // sum-of-squares formula loses every digit here; the direct two-pass
    // figures in long double are the reference.
    std::mt19937_64 random(11);
    std::normal_distribution<double> noise(0.0, 0.003);
    std::vector<double> v(5'000'000);
    for (double& x : v) x = 2000.0 + noise(random);
    Statistics s;
    for (double x : v) s.Add(x);
    long double sum = 0;
    for (double x : v) sum += x;
    const long double mean = sum / v.size();
    long double sq = 0;
    for (double x : v) sq += (x - mean) * (x - mean);
    const double sd = static_cast<double>(std::sqrt(sq / (v.size() - 1)));
    // Doubles near 2000 are about 2.3e-13 apart, so this allows only some four steps of error
    // after five million additions.
    EXPECT_NEAR(s.Mean(), static_cast<double>(mean), 1e-12);
    EXPECT_NEAR(*s.StdDev(), sd, sd * 1e-8);
    EXPECT_EQ(s.Min(), *std::min_element(v.begin(), v.end()));
    EXPECT_EQ(s.Max(), *std::max_element(v.begin(), v.end()));
}

TEST(Limits, TheBoundariesBelongWithinAndTheTextsOfLimits) {
    const Limits l{29.95, 30.05};
    struct Case {
        double v;
        Side side;
    };
    // nextafter gives the closest double outside each limit, so these rows pin the comparison
    // itself: the limit is within, and the very next value is not.
    const Case cases[] = {
        {29.95, Side::Within},
        {30.05, Side::Within},
        {30.0, Side::Within},
        {std::nextafter(29.95, 0.0), Side::Below},
        {std::nextafter(30.05, 100.0), Side::Above},
        {-1e9, Side::Below},
        {1e9, Side::Above},
    };
    LimitCounts counts;
    for (const Case& c : cases) {
        EXPECT_EQ(SideOf(c.v, l), c.side) << c.v;
        EXPECT_EQ(Judge(c.v, l), c.side == Side::Within ? Judgement::Ok : Judgement::Ng) << c.v;
        counts.Add(SideOf(c.v, l));
    }
    EXPECT_EQ(counts.below, 2u);
    EXPECT_EQ(counts.within, 3u);
    EXPECT_EQ(counts.above, 2u);
    EXPECT_EQ(counts.Outside(), 4u);
    EXPECT_STREQ(JudgementText(Judgement::Ok), "OK");
    EXPECT_STREQ(JudgementText(Judgement::Ng), "NG");

    struct Text {
        const char* text;
        bool ok;
        Limits limits;
    };
    // Equal limits are allowed and reversed ones are not. A decimal comma, as in "29,95,30", makes
    // three fields and is refused, not read as some other pair.
    const Text texts[] = {
        {"29.95,30.05", true, {29.95, 30.05}},
        {"-0.01,0.01", true, {-0.01, 0.01}},
        {"30,30", true, {30, 30}},
        {"30.05,29.95", false, {}},
        {"30", false, {}},
        {"30,", false, {}},
        {",30", false, {}},
        {"a,b", false, {}},
        {"1,2,3", false, {}},
        {"29,95,30", false, {}},
        {"nan,1", false, {}},
    };
    for (const Text& t : texts) {
        Limits got;
        std::string error;
        EXPECT_EQ(ParseLimits(t.text, got, error), t.ok) << t.text << ": " << error;
        if (t.ok) {
            EXPECT_EQ(got, t.limits) << t.text;
        }
    }
}

TEST(Capability, CpAndCpkByTheFormulaAndNoneWithoutASpread) {
    struct Case {
        const char* name;
        std::vector<double> values;
        Limits limits;
    };
    // For the last row the mean is 30.07 and sigma is 0.01, so Cp is 0.1 / 0.06 = 1.67 while Cpk
    // is -0.02 / 0.03 = -0.67. Cp looks only at the width, Cpk also at where the mean lies.
    const Case cases[] = {
        {"centred", {29.99, 30.0, 30.01, 30.0}, {29.95, 30.05}},
        {"off centre, high side nearer", {30.02, 30.03, 30.04}, {29.95, 30.05}},
        {"off centre, low side nearer", {29.96, 29.97, 29.99}, {29.95, 30.05}},
        {"mean outside: Cpk below 0", {30.06, 30.07, 30.08}, {29.95, 30.05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Statistics s;
        for (double v : c.values) s.Add(v);
        const double n = static_cast<double>(c.values.size());
        const double mean = std::accumulate(c.values.begin(), c.values.end(), 0.0) / n;
        double sq = 0;
        for (double v : c.values) sq += (v - mean) * (v - mean);
        const double sigma = std::sqrt(sq / (n - 1));
        const Capability cap = CapabilityOf(s, c.limits);
        // An assert, because the lines below dereference both optionals.
        ASSERT_TRUE(cap.cp && cap.cpk);
        EXPECT_NEAR(*cap.cp, (c.limits.high - c.limits.low) / (6 * sigma), 1e-9);
        EXPECT_NEAR(*cap.cpk, std::min(c.limits.high - mean, mean - c.limits.low) / (3 * sigma), 1e-9);
    }
    Statistics flat;
    for (int i = 0; i < 5; ++i) flat.Add(30.0);
    // The formulas divide by sigma, so a spread of 0 yields no figure instead of an infinite one.
    // A single value has no sample deviation at all and ends the same way.
    EXPECT_FALSE(CapabilityOf(flat, {29.95, 30.05}).cp);
    EXPECT_FALSE(CapabilityOf(flat, {29.95, 30.05}).cpk);
    Statistics single;
    single.Add(30.0);
    EXPECT_FALSE(CapabilityOf(single, {29.95, 30.05}).cp);
}

// ---- the pipeline ----------------------------------------------------------

TEST(Pipeline, ReferenceThenFilterThenStatisticsAndLimits) {
    // 100 values at 10.0 make the zero; then a step to 10.25 and a spike.
    std::vector<double> in(100, 10.0);
    for (int i = 0; i < 20; ++i) in.push_back(i == 5 ? 99.0 : 10.25);
    Pipeline p(FilterSpec{FilterKind::Median, 3});
    p.SetLimits(Limits{-0.1, 0.1});
    p.Zero();
    std::vector<double> shown;
    p.SetSink([&](double, double v) { shown.push_back(v); });
    for (size_t i = 0; i < in.size(); ++i) p.Push(static_cast<double>(i), in[i]);

    // What the stages give, step by step by hand: minus 10, then the middle
    // of three.
    std::vector<double> zeroed;
    for (double v : in) zeroed.push_back(v - 10.0);
    // The filter sees values that already have the reference applied. 120 inputs through a window
    // of three give 118 outputs.
    const std::vector<double> want = Direct(FilterSpec{FilterKind::Median, 3}, zeroed);
    EXPECT_EQ(shown, want);
    EXPECT_EQ(p.statistics().Count(), want.size());
    EXPECT_EQ(p.statistics().Max(), 0.25);  // the spike is gone
    // Zeros within; the step's 0.25 above (its first median output included).
    const auto above = static_cast<uint64_t>(std::count(want.begin(), want.end(), 0.25));
    // Worked out: the window ending at index 100 is 0, 0, 0.25 and still gives 0, while those
    // ending at 101 to 119 give 0.25. That makes 19 above and 99 within. Comparing for equality is
    // sound, as 0.25 is exact in binary.
    EXPECT_EQ(p.counts().above, above);
    EXPECT_EQ(p.counts().within, want.size() - above);
    EXPECT_EQ(p.counts().below, 0u);
    EXPECT_EQ(p.LatestJudgement(), Judgement::Ng);
    EXPECT_EQ(*p.Latest(), 0.25);

    // A master value moves what follows; wider limits judge it OK.
    p.SetFilter({});
    p.SetLimits(Limits{4.9, 5.1});
    p.ResetStatistics();
    p.Master(5.0);
    // All hundred are held until the last push and then leave together. Their mean is 10.25, so
    // the offset is -5.25 and the results alternate between 4.99 and 5.01. With the filter off
    // none is lost to a filling window, hence a count of 100.
    for (int i = 0; i < 100; ++i) p.Push(200.0 + i, 10.25 + (i % 2 ? 0.01 : -0.01));
    EXPECT_EQ(p.statistics().Count(), 100u);
    EXPECT_NEAR(p.statistics().Mean(), 5.0, 1e-12);
    EXPECT_EQ(p.LatestJudgement(), Judgement::Ok);
    EXPECT_EQ(p.counts().within, 100u);
    EXPECT_THROW(p.SetLimits(Limits{2, 1}), std::invalid_argument);
}

// ---- the spectrum ------------------------------------------------------------

struct Sine {
    double hz, amplitude, phase;
};

std::vector<double> Signal(size_t count, double rate, const std::vector<Sine>& sines, double offset = 0.0) {
    std::vector<double> v(count, offset);
    for (size_t i = 0; i < count; ++i)
        for (const Sine& s : sines)
            v[i] += s.amplitude * std::sin(2 * kPi * s.hz * static_cast<double>(i) / rate + s.phase);
    return v;
}

TEST(Spectrum, EqualsTheDirectTransformOfItsSegments) {
    // Welch by hand with a direct DFT: N = 256, three segments overlapping by
    // half, each less its mean, times the periodic Hann window.
    const size_t n = 256;
    std::mt19937_64 random(3);
    std::normal_distribution<double> noise(0.0, 0.01);
    // 512 values give segments starting at 0, 128 and 256.
    std::vector<double> v = Signal(n * 2, 1000.0, {{37.0, 0.05, 0.3}, {120.4, 0.02, 1.1}}, 30.0);
    for (double& x : v) x += noise(random);
    const Spectrum s = AmplitudeSpectrum(v, 1000.0, n);
    ASSERT_EQ(s.segments, 3u);
    ASSERT_EQ(s.amplitude.size(), n / 2 + 1);
    EXPECT_EQ(s.binHz, 1000.0 / 256);

    std::vector<double> w(n);
    double wsum = 0;
    // Dividing by n, not n - 1, makes the window periodic, and its sum is then n / 2 = 128. The
    // inner assignment stores w[i] and adds it in one step.
    for (size_t i = 0; i < n; ++i) wsum += w[i] = 0.5 * (1 - std::cos(2 * kPi * i / n));
    std::vector<double> power(n / 2 + 1, 0.0);
    for (size_t seg = 0; seg < 3; ++seg) {
        const double* x = v.data() + seg * n / 2;
        const double mean = std::accumulate(x, x + n, 0.0) / n;
        for (size_t k = 0; k <= n / 2; ++k) {
            std::complex<double> X = 0;
            for (size_t i = 0; i < n; ++i) X += (x[i] - mean) * w[i] * std::polar(1.0, -2 * kPi * k * i / n);
            power[k] += std::norm(X);
        }
    }
    for (size_t k = 0; k <= n / 2; ++k) {
        // Power is averaged over the segments before the root is taken. A real sine splits evenly
        // between bin k and its mirror n - k, so the factor 2 restores its amplitude. Bin 0 and
        // bin n / 2 have no mirror and are counted once.
        const double want = (k == 0 || k == n / 2 ? 1.0 : 2.0) / wsum * std::sqrt(power[k] / 3);
        EXPECT_NEAR(s.amplitude[k], want, 1e-12 + want * 1e-9) << k;
    }
}

TEST(Spectrum, SinesOnABinAndBetweenBinsFoundLargestFirst) {
    struct Case {
        const char* name;
        double rate;
        size_t n;
        size_t count;
        std::vector<Sine> sines;  // largest first
    };
    const double rate = 30720.0;
    const double bin = rate / 8192;  // 3.75 Hz
    const Case cases[] = {
        {"on bins", rate, 8192, 8192 * 4, {{40 * bin, 0.05, 0.2}, {300 * bin, 0.01, 2.0}}},
        {"half a bin off", rate, 8192, 8192 * 4, {{40.5 * bin, 0.05, 0.7}, {1000.5 * bin, 0.02, 0.1}}},
        {"a third and a quarter off",
         rate,
         8192,
         8192 * 3,
         {{37.0, 0.05, 0.0}, {120.0, 0.03, 1.0}, {1234.567, 0.001, 2.5}}},
        {"one segment", 1000.0, 1024, 1024, {{37.0, 0.05, 0.4}, {120.3, 0.01, 0.0}}},
        {"large N", 30720.0, 65536, 65536 * 2, {{50.0, 0.5, 0.0}, {7000.1, 0.002, 0.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The offset of 85 dwarfs the sines. If it weren't removed from each segment, its leakage
        // into the lowest bins could be taken for the largest peak.
        const std::vector<double> v = Signal(c.count, c.rate, c.sines, 85.0);
        const Spectrum s = AmplitudeSpectrum(v, c.rate, c.n);
        const std::vector<Peak> peaks = FindPeaks(s, c.sines.size());
        ASSERT_EQ(peaks.size(), c.sines.size());
        for (size_t i = 0; i < c.sines.size(); ++i) {
            // A quarter of a bin is tighter than picking the nearest bin can achieve: a sine
            // midway between two bins is half a bin from both. The amplitude check below needs the
            // same care, since a Hann window shows such a sine about 15 percent too low in either
            // bin.
            EXPECT_NEAR(peaks[i].hz, c.sines[i].hz, s.binHz / 4) << i;
            EXPECT_NEAR(peaks[i].amplitude, c.sines[i].amplitude, c.sines[i].amplitude * 0.02) << i;
        }
    }
}

TEST(Spectrum, SizesSegmentsRatesAndTooFewValues) {
    struct SizeCase {
        size_t n;
        bool ok;
    };
    // Valid sizes are the powers of two from 256 to 1048576.
    for (const SizeCase c : {SizeCase{256, true}, SizeCase{8192, true}, SizeCase{1048576, true}, SizeCase{128, false},
                             SizeCase{2097152, false}, SizeCase{1000, false}, SizeCase{0, false}})
        EXPECT_EQ(ValidSpectrumSize(c.n), c.ok) << c.n;
    EXPECT_THROW(Welch(1000), std::invalid_argument);

    struct SegCase {
        size_t count, n, segments;
    };
    // With half overlap the count is 1 + (count - n) / (n / 2), rounded down, once a full segment
    // is there. For 1024 values of 256 that is 1 + 768 / 128 = 7, and 383 values are one short of
    // a second segment.
    for (const SegCase c : {SegCase{255, 256, 0}, SegCase{256, 256, 1}, SegCase{383, 256, 1}, SegCase{384, 256, 2},
                            SegCase{1024, 256, 7}, SegCase{1000000, 65536, 29}})
        EXPECT_EQ(SegmentCount(c.count, c.n), c.segments) << c.count << " of " << c.n;

    // The sample rate of rows from their times: (rows - 1) / span.
    EXPECT_DOUBLE_EQ(RateOfRows(1001, 0.5, 1.5), 1000.0);
    EXPECT_DOUBLE_EQ(RateOfRows(30721, 2.0, 3.0), 30720.0);
    EXPECT_EQ(RateOfRows(1, 0.0, 1.0), 0.0);
    EXPECT_EQ(RateOfRows(10, 1.0, 1.0), 0.0);
    // Found by the fuzzer: times a denormal apart made the rate infinite, and
    // the spectrum's frequencies with it. Nor can a span beyond the doubles
    // tell a rate.
    EXPECT_EQ(RateOfRows(2, 0.0, 5e-324), 0.0);
    // The span of 3.4e308 is beyond the largest double and becomes infinite.
    EXPECT_EQ(RateOfRows(2, -1.7e308, 1.7e308), 0.0);

    // A given rate sets the frequency axis; the spectrum's bins follow it.
    const std::vector<double> v = Signal(4096, 2000.0, {{250.0, 0.1, 0.0}});
    for (double rate : {2000.0, 4000.0}) {
        const Spectrum s = AmplitudeSpectrum(v, rate, 1024);
        EXPECT_EQ(s.binHz, rate / 1024);
        // The samples stay the same and only the stated rate changes, so the sine made at 250 Hz
        // must read 500 Hz at a rate of 4000.
        EXPECT_NEAR(FindPeaks(s, 1).at(0).hz, 250.0 * rate / 2000.0, s.binHz / 4);
    }

    // Value by value, a segment at a time: the same spectrum.
    const std::vector<double> noisy = Signal(5000, 1000.0, {{37.0, 0.05, 0.3}, {200.0, 0.01, 0.0}}, 30.0);
    Welch stream(1024);
    for (size_t i = 0; i < noisy.size(); ++i) {
        stream.Push(noisy[i]);
        // The first segment completes at the 1024th value and another after each further 512, so
        // 5000 values make 8. The last 392 count in Count() but belong to no finished segment.
        EXPECT_EQ(stream.Segments(), SegmentCount(i + 1, 1024)) << i;
    }
    EXPECT_EQ(stream.Count(), 5000u);
    EXPECT_EQ(stream.Result(1000.0).amplitude, AmplitudeSpectrum(noisy, 1000.0, 1024).amplitude);
    stream.Reset();
    // One value short of a segment. It also shows that Reset drops the partly filled segment,
    // since any value left over would complete this one and no exception would come.
    stream.Push(std::span<const double>(noisy.data(), 1023));
    EXPECT_THROW(stream.Result(1000.0), std::invalid_argument);

    const std::vector<double> few(8191, 1.0);
    EXPECT_THROW(AmplitudeSpectrum(few, 1000.0, 8192), std::invalid_argument);
    // A flat signal has no peaks.
    EXPECT_TRUE(FindPeaks(AmplitudeSpectrum(std::vector<double>(1024, 30.0), 1000.0, 256), 5).empty());
}

}  // namespace
}  // namespace zm4::measure
