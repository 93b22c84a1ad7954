// The measured values of readings: millimetres in full precision for a
// sensor type, and the type a recording's rounded mm column belongs to.
#pragma once

#include <cstdint>
#include <string_view>

namespace zm4::measure {

// The millimetres of a reading for the type (TypeTable index 0..5), in full
// double precision: the readout's own formula, never a rounded text.
double ReadingMm(uint32_t reading, int typeIndex);

// The types whose millimetres of reading, rounded to three decimals, equal
// the number in mmText ("28.123", also "28.1"): bit i set for TypeTable
// index i. 0 when the text is no number or no type matches.
unsigned TypesMatchingMm(uint32_t reading, std::string_view mmText);
// The same for the number already read.
unsigned TypesMatchingMm(uint32_t reading, double mm);

// The single type of a mask of TypesMatchingMm, or -1 when none or several.
int SingleType(unsigned mask);

// A finite number in text as strtod reads it in the C locale (no locale, no
// leading blanks, nothing after it).
bool ParseDouble(std::string_view text, double& value);

}  // namespace zm4::measure
