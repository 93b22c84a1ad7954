/*
 * Turns the text of a signal into numbers, works out the millimetres they give at a moment, and
 * converts millimetres into a sensor's count. ParseSignal fills a SignalSpec, a Signal built from
 * it adds up the terms in At, and ReadingOfMm scales a sum to a reading. Sines, offset and parts
 * depend on the time alone. Noise and spikes draw from one generator kept in the Signal, so their
 * values depend on the calls made before.
 */
#include "sim/signal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "protocol/readout.h"

namespace zm4::sim {

namespace {

// Hertz and millimetres beyond this mean nothing to a sensor, and a sine's
// phase or a sum of terms beyond it can stop being a number.
constexpr double kLargestTerm = 1e9;

bool Number(std::string_view text, double& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "1.5x" fails. The size test also refuses infinity and
    // NaN, as a comparison with NaN is false. value may already be changed when this returns
    // false.
    return ec == std::errc() && end == text.data() + text.size() && std::fabs(value) <= kLargestTerm;
}

// "A@B" -> the two texts.
bool Pair(std::string_view text, std::string_view& a, std::string_view& b) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos) return false;
    a = text.substr(0, at);
    b = text.substr(at + 1);
    return true;
}

bool Fail(std::string& error, std::string_view term, const char* form) {
    error = "bad signal term " + std::string(term) + " (" + form + ")";
    return false;
}

}  // namespace

// Works on a local spec and hands it over only at the end, so terms is unchanged after a failure.
// The first bad term ends the parse and is the one reported.
bool ParseSignal(std::string_view text, SignalSpec& terms, std::string& error) {
    SignalSpec s;
    bool noise = false, offset = false, spikes = false, part = false;
    if (text.empty()) {
        error = "empty signal";
        return false;
    }
    while (true) {
        const size_t comma = text.find(',');
        // Without a comma the count is npos and the term is all the rest. A trailing comma leaves
        // an empty term, which is refused as unknown.
        const std::string_view term = text.substr(0, comma);
        const size_t colon = term.find(':');
        const std::string_view kind = term.substr(0, colon);
        // The test for npos matters: npos + 1 wraps to 0 and would take the whole term as its own
        // value.
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : term.substr(colon + 1);
        std::string_view a, b;
        if (kind == "sine") {
            SignalSpec::Sine sine;
            if (!Pair(value, a, b) || !Number(a, sine.hz) || !Number(b, sine.amplitudeMm) || sine.hz < 0)
                return Fail(error, term, "sine:HZ@MM");
            s.sines.push_back(sine);
        } else if (kind == "noise" && !noise) {
            if (!Number(value, s.noiseMm) || s.noiseMm < 0) return Fail(error, term, "noise:MM");
            noise = true;
        } else if (kind == "offset" && !offset) {
            if (!Number(value, s.offsetMm)) return Fail(error, term, "offset:MM");
            offset = true;
        } else if (kind == "spikes" && !spikes) {
            const auto parsed = Pair(value, a, b) ? std::from_chars(a.data(), a.data() + a.size(), s.spikeEvery)
                                                  : std::from_chars_result{a.data(), std::errc::invalid_argument};
            // An unsigned parse takes no minus sign, and 0 is refused because it means "no spikes"
            // in the spec.
            if (parsed.ec != std::errc() || parsed.ptr != a.data() + a.size() || s.spikeEvery == 0 ||
                !Number(b, s.spikeMm))
                return Fail(error, term, "spikes:N@MM, N at least 1");
            spikes = true;
        } else if (kind == "part" && !part) {
            // LENGTH@GAP:HEIGHT
            const size_t colon2 = Pair(value, a, b) ? b.find(':') : std::string_view::npos;
            // In "part:200@300:1.5" b is "300:1.5" and colon2 is 3. It is tested first, since both
            // substr calls rely on it.
            if (colon2 == std::string_view::npos || !Number(a, s.partMs) || !Number(b.substr(0, colon2), s.gapMs) ||
                !Number(b.substr(colon2 + 1), s.partMm) || s.partMs <= 0 || s.gapMs <= 0)
                return Fail(error, term, "part:LENGTH_MS@GAP_MS:HEIGHT_MM, both times above 0");
            part = true;
        } else if (kind == "noise" || kind == "offset" || kind == "spikes" || kind == "part") {
            // Reached only when the term's flag is already set; a first one is taken by its own
            // branch above.
            error = std::string(kind) + " given twice";
            return false;
        } else {
            error = "unknown signal term " + std::string(term) +
                    " (sine:HZ@MM, noise:MM, offset:MM, spikes:N@MM,"
                    " part:LENGTH_MS@GAP_MS:HEIGHT_MM)";
            return false;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    terms = std::move(s);
    return true;
}

// A normal distribution needs a deviation above 0, so 1.0 fills in when there is no noise; At does
// not draw from it then.
Signal::Signal(const SignalSpec& terms, uint64_t seed)
    : spec_(terms), random_(seed), noise_(0.0, terms.noiseMm > 0 ? terms.noiseMm : 1.0) {}

double Signal::At(double t) {
    double mm = spec_.offsetMm;
    for (const SignalSpec::Sine& s : spec_.sines) mm += s.amplitudeMm * std::sin(2.0 * std::numbers::pi * s.hz * t);
    if (spec_.partMs > 0) {
        // In whole nanoseconds first, so n periods of 1 ms are n ms exactly.
        const double ms = std::round(t * 1e9) / 1e6;
        // With part:200@300:1.5 the cycle is 500 ms: at 0.65 s the remainder is 150 and the part
        // is there, at 0.7 s it is 200 and the gap has begun.
        if (std::fmod(ms, spec_.partMs + spec_.gapMs) < spec_.partMs) mm += spec_.partMm;
    }
    if (spec_.noiseMm > 0) mm += noise_(random_);
    if (spec_.spikeEvery > 0 && random_() % spec_.spikeEvery == 0) mm += spec_.spikeMm;
    return mm;
}

uint32_t ReadingOfMm(double mm, double halfRange) {
    // The readout's scale turned round.
    const double counts = ReadingCentre + mm / halfRange * CountsPerHalfRange;
    // Clamped before the conversion, so a value out of range sticks at 0 or at the largest 24-bit
    // count and a negative one never reaches the unsigned cast.
    return static_cast<uint32_t>(std::lround(std::clamp(counts, 0.0, 16777215.0)));
}

}  // namespace zm4::sim
