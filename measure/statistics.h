// Statistics of a span of values, tolerance limits with their counts and the
// process capability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zm4::measure {

// Count, mean, sample standard deviation (n - 1), min, max, peak-to-peak.
// Sound over millions of values, also far from 0: the values are taken
// relative to the first, their mean is a compensated sum's and the spread
// is Welford's.
class Statistics {
public:
    void Add(double value);
    // The values of other as if added here (Chan's pairwise update): the
    // statistics of a long span from those of its parts.
    void Merge(const Statistics& other);
    void Clear() { *this = Statistics(); }

    uint64_t Count() const { return count_; }
    // 0 without values.
    double Mean() const;
    // The sample standard deviation; none below two values.
    std::optional<double> StdDev() const;
    double Min() const { return min_; }  // 0 without values
    double Max() const { return max_; }  // 0 without values
    double PeakToPeak() const { return max_ - min_; }

private:
    void AddToSum(double y);

    uint64_t count_ = 0;
    double shift_ = 0.0;              // the first value
    double sum_ = 0.0, carry_ = 0.0;  // the values less shift_, compensated
    double mean_ = 0.0;               // Welford's running mean of the values less shift_
    double m2_ = 0.0;                 // sum of squared deviations from the mean
    double min_ = 0.0, max_ = 0.0;
};

// Tolerance limits LOW <= v <= HIGH, in mm.
struct Limits {
    double low = 0.0;
    double high = 0.0;
    bool operator==(const Limits&) const = default;
};

// Why low,high are no limits (low above high, not finite), or empty.
std::string LimitsError(const Limits& limits);

// "LOW,HIGH" -> limits; false with the reason in error.
bool ParseLimits(std::string_view text, Limits& limits, std::string& error);

enum class Judgement { Ok, Ng };

enum class Side { Below, Within, Above };
Side SideOf(double value, const Limits& limits);
inline Judgement Judge(double value, const Limits& limits) {
    return SideOf(value, limits) == Side::Within ? Judgement::Ok : Judgement::Ng;
}
// "OK" or "NG".
const char* JudgementText(Judgement judgement);

// How many values lay below, within and above the limits.
struct LimitCounts {
    uint64_t below = 0, within = 0, above = 0;
    void Add(Side side) { ++(side == Side::Below ? below : side == Side::Above ? above : within); }
    uint64_t Outside() const { return below + above; }
};

// Cp = (HIGH - LOW) / 6 sigma and Cpk = min(HIGH - mean, mean - LOW) / 3 sigma
// of the values' mean and sample standard deviation; none when sigma is 0
// or not known (fewer than two values).
struct Capability {
    std::optional<double> cp, cpk;
};
Capability CapabilityOf(const Statistics& statistics, const Limits& limits);

}  // namespace zm4::measure
