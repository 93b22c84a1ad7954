#include "measure/spectrum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <kissfft/kissfft.hh>
#include <numbers>
#include <stdexcept>

namespace zm4::measure {

bool ValidSpectrumSize(size_t n) { return n >= kSpectrumMinSize && n <= kSpectrumMaxSize && std::has_single_bit(n); }

size_t SegmentCount(size_t count, size_t n) {
    if (n < 2 || count < n) return 0;
    return (count - n) / (n / 2) + 1;
}

double RateOfRows(uint64_t rows, double firstS, double lastS) {
    if (rows < 2 || !(lastS > firstS)) return 0.0;
    // Times a denormal apart give no finite rate.
    const double rate = static_cast<double>(rows - 1) / (lastS - firstS);
    return std::isfinite(rate) ? rate : 0.0;
}

// The real transform of N values as a complex one of N/2 (KissFFT's
// transform_real), in double precision, and its buffers.
struct Welch::Fft {
    explicit Fft(size_t n) : fft(n / 2, false), in(n / 2), out(n / 2) {}
    kissfft<double> fft;
    std::vector<std::complex<double>> in;  // value 2k in real, 2k+1 in imag
    std::vector<std::complex<double>> out;
};

Welch::Welch(size_t size) : size_(size) {
    if (!ValidSpectrumSize(size))
        throw std::invalid_argument("spectrum size must be a power of two from 256 to 1048576");
    fft_ = std::make_unique<Fft>(size);
    // The periodic Hann window, the usual one for spectra of segments.
    window_.resize(size);
    windowSum_ = 0.0;
    for (size_t i = 0; i < size; ++i) {
        window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size));
        windowSum_ += window_[i];
    }
    power_.resize(size / 2 + 1);
}

Welch::~Welch() = default;
Welch::Welch(Welch&&) noexcept = default;
Welch& Welch::operator=(Welch&&) noexcept = default;

void Welch::Reset() {
    std::fill(power_.begin(), power_.end(), 0.0);
    segments_ = 0;
    count_ = 0;
    pending_.clear();
}

void Welch::AddSegment(const double* x) {
    const size_t n = size_, half = n / 2;
    // The segment's mean, summed in extended precision (values far from 0).
    long double sum = 0.0L;
    for (size_t i = 0; i < n; ++i) sum += x[i];
    const double mean = static_cast<double>(sum / static_cast<long double>(n));
    for (size_t k = 0; k < half; ++k)
        fft_->in[k] = {(x[2 * k] - mean) * window_[2 * k], (x[2 * k + 1] - mean) * window_[2 * k + 1]};
    // The input buffer holds complex numbers, read as pairs of doubles.
    fft_->fft.transform_real(reinterpret_cast<const double*>(fft_->in.data()), fft_->out.data());
    const std::complex<double>* X = fft_->out.data();
    power_[0] += X[0].real() * X[0].real();
    power_[half] += X[0].imag() * X[0].imag();
    for (size_t k = 1; k < half; ++k) power_[k] += std::norm(X[k]);
    ++segments_;
}

Spectrum Welch::Compute(std::span<const double> values, double sampleRateHz) {
    if (values.size() < size_) throw std::invalid_argument("fewer values than the spectrum's size");
    Reset();
    const size_t segments = SegmentCount(values.size(), size_);
    for (size_t seg = 0; seg < segments; ++seg) AddSegment(values.data() + seg * (size_ / 2));
    count_ = values.size();
    return Result(sampleRateHz);
}

void Welch::Push(double value) {
    if (pending_.capacity() < size_) pending_.reserve(size_);
    pending_.push_back(value);
    ++count_;
    if (pending_.size() < size_) return;
    AddSegment(pending_.data());
    // The next segment begins halfway through this one.
    const size_t half = size_ / 2;
    std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(half), pending_.end(), pending_.begin());
    pending_.resize(half);
}

void Welch::Push(std::span<const double> values) {
    for (double v : values) Push(v);
}

Spectrum Welch::Result(double sampleRateHz) const {
    if (segments_ == 0) throw std::invalid_argument("fewer values than the spectrum's size");
    const size_t n = size_, half = n / 2;
    Spectrum s;
    s.sampleRateHz = sampleRateHz;
    s.size = n;
    s.segments = segments_;
    s.binHz = sampleRateHz / static_cast<double>(n);
    // A sine of amplitude A at bin k gives |X[k]| = A/2 * sum(w): one side
    // of the spectrum holds half of it. 0 Hz and half the sample rate have
    // no other side.
    s.amplitude.resize(half + 1);
    const double segments = static_cast<double>(segments_);
    for (size_t k = 0; k <= half; ++k) {
        const double scale = (k == 0 || k == half ? 1.0 : 2.0) / windowSum_;
        s.amplitude[k] = scale * std::sqrt(power_[k] / segments);
    }
    return s;
}

Spectrum AmplitudeSpectrum(std::span<const double> values, double sampleRateHz, size_t size) {
    return Welch(size).Compute(values, sampleRateHz);
}

std::vector<Peak> FindPeaks(const Spectrum& spectrum, size_t count) {
    const std::vector<double>& a = spectrum.amplitude;
    std::vector<Peak> peaks;
    if (a.size() < 3) return peaks;
    for (size_t k = 1; k + 1 < a.size(); ++k) {
        if (!(a[k] > a[k - 1] && a[k] >= a[k + 1])) continue;
        // For a Hann-windowed sine at k + d the bins k-1, k, k+1 are in the
        // proportion (1-d)(2-d) : 4-d^2 : (1+d)(2+d), whose sum is 12 and
        // whose outer difference is 6d. The amplitude at k is the sine's
        // times the window's response at d: sinc(d) / (1 - d^2).
        const double left = a[k - 1], mid = a[k], right = a[k + 1];
        double d = 2.0 * (right - left) / (left + 2.0 * mid + right);
        d = std::clamp(d, -0.5, 0.5);
        const double sinc = d == 0.0 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
        peaks.push_back({(static_cast<double>(k) + d) * spectrum.binHz, mid * (1.0 - d * d) / sinc});
    }
    std::sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) { return x.amplitude > y.amplitude; });
    if (peaks.size() > count) peaks.resize(count);
    return peaks;
}

}  // namespace zm4::measure
