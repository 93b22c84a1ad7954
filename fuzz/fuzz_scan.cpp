// The stream scan on arbitrary bytes: the bytes it keeps start with a frame
// still undecided, scanning them again finds nothing, a one-byte-at-a-time
// reference agrees, and feeding the same bytes in pieces through the
// reception loop's append-scan-drop gives the same frames as one scan.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "protocol/frames.h"
#include "protocol/scanner.h"

using namespace zm4;

namespace {

// The rules of the scan written out plainly.
ScanResult Reference(const uint8_t* b, size_t n) {
    ScanResult r;
    size_t k = 0;
    while (k < n) {
        if (b[k] != 0x02) {
            ++k;
            continue;
        }
        if (k + 6 >= n) {
            r.drop = k;
            return r;
        }
        if (b[k + 4] == 0x03 && (b[k + 1] ^ b[k + 2] ^ b[k + 3] ^ b[k + 4]) == b[k + 5]) {
            ++r.frames;
            r.lastReading = uint32_t{b[k + 1]} << 16 | uint32_t{b[k + 2]} << 8 | b[k + 3];
            k += 6;
        } else {
            ++k;
        }
    }
    r.drop = n;
    return r;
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

    const ScanResult ref = Reference(data, size);
    FUZZ_CHECK(ref.frames == r.frames && ref.drop == r.drop);
    if (r.frames > 0) FUZZ_CHECK(ref.lastReading == r.lastReading);

    // The same bytes arriving in pieces (sizes 1..16, from the first byte).
    if (size > 0) {
        const size_t piece = 1 + data[0] % 16;
        std::vector<uint8_t> pending;
        size_t frames = 0;
        uint32_t last = 0;
        for (size_t pos = 0; pos < size; pos += piece) {
            const size_t n = size - pos < piece ? size - pos : piece;
            pending.insert(pending.end(), data + pos, data + pos + n);
            const ScanResult p = ScanFrames(pending.data(), pending.size());
            FUZZ_CHECK(p.drop <= pending.size());
            frames += p.frames;
            if (p.frames > 0) last = p.lastReading;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(p.drop));
        }
        FUZZ_CHECK(frames == r.frames);
        if (frames > 0) FUZZ_CHECK(last == r.lastReading);
        FUZZ_CHECK(pending.size() == size - r.drop);
        FUZZ_CHECK(std::vector<uint8_t>(data + r.drop, data + size) == pending);
    }

    // The passive detection's run check must stay within the bytes.
    for (int count = 1; count <= 3; ++count) (void)HasFrameRun(data, size, count);
    return 0;
}
