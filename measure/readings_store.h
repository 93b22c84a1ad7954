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
    // Tells this store's readings from any other's: no two stores share it,
    // and Clear gives a new one.
    uint64_t Identity() const { return identity_; }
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
    uint64_t identity_ = 0;
    uint64_t since_ = 0;
    bool sinceSet_ = false;
};

namespace detail {
__extension__ typedef unsigned __int128 Wide;  // a GCC and Clang extension
}  // namespace detail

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
    uint64_t gapNs = 0;                // from the value before (in the span) to its first
    uint64_t firstNs = 0, lastNs = 0;  // the times of its first and its last value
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

// Exact sums of readings (integers up to 2^32), which add up column by
// column: the mean and the spread come out without the cancellation of
// sums of squares in floating point.
struct ReadingSums {
    uint64_t n = 0;
    uint64_t sum = 0;
    detail::Wide sumSq = 0;

    void Add(uint32_t r) {
        ++n;
        sum += r;
        sumSq += static_cast<uint64_t>(r) * r;
    }
    void Merge(const ReadingSums& o) {
        n += o.n;
        sum += o.sum;
        sumSq += o.sumSq;
    }
};

// For values whose figures are found elsewhere.
struct NoSums {
    template <class T>
    void Add(T) {}
    void Merge(const NoSums&) {}
};

// The columns of [endNs - spanNs, endNs] in `count` equal slices of time:
// column i covers [start + span*i/n, start + span*(i+1)/n), the end itself
// the last; only the store's entries among the first upTo appended count.
// The raw and the measured traces are both drawn from this.
//
// A redraw every 40 ms of a 10 s span would pass over every value of the
// span each time; instead the columns that can no longer change are kept
// and the next redraw computes only the others. They line up when the span
// is a whole number of columns of a whole number of ns and ends on a
// multiple of that width (OnColumnGrid): column i is then absolute column
// start / width + i, whatever the end. A column is kept once every entry of
// its slice was among those counted and its value settled; it is used
// again while its entries are all still kept in the store and still
// counted (a span asked for as it was earlier counts fewer). Other spans
// are computed whole.
template <class T, class Sums = NoSums>
class ColumnKeeper {
public:
    struct Entries {
        size_t first = 0, end = 0;  // the store's entries of the span, [first, end)
    };

    // The columns of the span into `columns` and the sums of its values
    // into `sums`. value(i, v) gives entry i's value in v, or false where it
    // has none. Values of readings numbered at or past `settled` (counted
    // from the store's first append) may still change; key: what else the
    // values depend on (a new key starts the kept columns again).
    template <class Value>
    Entries Columns(const ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t count, uint64_t upTo,
                    uint64_t settled, uint64_t key, std::vector<ColumnOf<T>>& columns, Sums& sums, Value&& value);

private:
    struct Kept {
        uint64_t index = UINT64_MAX;        // absolute column: its start / width
        uint64_t seqBegin = 0, seqEnd = 0;  // the readings in its slice, by number
        ColumnOf<T> column;
        Sums sums;
    };
    std::vector<Kept> kept_;  // absolute column k at k % size
    uint64_t width_ = 0, key_ = 0, store_ = 0;
};

struct Decimation {
    uint64_t startNs = 0, endNs = 0;
    std::vector<Column> columns;  // oldest first; column i covers [start + span*i/n, start + span*(i+1)/n)
    SpanStats stats;
    ColumnKeeper<uint32_t, ReadingSums> kept;  // between calls of Decimate
};

// The readings of [endNs - spanNs, endNs] in `columns` equal slices of time,
// each with the least and the greatest reading in it, so a single reading
// that stands out stays visible at any span; and the figures of them all.
// No reading is skipped; columns kept in `out` from an earlier call are
// used again where they cannot have changed. upTo: only the first upTo
// readings ever appended count (a paused chart keeps what it showed,
// although readings that come later are spread back to before its end).
void Decimate(const ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t columns, Decimation& out,
              uint64_t upTo = UINT64_MAX);

// A span near [endNs - spanNs, endNs] whose `columns` columns are a whole
// number of ns wide and which ends on a multiple of that width, so that
// the columns of consecutive redraws coincide and are kept: it ends less
// than a column's width later (what came by endNs is all in it) and is
// less than `columns` ns shorter.
struct GridSpan {
    uint64_t endNs = 0, spanNs = 0;
};
GridSpan OnColumnGrid(uint64_t endNs, uint64_t spanNs, size_t columns);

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

