#include "protocol/readout.h"

#include <charconv>
#include <cstdio>

namespace zm4 {

double Millimetres(uint32_t reading, double center, double halfRange) {
    // The product is formed in extended precision where the platform has it
    // and rounded to double once at the end.
    constexpr long double K = 1.0L / CountsPerHalfRange;
    const int32_t offset = static_cast<int32_t>(reading) - static_cast<int32_t>(ReadingCentre);
    const long double mm = static_cast<long double>(offset) * halfRange * K + center;
    return static_cast<double>(mm);
}

std::string DisplacementText(uint32_t reading, double center, double halfRange) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%06X", reading);  // no locale in integer formatting
    std::string text = hex;
    if (center > 0) {
        // "%8.3f" without the locale's decimal point: to_chars rounds the
        // exact binary value to three decimals, as glibc's printf does.
        char number[64];
        auto [end, ec] = std::to_chars(number, number + sizeof number, Millimetres(reading, center, halfRange),
                                       std::chars_format::fixed, 3);
        (void)ec;  // 64 characters hold any double in fixed notation with 3 decimals
        const size_t width = static_cast<size_t>(end - number);
        text += ',';
        if (width < 8) text.append(8 - width, ' ');
        text.append(number, end);
        text += "mm";
    }
    return text;
}

}  // namespace zm4
