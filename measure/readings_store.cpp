#include "measure/readings_store.h"

#include <algorithm>
#include <cmath>

#include "protocol/readout.h"

namespace zm4::chart {

ReadingStore::ReadingStore()
    : readings_(std::make_unique<uint32_t[]>(Capacity)), times_(std::make_unique<uint64_t[]>(Capacity)) {}

void ReadingStore::Clear() {
    head_ = size_ = 0;
    appended_ = 0;
    since_ = 0;
    sinceSet_ = false;
}

void ReadingStore::Append(const uint32_t* readings, size_t count, uint64_t readNs) {
    if (count == 0) return;
    if (!sinceSet_) SetWatchingSince(readNs);
    const uint64_t previous = size_ > 0 ? TimeNs(size_ - 1) : readNs;
    readNs = std::max(readNs, previous);
    const uint64_t spread = std::min(readNs - previous, SpreadNs);
    const uint64_t from = readNs - spread;
    appended_ += count;
    // More than the ring holds: only the newest fit.
    size_t skip = 0;
    if (count > Capacity) skip = count - Capacity;
    for (size_t i = skip; i < count; ++i) {
        const size_t slot = Slot(size_);
        readings_[slot] = readings[i];
        times_[slot] = from + spread * (i + 1) / count;
        if (size_ < Capacity)
            ++size_;
        else
            head_ = (head_ + 1) & (Capacity - 1);
    }
    if (readNs > KeepNs) DropOlderThan(readNs - KeepNs);
}

void ReadingStore::DropOlderThan(uint64_t ns) {
    const size_t first = FirstAtOrAfter(ns);
    head_ = (head_ + first) & (Capacity - 1);
    size_ -= first;
}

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

// Exact sums of the readings' differences to a reference reading: the
// variance then comes from integers, without the cancellation of raw sums
// of squares. __int128 is a GCC and Clang extension.
__extension__ typedef unsigned __int128 Wide;

long double ToLongDouble(Wide v) {
    const uint64_t high = static_cast<uint64_t>(v >> 64);
    const uint64_t low = static_cast<uint64_t>(v);
    return static_cast<long double>(high) * 18446744073709551616.0L + static_cast<long double>(low);
}

}  // namespace

namespace {

// Sums of the readings of a span for its figures.
struct Sums {
    uint64_t n = 0;
    int64_t sum = 0;  // of d = reading - reference
    Wide sumSq = 0;   // of d * d
    uint32_t reference = 0, latest = 0;
    uint64_t firstNs = 0, lastNs = 0;

    void Add(uint32_t r, uint64_t t) {
        if (n == 0) {
            reference = r;
            firstNs = t;
        }
        const int64_t d = static_cast<int64_t>(r) - static_cast<int64_t>(reference);
        const uint64_t m = static_cast<uint64_t>(d < 0 ? -d : d);
        sum += d;
        sumSq += static_cast<Wide>(m) * m;
        latest = r;
        lastNs = t;
        ++n;
    }
};

// The figures of the span from its sums and its columns.
void Figures(const Sums& a, const ReadingStore& store, Decimation& out) {
    SpanStats& s = out.stats;
    s.count = a.n;
    if (a.n == 0) return;
    s.latest = a.latest;
    bool first = true;
    for (const Column& column : out.columns) {
        if (column.count == 0) continue;
        s.min = first ? column.min : std::min(s.min, column.min);
        s.max = first ? column.max : std::max(s.max, column.max);
        first = false;
    }
    const long double nl = static_cast<long double>(a.n);
    const long double meanD = static_cast<long double>(a.sum) / nl;
    s.mean = static_cast<double>(static_cast<long double>(a.reference) + meanD);
    if (a.n > 1) {
        // sum of squares about the mean = sumSq - sum^2 / n, both exact
        // integers up to the last division.
        long double m2 = ToLongDouble(a.sumSq) - static_cast<long double>(a.sum) * meanD;
        if (m2 < 0) m2 = 0;
        s.stddev = static_cast<double>(std::sqrt(m2 / (nl - 1)));
    }
    const uint64_t from = std::max(out.startNs, store.WatchingSince());
    const uint64_t watched = out.endNs > from ? out.endNs - from : 0;
    s.perSecond = watched > 0 ? static_cast<double>(a.n) * 1e9 / static_cast<double>(watched) : 0.0;
}

// Where the trace breaks: a silence much longer than the mean spacing.
void MarkBreaks(const Sums& a, Decimation& out) {
    if (a.n < 2) return;
    const uint64_t spacing = (a.lastNs - a.firstNs) / (a.n - 1);
    for (Column& column : out.columns)
        column.breakBefore = column.count > 0 && column.gapNs > GapFactor * std::max<uint64_t>(spacing, 1);
}

}  // namespace

void Decimate(const ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t columns, Decimation& out,
              uint64_t upTo) {
    spanNs = std::max<uint64_t>(spanNs, 1);
    columns = std::max<size_t>(columns, 1);
    const uint64_t startNs = endNs > spanNs ? endNs - spanNs : 0;
    out.startNs = startNs;
    out.endNs = endNs;
    out.columns.assign(columns, Column{});
    out.stats = SpanStats{};

    // Entry i was the (Appended() - Size() + i)-th reading appended.
    const uint64_t firstKept = store.Appended() - store.Size();
    const size_t size = upTo <= firstKept ? 0 : static_cast<size_t>(std::min<uint64_t>(store.Size(), upTo - firstKept));
    size_t i = std::min(store.FirstAtOrAfter(startNs), size);
    // Where column c ends: start + span * (c + 1) / columns, in 128 bits so
    // that a long span cannot overflow the product.
    auto boundary = [&](size_t c) {
        return startNs + static_cast<uint64_t>(static_cast<Wide>(spanNs) * (c + 1) / columns);
    };
    size_t c = 0;
    uint64_t columnEnd = boundary(0);
    Column* col = &out.columns[0];
    Sums sums;
    for (; i < size; ++i) {
        const uint64_t t = store.TimeNs(i);
        if (t > endNs) break;
        // The end itself belongs to the last column.
        while (t >= columnEnd && c + 1 < columns) {
            ++c;
            columnEnd = boundary(c);
            col = &out.columns[c];
        }
        const uint32_t r = store.Reading(i);
        if (col->count == 0) {
            col->min = col->max = r;
            col->gapNs = sums.n > 0 ? t - sums.lastNs : 0;
        } else {
            col->min = std::min(col->min, r);
            col->max = std::max(col->max, r);
        }
        ++col->count;
        sums.Add(r, t);
    }
    Figures(sums, store, out);
    MarkBreaks(sums, out);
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
    return static_cast<double>(ReadingCentre) - static_cast<double>(CountsPerHalfRange);
}

double Units::RangeHigh() const {
    if (mm) return center + halfRange;
    return static_cast<double>(ReadingCentre) + static_cast<double>(CountsPerHalfRange);
}

}  // namespace zm4::chart
