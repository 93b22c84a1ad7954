/*
 * Walks a raw byte stream for reply frames, jumping a whole frame on a match and a single byte on
 * a miss, either to collect their readings or to see that enough of them touch.
 */
#include "protocol/scanner.h"

#include <cstring>

#include "protocol/frames.h"

namespace zm4 {

ScanResult ScanFrames(const uint8_t* buffer, size_t length, std::vector<uint32_t>* readings) {
    ScanResult result;
    size_t k = 0;
    while (k < length) {
        // memchr is the fast path through garbage and through the data bytes
        // between frames.
        const void* stx = std::memchr(buffer + k, STX, length - k);
        if (stx == nullptr) break;
        k = static_cast<size_t>(static_cast<const uint8_t*>(stx) - buffer);
        if (k + ReplyFrameSize >= length) {
            result.drop = k;  // undecided: keep it and all after it
            return result;
        }
        if (IsReplyFrame(buffer + k)) {
            ++result.frames;
            result.lastReading = Reading(buffer + k + 1);
            if (readings != nullptr) readings->push_back(result.lastReading);
            k += ReplyFrameSize;
        } else {
            // Only the 0x02 is passed over, since a real frame may begin among the bytes behind
            // it.
            ++k;
        }
    }
    result.drop = length;
    return result;
}

bool HasFrameRun(const uint8_t* buffer, size_t length, int count) {
    int run = 0;
    size_t p = 0;
    // Two frames in a row need 13 bytes: the second is tested at p = 6, and 6 + 6 < 13.
    while (p + ReplyFrameSize < length) {
        if (IsReplyFrame(buffer + p)) {
            if (++run >= count) return true;
            p += ReplyFrameSize;
        } else {
            run = 0;
            ++p;
        }
    }
    return false;
}

}  // namespace zm4
