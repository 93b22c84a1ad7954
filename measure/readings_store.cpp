/*
 * Keeps recent readings and their times in a ring, and reduces a span of them to columns and
 * figures for a chart. Append gives each reading of a batch its own share of the time and drops
 * what has grown too old. It also keeps the times from going back, which the binary searches in
 * FirstAtOrAfter and RateOf rely on. Decimate has the kept columns and sums brought up to date,
 * then derives the statistics from them.
 */
#include "measure/readings_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "protocol/readout.h"

namespace zm4::chart {

namespace {
uint64_t NewIdentity() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}
}  // namespace

ReadingStore::ReadingStore()
    : readings_(std::make_unique<uint32_t[]>(Capacity)),
      times_(std::make_unique<uint64_t[]>(Capacity)),
      identity_(NewIdentity()) {}

void ReadingStore::Clear() {
    // appended_ starts at 0 again, so reading numbers repeat after a Clear; the new identity tells
    // the new readings from the old ones with the same numbers.
    identity_ = NewIdentity();
    head_ = size_ = 0;
    appended_ = 0;
    since_ = 0;
    sinceSet_ = false;
}

void ReadingStore::Append(const uint32_t* readings, size_t count, uint64_t readNs) {
    if (count == 0) return;
    if (!sinceSet_) SetWatchingSince(readNs);
    const uint64_t previous = size_ > 0 ? TimeNs(size_ - 1) : readNs;
    // A read time before the newest entry is raised to it, which keeps the times in order and the
    // subtraction below from wrapping.
    readNs = std::max(readNs, previous);
    const uint64_t spread = std::min(readNs - previous, SpreadNs);
    const uint64_t from = readNs - spread;
    appended_ += count;
    // More than the ring holds: only the newest fit.
    size_t skip = 0;
    if (count > Capacity) skip = count - Capacity;
    // The index still runs over the whole batch, so skipped readings do not shift the times of the
    // rest. Over a spread of 400 ns from 1000, four readings get 1100, 1200, 1300 and 1400; the
    // last one falls on readNs.
    for (size_t i = skip; i < count; ++i) {
        const size_t slot = Slot(size_);
        readings_[slot] = readings[i];
        times_[slot] = from + spread * (i + 1) / count;
        if (size_ < Capacity)
            ++size_;
        else
            head_ = (head_ + 1) & (Capacity - 1);
    }
    // Without the test an early readNs would wrap around in the subtraction and every entry would
    // be dropped.
    if (readNs > KeepNs) DropOlderThan(readNs - KeepNs);
}

void ReadingStore::DropOlderThan(uint64_t ns) {
    const size_t first = FirstAtOrAfter(ns);
    head_ = (head_ + first) & (Capacity - 1);
    size_ -= first;
}

