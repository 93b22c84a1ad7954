// Rate texts from arbitrary bytes: no undefined behaviour (the sanitizers
// watch the conversions), and for every text that starts with a decimal
// number the result equals strtod's reading in the C locale, truncated, low
// 32 bits. Also the status and reading texts for arbitrary values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "protocol/rates.h"
#include "protocol/readout.h"
#include "serial/line_status.h"

using namespace zm4;

namespace {

__extension__ typedef __int128 Int128;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when strtod would read a decimal (not hexadecimal, infinity or NaN)
// number from the start of s.
bool StartsWithDecimal(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) return false;
    if (i < s.size() && IsDigit(s[i])) return true;
    return i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1]);
}

uint32_t Expected(const std::string& s, bool upperK) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);  // the program never sets a locale: "C"
    if (*end == 'k' || (upperK && *end == 'K')) v *= 1000.0;
    if (!std::isfinite(v)) return 0;
    v = std::trunc(v);
    // Beyond 2^120 every double is a multiple of 2^67: the low bits are 0.
    if (std::fabs(v) >= 0x1p120) return 0;
    return static_cast<uint32_t>(static_cast<Int128>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool upperK : {false, true}) {
        const uint32_t rate = BaudFromText(text, upperK);
        // strtod stops at an embedded NUL, and so does the number; a text
        // without a decimal number in front ("0x10" included) reads as 0.
        const std::string c(text.c_str());
        FUZZ_CHECK(rate == (StartsWithDecimal(c) ? Expected(c, upperK) : 0));
    }
    if (size >= 4) {
        uint32_t value;
        std::memcpy(&value, data, 4);
        const std::string status = CommStatusText(value);
        FUZZ_CHECK(status.size() == 5 && status[4] == '-');
        const uint32_t reading = value & 0xFFFFFF;
        const SensorType& t = TypeTable[data[3] % TypeTable.size()];
        const std::string shown = DisplacementText(reading, t.center, t.halfRange);
        FUZZ_CHECK(shown.size() >= 6 + 1 + 8 + 2 && shown.compare(shown.size() - 2, 2, "mm") == 0);
    }
    return 0;
}
