/*
 * Gathers count, mean, spread and extremes of values without storing them, and holds values and
 * their spread against a low and a high limit. Statistics keeps its sums relative to the first
 * value, so values far from 0 lose little precision. Mean comes from the compensated sum, while
 * StdDev comes from squared deviations that Add and Merge update through a separate running mean.
 * CapabilityOf combines both with the limits.
 */
#include "measure/statistics.h"

#include <algorithm>
#include <cmath>

#include "measure/values.h"

namespace zm4::measure {

void Statistics::Add(double value) {
    ++count_;
    if (count_ == 1) {
        shift_ = min_ = max_ = value;
        return;
    }
    const double y = value - shift_;
    AddToSum(y);
    // Welford's update (the first value's y is 0 and changed nothing).
    const double delta = y - mean_;
    mean_ += delta / static_cast<double>(count_);
    m2_ += delta * (y - mean_);
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
}

void Statistics::AddToSum(double y) {
    // Neumaier's compensated sum.
    const double t = sum_ + y;
    // Recovers the low bits that the smaller operand lost in t: with sum_ 1e16 and y 1, t stays
    // 1e16 and carry_ gains 1.
    carry_ += std::fabs(sum_) >= std::fabs(y) ? (sum_ - t) + y : (y - t) + sum_;
    sum_ = t;
}

void Statistics::Merge(const Statistics& other) {
    if (other.count_ == 0) return;
    if (count_ == 0) {
        *this = other;
        return;
    }
    // other's values relative to this shift are its own plus d.
    const double d = other.shift_ - shift_;
    const auto na = static_cast<double>(count_), nb = static_cast<double>(other.count_);
    const double n = na + nb;
    AddToSum(other.sum_);
    AddToSum(other.carry_);
    // Moves other's sum onto this shift: with shifts 10 and 12 and three values in other, d is 2
    // and 6 is added.
    AddToSum(nb * d);
    const double delta = (other.mean_ + d) - mean_;
    mean_ += delta * (nb / n);
    m2_ += other.m2_ + delta * delta * (na * nb / n);
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
    count_ += other.count_;
}

double Statistics::Mean() const {
    if (count_ == 0) return 0.0;
    return shift_ + (sum_ + carry_) / static_cast<double>(count_);
}

std::optional<double> Statistics::StdDev() const {
    if (count_ < 2) return std::nullopt;
    return std::sqrt(std::max(0.0, m2_) / static_cast<double>(count_ - 1));
}

std::string LimitsError(const Limits& limits) {
    // NaN fails every comparison, so the order test below would let it pass.
    if (!std::isfinite(limits.low) || !std::isfinite(limits.high)) return "limits must be numbers";
    if (limits.low > limits.high) return "LOW above HIGH";
    return {};
}

bool ParseLimits(std::string_view text, Limits& limits, std::string& error) {
    const size_t comma = text.find(',');
    // Parsed apart, so limits stays unchanged on failure.
    Limits l;
    if (comma == std::string_view::npos || !ParseDouble(text.substr(0, comma), l.low) ||
        !ParseDouble(text.substr(comma + 1), l.high)) {
        error = "limits are LOW,HIGH in mm: " + std::string(text);
        return false;
    }
    error = LimitsError(l);
    if (!error.empty()) return false;
    limits = l;
    return true;
}

Side SideOf(double value, const Limits& limits) {
    if (value < limits.low) return Side::Below;
    if (value > limits.high) return Side::Above;
    return Side::Within;
}

const char* JudgementText(Judgement judgement) { return judgement == Judgement::Ok ? "OK" : "NG"; }

Capability CapabilityOf(const Statistics& statistics, const Limits& limits) {
    Capability c;
    const std::optional<double> sigma = statistics.StdDev();
    // Without spread the divisions below have no meaning.
    if (!sigma || *sigma == 0.0) return c;
    const double mean = statistics.Mean();
    c.cp = (limits.high - limits.low) / (6.0 * *sigma);
    // The nearer limit decides: limits 0 and 12, mean 4 and sigma 1 give cp 2 but cpk 4/3.
    c.cpk = std::min(limits.high - mean, mean - limits.low) / (3.0 * *sigma);
    return c;
}

}  // namespace zm4::measure
