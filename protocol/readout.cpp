#include "protocol/readout.h"

#include <cstdint>
#include <cstdio>

#include "serial/text.h"

namespace zm4 {

double Millimetres(uint32_t reading, double center, double halfRange) {
    // The product is formed in extended precision where the platform has it
    // and rounded to double once at the end.
    constexpr long double K = 1.0L / CountsPerHalfRange;
    // A reading has 24 bits, so the difference fits 32 bits; it is formed in
    // 64 so that no value of the argument can overflow it.
    const int64_t offset = static_cast<int64_t>(reading) - static_cast<int64_t>(ReadingCentre);
    const long double mm = static_cast<long double>(offset) * halfRange * K + center;
    return static_cast<double>(mm);
}

std::string DisplacementText(uint32_t reading, double center, double halfRange) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%06X", reading);  // no locale in integer formatting
    std::string text = hex;
    if (center > 0) {
        // "%8.3f" without the locale's decimal point, rounded as glibc's
        // printf rounds.
        const std::string number = text::Fixed(Millimetres(reading, center, halfRange), 3);
        text += ',';
        if (number.size() < 8) text.append(8 - number.size(), ' ');
        text += number;
        text += "mm";
    }
    return text;
}

}  // namespace zm4
