// The measurement as readings arrive: the readings store of the last minute
// and, once the sensor type is known, every reading taken through the
// pipeline (millimetres, reference, filter) into a series of values beside
// the store; the latest value's judgement against the limits; and for any
// span, what a chart draws of the values and the figures of the span. It is
// fed where the readings are taken, so the measuring goes on whether anything
// draws it or not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "measure/part_log.h"
#include "measure/parts.h"
#include "measure/pipeline.h"
#include "measure/readings_store.h"
#include "measure/statistics.h"

namespace zm4::measure {

using MeasuredColumn = chart::ColumnOf<double>;

// What a chart draws of a span of measured values, and their figures.
struct MeasuredSpan {
    std::vector<MeasuredColumn> columns;  // oldest first, as chart::ColumnKeeper gives them
    uint64_t readings = 0;                // readings in the span, values or not
    double perSecond = 0.0;               // chart::ReadingStore::RateOf the readings of the span
    uint64_t count = 0;                   // values in the span
    double latest = 0.0, min = 0.0, max = 0.0, mean = 0.0, stddev = 0.0, pp = 0.0;
    std::optional<Limits> limits;  // the limits the counts are of
    uint64_t below = 0, within = 0, above = 0;
    std::optional<double> cp, cpk;  // none when sigma is 0
    // The judgement of the latest value: the pipeline's while the span
    // reaches the newest reading, else the one the span's latest value had.
    std::optional<Judgement> judgement;
};

class MeasuredSeries {
public:
    static constexpr size_t Capacity = chart::ReadingStore::Capacity;

    MeasuredSeries();
    ~MeasuredSeries();

    // The readings of one read at readNs (stream order), for the sensor type
    // of TypeTable index `type` (-1: none known, only stored). A change of
    // type starts the values again with these readings; the settings stay.
    void Take(const uint32_t* readings, size_t count, uint64_t readNs, int type);

    const chart::ReadingStore& Readings() const { return store_; }
    chart::ReadingStore& Readings() { return store_; }
    int Type() const { return type_; }
    // Values are being measured (a type is known).
    bool Measuring() const { return type_ >= 0; }

    // The settings; each counts from the next reading taken on.
    void Zero() { pipeline_->Zero(); }
    void Master(double mm) { pipeline_->Master(mm); }
    void ClearReference() { pipeline_->ClearReference(); }
    const Reference& reference() const { return pipeline_->reference(); }
    // setting must pass FilterError.
    void SetFilter(const FilterSpec& setting) { pipeline_->SetFilter(setting); }
    const FilterSpec& filter() const { return pipeline_->filter(); }
    // Limits that pass LimitsError, or none (std::invalid_argument otherwise).
    void SetLimits(const std::optional<Limits>& limits);
    const std::optional<Limits>& limits() const { return pipeline_->limits(); }

    // Parts of the values as they come out: a part log fed with each value
    // at its reading's time (seconds since the first reading measured).
    // Settings that pass PartSettingsError start the parts again; none: no
    // parts. A change of type ends the part under way as incomplete.
    void SetParts(const std::optional<PartSettings>& settings);
    PartLog* Parts() { return parts_.get(); }
    const PartLog* Parts() const { return parts_.get(); }

    // The latest value out of the pipeline and its judgement (none without
    // limits or values).
    std::optional<double> Latest() const { return pipeline_->Latest(); }
    std::optional<Judgement> LatestJudgement() const { return pipeline_->LatestJudgement(); }
    // Values out since the type became known.
    uint64_t Values() const { return values_; }

    // The values of [endNs - spanNs, endNs] in `columns` slices of time and
    // the figures of the span; only the first upTo readings ever taken count
    // (a paused chart keeps what it showed). Spans on a grid of whole columns
    // (chart::OnColumnGrid) reuse the columns of the spans before that
    // cannot have changed.
    void Span(uint64_t endNs, uint64_t spanNs, size_t columns, MeasuredSpan& out, uint64_t upTo = UINT64_MAX);

private:
    void Restart();
    void Store(uint64_t seq, double value);

    chart::ReadingStore store_;
    std::unique_ptr<PartLog> parts_;
    std::optional<uint64_t> originNs_;  // the parts' time 0
    std::unique_ptr<Pipeline> pipeline_;
    int type_ = -1;
    uint64_t values_ = 0;
    // The value of reading number seq (counted from the first taken) at
    // seq & (Capacity - 1), NaN where the pipeline gave none; valid for seq
    // in [from_, store_.Appended()).
    std::unique_ptr<double[]> slots_;
    uint64_t from_ = 0;
    // The figures of whole blocks of kBlock values (by reading number),
    // kept so that a long span costs one pass over its values, not two.
    static constexpr uint64_t kBlock = 4096;
    static constexpr uint64_t kSettled = 256;  // more than a reference holds back
    struct Block {
        uint64_t start = UINT64_MAX;
        uint64_t generation = 0;
        std::optional<Limits> limits;
        Statistics stats;
        LimitCounts counts;
    };
    std::vector<Block> blocks_;
    uint64_t generation_ = 0;
    // The columns of earlier spans, for the next.
    chart::ColumnKeeper<double> columns_;
};

}  // namespace zm4::measure
