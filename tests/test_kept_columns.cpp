// The columns kept between redraws against a plain loop over the same
// values, redraw after redraw, while readings come in pieces of odd sizes
// and the user pauses, changes the settings, the span and the width.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "measure/measured_series.h"
#include "measure/pipeline.h"
#include "measure/readings_store.h"
#include "measure/values.h"

namespace zm4::chart {
namespace {

constexpr uint64_t kMs = 1'000'000ull;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Every counted entry of [endNs - spanNs, endNs] placed by its time: d =
// t - start lies in [floor(span*c/n), floor(span*(c+1)/n)) for c =
// ceil((d + 1) * n / span) - 1, the end itself in the last column; a
// column's gap from the value before it in the span.
template <class T, class Value>
std::vector<ColumnOf<T>> Direct(const ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t n, uint64_t upTo,
                                Value value) {
    std::vector<ColumnOf<T>> columns(n);
    const uint64_t start = endNs - spanNs;
    const uint64_t firstKept = store.Appended() - store.Size();
    uint64_t values = 0, firstNs = 0, lastNs = 0;
    for (size_t i = store.FirstAtOrAfter(start); i < store.Size() && firstKept + i < upTo; ++i) {
        const uint64_t t = store.TimeNs(i);
        if (t > endNs) break;
        T v;
        if (!value(firstKept + i, i, v)) continue;
        const size_t c = std::min<size_t>(n - 1, ((t - start + 1) * n - 1) / spanNs);
        ColumnOf<T>& col = columns[c];
        if (col.count == 0) {
            col.min = col.max = v;
            col.firstNs = t;
            col.gapNs = values > 0 ? t - lastNs : 0;
        }
        col.min = std::min(col.min, v);
        col.max = std::max(col.max, v);
        col.lastNs = t;
        ++col.count;
        if (values++ == 0) firstNs = t;
        lastNs = t;
    }
    if (values >= 2)
        for (ColumnOf<T>& col : columns)
            col.breakBefore = col.count > 0 && col.gapNs > GapFactor * ((lastNs - firstNs) / (values - 1));
    return columns;
}

template <class T>
void ExpectSame(const std::vector<ColumnOf<T>>& got, const std::vector<ColumnOf<T>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t c = 0; c < want.size(); ++c) {
        SCOPED_TRACE("column " + std::to_string(c));
        ASSERT_EQ(got[c].count, want[c].count);
        EXPECT_EQ(got[c].min, want[c].min);
        EXPECT_EQ(got[c].max, want[c].max);
        EXPECT_EQ(got[c].breakBefore, want[c].breakBefore);
        EXPECT_EQ(got[c].gapNs, want[c].gapNs);
    }
}

// The measured values of every reading as a pipeline of their own gives
// them, by reading number: NaN where none came (yet).
struct Mirror {
    std::unique_ptr<measure::Pipeline> pipeline = std::make_unique<measure::Pipeline>();
    std::vector<double> values;
    uint64_t from = 0;
    int type = -1;

