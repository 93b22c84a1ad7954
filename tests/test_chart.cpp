// What the readings chart draws, without a window: the store of the last
// minute, the pixel columns of a span and the figures of a span.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "measure/readings_store.h"
#include "protocol/readout.h"

namespace zm4::chart {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;
constexpr uint64_t kT0 = 5'000 * kSecond;  // a monotonic clock some time after boot
constexpr uint32_t kBase = 0x100000;

// The fastest line: 30720 readings a second, read in batches of `batch`
// that share the time of their read. reading(i) gives reading i.
template <typename F>
uint64_t Stream(ReadingStore& store, double seconds, F reading, uint32_t batch = 10) {
    const uint64_t total = static_cast<uint64_t>(seconds * 30720);
    std::vector<uint32_t> chunk;
    uint64_t i = 0, t = kT0;
    while (i < total) {
        chunk.clear();
        for (uint32_t k = 0; k < batch && i < total; ++k) chunk.push_back(reading(i++));
        t = kT0 + i * kSecond / 30720;
        store.Append(chunk.data(), chunk.size(), t);
    }
    return t;
}

struct SpikeCase {
    const char* name;
    uint64_t spanNs;
    size_t columns;
    double spikeAgo;  // seconds before the end
    uint32_t spike;
};

TEST(Decimate, ASingleReadingThatStandsOutSurvivesAtEverySpan) {
    const SpikeCase cases[] = {
        {"1 s, 800 px, up", 1 * kSecond, 800, 0.5, 0xFFFFFF},
        {"10 s, 800 px, up", 10 * kSecond, 800, 7.3, 0x180000},
        {"60 s, 800 px, up", 60 * kSecond, 800, 41.1, 0x100001},
        {"60 s, 800 px, down", 60 * kSecond, 800, 12.0, 0},
        {"10 s, 1 px", 10 * kSecond, 1, 3.0, 0x1FFFFF},
        {"10 s, 3000 px", 10 * kSecond, 3000, 9.99, 0xFFFFF},
        {"1 s, newest reading", 1 * kSecond, 640, 0.0, 0x200000},
        {"60 s, oldest kept", 60 * kSecond, 800, 59.99, 0x200000},
    };
    for (const SpikeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingStore store;
        // The span and a little before it.
        const double seconds = std::min(60.0, static_cast<double>(c.spanNs) * 1e-9 + 0.5);
        const uint64_t total = static_cast<uint64_t>(seconds * 30720);
        const uint64_t spikeAt = total - 1 - static_cast<uint64_t>(c.spikeAgo * 30720);
        const uint64_t end = Stream(store, seconds, [&](uint64_t i) { return i == spikeAt ? c.spike : kBase; });

        Decimation d;
        Decimate(store, end, c.spanNs, c.columns, d);
        ASSERT_EQ(d.columns.size(), c.columns);
        uint64_t counted = 0;
        int spiked = 0;
        for (const Column& col : d.columns) {
            counted += col.count;
            if (col.count == 0) continue;
            const bool has = col.min == c.spike || col.max == c.spike;
            spiked += has;
            // Everything else is the base reading.
            EXPECT_TRUE(col.min == kBase || (has && col.min == c.spike));
            EXPECT_TRUE(col.max == kBase || (has && col.max == c.spike));
        }
        EXPECT_EQ(spiked, 1) << "the spike in exactly one column";
        EXPECT_EQ(counted, d.stats.count) << "every reading of the span counts";
        // Every reading read within the span, none skipped.
        const uint64_t start = end - c.spanNs;
        EXPECT_EQ(d.stats.count, store.Size() - store.FirstAtOrAfter(start));
        EXPECT_EQ(c.spike > kBase ? d.stats.max : d.stats.min, c.spike);
    }
}

TEST(Decimate, ColumnsAreEqualSlicesOfTheSpanAndTheEndBelongsToTheLast) {
    ReadingStore store;
    // One reading at each whole second from 0 to 10 s after kT0, the reading
    // its second.
    for (uint32_t s = 0; s <= 10; ++s) store.Append(&s, 1, kT0 + s * kSecond);
    Decimation d;
    Decimate(store, kT0 + 10 * kSecond, 10 * kSecond, 5, d);
    ASSERT_EQ(d.columns.size(), 5u);
    // [0,2) [2,4) [4,6) [6,8) [8,10]
    const std::vector<std::vector<uint32_t>> want = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 10}};
    for (size_t c = 0; c < 5; ++c) {
        SCOPED_TRACE(c);
        const uint32_t count = c == 4 ? 3 : 2;
        EXPECT_EQ(d.columns[c].count, count);
        EXPECT_EQ(d.columns[c].min, want[c].front());
        EXPECT_EQ(d.columns[c].max, want[c].back());
    }
    EXPECT_EQ(d.stats.latest, 10u);

    // Readings after the end (a paused chart) and before the start are out.
    Decimate(store, kT0 + 7 * kSecond, 4 * kSecond, 4, d);
    EXPECT_EQ(d.stats.count, 5u);  // 3, 4, 5, 6, 7
    EXPECT_EQ(d.stats.min, 3u);
    EXPECT_EQ(d.stats.max, 7u);
    EXPECT_EQ(d.stats.latest, 7u);

    // Only the first readings appended (a paused chart's): 0..6 of them.
    Decimate(store, kT0 + 10 * kSecond, 10 * kSecond, 5, d, 7);
    EXPECT_EQ(d.stats.count, 7u);
    EXPECT_EQ(d.stats.latest, 6u);
    EXPECT_EQ(d.columns[4].count, 0u);

    // Nothing in the span: empty columns, no figures.
    Decimate(store, kT0 + 100 * kSecond, kSecond, 8, d);
    EXPECT_EQ(d.stats.count, 0u);
    for (const Column& col : d.columns) EXPECT_EQ(col.count, 0u);
}

