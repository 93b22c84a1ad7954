// The measurement of a stream of values in its order: millimetres, then the
// reference, then the filter, then statistics and limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "measure/filters.h"
#include "measure/reference.h"
#include "measure/statistics.h"

namespace zm4::measure {

class Pipeline {
public:
    // Called with each value after reference and filter, and the time of
    // the value that brought it out.
    using Sink = std::function<void(double t, double value)>;

    explicit Pipeline(const FilterSpec& filter = {});

    // The millimetres of one reading (ReadingMm; finite) at time t (seconds,
    // any origin; passed along to the sink).
    void Push(double t, double mm);
    // End of the input: a reference still being taken settles on the values
    // it holds, and they go through.
    void Finish();

    // The reference (Reference): zero, master value in mm, none.
    void Zero() { reference_.Zero(); }
    void Master(double mm) { reference_.Master(mm); }
    void ClearReference();
    const Reference& reference() const { return reference_; }

    // A new filter starts empty; statistics and counts go on.
    void SetFilter(const FilterSpec& setting);
    const FilterSpec& filter() const { return filter_.setting(); }

    // Limits (checked with LimitsError) or none; the counts start afresh.
    void SetLimits(const std::optional<Limits>& limits);
    const std::optional<Limits>& limits() const { return limits_; }

    void SetSink(Sink sink) { sink_ = std::move(sink); }

    // Over the values out since the start or the last ResetStatistics.
    const Statistics& statistics() const { return statistics_; }
    const LimitCounts& counts() const { return counts_; }
    Capability capability() const;
    // The latest value out and its judgement (none without limits).
    std::optional<double> Latest() const { return latest_; }
    std::optional<Judgement> LatestJudgement() const;
    void ResetStatistics();

private:
    void Filtered(double t, double value);

    Reference reference_;
    Filter filter_;
    std::optional<Limits> limits_;
    Statistics statistics_;
    LimitCounts counts_;
    std::optional<double> latest_;
    Sink sink_;
};

}  // namespace zm4::measure
