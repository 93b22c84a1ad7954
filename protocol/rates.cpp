#include "protocol/rates.h"

#include <algorithm>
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

int BaudIndexFromText(std::string_view text) {
    // Exact decimal arithmetic in thousandths of a bit/s: "921.6k" must not
    // depend on how 921.6 rounds as a double.
    size_t i = 0;
    uint64_t whole = 0;
    while (i < text.size() && IsDigit(text[i])) {
        if (i >= 10) return -1;  // far beyond every rate
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == 0) return -1;
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
        const size_t begin = ++i;
        while (i < text.size() && IsDigit(text[i])) ++i;
        fraction = text.substr(begin, i - begin);
        if (fraction.empty()) return -1;
    }
    const bool thousands = i < text.size() && (text[i] == 'k' || text[i] == 'K');
    if (thousands) ++i;
    if (i != text.size()) return -1;
    // The fraction's digits below one bit/s must all be 0.
    const size_t kept = thousands ? 3 : 0;
    uint64_t milli = whole * 1000;
    uint64_t scale = 100;
    for (size_t d = 0; d < fraction.size(); ++d) {
        const auto digit = static_cast<uint64_t>(fraction[d] - '0');
        if (d >= kept) {
            if (digit != 0) return -1;
        } else {
            milli += digit * scale;
            scale /= 10;
        }
    }
    const uint64_t rate = thousands ? milli : milli / 1000;
    if (!thousands && milli % 1000 != 0) return -1;
    if (rate > UINT32_MAX) return -1;
    return BaudIndex(static_cast<uint32_t>(rate));
}

std::string BaudChoicesText() {
    std::array<BaudEntry, BaudCount> sorted = BaudTable;
    std::sort(sorted.begin(), sorted.end(), [](const BaudEntry& a, const BaudEntry& b) { return a.rate < b.rate; });
    std::string text;
    for (const BaudEntry& e : sorted) {
        if (!text.empty()) text += ", ";
        text += e.text;
    }
    return text;
}

}  // namespace zm4
