// The five-character line-status text of the error mask.
#pragma once

#include <cstdint>
#include <string>

namespace zm4 {

// "b" break, "f" framing, "o" overrun, "O" buffer overflow in places 1..4,
// dashes elsewhere; parity errors have no place.
std::string CommStatusText(uint32_t errors);

}  // namespace zm4