    void Take(const uint32_t* r, size_t count, int t) {
        if (t != type) {
            // The settings stay, the reference goes.
            type = t;
            pipeline = std::make_unique<measure::Pipeline>(pipeline->filter());
            pipeline->SetSink([this](double seq, double v) { values[static_cast<size_t>(seq)] = v; });
            from = values.size();
        }
        for (size_t k = 0; k < count; ++k) {
            values.push_back(kNone);
            pipeline->Push(static_cast<double>(values.size() - 1), measure::ReadingMm(r[k], type));
        }
    }
};

// What happens before a redraw.
enum class Event {
    None,
    Edge,     // the newest reading right on a column's end, the clock there
    Late,     // the clock well past the last read
    Earlier,  // a span as shown three redraws ago is asked for again
    Gap,      // no readings for 0.7 s
    Zero,     // a reference is taken: the next hundred values come out late
    Master,   // the same with a master value
    Filter,   // a median of 5 from now on
    Limits,   // limits set
    Pause,    // the span keeps its end and its readings
    Resume,
    Span,   // 5 s, 211 columns
    Width,  // 64 columns
    Type,   // another sensor type: the values start again
    Zoom,   // a box zoomed in: off the grid, computed whole
    Flood,  // 1.7 s of readings before each redraw
};

struct Step {
    int at;  // redraw number
    Event event;
};

TEST(KeptColumns, EveryRedrawAsAPlainLoopOverTheSpanGivesIt) {
    // 2000 readings a second in reads of odd sizes, a redraw every few
    // reads; what happens on the way, by redraw.
    const Step steps[] = {
        {20, Event::Edge},    {30, Event::Gap},    {45, Event::Zoom},    {50, Event::Zero},     {60, Event::Edge},
        {70, Event::Filter},  {80, Event::Limits}, {85, Event::Master},  {88, Event::Edge},     {89, Event::Late},
        {90, Event::Pause},   {95, Event::Zoom},   {100, Event::Resume}, {120, Event::Earlier}, {140, Event::Span},
        {150, Event::Edge},   {160, Event::Width}, {180, Event::Type},   {200, Event::Pause},   {201, Event::Flood},
        {240, Event::Resume},
    };
    const int redraws = 270;
    std::mt19937 gen(25);
    measure::MeasuredSeries series;
    Mirror mirror;
    Decimation raw;
    measure::MeasuredSpan measured;
    // As Decimate's, counting the values it looks at.
    ColumnKeeper<uint32_t, ReadingSums> counting;
    std::vector<Column> counted;
    const ReadingStore& store = series.Readings();

    uint64_t now = 1'000'000 * kMs, spanNs = 2000 * kMs, shownNs = 0, upTo = UINT64_MAX;
    size_t n = 100;  // 20 ms a column: readings fall on the columns' ends
    int type = 1;
    bool paused = false, flooding = false;
    uint32_t level = 0x100000;
    uint64_t looked = 0, inSpans = 0, breaks = 0;
    std::vector<uint32_t> piece;
    struct Shown {
        uint64_t endNs, upTo;
    } before[3] = {};

    // One request of the window, both ways.
    auto check = [&](uint64_t endNs, uint64_t span, uint64_t limit) {
        series.Span(endNs, span, n, measured, limit);
        ExpectSame(measured.columns, Direct<double>(store, endNs, span, n, limit, [&](uint64_t seq, size_t, double& v) {
                       if (seq < mirror.from) return false;
                       v = mirror.values[seq];
                       return !std::isnan(v);
                   }));
        const std::vector<Column> want =
            Direct<uint32_t>(store, endNs, span, n, limit, [&](uint64_t, size_t i, uint32_t& v) {
                v = store.Reading(i);
                return true;
            });
        Decimate(store, endNs, span, n, raw, limit);
        ExpectSame(raw.columns, want);
        ReadingSums sums;
        counting.Columns(store, endNs, span, n, limit, UINT64_MAX, 0, counted, sums, [&](size_t i, uint32_t& v) {
            ++looked;
            v = store.Reading(i);
            return true;
        });
        ExpectSame(counted, want);
        // The figures of the readings, in two passes.
        std::vector<double> all;
        for (const Column& c : want) {
            inSpans += c.count;
            breaks += c.breakBefore;
        }
        const uint64_t firstKept = store.Appended() - store.Size();
        for (size_t i = store.FirstAtOrAfter(endNs - span); i < store.Size() && firstKept + i < limit; ++i)
            if (store.TimeNs(i) <= endNs) all.push_back(store.Reading(i));
        ASSERT_EQ(raw.stats.count, all.size());
        if (all.empty()) return;
        double mean = 0, sq = 0;
        for (double v : all) mean += v / static_cast<double>(all.size());
        for (double v : all) sq += (v - mean) * (v - mean);
        EXPECT_EQ(raw.stats.latest, all.back());
        EXPECT_EQ(raw.stats.min, *std::min_element(all.begin(), all.end()));
        EXPECT_EQ(raw.stats.max, *std::max_element(all.begin(), all.end()));
        EXPECT_NEAR(raw.stats.mean, mean, 1e-6);
        if (all.size() > 1) {
            EXPECT_NEAR(raw.stats.stddev, std::sqrt(sq / static_cast<double>(all.size() - 1)), 1e-6);
        }
    };

    size_t next = 0;
    for (int redraw = 0; redraw < redraws; ++redraw) {
        SCOPED_TRACE("redraw " + std::to_string(redraw));
        Event event = Event::None;
        if (next < std::size(steps) && steps[next].at == redraw) event = steps[next++].event;
        switch (event) {
            case Event::Gap:
                now += 700 * kMs;
                break;
            case Event::Zero:
                series.Zero();
                mirror.pipeline->Zero();
                break;
            case Event::Master:
                series.Master(30.0);
                mirror.pipeline->Master(30.0);
                break;
            case Event::Filter:
                series.SetFilter({measure::FilterKind::Median, 5});
                mirror.pipeline->SetFilter({measure::FilterKind::Median, 5});
                break;
            case Event::Limits:
                series.SetLimits(measure::Limits{29.9, 30.1});
                break;
            case Event::Pause:
                paused = true;
                break;
            case Event::Resume:
                paused = flooding = false;
                break;
            case Event::Span:
                spanNs = 5000 * kMs;
                n = 211;
                break;
            case Event::Width:
                n = 64;
                break;
            case Event::Type:
                type = 2;
                break;
            case Event::Flood:
                flooding = true;
                break;
            default:
                break;
        }
        // Reads of 1 to 61 readings until the redraw: 5 to 200 ms; 20 ms
        // after a reference is asked for, while it is being taken; while
        // flooding 1.7 s, so that the store lets go of the paused span's
        // readings, oldest first, over a few redraws.
        uint64_t ms = std::uniform_int_distribution<uint64_t>(5, 200)(gen);
        if (event == Event::Zero || event == Event::Master) ms = 20;
        if (flooding) ms = 1700;
        const uint64_t until = now + ms * kMs;
        while (now < until) {
            piece.resize(2 * std::uniform_int_distribution<size_t>(0, 30)(gen) + 1);
            for (uint32_t& r : piece)
                r = level += static_cast<uint32_t>(std::uniform_int_distribution<int>(-300, 300)(gen));
            now += piece.size() * kMs / 2;
            series.Take(piece.data(), piece.size(), now, type);
            mirror.Take(piece.data(), piece.size(), type);
        }
        // The newest reading right on a column's end, and the clock there.
        const uint64_t width = OnColumnGrid(now, spanNs, n).spanNs / n;
        if (event == Event::Edge) {
            now = (now / width + 1) * width;
            series.Take(piece.data(), 3, now, type);
            mirror.Take(piece.data(), 3, type);
        }
        // Paused, the span keeps its end and its readings. The clock is a
        // little past the last read: the next reads spread their readings
        // back to before it.
        if (!paused) {
            shownNs = now + std::uniform_int_distribution<uint64_t>(0, 60)(gen) * kMs;
            if (event == Event::Edge) shownNs = now;
            if (event == Event::Late) shownNs = now + 70 * kMs;  // then paused
            upTo = store.Appended();
        }
        const GridSpan grid = OnColumnGrid(shownNs, spanNs, n);
        ASSERT_GE(grid.endNs, shownNs);
        ASSERT_LT(grid.endNs - shownNs, spanNs / n);
        ASSERT_EQ(grid.spanNs % n, 0u);
        ASSERT_LE(spanNs - grid.spanNs, n);
        // A box zoomed in: off the grid, computed whole; the kept columns
        // stay as they were.
        if (event == Event::Zoom) check(grid.endNs - 123'457, grid.spanNs / 3 + 1, upTo);
        // A span as it was three redraws ago, with its readings only.
        if (event == Event::Earlier) check(before[redraw % 3].endNs, grid.spanNs, before[redraw % 3].upTo);
        check(grid.endNs, grid.spanNs, upTo);
        before[redraw % 3] = {grid.endNs, upTo};
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(breaks, 0u) << "the gap breaks the trace";
    // Only the columns that new readings reach, the last and those of a
    // new span are looked at again.
    EXPECT_LT(looked, inSpans / 4) << looked << " of " << inSpans;
}

}  // namespace
}  // namespace zm4::chart
