// Filters of the values: none, moving average of N, median of N. A filter's
// first output comes when N values are in; then one output per value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zm4::measure {

enum class FilterKind { None, Average, Median };

struct FilterSpec {
    FilterKind kind = FilterKind::None;
    size_t n = 1;  // values in the window; 1 for None
    bool operator==(const FilterSpec&) const = default;
};

inline constexpr size_t kAverageMin = 2, kAverageMax = 65536;
inline constexpr size_t kMedianMin = 3, kMedianMax = 1023;

// Why the setting is not a filter (N out of range, an even median), or empty.
std::string FilterError(const FilterSpec& setting);

// "none", "avg:N" or "median:N" -> setting; false with the reason in error
// (an unknown filter, N not a number, FilterError).
bool ParseFilter(std::string_view text, FilterSpec& setting, std::string& error);

// The text ParseFilter takes for setting.
std::string FilterText(const FilterSpec& setting);

class Filter {
public:
    // setting must pass FilterError (std::invalid_argument otherwise).
    explicit Filter(const FilterSpec& setting = {});

    // One value in (finite: a sorted window has no place for NaN); true with
    // the output in out once N values are in.
    bool Push(double value, double& out);
    // Forget the values: the next output comes after N new ones.
    void Reset();

    const FilterSpec& setting() const { return spec_; }

private:
    bool PushAverage(double value, double& out);
    bool PushMedian(double value, double& out);

    FilterSpec spec_;
    // The last N values in arrival order (a ring once full).
    std::vector<double> ring_;
    size_t next_ = 0;
    // Average: the sum of the ring with its compensation, made afresh from
    // the ring every N values so rounding cannot build up.
    double sum_ = 0.0, carry_ = 0.0;
    size_t sinceExact_ = 0;
    // Median: the ring's values in order.
    std::vector<double> sorted_;
};

}  // namespace zm4::measure
