#include "measure/values.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "protocol/readout.h"

namespace zm4::measure {

double ReadingMm(uint32_t reading, int typeIndex) {
    const SensorType& t = TypeTable.at(static_cast<size_t>(typeIndex));
    return Millimetres(reading, t.center, t.halfRange);
}

bool ParseDouble(std::string_view text, double& value) {
    if (text.empty()) return false;
    const char* begin = text.data();
    // from_chars takes no '+'; a recording never writes one, but a
    // spreadsheet might.
    if (*begin == '+') ++begin;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

unsigned TypesMatchingMm(uint32_t reading, std::string_view mmText) {
    double mm = 0;
    return ParseDouble(mmText, mm) ? TypesMatchingMm(reading, mm) : 0;
}

unsigned TypesMatchingMm(uint32_t reading, double mm) {
    unsigned mask = 0;
    for (size_t i = 0; i < TypeTable.size(); ++i) {
        // The rounding the recorder does, then read back: "28.1" and
        // "28.100" are the same number.
        char text[64];
        const auto [end, ec] = std::to_chars(text, text + sizeof text, ReadingMm(reading, static_cast<int>(i)),
                                             std::chars_format::fixed, 3);
        double rounded = 0;
        if (ec == std::errc() && ParseDouble(std::string_view(text, static_cast<size_t>(end - text)), rounded) &&
            rounded == mm)
            mask |= 1u << i;
    }
    return mask;
}

int SingleType(unsigned mask) { return std::popcount(mask) == 1 ? std::countr_zero(mask) : -1; }

}  // namespace zm4::measure
