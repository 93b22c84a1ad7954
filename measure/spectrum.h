// The amplitude spectrum of a stream of values (Welch's method) and its
// peaks. Amplitudes are in the values' unit (mm): a steady sine of
// amplitude A reads A at its peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zm4::measure {

inline constexpr size_t kSpectrumMinSize = 256;
inline constexpr size_t kSpectrumMaxSize = 1048576;
inline constexpr size_t kSpectrumDefaultSize = 8192;

// A power of two from 256 to 1048576.
bool ValidSpectrumSize(size_t n);

// Segments of n values, overlapping by half, in count values.
size_t SegmentCount(size_t count, size_t n);

// The sample rate of rows read at times t_s: (rows - 1) / (last - first);
// 0 when it cannot be told (fewer than two rows, no time between them, no
// finite quotient).
double RateOfRows(uint64_t rows, double firstS, double lastS);

struct Spectrum {
    double sampleRateHz = 0.0;
    size_t size = 0;      // N, values per segment
    size_t segments = 0;  // segments averaged
    double binHz = 0.0;   // sampleRateHz / N
    // Bins 0 .. N/2: amplitude at k * binHz.
    std::vector<double> amplitude;
};

struct Peak {
    double hz = 0.0;
    double amplitude = 0.0;
};

// Welch's amplitude spectrum with segments of a fixed size. Keeps the FFT's
// set-up and its buffers, so computing again (a live view) allocates nothing.
class Welch {
public:
    // size: ValidSpectrumSize (std::invalid_argument otherwise).
    explicit Welch(size_t size);
    ~Welch();
    Welch(Welch&&) noexcept;
    Welch& operator=(Welch&&) noexcept;

    size_t size() const { return size_; }

    // Segments of size values overlapping by half, as many as fit from the
    // start of values; each with its mean removed and a Hann window; the
    // powers averaged; amplitude = the square root of the mean power, scaled
    // for a sine. values must hold at least size() values
    // (std::invalid_argument otherwise). Forgets what Push gathered.
    Spectrum Compute(std::span<const double> values, double sampleRateHz);

    // The same over a stream, value by value: each segment is taken as soon
    // as it is complete, and only the last segment's values are kept.
    void Push(double value);
    void Push(std::span<const double> values);
    // Values pushed and segments taken since the start or Reset.
    uint64_t Count() const { return count_; }
    size_t Segments() const { return segments_; }
    // The spectrum of the segments taken; std::invalid_argument before the
    // first (fewer than size() values).
    Spectrum Result(double sampleRateHz) const;
    void Reset();

private:
    struct Fft;
    size_t size_;
    std::unique_ptr<Fft> fft_;
    std::vector<double> window_;
    double windowSum_ = 0.0;
    void AddSegment(const double* x);

    std::vector<double> power_;  // summed over the segments
    size_t segments_ = 0;
    uint64_t count_ = 0;
    std::vector<double> pending_;  // values of the segment being filled
};

// The spectrum in one call.
Spectrum AmplitudeSpectrum(std::span<const double> values, double sampleRateHz, size_t size);

// The local maxima above the first bin, each refined over the peak bin and
// its two neighbours (frequency and amplitude as a Hann-windowed sine
// between bins has them), largest first, at most count.
std::vector<Peak> FindPeaks(const Spectrum& spectrum, size_t count);

}  // namespace zm4::measure