template <class T, class Sums>
template <class Value>
typename ColumnKeeper<T, Sums>::Entries ColumnKeeper<T, Sums>::Columns(const ReadingStore& store, uint64_t endNs,
                                                                       uint64_t spanNs, size_t count, uint64_t upTo,
                                                                       uint64_t settled, uint64_t key,
                                                                       std::vector<ColumnOf<T>>& columns, Sums& sums,
                                                                       Value&& value) {
    spanNs = std::max<uint64_t>(spanNs, 1);
    const size_t n = std::max<size_t>(count, 1);
    columns.assign(n, ColumnOf<T>{});  // keeps the vector's memory
    sums = Sums{};
    const uint64_t startNs = endNs > spanNs ? endNs - spanNs : 0;
    // Entry i was reading number firstKept + i.
    const uint64_t firstKept = store.Appended() - store.Size();
    const size_t size = upTo <= firstKept ? 0 : static_cast<size_t>(std::min<uint64_t>(store.Size(), upTo - firstKept));
    const uint64_t counted = firstKept + size;  // readings numbered below count
    Entries entries;
    entries.first = std::min(store.FirstAtOrAfter(startNs), size);
    entries.end =
        std::max(entries.first, std::min(endNs == UINT64_MAX ? store.Size() : store.FirstAtOrAfter(endNs + 1), size));

    // On the grid, column c is absolute column base + c.
    const uint64_t width = spanNs / n;
    const bool grid = endNs >= spanNs && spanNs % n == 0 && startNs % width == 0;
    const uint64_t base = grid ? startNs / width : 0;
    // Columns ending at or before finalNs can no longer change: the readings
    // from `frontier` on come no earlier, and those before it are counted
    // and settled.
    uint64_t finalNs = 0;
    if (grid) {
        if (width != width_ || n != kept_.size() || key != key_ || store.Identity() != store_) {
            kept_.assign(n, Kept{});  // memory only when the number of columns changes
            width_ = width;
            key_ = key;
            store_ = store.Identity();
        }
        const uint64_t frontier = std::min(counted, settled);
        if (frontier >= store.Appended())
            finalNs = store.Size() > 0 ? store.TimeNs(store.Size() - 1) : 0;
        else if (frontier >= firstKept)
            finalNs = store.TimeNs(static_cast<size_t>(frontier - firstKept));
    }

    size_t i = 0;
    bool atColumn = false;  // i is the first entry of column c
    for (size_t c = 0; c < n; ++c) {
        const bool last = c + 1 == n;  // the end itself belongs to it; never kept
        Kept* kept = grid && !last ? &kept_[(base + c) % n] : nullptr;
        if (kept && kept->index == base + c && kept->seqBegin >= firstKept && kept->seqEnd <= counted) {
            columns[c] = kept->column;
            sums.Merge(kept->sums);
            atColumn = false;
            continue;
        }
        if (!atColumn) {
            const uint64_t from = c == 0 ? startNs : detail::ColumnEnd(startNs, spanNs, c - 1, n);
            i = std::min(store.FirstAtOrAfter(from), size);
        }
        const uint64_t to = last ? endNs : detail::ColumnEnd(startNs, spanNs, c, n);
        const uint64_t seqBegin = firstKept + i;
        ColumnOf<T>& col = columns[c];
        Sums own{};
        for (; i < size; ++i) {
            const uint64_t t = store.TimeNs(i);
            if (last ? t > to : t >= to) break;
            T v;
            if (!value(i, v)) continue;
            if (col.count == 0) {
                col.min = col.max = v;
                col.firstNs = t;
            } else {
                col.min = std::min(col.min, v);
                col.max = std::max(col.max, v);
            }
            col.lastNs = t;
            ++col.count;
            own.Add(v);
        }
        atColumn = true;
        sums.Merge(own);
        if (kept && to <= finalNs) {
            kept->index = base + c;
            kept->seqBegin = seqBegin;
            kept->seqEnd = firstKept + i;
            kept->column = col;
            kept->sums = own;
        }
    }

    // The breaks, from the span's values alone.
    uint64_t values = 0, firstNs = 0, lastNs = 0;
    for (ColumnOf<T>& col : columns) {
        col.breakBefore = false;
        col.gapNs = 0;
        if (col.count == 0) continue;
        if (values == 0)
            firstNs = col.firstNs;
        else
            col.gapNs = col.firstNs - lastNs;
        lastNs = col.lastNs;
        values += col.count;
    }
    if (values >= 2) {
        const uint64_t spacing = std::max<uint64_t>((lastNs - firstNs) / (values - 1), 1);
        for (ColumnOf<T>& col : columns) col.breakBefore = col.count > 0 && col.gapNs > GapFactor * spacing;
    }
    return entries;
}

}  // namespace zm4::chart
