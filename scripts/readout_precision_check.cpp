// One-off check of the millimetre text: for every reading 0..0xFFFFFF of
// every sensor type, the text computed in 80-bit long double (as the readout
// does) must equal the text computed entirely in double. Also reports, from
// exact integer arithmetic, how close any reading comes to a point where the
// third decimal would round the other way.
//
// Run from the repository root (takes half a minute or so):
//   g++ -std=c++20 -O2 -I. -o /tmp/readout_precision_check
//       scripts/readout_precision_check.cpp protocol/readout.cpp
//   /tmp/readout_precision_check
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/readout.h"

namespace {

std::string DoubleText(uint32_t reading, double center, double halfRange) {
    const double k = 1.5 / 1048575.0;
    const int32_t offset = static_cast<int32_t>(reading) - 1048576;
    const double mm = static_cast<double>(offset) * halfRange * k + center;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%06X", reading);
    char number[64];
    auto [end, ec] = std::to_chars(number, number + sizeof number, mm, std::chars_format::fixed, 3);
    (void)ec;
    std::string text = hex;
    text += ',';
    const size_t width = static_cast<size_t>(end - number);
    if (width < 8) text.append(8 - width, ' ');
    text.append(number, end);
    text += "mm";
    return text;
}

}  // namespace

int main() {
    long mismatches = 0;
    for (size_t t = 0; t < zm4::TypeTable.size(); ++t) {
        const int c = zm4::TypeTable[t].center;
        const int h = zm4::TypeTable[t].halfRange;
        // The exact value is (c * 699050 + offset * h) / 699050 mm. A rounding
        // point of the third decimal is an odd multiple of 1/2000 mm, so the
        // distance is |((2000 * N) mod 1398100) - 699050| / (2000 * 699050).
        int64_t bestGap = INT64_MAX;
        uint32_t bestReading = 0;
        for (uint32_t r = 0; r <= 0xFFFFFF; ++r) {
            const std::string a = zm4::DisplacementText(r, c, h);
            const std::string b = DoubleText(r, c, h);
            if (a != b) {
                if (++mismatches <= 20)
                    std::printf("type %zu reading %06X: long double %s, double %s\n", t, r, a.c_str(), b.c_str());
            }
            const int64_t n = int64_t{c} * 699050 + (int64_t{r} - 1048576) * h;
            int64_t rem = (2000 * n) % 1398100;
            if (rem < 0) rem += 1398100;
            const int64_t gap = std::llabs(rem - 699050);
            if (gap < bestGap) bestGap = gap, bestReading = r;
        }
        std::printf("type %zu: nearest to a rounding point: reading %06X (%s), %.3g mm away\n", t, bestReading,
                    zm4::DisplacementText(bestReading, c, h).c_str(),
                    static_cast<double>(bestGap) / (2000.0 * 699050.0));
    }
    std::printf("%ld mismatches between long double and double\n", mismatches);
    return mismatches == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
