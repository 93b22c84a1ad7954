// Line rates: the table of the twelve, the sensor's code for each, rate texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zm4 {

inline constexpr int BaudCount = 12;

struct BaudEntry {
    const char* text;  // as shown in the rate lists
    uint32_t rate;     // bit/s
};

// Indexed like the items of the rate lists; not ascending.
inline constexpr std::array<BaudEntry, BaudCount> BaudTable = {{
    {"9600", 9600},
    {"19200", 19200},
    {"38.4k", 38400},
    {"57.6k", 57600},
    {"115.2k", 115200},
    {"230.4k", 230400},
    {"460.8k", 460800},
    {"921.6k", 921600},
    {"1843.2k", 1843200},
    {"312.5k", 312500},
    {"625k", 625000},
    {"1250k", 1250000},
}};

// The rate both front ends start at: the rate box's item "921.6k", and
// zm4ctl's and zm4sim's default.
inline constexpr int DefaultRateIndex = 7;
inline constexpr uint32_t DefaultRate = BaudTable[DefaultRateIndex].rate;
inline constexpr const char* DefaultRateText = BaudTable[DefaultRateIndex].text;

// The rate of a text such as "921.6k": the leading decimal number (as strtod
// reads it, in the C locale), times 1000 when "k" (or, if acceptUpperK, "K")
// follows, truncated toward zero, low 32 bits kept. No number reads as 0.
// Defined for every input: values outside the integer range wrap modulo 2^32,
// and NaN or infinity read as 0.
uint32_t BaudFromText(std::string_view text, bool acceptUpperK);

// The BaudTable index of a rate a user wrote: in bit/s ("921600") or in
// thousands as the rate lists show it, with "k" or "K" ("921.6k", "1843.2K",
// "9.6k"). The whole text is the number: no sign, exponent, space or other
// text around it, and the value exactly one of the twelve ("921.6" is not).
// -1 for anything else. Every front end checks its rate options with it.
int BaudIndexFromText(std::string_view text);

// The twelve rates in ascending order, as the rate lists write them:
// "9600, 19200, 38.4k, ..., 1843.2k"; for the message that refuses a rate.
std::string BaudChoicesText();

// BaudTable index of a rate in bit/s, or -1 when it is not one of the twelve.
constexpr int BaudIndex(uint32_t rate) {
    for (int i = 0; i < BaudCount; ++i)
        if (BaudTable[i].rate == rate) return i;
    return -1;
}

// The sensor's code for BaudTable index 0..11: '0'..'9', then 'A', 'B'.
constexpr uint8_t RateCode(int index) { return static_cast<uint8_t>(index < 10 ? '0' + index : 'A' + (index - 10)); }
// BaudTable index of a rate code, or -1 for anything else.
constexpr int RateIndexFromCode(uint8_t code) {
    if (code >= '0' && code <= '9') return code - '0';
    if (code == 'A' || code == 'B') return 10 + (code - 'A');
    return -1;
}

}  // namespace zm4
