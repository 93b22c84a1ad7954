// Finding reply frames in a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zm4 {

struct ScanResult {
    size_t frames = 0;         // frames taken
    uint32_t lastReading = 0;  // reading of the last frame taken (when frames > 0)
    size_t drop = 0;           // leading bytes that can go: they can no longer begin a frame
};

// Scan the pending bytes of the continuous output. A frame at k is taken only
// when at least one more byte follows its six (k + 6 < length); the scan then
// goes on after those six bytes, so data bytes of a frame taken never start
// another. A 0x02 whose frame is not yet decided (it and the byte after have
// not all arrived) stops the scan: everything from it on must stay.
// readings, when given, gets every reading taken appended, in stream order.
ScanResult ScanFrames(const uint8_t* buffer, size_t length, std::vector<uint32_t>* readings = nullptr);

// True when count reply frames follow each other directly in the bytes; a
// frame is looked at only where p + 6 < length.
bool HasFrameRun(const uint8_t* buffer, size_t length, int count);

}  // namespace zm4
