// The readings of the last minute for the chart, and what the chart draws of
// them: the minimum and maximum of every pixel column of a span, and the
// figures of the span. Pure code without Qt, so the tests and the bench call
// it directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zm4::chart {

// A ring of readings with the monotonic time (ns) of the read that brought
// them, sized once for a minute at the fastest line (30720 readings a second
// at 1843200 bit/s: 1.84 million). It keeps what is at most KeepNs older than
// the newest reading; past the capacity the oldest go first.
class ReadingStore {
public:
    static constexpr size_t Capacity = size_t{1} << 21;
    static constexpr uint64_t KeepNs = 60'000'000'000ull;

    ReadingStore();

    // count readings, in stream order, brought by one read at readNs. A
    // sensor sends at a steady pace, so they are spread evenly over the time
    // since the read before, at most SpreadNs, the last at readNs: a read
    // held up does not draw its readings as one vertical step. Times never
    // go back: a time before the newest one is taken as the newest.
    static constexpr uint64_t SpreadNs = 100'000'000ull;  // the loop's silence before it moves on
    void Append(const uint32_t* readings, size_t count, uint64_t readNs);
    void Clear();

    // Since when the store has been watching (the first Append after
    // construction or Clear, unless set): spans reaching before it are
    // not full.
    void SetWatchingSince(uint64_t ns) {
        since_ = ns;
        sinceSet_ = true;
    }
    uint64_t WatchingSince() const { return since_; }

    size_t Size() const { return size_; }
    uint64_t Appended() const { return appended_; }  // readings ever appended
    // Entry i, 0 the oldest kept.
    uint32_t Reading(size_t i) const { return readings_[Slot(i)]; }
    uint64_t TimeNs(size_t i) const { return times_[Slot(i)]; }
    // Index of the first entry at or after ns (Size() when none).
    size_t FirstAtOrAfter(uint64_t ns) const;
    // Readings a second over the time that entries [first, end) span: those
    // after the first one's time over the time from it to the last one's
    // (the readings of a read share its time until the next read spreads
    // them). 0 when they span no time.
    double RateOf(size_t first, size_t end) const;

private:
    size_t Slot(size_t i) const { return (head_ + i) & (Capacity - 1); }
    void DropOlderThan(uint64_t ns);

    std::unique_ptr<uint32_t[]> readings_;
    std::unique_ptr<uint64_t[]> times_;
    size_t head_ = 0;  // slot of the oldest
    size_t size_ = 0;
    uint64_t appended_ = 0;
    uint64_t since_ = 0;
    bool sinceSet_ = false;
};

// One pixel column of the chart: every value of its time slice counts. T:
// the readings (uint32_t) or the measured values (double).
template <class T>
struct ColumnOf {
    uint32_t count = 0;
    T min = 0;
    T max = 0;
    // The trace breaks before this column: no value came for much longer
    // (GapFactor times) than the values' mean spacing in the span before
    // its first one.
    bool breakBefore = false;
    uint64_t gapNs = 0;  // from the value before (in the span) to its first
};
using Column = ColumnOf<uint32_t>;

// How much longer than the readings' mean spacing a silence must be for the
// trace to break.
inline constexpr uint64_t GapFactor = 10;

// The figures of the readings of a span, in counts.
struct SpanStats {
    uint64_t count = 0;
    uint32_t latest = 0, min = 0, max = 0;  // when count > 0
    double mean = 0.0;
    double stddev = 0.0;     // sample standard deviation; 0 below two readings
    double perSecond = 0.0;  // ReadingStore::RateOf the readings of the span
};

struct Decimation {
    uint64_t startNs = 0, endNs = 0;
    std::vector<Column> columns;  // oldest first; column i covers [start + span*i/n, start + span*(i+1)/n)
    SpanStats stats;
};

