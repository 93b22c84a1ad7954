// What the simulated sensor measures: a sum of sines, Gaussian noise, an
// offset from the range's centre and occasional spikes, all in mm.
//
// TERMS, terms separated by commas, each at most once except sine:
//   sine:HZ@MM      a sine of HZ hertz and amplitude MM (any number of them)
//   noise:MM        Gaussian noise of standard deviation MM
//   offset:MM       the signal's centre, MM from the range's centre
//   spikes:N@MM     about one reading in N a spike of MM (may be negative)
//   part:LENGTH_MS@GAP_MS:HEIGHT_MM
//                   parts passing: a step of HEIGHT_MM (may be negative) for
//                   LENGTH_MS, then GAP_MS without, repeated from t = 0
// for example sine:37@0.05,sine:120@0.01,noise:0.002,offset:0.5,spikes:1000@0.3
// or part:200@300:1.5,noise:0.001
// HZ and MM are at most 1e9 in size.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zm4::sim {

struct SignalSpec {
    struct Sine {
        double hz = 0.0;
        double amplitudeMm = 0.0;
    };
    std::vector<Sine> sines;
    double noiseMm = 0.0;
    double offsetMm = 0.0;
    uint64_t spikeEvery = 0;  // 0: no spikes
    double spikeMm = 0.0;
    double partMs = 0.0;  // 0: no parts
    double gapMs = 0.0;
    double partMm = 0.0;
};

// TERMS -> terms; false with the reason in error.
bool ParseSignal(std::string_view text, SignalSpec& terms, std::string& error);

class Signal {
public:
    explicit Signal(const SignalSpec& terms, uint64_t seed = 20240611u);

    // The millimetres from the range's centre at t seconds; each call draws
    // its own noise and spike.
    double At(double t);

    const SignalSpec& terms() const { return spec_; }

private:
    SignalSpec spec_;
    std::mt19937_64 random_;
    std::normal_distribution<double> noise_;
};

// The reading whose millimetres lie mm from the centre of a range of
// halfRange, the nearest count, held to the 24 bits of a reading.
uint32_t ReadingOfMm(double mm, double halfRange);

}  // namespace zm4::sim
