/*
 * Takes values through reference and filter into the statistics, the limit counts and the sink.
 * Push, Finish and ClearReference all end in Filtered, since the reference hands its values out
 * through a callback in each of them.
 */
#include "measure/pipeline.h"

#include <stdexcept>

namespace zm4::measure {

Pipeline::Pipeline(const FilterSpec& filter) : filter_(filter) {}

void Pipeline::Push(double t, double mm) {
    reference_.Push(t, mm, [this](double tOut, double v) { Filtered(tOut, v); });
}

void Pipeline::Finish() {
    reference_.Finish([this](double t, double v) { Filtered(t, v); });
}

void Pipeline::ClearReference() {
    reference_.Clear([this](double t, double v) { Filtered(t, v); });
}

void Pipeline::Filtered(double t, double value) {
    double out = 0.0;
    // When the filter gives nothing out, the value is not counted and latest_ keeps the one
    // before.
    if (!filter_.Push(value, out)) return;
    statistics_.Add(out);
    if (limits_) counts_.Add(SideOf(out, *limits_));
    latest_ = out;
    if (sink_) sink_(t, out);
}

void Pipeline::SetFilter(const FilterSpec& setting) { filter_ = Filter(setting); }

void Pipeline::SetLimits(const std::optional<Limits>& limits) {
    if (limits) {
        // Checked before anything is assigned, so a throw leaves the old limits and counts in
        // place.
        const std::string error = LimitsError(*limits);
        if (!error.empty()) throw std::invalid_argument(error);
    }
    limits_ = limits;
    counts_ = {};
}

Capability Pipeline::capability() const {
    if (!limits_) return {};
    return CapabilityOf(statistics_, *limits_);
}

std::optional<Judgement> Pipeline::LatestJudgement() const {
    if (!limits_ || !latest_) return std::nullopt;
    return Judge(*latest_, *limits_);
}

// latest_ stays, so the latest judgement is still there after a reset.
void Pipeline::ResetStatistics() {
    statistics_.Clear();
    counts_ = {};
}

}  // namespace zm4::measure
