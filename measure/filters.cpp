/*
 * Checks, parses and prints filter settings, and runs the filter they describe over a stream of
 * values. A setting passes through FilterError both when parsed and when a Filter is built, so
 * Push can rely on a window size in range. Average and median share one ring: it fills in arrival
 * order, then next_ marks the oldest value, which the new one replaces. Beside it the average
 * keeps a running compensated sum and the median a sorted copy, and each must change in step with
 * the ring.
 */
#include "measure/filters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace zm4::measure {

namespace {

// Neumaier's compensated addition of x to (sum, carry).
void Add(double& sum, double& carry, double x) {
    // The low bits lost in t are recovered from the operand of larger magnitude: with sum 1e16 and
    // x 1, t stays 1e16 and carry gains 1.
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x))
        carry += (sum - t) + x;
    else
        carry += (x - t) + sum;
    sum = t;
}

}  // namespace

std::string FilterError(const FilterSpec& setting) {
    switch (setting.kind) {
        case FilterKind::None:
            return {};
        case FilterKind::Average:
            if (setting.n < kAverageMin || setting.n > kAverageMax) return "avg:N needs N from 2 to 65536";
            return {};
        case FilterKind::Median:
            if (setting.n < kMedianMin || setting.n > kMedianMax) return "median:N needs N from 3 to 1023";
            if (setting.n % 2 == 0) return "median:N needs an odd N";
            return {};
    }
    return "unknown filter";
}

bool ParseFilter(std::string_view text, FilterSpec& setting, std::string& error) {
    FilterSpec s;
    std::string_view number;
    if (text == "none") {
        setting = s;
        return true;
    }
    if (text.starts_with("avg:")) {
        s.kind = FilterKind::Average;
        number = text.substr(4);
    } else if (text.starts_with("median:")) {
        s.kind = FilterKind::Median;
        number = text.substr(7);
    } else {
        error = "unknown filter " + std::string(text) + " (none, avg:N, median:N)";
        return false;
    }
    unsigned long long n = 0;
    // An unsigned from_chars takes no sign or leading space, and overflow sets ec, so "avg:-3" and
    // a number of 30 digits both end in the error below.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
        error = "not a number of values: " + std::string(text);
        return false;
    }
    // Clamped before narrowing: where size_t has 32 bits, 4294967298 would otherwise turn into a
    // valid 2. The clamped 65537 is still out of range for both filters.
    s.n = n > kAverageMax + 1 ? kAverageMax + 1 : static_cast<size_t>(n);
    error = FilterError(s);
    if (!error.empty()) return false;
    setting = s;
    return true;
}

std::string FilterText(const FilterSpec& setting) {
    switch (setting.kind) {
        case FilterKind::Average:
            return "avg:" + std::to_string(setting.n);
        case FilterKind::Median:
            return "median:" + std::to_string(setting.n);
        case FilterKind::None:
            break;
    }
    return "none";
}

Filter::Filter(const FilterSpec& setting) : spec_(setting) {
    const std::string error = FilterError(setting);
    if (!error.empty()) throw std::invalid_argument(error);
    // FilterError accepts any n for None, so it is set to 1 here.
    if (spec_.kind == FilterKind::None) spec_.n = 1;
    ring_.reserve(spec_.n);
    if (spec_.kind == FilterKind::Median) sorted_.reserve(spec_.n);
}

void Filter::Reset() {
    ring_.clear();
    sorted_.clear();
    next_ = 0;
    sum_ = carry_ = 0.0;
    sinceExact_ = 0;
}

bool Filter::Push(double value, double& out) {
    switch (spec_.kind) {
        case FilterKind::Average:
            return PushAverage(value, out);
        case FilterKind::Median:
            return PushMedian(value, out);
        case FilterKind::None:
            break;
    }
    out = value;
    return true;
}

bool Filter::PushAverage(double value, double& out) {
    const size_t n = spec_.n;
    if (ring_.size() < n) {
        ring_.push_back(value);
        Add(sum_, carry_, value);
    } else {
        const double old = ring_[next_];
        ring_[next_] = value;
        next_ = next_ + 1 == n ? 0 : next_ + 1;
        // The ring already holds the new value, so the fresh sum includes it and no longer the old
        // one.
        if (++sinceExact_ == n) {
            // Once per window the sum is made afresh from the values it holds.
            sum_ = carry_ = 0.0;
            for (double v : ring_) Add(sum_, carry_, v);
            sinceExact_ = 0;
        } else {
            Add(sum_, carry_, value);
            Add(sum_, carry_, -old);
        }
    }
    if (ring_.size() < n) return false;
    out = (sum_ + carry_) / static_cast<double>(n);
    return true;
}

bool Filter::PushMedian(double value, double& out) {
    const size_t n = spec_.n;
    if (ring_.size() < n) {
        ring_.push_back(value);
        sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), value), value);
    } else {
        // Must be read before the slot is overwritten: it is the key to the entry leaving sorted_.
        const double old = ring_[next_];
        ring_[next_] = value;
        next_ = next_ + 1 == n ? 0 : next_ + 1;
        // The leaving value's place is taken by the new one: only the values
        // between the two places move, by one.
        auto leave = std::lower_bound(sorted_.begin(), sorted_.end(), old);
        // With 1 3 5 7 9, old 3 and value 8, 5 and 7 move left and 8 lands before 9: 1 5 7 8 9.
        if (value > old) {
            auto place = std::upper_bound(leave + 1, sorted_.end(), value);
            std::move(leave + 1, place, leave);
            *(place - 1) = value;
        } else {
            // Mirror case, equal values included: old 7 and value 2 move 3 and 5 right, giving 1 2
            // 3 5 9.
            auto place = std::upper_bound(sorted_.begin(), leave, value);
            std::move_backward(place, leave, leave + 1);
            *place = value;
        }
    }
    if (ring_.size() < n) return false;
    // n is odd, so this is the exact middle: index 2 of 5.
    out = sorted_[n / 2];
    return true;
}

}  // namespace zm4::measure
