// The option texts of measuring from arbitrary bytes: the filter (--filter,
// the Measure panel), the limits (--limits), the cycle and the hold of parts
// (--cycle, --hold). An accepted filter is a valid setting whose text reads
// back to it and that filters finite values to finite ones; accepted limits
// are finite, in order, and read back from their own text; an accepted
// cycle or hold reads back from its own text, and a cycle cuts parts.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "measure/filters.h"
#include "measure/parts.h"
#include "measure/statistics.h"

using namespace zm4;
using namespace zm4::measure;

namespace {

void CheckFilter(std::string_view text) {
    FilterSpec filterSettings;
    std::string error;
    if (!ParseFilter(text, filterSettings, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(FilterError(filterSettings).empty());
    FilterSpec back;
    FUZZ_CHECK(ParseFilter(FilterText(filterSettings), back, error) && back == filterSettings);
    Filter filter(filterSettings);
    double out = 0;
    size_t outputs = 0;
    for (size_t i = 0; i < filterSettings.n + 2; ++i) {
        const double value = i % 3 == 0 ? 1e300 : i % 3 == 1 ? -1e300 : 0.125 * static_cast<double>(i);
        if (filter.Push(value, out)) {
            ++outputs;
            FUZZ_CHECK(std::isfinite(out));
        }
    }
    FUZZ_CHECK(outputs == 3);
}

std::string Shortest(double value) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    FUZZ_CHECK(ec == std::errc());
    return std::string(text, end);
}

void CheckLimits(std::string_view text) {
    Limits limits;
    std::string error;
    if (!ParseLimits(text, limits, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(std::isfinite(limits.low) && std::isfinite(limits.high) && limits.low <= limits.high);
    FUZZ_CHECK(LimitsError(limits).empty());
    // Printed as the shortest text that reads back and read back: the same
    // limits.
    Limits back;
    const std::string printed = Shortest(limits.low) + "," + Shortest(limits.high);
    FUZZ_CHECK(ParseLimits(printed, back, error) && back == limits);
}

void CheckCycle(std::string_view text) {
    Cycle cycle;
    std::string error;
    if (!ParseCycle(text, cycle, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(CycleError(cycle).empty());
    Cycle back;
    FUZZ_CHECK(ParseCycle(CycleText(cycle), back, error) && back == cycle);
    PartSettings settings;
    settings.cycle = cycle;
    PartFinder finder(settings);
    for (int i = 0; i < 64; ++i) finder.Push(i * 0.001, (i / 8) % 2 == 0 ? -1e6 : 1e6);
    finder.Finish();
    for (const double v : finder.Values()) FUZZ_CHECK(std::isfinite(v));
}

void CheckHold(std::string_view text) {
    Hold hold = Hold::Average;
    std::string error;
    if (!ParseHold(text, hold, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    Hold back = Hold::Average;
    FUZZ_CHECK(ParseHold(HoldText(hold), back, error) && back == hold);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckFilter(text);
    CheckLimits(text);
    CheckCycle(text);
    CheckHold(text);
    return 0;
}
