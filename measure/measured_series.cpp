#include "measure/measured_series.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measure/values.h"
#include "protocol/readout.h"

namespace zm4::measure {

namespace {
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
}

MeasuredSeries::MeasuredSeries() : slots_(std::make_unique<double[]>(Capacity)), blocks_(Capacity / kBlock + 2) {
    Restart();
}

MeasuredSeries::~MeasuredSeries() = default;

void MeasuredSeries::Restart() {
    // The settings stay, the reference goes with the sensor; the values
    // start again.
    ++generation_;
    const FilterSpec filter = pipeline_ ? pipeline_->filter() : FilterSpec{};
    const std::optional<Limits> limits = pipeline_ ? pipeline_->limits() : std::nullopt;
    pipeline_ = std::make_unique<Pipeline>(filter);
    pipeline_->SetLimits(limits);
    pipeline_->SetSink([this](double t, double value) { Store(static_cast<uint64_t>(t), value); });
    values_ = 0;
    if (parts_) parts_->Finish();
}

void MeasuredSeries::SetParts(const std::optional<PartSettings>& settings) {
    if (settings)
        parts_ = std::make_unique<PartLog>(*settings);
    else
        parts_.reset();
}

void MeasuredSeries::SetLimits(const std::optional<Limits>& limits) { pipeline_->SetLimits(limits); }

void MeasuredSeries::Take(const uint32_t* readings, size_t count, uint64_t readNs, int type) {
    if (count == 0) return;
    if (type < 0 || static_cast<size_t>(type) >= TypeTable.size()) type = -1;
    const uint64_t before = store_.Appended();
    store_.Append(readings, count, readNs);
    if (type != type_) {
        type_ = type;
        Restart();
        from_ = before;
    }
    if (type_ < 0) return;
    // More in one read than the store keeps: only those kept are measured.
    const size_t skip = count > Capacity ? count - Capacity : 0;
    for (size_t k = skip; k < count; ++k) {
        // The reading's number goes through as its time: the value that
        // comes out (at once, or held back while a reference is taken)
        // lands in its own slot.
        const uint64_t seq = before + k;
        slots_[seq & (Capacity - 1)] = kNoValue;
        pipeline_->Push(static_cast<double>(seq), ReadingMm(readings[k], type_));
    }
}

void MeasuredSeries::Store(uint64_t seq, double value) {
    ++values_;
    if (parts_) {
        // The reading's own time while the store holds it (values held back
        // by a reference come out later), else the latest read's.
        const uint64_t firstKept = store_.Appended() - store_.Size();
        const uint64_t ns = seq >= firstKept && seq < store_.Appended() ? store_.TimeNs(seq - firstKept)
                                                                        : store_.TimeNs(store_.Size() - 1);
        if (!originNs_) originNs_ = ns;
        parts_->Push(static_cast<double>(ns - std::min(ns, *originNs_)) / 1e9, value);
    }
    if (seq >= from_ && store_.Appended() - seq <= Capacity) slots_[seq & (Capacity - 1)] = value;
}

void MeasuredSeries::Span(uint64_t endNs, uint64_t spanNs, size_t columns, MeasuredSpan& out, uint64_t upTo) {
    out.readings = out.count = 0;
    out.perSecond = out.latest = out.min = out.max = out.mean = out.stddev = out.pp = 0.0;
    out.below = out.within = out.above = 0;
    out.cp.reset();
    out.cpk.reset();
    out.limits = limits();
    out.judgement.reset();
    if (!Measuring()) {
        out.columns.assign(std::max<size_t>(columns, 1), MeasuredColumn{});
        return;
    }
    const uint64_t firstKept = store_.Appended() - store_.Size();
    const double* slots = slots_.get();
    const uint64_t from = from_;
    auto value = [slots, from, firstKept](size_t i, double& v) {
        const uint64_t seq = firstKept + i;
        if (seq < from) return false;
        v = slots[seq & (Capacity - 1)];
        return !std::isnan(v);
    };
    // Values held back while a reference is taken land in their readings'
    // slots later, but never kSettled readings later.
    const uint64_t settled = store_.Appended() > kSettled ? store_.Appended() - kSettled : 0;
    chart::NoSums none;
    const auto [first, end] =
        columns_.Columns(store_, endNs, spanNs, columns, upTo, settled, generation_, out.columns, none, value);
    double latest = 0.0;
    for (size_t i = end; i > first;) {
        double v;
        if (value(--i, v)) {
            latest = v;
            break;
        }
    }
    out.readings = end - first;
    out.perSecond = store_.RateOf(first, end);

    // The figures: whole blocks of values from what they kept, the rest
    // value by value.
    Statistics stats;
    LimitCounts counts;
    const std::optional<Limits>& band = out.limits;
    auto add = [&](uint64_t a, uint64_t b, Statistics& st, LimitCounts& lc) {
        for (uint64_t seq = a; seq < b; ++seq) {
            const double v = slots[seq & (Capacity - 1)];
            if (std::isnan(v)) continue;
            st.Add(v);
            if (band) lc.Add(SideOf(v, *band));
        }
    };
    const uint64_t s0 = std::max(firstKept + first, from_), s1 = std::max(firstKept + end, s0);
    uint64_t seq = s0;
    while (seq < s1) {
        const uint64_t blockStart = seq & ~(kBlock - 1), blockEnd = blockStart + kBlock;
        // A block is kept once no value in it can change.
        const bool whole = seq == blockStart && blockEnd <= s1 && blockEnd <= settled;
        if (!whole) {
            const uint64_t to = std::min(s1, blockEnd);
            add(seq, to, stats, counts);
            seq = to;
            continue;
        }
        Block& b = blocks_[(blockStart / kBlock) % blocks_.size()];
        if (b.start != blockStart || b.generation != generation_ || b.limits != band) {
            b = Block{};
            b.start = blockStart;
            b.generation = generation_;
            b.limits = band;
            add(blockStart, blockEnd, b.stats, b.counts);
        }
        stats.Merge(b.stats);
        counts.below += b.counts.below;
        counts.within += b.counts.within;
        counts.above += b.counts.above;
        seq = blockEnd;
    }
    out.count = stats.Count();
    if (out.count > 0) {
        out.latest = latest;
        out.min = stats.Min();
        out.max = stats.Max();
        out.mean = stats.Mean();
        out.stddev = stats.StdDev().value_or(0.0);
        out.pp = stats.PeakToPeak();
    }
    if (band) {
        out.below = counts.below;
        out.within = counts.within;
        out.above = counts.above;
        const Capability capability = CapabilityOf(stats, *band);
        out.cp = capability.cp;
        out.cpk = capability.cpk;
        if (upTo >= store_.Appended())
            out.judgement = LatestJudgement();
        else if (out.count > 0)
            out.judgement = Judge(out.latest, *band);
    }
}

}  // namespace zm4::measure
