#include "protocol/rates.h"

#include <charconv>
#include <cmath>
#include <string>

#include "serial/text.h"

namespace zm4 {

namespace {

using text::IsDigit;
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

uint32_t BaudFromText(std::string_view text, bool acceptUpperK) {
    // Find the extent of the leading number the way strtod would (white
    // space, sign, digits with one point, exponent), but convert with
    // from_chars: strtod follows the process locale, which Qt takes from the
    // environment, and "921.6k" must not depend on the user's language.
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t signPos = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t mantissa = i;
    size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    }
    double value = 0.0;
    size_t after = 0;  // index of the first character after the number
    if (digits > 0) {
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            size_t e = i + 1;
            if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
            if (e < text.size() && IsDigit(text[e])) {
                while (e < text.size() && IsDigit(text[e])) ++e;
                i = e;
            }
        }
        after = i;
        const char* first = text.data() + mantissa;
        const char* last = text.data() + i;
        const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
        (void)ptr;  // the extent was found above
        // Out of the double's range: strtod gives infinity (which reads as 0
        // below) or a value far below 1; either way the rate is 0.
        if (ec != std::errc()) return 0;
        if (text[signPos] == '-') value = -value;
    } else {
        after = 0;  // no number: strtod leaves its end at the start of the text
    }
    if (after < text.size()) {
        const char next = text[after];
        if (next == 'k' || (acceptUpperK && next == 'K')) value = value * 1000.0;
    }
    if (!std::isfinite(value)) return 0;
    // Truncate toward zero and keep the low 32 bits; fmod is exact.
    double low = std::fmod(std::trunc(value), 4294967296.0);
    if (low < 0) low += 4294967296.0;
    return static_cast<uint32_t>(low);
}

}  // namespace zm4
