// Sensor types and the text of a reading.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zm4 {

struct SensorType {
    const char* caption;  // item of the type list
    int center;           // mm
    int halfRange;        // mm
};

// How many types the sensor family has: codes '0'..'5'.
inline constexpr int TypeCount = 6;

// Indexed by the type code minus '0'.
inline constexpr std::array<SensorType, TypeCount> TypeTable = {{
    {"24-26mm", 25, 1},
    {"25-35mm", 30, 5},
    {"65-105mm", 85, 20},
    {"250-450mm", 350, 100},
    {"300-700mm", 500, 200},
    {"1500-2500mm", 2000, 500},
}};

// The type code of TypeTable index 0..TypeCount-1: '0'..'5'.
constexpr uint8_t TypeCode(int index) { return static_cast<uint8_t>('0' + index); }

// TypeTable index of a type code '0'..'5', or -1.
constexpr int TypeIndexFromCode(uint8_t code) { return code >= '0' && code < '0' + TypeCount ? code - '0' : -1; }

// The scale of a reading: ReadingCentre is the type's centre, and
// CountsPerHalfRange counts (1048575 / 1.5) are one half range either side
// of it.
inline constexpr uint32_t ReadingCentre = 0x100000;
inline constexpr uint32_t CountsPerHalfRange = 699050;

// The reading as six (or more) upper-case hex digits and, when center > 0,
// a comma and the millimetres as "%8.3fmm". Independent of the C locale.
std::string DisplacementText(uint32_t reading, double center, double halfRange);

// The millimetres of a reading for a known type. Defined for every value;
// only 24-bit ones are readings.
double Millimetres(uint32_t reading, double center, double halfRange);

}  // namespace zm4
