/*
 * Converts raw readings to millimetres and works back from a recorded millimetre number to the
 * sensor types that fit it, as a bit mask.
 */
#include "measure/values.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "protocol/readout.h"
#include "record/rows.h"

namespace zm4::measure {

// A negative index turns into a huge size_t, so at() throws for it too.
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
    // On "12x" value may already hold 12 although the result is false.
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

unsigned TypesMatchingMm(uint32_t reading, std::string_view mmText) {
    double mm = 0;
    return ParseDouble(mmText, mm) ? TypesMatchingMm(reading, mm) : 0;
}

unsigned TypesMatchingMm(uint32_t reading, double mm) { return TypesFittingMm(reading, mm); }

// Mask 0b000100 gives 2; 0 and 0b000110 give -1.
int SingleType(unsigned mask) { return std::popcount(mask) == 1 ? std::countr_zero(mask) : -1; }

}  // namespace zm4::measure