// The trace breaks where the readings paused for much longer than their
// spacing, and nowhere else, however sparse the columns are.
TEST(Decimate, TheTraceBreaksAfterALongPauseOnly) {
    struct Row {
        const char* name;
        uint64_t spanNs;
        size_t columns;
        uint64_t pauseFromNs, pauseNs;  // after kT0; pauseNs 0: none
    };
    // Readings every 10 ms for 60 s.
    const Row rows[] = {
        {"28 s pause in 60 s", 60 * kSecond, 600, 20 * kSecond, 28 * kSecond},
        {"a quarter of a second in 10 s", 10 * kSecond, 700, 52 * kSecond, kSecond / 4},
        {"steady, 1 s on 1000 columns of 1 ms", kSecond, 1000, 0, 0},
        {"steady, 60 s", 60 * kSecond, 600, 0, 0},
    };
    constexpr uint64_t kSpacing = 10'000'000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ReadingStore store;
        std::vector<uint64_t> times;
        for (uint64_t t = 0; t <= 60 * kSecond; t += kSpacing) {
            if (r.pauseNs > 0 && t > r.pauseFromNs && t < r.pauseFromNs + r.pauseNs) continue;
            const uint32_t reading = kBase;
            store.Append(&reading, 1, kT0 + t);
            times.push_back(kT0 + t);
        }
        const uint64_t end = kT0 + 60 * kSecond;
        Decimation d;
        Decimate(store, end, r.spanNs, r.columns, d);
        // The column of the first reading after the pause, by the slices'
        // own arithmetic.
        std::vector<size_t> want;
        const uint64_t start = end - r.spanNs;
        for (size_t i = 1; i < times.size(); ++i) {
            if (times[i] - times[i - 1] <= kSpacing || times[i] < start || times[i - 1] < start) continue;
            want.push_back(static_cast<size_t>((times[i] - start) * r.columns / r.spanNs));
        }
        std::vector<size_t> breaks;
        for (size_t c = 0; c < d.columns.size(); ++c)
            if (d.columns[c].breakBefore) breaks.push_back(c);
        EXPECT_EQ(breaks, want);
        if (r.pauseNs > 0) {
            EXPECT_EQ(breaks.size(), 1u);
        }
    }
}

