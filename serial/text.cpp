/*
 * Splits lines into words, formats numbers and quotes text for JSON, independent of the locale.
 * The functions keep no state between calls.
 */
#include "serial/text.h"

#include <charconv>

namespace zm4::text {

namespace {

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The views point into the characters behind line, which must outlive the result.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        // Trailing blanks leave an empty run at the end, which is no word: "a b " gives two words.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

void AppendFixed(std::string& out, double value, int decimals) {
    // to_chars never follows the locale. 350 characters hold any finite
    // double in fixed notation with the decimals a person asks for.
    char number[400];
    const auto [end, ec] = std::to_chars(number, number + sizeof number, value, std::chars_format::fixed, decimals);
    // Fails when the text would outgrow number, as 0.0 with 400 decimals does; out then gets no
    // partial digits.
    if (ec == std::errc())
        out.append(number, end);
    else
        out += '?';
}

std::string Fixed(double value, int decimals) {
    std::string text;
    AppendFixed(text, value, decimals);
    return text;
}

std::string JsonString(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace zm4::text
