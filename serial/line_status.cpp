/*
 * Starts from five dashes and overwrites one place per set bit: 0x18 (break and framing) gives
 * "bf---".
 */
#include "serial/line_status.h"

#include "serial/port.h"

namespace zm4 {

std::string CommStatusText(uint32_t errors) {
    std::string text = "-----";
    if (errors & LineBreak) text[0] = 'b';
    if (errors & LineFrame) text[1] = 'f';
    if (errors & LineOverrun) text[2] = 'o';
    if (errors & LineBufferOverrun) text[3] = 'O';
    return text;
}

}  // namespace zm4
