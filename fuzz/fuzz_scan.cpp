// The stream scan on arbitrary bytes: the bytes it keeps start with a frame
// still undecided, scanning them again finds nothing, a reference written
// from the rule agrees, and feeding the same bytes in pieces through the
// reception loop's append-scan-drop gives the same frames as one scan.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "protocol/frames.h"
#include "protocol/scanner.h"

using namespace zm4;

namespace {

struct Expected {
    std::vector<uint32_t> readings;  // every frame taken, in order
    size_t drop = 0;
};

// The rule of the scan, byte by byte, sharing nothing with the scanner.
// A frame is taken at k when a byte follows its six (k + 6 < n) and the six
// bytes are STX, three data bytes, ETX and the XOR of bytes 1 to 4; the walk
// then goes on after them, else at k + 1. What may be dropped: everything
// before the first 0x02 outside the frames taken whose frame is still
// undecided (k + 6 >= n), or, when there is none, everything: no byte left
// can begin a frame any more.
Expected Reference(const uint8_t* b, size_t n) {
    Expected e;
    std::vector<bool> taken(n, false);
    size_t k = 0;
    while (k < n) {
        bool frame = false;
        if (k + 6 < n && b[k] == 0x02 && b[k + 4] == 0x03) {
            uint8_t x = b[k + 1];
            x = static_cast<uint8_t>(x ^ b[k + 2]);
            x = static_cast<uint8_t>(x ^ b[k + 3]);
            x = static_cast<uint8_t>(x ^ b[k + 4]);
            frame = x == b[k + 5];
        }
        if (frame) {
            e.readings.push_back(uint32_t{b[k + 1]} * 65536 + uint32_t{b[k + 2]} * 256 + uint32_t{b[k + 3]});
            for (size_t i = k; i < k + 6; ++i) taken[i] = true;
            k += 6;
        } else {
            k += 1;
        }
    }
    e.drop = n;
    for (size_t p = 0; p < n; ++p) {
        if (!taken[p] && b[p] == 0x02 && p + 6 >= n) {
            e.drop = p;
            break;
        }
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ScanResult r = ScanFrames(data, size);
    FUZZ_CHECK(r.drop <= size);
    // Frames taken lie wholly in the dropped part and do not overlap.
    FUZZ_CHECK(r.frames * ReplyFrameSize <= r.drop);
    // What stays is one undecided frame start and the bytes after it.
    if (r.drop < size) {
        FUZZ_CHECK(data[r.drop] == STX);
        FUZZ_CHECK(r.drop + ReplyFrameSize >= size);
    }
    const ScanResult again = ScanFrames(data + r.drop, size - r.drop);
    FUZZ_CHECK(again.frames == 0 && again.drop == 0);

    const Expected ref = Reference(data, size);
    FUZZ_CHECK(ref.readings.size() == r.frames);
    FUZZ_CHECK(ref.drop == r.drop);
    if (r.frames > 0) FUZZ_CHECK(ref.readings.back() == r.lastReading);

    // The same bytes arriving in pieces (sizes 1..16, from the first byte).
    if (size > 0) {
        const size_t piece = 1 + data[0] % 16;
        std::vector<uint8_t> pending;
        size_t frames = 0;
        uint32_t last = 0;
        std::vector<uint32_t> readings;  // the reference's, piece by piece
        for (size_t pos = 0; pos < size; pos += piece) {
            const size_t n = size - pos < piece ? size - pos : piece;
            pending.insert(pending.end(), data + pos, data + pos + n);
            const ScanResult p = ScanFrames(pending.data(), pending.size());
            FUZZ_CHECK(p.drop <= pending.size());
            const Expected pe = Reference(pending.data(), pending.size());
            FUZZ_CHECK(pe.readings.size() == p.frames && pe.drop == p.drop);
            if (p.frames > 0) FUZZ_CHECK(pe.readings.back() == p.lastReading);
            readings.insert(readings.end(), pe.readings.begin(), pe.readings.end());
            frames += p.frames;
            if (p.frames > 0) last = p.lastReading;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(p.drop));
        }
        FUZZ_CHECK(frames == r.frames);
        FUZZ_CHECK(readings == ref.readings);
        if (frames > 0) FUZZ_CHECK(last == r.lastReading);
        FUZZ_CHECK(pending.size() == size - r.drop);
        FUZZ_CHECK(std::vector<uint8_t>(data + r.drop, data + size) == pending);
    }

    // The passive detection's run check must stay within the bytes.
    for (int count = 1; count <= 3; ++count) (void)HasFrameRun(data, size, count);
    return 0;
}
