// Parts: the values cut into parts by a cycle, one held figure per part with
// its judgement, and the figures over the parts (capability, the individuals
// and moving-range control chart). Fed with the pipeline's values (after
// reference and filter) in their order, with their times.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/statistics.h"

namespace zm4::measure {

// How the values are cut into parts.
enum class CycleKind {
    Time,   // time:MS     back-to-back periods of MS ms of the values' own time
    Count,  // count:N     every N values
    Above,  // above:ENTER[:LEAVE]  from a value >= ENTER to before a value < LEAVE
    Below,  // below:ENTER[:LEAVE]  from a value <= ENTER to before a value > LEAVE
};

struct Cycle {
    CycleKind kind = CycleKind::Count;
    double ms = 0.0;                  // Time: the period, > 0
    uint64_t n = 1;                   // Count: values per part, > 0
    double enter = 0.0, leave = 0.0;  // Above, Below: mm; leave on the far side of enter or equal
    bool operator==(const Cycle&) const = default;
};

// Why the cycle is none (MS or N not positive, a number not finite, LEAVE
// on the wrong side of ENTER), or empty.
std::string CycleError(const Cycle& cycle);

// "time:MS", "count:N", "above:ENTER[:LEAVE]" or "below:ENTER[:LEAVE]" ->
// cycle (LEAVE defaults to ENTER); false with the reason in error and cycle
// untouched. Pure: no locale, nothing but the text.
bool ParseCycle(std::string_view text, Cycle& cycle, std::string& error);

// The text ParseCycle takes for cycle (numbers that read back the same).
std::string CycleText(const Cycle& cycle);

// The figure a part gives.
enum class Hold {
    Average,  // the mean (default)
    Peak,     // the highest value
    Bottom,   // the lowest value
    PeakToPeak,
    Sample,  // the first value after the trim
};

// "average", "peak", "bottom", "pp", "sample" -> hold; false with the reason.
bool ParseHold(std::string_view text, Hold& hold, std::string& error);
const char* HoldText(Hold hold);

struct PartSettings {
    Cycle cycle;
    Hold hold = Hold::Average;
    double trimMs = 0.0;  // left out at each end of a part, >= 0
    std::optional<Limits> limits;
    bool operator==(const PartSettings&) const = default;
};

// Why the settings are not usable (CycleError, a trim negative or not
// finite, LimitsError), or empty.
std::string PartSettingsError(const PartSettings& settings);

// One complete part.
struct Part {
    uint64_t number = 0;              // from 1
    double startS = 0.0, endS = 0.0;  // times of its first and last value, before the trim
    uint64_t readings = 0;            // values after the trim
    std::optional<double> value;      // the held figure; none when no value is left
    std::optional<double> mean, min, max, pp;
    std::optional<Judgement> judgement;  // with limits: NG also when there is no value
};

// The individuals and moving-range chart of the part values: centre = mean,
// limits = centre -/+ 2.66 x the mean moving range |x_i - x_(i-1)|.
struct ControlChart {
    double centre = 0.0;
    double meanMovingRange = 0.0;
    double lower = 0.0, upper = 0.0;
    uint64_t outside = 0;  // values below lower or above upper
};

// The figures over the parts found so far.
struct PartFigures {
    uint64_t count = 0;       // complete parts
    uint64_t ok = 0, ng = 0;  // with limits
    uint64_t incomplete = 0;  // parts whose start or end was not seen
    // Over the parts that have a value.
    Statistics values;
    Capability capability;              // with limits
    std::optional<ControlChart> chart;  // from two values on
};

inline constexpr double kControlFactor = 2.66;

// The control chart of values in their order; none below two values.
std::optional<ControlChart> ControlChartOf(const std::vector<double>& values);

// Finds the parts in the values as they come. A part is complete only when
// its start and its end were both seen: for above and below the part
// already present at the first value (before a value on the far side of
// LEAVE) and the part open at Finish are incomplete; for time and count the
// period open at Finish.
class PartFinder {
public:
    using Sink = std::function<void(const Part&)>;

    // settings must pass PartSettingsError (std::invalid_argument otherwise).
    explicit PartFinder(const PartSettings& settings = {});

    // One value (finite, mm) at time t (seconds; not decreasing). A part
    // that ends with it goes to the sink before Push returns.
    void Push(double t, double value);
    // End of the values: a part still open counts as incomplete. Push may
    // follow: it starts as at the beginning, counts going on.
    void Finish();
    // Forget the parts and the figures; the next part is number 1.
    void Reset();

    void SetSink(Sink sink) { sink_ = std::move(sink); }
    const PartSettings& settings() const { return settings_; }

    PartFigures Figures() const;
    // The values of the parts that have one, in order.
    const std::vector<double>& Values() const { return values_; }
    uint64_t Count() const { return count_; }
    uint64_t Incomplete() const { return incomplete_; }

private:
    void Begin(double t);
    void Add(double t, double value);
    void Close();

    PartSettings settings_;
    Sink sink_;
    // Cutting.
    enum class State { Unknown, Outside, Inside, InsideIncomplete };
    State state_ = State::Unknown;
    bool anyValue_ = false;
    double t0_ = 0.0;      // time cycles: the first value's time
    uint64_t period_ = 0;  // time cycles: the open part's period
    // The open part.
    bool open_ = false;
    double startS_ = 0.0, endS_ = 0.0;
    uint64_t valuesIn_ = 0;  // before the trim
    struct Timed {
        double t, value;
    };
    std::deque<Timed> pending_;  // values that the end trim may yet leave out
    Statistics kept_;
    std::optional<double> sample_;
    // Over the parts.
    uint64_t count_ = 0, ok_ = 0, ng_ = 0, incomplete_ = 0;
    Statistics valueStats_;
    std::vector<double> values_;
};

}  // namespace zm4::measure
