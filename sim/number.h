// Numbers in the simulator's options and control commands.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace zm4::sim {

// The whole of text as a number in base: no sign for unsigned types, no
// leading space, nothing after it, in the range of T.
template <typename T>
bool ParseNumber(std::string_view text, T& value, int base = 10) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace zm4::sim
