// The simulated sensor's inputs from arbitrary bytes: the first line as
// signal terms (--signal), the rest as a replay file (--replay) and, line by
// line, as control commands and as bytes from the program, with the line
// pumped between them. Accepted terms are finite and give a value that is a
// number at any time, and a reading of 24 bits; every command gets one reply
// line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "protocol/readout.h"
#include "protocol/rows.h"
#include "sim/sensor.h"
#include "sim/signal.h"

using namespace zm4;
using namespace zm4::sim;

namespace {

void CheckTerms(std::string_view text, int type) {
    SignalSpec terms;
    std::string error;
    if (!ParseSignal(text, terms, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(std::isfinite(terms.noiseMm) && terms.noiseMm >= 0);
    FUZZ_CHECK(std::isfinite(terms.offsetMm) && std::isfinite(terms.spikeMm));
    for (const SignalSpec::Sine& s : terms.sines)
        FUZZ_CHECK(std::isfinite(s.hz) && s.hz >= 0 && std::isfinite(s.amplitudeMm));
    Signal signal(terms);
    for (const double t : {0.0, 1e-4, 0.5, 37.0, 86400.0, 3.2e7}) {
        const double mm = signal.At(t);
        FUZZ_CHECK(!std::isnan(mm));
        FUZZ_CHECK(ReadingOfMm(mm, TypeTable[static_cast<size_t>(type)].halfRange) <= 0xFFFFFF);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int type = data[0] % TypeCount;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t newline = text.find('\n');
    CheckTerms(std::string_view(text).substr(0, newline), type);
    if (newline == std::string::npos) return 0;
    const std::string rest = text.substr(newline + 1);

    // The rest as zm4sim reads a replay file.
    SensorOptions options;
    options.type = type;
    options.stream = true;
    options.periodNs = 100'000;
    {
        std::istringstream in(rest);
        RecordingReader reader(in);
        ReadingRow row;
        while (reader.Next(row)) {
            FUZZ_CHECK(row.reading <= 0xFFFFFF);
            options.replay.push_back(row.reading);
        }
    }

    // And line by line as commands, with 200 µs of the line between.
    uint64_t now = 1'000'000'000;
    Sensor sensor(options, now);
    uint64_t bytes = 0;
    const LineWriter writer = [&bytes](const uint8_t*, size_t count) {
        bytes += count;
        return static_cast<long>(count);
    };
    std::istringstream lines(rest);
    std::string line;
    for (int n = 0; n < 64 && std::getline(lines, line); ++n) {
        // Garbage of up to a million bytes is the simulator's to take, but
        // filling it would make the fuzzer slow without finding more.
        if (line.rfind("garbage ", 0) == 0 && line.size() > 12) continue;
        const std::string reply = sensor.Control(line, now);
        FUZZ_CHECK(!reply.empty() && reply.find('\n') == std::string::npos);
        sensor.Receive(reinterpret_cast<const uint8_t*>(line.data()), line.size(), now);
        now += 200'000;
        sensor.Pump(now, writer);
    }
    return 0;
}