// Binary search for the first entry not before ns; among equal times it finds the earliest, and it
// gives size_ when every entry is older.
size_t ReadingStore::FirstAtOrAfter(uint64_t ns) const {
    size_t lo = 0, hi = size_;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (TimeNs(mid) < ns)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

namespace {

using detail::Wide;

long double ToLongDouble(Wide v) {
    const uint64_t high = static_cast<uint64_t>(v >> 64);
    const uint64_t low = static_cast<uint64_t>(v);
    return static_cast<long double>(high) * 18446744073709551616.0L + static_cast<long double>(low);
}

// The figures of the span from its sums and its columns.
void Figures(const ReadingSums& a, Decimation& out) {
    SpanStats& s = out.stats;
    s.count = a.n;
    if (a.n == 0) return;
    bool first = true;
    for (const Column& column : out.columns) {
        // An empty column holds no reading, so its min and max must not enter the comparison.
        if (column.count == 0) continue;
        s.min = first ? column.min : std::min(s.min, column.min);
        s.max = first ? column.max : std::max(s.max, column.max);
        first = false;
    }
    const long double nl = static_cast<long double>(a.n);
    s.mean = static_cast<double>(static_cast<long double>(a.sum) / nl);
    if (a.n > 1) {
        // n times the sum of squares about the mean = n * sumSq - sum^2, an
        // exact integer (below 2^107 for 2^21 readings of 32 bits).
        const Wide sum = a.sum;
        const Wide m2n = static_cast<Wide>(a.n) * a.sumSq - sum * sum;
        // For readings 2 and 4, m2n is 2 * 20 - 36 = 4; divided by 2 * 1 that is 2, and the root
        // is 1.414, the sample deviation with n - 1.
        s.stddev = static_cast<double>(std::sqrt(ToLongDouble(m2n) / (nl * (nl - 1))));
    }
}

}  // namespace

namespace detail {
// Each end is reckoned from the start, so rounding does not add up and the last column ends
// exactly with the span: 10 ns in 3 columns end at 3, 6 and 10. The product is taken in Wide
// because it can exceed 64 bits.
uint64_t ColumnEnd(uint64_t startNs, uint64_t spanNs, size_t c, size_t n) {
    return startNs + static_cast<uint64_t>(static_cast<Wide>(spanNs) * (c + 1) / n);
}
}  // namespace detail

double ReadingStore::RateOf(size_t first, size_t end) const {
    end = std::min(end, size_);
    if (end <= first + 1) return 0.0;
    const uint64_t t0 = TimeNs(first), t1 = TimeNs(end - 1);
    if (t1 <= t0) return 0.0;
    // Those sharing the first one's time came before it was taken.
    size_t after = first + 1;
    if (TimeNs(after) == t0) {
        size_t lo = after, hi = end;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (TimeNs(mid) <= t0)
                lo = mid + 1;
            else
                hi = mid;
        }
        after = lo;
    }
    // Times of 0, 0, 1 and 2 s leave two readings after the first time, over 2 s: 1 per second.
    return static_cast<double>(end - after) * 1e9 / static_cast<double>(t1 - t0);
}

void Decimate(const ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t columns, Decimation& out,
              uint64_t upTo) {
    spanNs = std::max<uint64_t>(spanNs, 1);
    out.startNs = endNs > spanNs ? endNs - spanNs : 0;
    out.endNs = endNs;
    out.stats = SpanStats{};
    ReadingSums sums;
    const auto entries = out.kept.Columns(store, endNs, spanNs, columns, upTo, UINT64_MAX, 0, out.columns, sums,
                                          [&store](size_t i, uint32_t& v) {
                                              v = store.Reading(i);
                                              return true;
                                          });
    Figures(sums, out);
    if (entries.end > entries.first) out.stats.latest = store.Reading(entries.end - 1);
    out.stats.perSecond = store.RateOf(entries.first, entries.end);
}

// An end of 1005 with a span of 105 in 10 columns gives a width of 10, the end 1010 and the span
// 100, so the span can come out shorter than asked. Where rounding up would overflow, the end is
// rounded down.
GridSpan OnColumnGrid(uint64_t endNs, uint64_t spanNs, size_t columns) {
    const uint64_t n = std::max<size_t>(columns, 1);
    const uint64_t width = std::max<uint64_t>(spanNs / n, 1);
    // Up to the next multiple, so that the newest reading is in the span.
    const uint64_t up = (width - endNs % width) % width;
    return {endNs > UINT64_MAX - up ? endNs - endNs % width : endNs + up, width * n};
}

Units Units::For(double center, double halfRange) {
    Units u;
    u.center = center;
    u.halfRange = halfRange;
    if (center > 0) {
        // The readout's own line through the ends of the 24-bit readings.
        u.mm = true;
        u.offset = Millimetres(0, center, halfRange);
        u.slope = (Millimetres(0xFFFFFF, center, halfRange) - u.offset) / 0xFFFFFF;
    }
    return u;
}

double Units::RangeLow() const {
    if (mm) return center - halfRange;
    // Without millimetres the range is in raw counts, equally far to either side of ReadingCentre.
    return static_cast<double>(ReadingCentre) - static_cast<double>(CountsPerHalfRange);
}

double Units::RangeHigh() const {
    if (mm) return center + halfRange;
    return static_cast<double>(ReadingCentre) + static_cast<double>(CountsPerHalfRange);
}

}  // namespace zm4::chart
