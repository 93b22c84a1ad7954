// The measured series against a direct computation of the same values: the
// millimetres by the plain formula, the reference as the mean of the next
// hundred, the median by sorting, the figures in two passes, the columns by
// placing each value by its time.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <vector>

#include "measure/measured_series.h"

namespace zm4::measure {
namespace {

constexpr uint64_t kMs = 1'000'000ull;
constexpr uint64_t kT0 = 7'000'000 * kMs;
// Type 1: 30 mm +- 5 mm; a count is 5 * 1.5 / 1048575 mm.
double MmOf(uint32_t reading) { return 30.0 + (static_cast<double>(reading) - 0x100000) * (7.5 / 1048575.0); }

struct Fed {
    std::vector<uint32_t> readings;
    uint64_t gapAfter = UINT64_MAX;  // a pause of 5 s after this reading
    size_t piece = 0;
};

// Readings 1000 a second in reads of odd sizes, each read at the time of
// its last reading.
void Feed(MeasuredSeries& series, Fed& fed, const std::vector<uint32_t>& readings, int type = 1) {
    static const size_t kSizes[] = {1, 7, 13, 64, 3, 129, 2};
    size_t i = 0;
    while (i < readings.size()) {
        const size_t n = std::min(kSizes[fed.piece++ % std::size(kSizes)], readings.size() - i);
        const uint64_t last = fed.readings.size() + i + n - 1;
        const uint64_t t = kT0 + last * kMs + (last > fed.gapAfter ? 5000 * kMs : 0);
        series.Take(readings.data() + i, n, t, type);
        i += n;
    }
    fed.readings.insert(fed.readings.end(), readings.begin(), readings.end());
}

std::vector<uint32_t> Noise(size_t n, double mm, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0.0, 0.003);
    std::vector<uint32_t> r(n);
    for (uint32_t& x : r) x = static_cast<uint32_t>(std::lround((mm + d(gen) - 30.0) / (7.5 / 1048575.0)) + 0x100000);
    return r;
}

TEST(MeasuredSeries, ValuesColumnsFiguresAndJudgementAsComputedDirectly) {
    MeasuredSeries series;
    Fed fed;
    fed.gapAfter = 700;
    Feed(series, fed, Noise(1000, 31.2, 1));
    series.Zero();
    Feed(series, fed, Noise(300, 31.25, 2));
    series.SetFilter({FilterKind::Median, 5});
    Feed(series, fed, Noise(200, 31.24, 3));
    series.SetLimits(Limits{0.035, 0.045});
    Feed(series, fed, Noise(101, 31.29, 4));

    // Directly: the millimetres, less the mean of the hundred after Zero
    // from there on; from reading 1300 the median of the last five.
    std::vector<double> mm;
    for (uint32_t r : fed.readings) mm.push_back(MmOf(r));
    const double zero = std::accumulate(mm.begin() + 1000, mm.begin() + 1100, 0.0L) / 100;
    std::vector<double> values;  // with the reading each belongs to
    std::vector<size_t> of;
    for (size_t i = 0; i < mm.size(); ++i) {
        const double referred = i >= 1000 ? mm[i] - zero : mm[i];
        if (i < 1300) {
            values.push_back(referred);
            of.push_back(i);
        } else if (i >= 1304) {
            std::vector<double> last;
            for (size_t k = i - 4; k <= i; ++k) last.push_back(mm[k] - zero);
            std::sort(last.begin(), last.end());
            values.push_back(last[2]);
            of.push_back(i);
        }
    }
    ASSERT_EQ(series.Values(), values.size());

    const chart::ReadingStore& store = series.Readings();
    const uint64_t end = store.TimeNs(store.Size() - 1);
    const uint64_t span = 60'000 * kMs;
    const size_t n = 37;
    MeasuredSpan s;
    series.Span(end, span, n, s);

    // The figures, in two passes.
    ASSERT_EQ(s.count, values.size());
    EXPECT_EQ(s.readings, fed.readings.size());
    const long double mean = std::accumulate(values.begin(), values.end(), 0.0L) / values.size();
    long double sq = 0;
    for (double v : values) sq += (v - mean) * (v - mean);
    EXPECT_NEAR(s.mean, static_cast<double>(mean), 1e-12);
    EXPECT_NEAR(s.stddev, static_cast<double>(std::sqrt(sq / (values.size() - 1))), 1e-12);
    EXPECT_NEAR(s.min, *std::min_element(values.begin(), values.end()), 1e-12);
    EXPECT_NEAR(s.max, *std::max_element(values.begin(), values.end()), 1e-12);
    EXPECT_NEAR(s.latest, values.back(), 1e-12);

    // The limits' counts over the span, and the latest value's judgement.
    uint64_t below = 0, within = 0, above = 0;
    for (double v : values) ++(v < 0.035 ? below : v > 0.045 ? above : within);
    EXPECT_EQ(s.below, below);
    EXPECT_EQ(s.within, within);
    EXPECT_EQ(s.above, above);
    EXPECT_GT(below + above, 0u);
    EXPECT_GT(within, 0u);
    const Judgement judged = values.back() >= 0.035 && values.back() <= 0.045 ? Judgement::Ok : Judgement::Ng;
    ASSERT_TRUE(s.judgement);
    EXPECT_EQ(*s.judgement, judged);
    EXPECT_EQ(series.LatestJudgement(), judged);

    // The columns: each value placed by its reading's time.
    const uint64_t start = end - span;
    std::vector<MeasuredColumn> expected(n);
    for (size_t k = 0; k < values.size(); ++k) {
        const uint64_t t = store.TimeNs(of[k]);
        const size_t c = std::min<size_t>(n - 1, static_cast<size_t>((t - start) * n / span));
        MeasuredColumn& col = expected[c];
        col.min = col.count ? std::min(col.min, values[k]) : values[k];
        col.max = col.count ? std::max(col.max, values[k]) : values[k];
        ++col.count;
    }
    ASSERT_EQ(s.columns.size(), n);
    size_t afterPause = 1;
    while (store.TimeNs(afterPause) - store.TimeNs(afterPause - 1) < 1000 * kMs) ++afterPause;
    int breaks = 0;
    for (size_t c = 0; c < n; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(s.columns[c].count, expected[c].count);
        EXPECT_NEAR(s.columns[c].min, expected[c].min, 1e-12);
        EXPECT_NEAR(s.columns[c].max, expected[c].max, 1e-12);
        if (s.columns[c].breakBefore) {
            ++breaks;
            // The first column after the pause.
            EXPECT_EQ(c, static_cast<size_t>((store.TimeNs(afterPause) - start) * n / span));
        }
    }
    EXPECT_EQ(breaks, 1) << "the trace breaks at the pause only";
}

TEST(MeasuredSeries, ASecondSpanOfTheSameValuesReadsTheSameFromItsKeptBlocks) {
    // Enough for whole blocks; the figures of a second look come partly
    // from what the first kept.
    MeasuredSeries series;
    Fed fed;
    Feed(series, fed, Noise(20000, 30.5, 5));
    series.SetLimits(Limits{30.499, 30.501});
    const uint64_t end = series.Readings().TimeNs(series.Readings().Size() - 1);
    MeasuredSpan a, b;
    series.Span(end, 60'000 * kMs, 500, a);
    series.Span(end, 60'000 * kMs, 500, b);
    EXPECT_EQ(a.count, 20000u);
    EXPECT_EQ(b.mean, a.mean);
    EXPECT_EQ(b.stddev, a.stddev);
    EXPECT_EQ(b.below + b.within + b.above, 20000u);
    EXPECT_EQ(b.within, a.within);
    // New limits count afresh.
    series.SetLimits(Limits{0, 100});
    series.Span(end, 60'000 * kMs, 500, b);
    EXPECT_EQ(b.within, 20000u);
}

TEST(MeasuredSeries, NoTypeNoValuesAndANewTypeStartsAfresh) {
    MeasuredSeries series;
    Fed fed;
    Feed(series, fed, Noise(50, 30.0, 6), -1);
    EXPECT_FALSE(series.Measuring());
    EXPECT_EQ(series.Values(), 0u);
    EXPECT_EQ(series.Readings().Appended(), 50u);
    series.SetFilter({FilterKind::Average, 4});
    Feed(series, fed, Noise(10, 30.0, 7), 1);
    EXPECT_EQ(series.Values(), 7u) << "the average of four from the type's first reading on";
    MeasuredSpan s;
    series.Span(series.Readings().TimeNs(series.Readings().Size() - 1), 60'000 * kMs, 10, s);
    EXPECT_EQ(s.count, 7u);
    EXPECT_EQ(s.readings, 60u);
    EXPECT_FALSE(s.judgement) << "no limits, no judgement";
}

}  // namespace
}  // namespace zm4::measure
