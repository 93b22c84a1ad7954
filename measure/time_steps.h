// Whether the times of a recording's rows run steadily, so that a rate
// (and a spectrum's frequency axis) can be told from them: never falling,
// never repeating, finite, and no step above 10 times the median step.
// Bounded memory: the median comes from a histogram of the steps in
// sixteenths of an octave, so it is known to within about 4 %.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zm4::measure {

class TimeSteps {
public:
    // The time of the row on line (counted from 1), in file order.
    void Add(double seconds, uint64_t line);

    // Empty when the times run steadily; else why, naming the first line
    // at fault: "a gap of 5.0 s after line 10001", "the time falls at line
    // 12", "the time repeats at line 12", "the time is not finite at line 12".
    std::string Fault() const;

private:
    static constexpr int kPerOctave = 16;
    static constexpr int kOctaves = 128;  // 2^-64 s .. 2^64 s
    static constexpr int kBins = kPerOctave * kOctaves;
    static int BinOf(double step);

    uint64_t rows_ = 0;
    double last_ = 0;
    uint64_t lastLine_ = 0;
    uint64_t faultLine_ = 0;  // the first row that falls, repeats or is not finite
    std::string fault_;
    uint64_t steps_ = 0;
    std::array<uint64_t, kBins> count_{};
    // Of each bin: the line after which its first step came, and the step.
    std::array<uint64_t, kBins> firstLine_{};
    std::array<double, kBins> firstStep_{};
};

}  // namespace zm4::measure
