// Small text helpers the layers share. None follows the user's locale: what
// they make is read by people and scripts alike, with '.' as the decimal
// point whatever the language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zm4::text {

// '0'..'9' only (std::isdigit asks the locale).
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The words of a line: runs of characters between blanks (space, tab,
// carriage return, line feed).
std::vector<std::string_view> Words(std::string_view line);

// value with decimals digits after a '.', rounded as printf's "%.*f" rounds
// the exact binary value; "?" where the value has no fixed form (never for a
// finite double).
std::string Fixed(double value, int decimals);
// The same, appended to out.
void AppendFixed(std::string& out, double value, int decimals);

// The text as a JSON string, quotes included; control characters as \u00XX.
std::string JsonString(const std::string& text);

}  // namespace zm4::text
