#include "measure/time_steps.h"

#include <algorithm>
#include <cmath>

#include "serial/text.h"

namespace zm4::measure {

int TimeSteps::BinOf(double step) {
    const double b = std::floor(std::log2(step) * kPerOctave) + kBins / 2.0;
    return static_cast<int>(std::clamp(b, 0.0, static_cast<double>(kBins - 1)));
}

void TimeSteps::Add(double seconds, uint64_t line) {
    ++rows_;
    if (!fault_.empty()) return;
    if (!std::isfinite(seconds)) {
        fault_ = "the time is not finite at line " + std::to_string(line);
        faultLine_ = line;
        return;
    }
    if (rows_ > 1) {
        const double step = seconds - last_;
        if (!(step > 0)) {
            fault_ = std::string(step < 0 ? "the time falls" : "the time repeats") + " at line " + std::to_string(line);
            faultLine_ = line;
            return;
        }
        const int bin = BinOf(step);
        if (count_[bin]++ == 0) {
            firstLine_[bin] = lastLine_;
            firstStep_[bin] = step;
        }
        ++steps_;
    }
    last_ = seconds;
    lastLine_ = line;
}

std::string TimeSteps::Fault() const {
    if (steps_ == 0) return fault_;
    // The median step: the bin that holds the middle one, at its centre.
    uint64_t seen = 0;
    int middle = 0;
    while (middle < kBins && (seen += count_[middle]) * 2 < steps_) ++middle;
    const double median = std::exp2((middle - kBins / 2.0 + 0.5) / kPerOctave);
    // The first gap: of the bins wholly above 10 times the median, the
    // earliest first step (a fault at a row before it comes first).
    uint64_t gapLine = 0;
    double gap = 0;
    for (int b = kBins - 1; b > middle; --b) {
        if (std::exp2((b - kBins / 2.0) / kPerOctave) <= 10 * median) break;
        if (count_[b] > 0 && (gapLine == 0 || firstLine_[b] < gapLine)) {
            gapLine = firstLine_[b];
            gap = firstStep_[b];
        }
    }
    if (gapLine == 0 || (!fault_.empty() && faultLine_ <= gapLine)) return fault_;
    return "a gap of " + text::Fixed(gap, gap >= 1 ? 1 : 6) + " s after line " + std::to_string(gapLine);
}

}  // namespace zm4::measure
