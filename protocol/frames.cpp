/*
 * Accepts a six-byte reply only if STX, ETX and XOR check byte pass, in order.
 */
#include "protocol/frames.h"

namespace zm4 {

ReplyCheck CheckReply(const uint8_t* frame) {
    if (frame[0] != STX) return ReplyCheck::NoStx;
    if (frame[4] != ETX) return ReplyCheck::NoEtx;
    if (BCC(frame + 1, 4) != frame[5]) return ReplyCheck::BadBcc;
    return ReplyCheck::Ok;
}

}  // namespace zm4