// Two passes in long double: the reference.
void Reference(const std::vector<uint32_t>& v, double& mean, double& sd) {
    long double sum = 0;
    for (uint32_t x : v) sum += x;
    const long double m = sum / v.size();
    long double sq = 0;
    for (uint32_t x : v) sq += (x - m) * (x - m);
    mean = static_cast<double>(m);
    sd = static_cast<double>(std::sqrt(sq / (v.size() - 1)));
}

TEST(Decimate, FiguresOfASpan) {
    struct Case {
        const char* name;
        std::vector<uint32_t> readings;
        double mean, sd;  // expected; negative: from the reference
    };
    std::mt19937 gen(7);
    std::vector<uint32_t> high, wide, steps;
    // Near the top of the 24 bits with a spread of a few counts: raw sums of
    // squares (2^48 each) in double would lose the spread.
    std::uniform_int_distribution<uint32_t> noise(0, 6);
    for (int i = 0; i < 300000; ++i) high.push_back(0xFFFFF0 + noise(gen));
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFF);
    for (int i = 0; i < 100000; ++i) wide.push_back(any(gen));
    for (uint32_t i = 1; i <= 10; ++i) steps.push_back(i);
    const Case cases[] = {
        {"1..10", steps, 5.5, std::sqrt(55.0 / 6.0)},
        {"constant", std::vector<uint32_t>(1000, 0xABCDEF), 0xABCDEF, 0.0},
        {"one reading", {42}, 42.0, 0.0},
        {"two readings, full scale", {0, 0xFFFFFF}, 0xFFFFFF / 2.0, 0xFFFFFF / std::sqrt(2.0)},
        {"near the top, small spread", high, -1, -1},
        {"uniform over 24 bits", wide, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double mean = c.mean, sd = c.sd;
        if (mean < 0) Reference(c.readings, mean, sd);
        ReadingStore store;
        // Spread over 10 s, a batch every millisecond.
        const size_t n = c.readings.size();
        const size_t perMs = std::max<size_t>(1, n / 10000);
        uint64_t t = kT0;
        for (size_t i = 0; i < n; i += perMs) {
            t += 1'000'000;
            store.Append(c.readings.data() + i, std::min(perMs, n - i), t);
        }
        Decimation d;
        Decimate(store, t, 60 * kSecond, 800, d);
        EXPECT_EQ(d.stats.count, n);
        EXPECT_EQ(d.stats.latest, c.readings.back());
        EXPECT_NEAR(d.stats.mean, mean, std::abs(mean) * 1e-14 + 1e-12);
        EXPECT_NEAR(d.stats.stddev, sd, sd * 1e-9 + 1e-12);
    }
}