// The readings of [endNs - spanNs, endNs] in `columns` equal slices of time,
// each with the least and the greatest reading in it, so a single reading
// that stands out stays visible at any span; and the figures of them all.
// One pass over the readings of the span; no reading is skipped. upTo:
// only the first upTo readings ever appended count (a paused chart keeps
// what it showed, although readings that come later are spread back to
// before its end).
void Decimate(const ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t columns, Decimation& out,
              uint64_t upTo = UINT64_MAX);

// The columns of [endNs - spanNs, endNs] in `count` equal slices of time
// (column i covers [start + span*i/n, start + span*(i+1)/n), the end itself
// the last), in one pass over the store's entries of the span that were
// among the first upTo appended. value(i, v) gives entry i's value in v, or
// false where it has none; each(i, v) is called for every value in order.
// Returns the entries of the span, [first, end). The columns' breaks are
// marked. The raw and the measured traces are both drawn from this.
template <class T, class Value, class Each>
std::pair<size_t, size_t> DecimateColumns(const ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t count,
                                          uint64_t upTo, std::vector<ColumnOf<T>>& columns, Value&& value, Each&& each);

// Counts to the unit shown: millimetres for a known sensor type (center > 0),
// counts otherwise. Linear, taken from the readout itself, so the chart and
// DisplEdit agree.
struct Units {
    double offset = 0.0;  // value of reading 0
    double slope = 1.0;   // value per count
    bool mm = false;

    static Units For(double center, double halfRange);
    double Value(double counts) const { return offset + slope * counts; }
    double Spread(double counts) const { return slope * counts; }
    // The measuring range (centre ± half range) in this unit; in counts the
    // readings that any type maps onto it.
    double RangeLow() const;
    double RangeHigh() const;

    double center = 0.0, halfRange = 0.0;
};

namespace detail {
// Where column c of n ends: start + span * (c + 1) / n, without overflow.
uint64_t ColumnEnd(uint64_t startNs, uint64_t spanNs, size_t c, size_t n);
}  // namespace detail

template <class T, class Value, class Each>
std::pair<size_t, size_t> DecimateColumns(const ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t count,
                                          uint64_t upTo, std::vector<ColumnOf<T>>& columns, Value&& value,
                                          Each&& each) {
    spanNs = std::max<uint64_t>(spanNs, 1);
    const size_t n = std::max<size_t>(count, 1);
    columns.assign(n, ColumnOf<T>{});  // keeps the vector's memory
    const uint64_t startNs = endNs > spanNs ? endNs - spanNs : 0;
    // Entry i was the (Appended() - Size() + i)-th reading appended.
    const uint64_t firstKept = store.Appended() - store.Size();
    const size_t size = upTo <= firstKept ? 0 : static_cast<size_t>(std::min<uint64_t>(store.Size(), upTo - firstKept));
    const size_t first = std::min(store.FirstAtOrAfter(startNs), size);
    size_t c = 0;
    uint64_t columnEnd = detail::ColumnEnd(startNs, spanNs, 0, n);
    ColumnOf<T>* col = &columns[0];
    uint64_t values = 0, firstNs = 0, lastNs = 0;
    size_t i = first;
    for (; i < size; ++i) {
        const uint64_t t = store.TimeNs(i);
        if (t > endNs) break;
        T v;
        if (!value(i, v)) continue;
        while (t >= columnEnd && c + 1 < n) {
            ++c;
            columnEnd = detail::ColumnEnd(startNs, spanNs, c, n);
            col = &columns[c];
        }
        if (col->count == 0) {
            col->min = col->max = v;
            col->gapNs = values > 0 ? t - lastNs : 0;
        } else {
            col->min = std::min(col->min, v);
            col->max = std::max(col->max, v);
        }
        ++col->count;
        if (values++ == 0) firstNs = t;
        lastNs = t;
        each(i, v);
    }
    if (values >= 2) {
        const uint64_t spacing = std::max<uint64_t>((lastNs - firstNs) / (values - 1), 1);
        for (ColumnOf<T>& column : columns) column.breakBefore = column.count > 0 && column.gapNs > GapFactor * spacing;
    }
    return {first, i};
}

}  // namespace zm4::chart