TEST(Decimate, ReadingsPerSecondOverTheTimeTheReadingsSpan) {
    struct Case {
        const char* name;
        double rate, seconds;  // fed
        uint64_t spanNs;
        size_t firstRead, batch;  // readings of the first read (all at its time), of each later one
    };
    const Case cases[] = {
        {"1000/s, a 10 s span a third full", 1000, 3.0, 10 * kSecond, 1, 64},
        {"1000/s, the first read bringing 500", 1000, 3.0, 10 * kSecond, 500, 64},
        {"the fastest line, span full", 30720, 12.0, 10 * kSecond, 10, 10},
        {"the fastest line, a second", 30720, 3.0, kSecond, 4096, 300},
        {"2/s", 2, 30.0, 60 * kSecond, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingStore store;
        const uint64_t total = static_cast<uint64_t>(c.rate * c.seconds);
        std::vector<uint32_t> chunk(std::max(c.firstRead, c.batch), kBase);
        uint64_t i = 0, t = kT0;
        while (i < total) {
            const size_t n = std::min<uint64_t>(i == 0 ? c.firstRead : c.batch, total - i);
            i += n;
            t = kT0 + static_cast<uint64_t>(static_cast<double>(i) * 1e9 / c.rate);
            store.Append(chunk.data(), n, t);
        }
        Decimation d;
        Decimate(store, t, c.spanNs, 100, d);
        EXPECT_NEAR(d.stats.perSecond, c.rate, c.rate * 1e-3);
    }
}

TEST(ReadingStore, KeepsTheLastMinuteAtMostAndTheNewestWhenFull) {
    ReadingStore store;
    // 70 s at the fastest rate: the first 10 s go.
    const uint64_t end = Stream(store, 70.0, [](uint64_t i) { return static_cast<uint32_t>(i); });
    EXPECT_EQ(store.Appended(), 70u * 30720);
    EXPECT_GE(store.TimeNs(0), end - ReadingStore::KeepNs);
    EXPECT_LE(store.Size(), 60u * 30720 + 10);
    EXPECT_EQ(store.Reading(store.Size() - 1), 70u * 30720 - 1);
    // Consecutive: nothing skipped in what is kept.
    for (size_t i = 1; i < store.Size(); i += 997) EXPECT_EQ(store.Reading(i), store.Reading(0) + i);

    // More than the ring holds within the minute: the newest stay.
    ReadingStore full;
    std::vector<uint32_t> many(ReadingStore::Capacity + 1000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint32_t>(i);
    full.Append(many.data(), many.size(), kT0);
    ASSERT_EQ(full.Size(), ReadingStore::Capacity);
    EXPECT_EQ(full.Reading(0), 1000u);
    EXPECT_EQ(full.Reading(full.Size() - 1), many.back());

    // A time that goes back is taken as the newest.
    ReadingStore back;
    const uint32_t r[] = {1, 2};
    back.Append(r, 1, kT0 + kSecond);
    back.Append(r + 1, 1, kT0);
    EXPECT_EQ(back.TimeNs(1), kT0 + kSecond);
    // A long silence empties it (and its reading comes at its read: the
    // spread reaches back at most SpreadNs).
    back.Append(r, 1, kT0 + 100 * kSecond);
    EXPECT_EQ(back.Size(), 1u);
}

TEST(ReadingStore, TheReadingsOfOneReadAreSpreadOverTheTimeSinceTheReadBefore) {
    ReadingStore store;
    const uint32_t r[] = {1, 2, 3, 4};
    const uint64_t ms = 1'000'000;
    store.Append(r, 1, kT0);            // the first: at its read
    store.Append(r, 4, kT0 + 20 * ms);  // 20 ms later: every 5 ms
    store.Append(r, 2, kT0 + kSecond);  // after a silence: at most 100 ms back
    const std::vector<uint64_t> want = {
        kT0, kT0 + 5 * ms, kT0 + 10 * ms, kT0 + 15 * ms, kT0 + 20 * ms, kT0 + kSecond - 50 * ms, kT0 + kSecond};
    ASSERT_EQ(store.Size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(store.TimeNs(i), want[i]) << i;
}

TEST(Units, MillimetresAsTheReadoutAndCountsBeforeATypeIsKnown) {
    const Units counts = Units::For(0.0, 0.0);
    EXPECT_FALSE(counts.mm);
    EXPECT_EQ(counts.Value(1234567), 1234567.0);
    for (const SensorType& type : TypeTable) {
        SCOPED_TRACE(type.caption);
        const Units u = Units::For(type.center, type.halfRange);
        ASSERT_TRUE(u.mm);
        for (uint32_t r : {0u, 0x100000u, 0x0BFF06u, 0x1AAAAAu, 0xFFFFFFu})
            EXPECT_NEAR(u.Value(r), Millimetres(r, type.center, type.halfRange), 1e-9);
        EXPECT_EQ(u.RangeLow(), type.center - type.halfRange);
        EXPECT_EQ(u.RangeHigh(), type.center + type.halfRange);
        // The same readings bound the range in counts for every type.
        EXPECT_NEAR(u.Value(counts.RangeLow()), type.center - type.halfRange, 1e-6);
        EXPECT_NEAR(u.Value(counts.RangeHigh()), type.center + type.halfRange, 1e-6);
    }
}

}  // namespace
}  // namespace zm4::chart
