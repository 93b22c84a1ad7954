// A whole recording from arbitrary bytes through the measurement as zm4ctl
// stats and spectrum take it: the first three bytes choose the filter, the
// reference and the limits (and the type when the mm column tells none),
// the rest is the recording. Finite values in, finite figures out: the
// statistics, Cp and Cpk, the counts, every bin of the spectrum and its
// peaks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "measure/filters.h"
#include "measure/pipeline.h"
#include "measure/spectrum.h"
#include "measure/statistics.h"
#include "measure/values.h"
#include "protocol/readout.h"
#include "record/rows.h"

using namespace zm4;
using namespace zm4::measure;

namespace {

bool Finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
    std::vector<ReadingRow> rows;
    int type = -1;
    {
        std::istringstream in(text);
        RecordingReader reader(in);
        ReadingRow row;
        while (reader.Next(row)) rows.push_back(row);
        type = reader.type();
    }
    if (rows.empty()) return 0;
    if (type < 0) type = data[0] % TypeCount;
    const SensorType& t = TypeTable[static_cast<size_t>(type)];

    FilterSpec filter;
    switch ((data[0] >> 3) % 3) {
        case 1:
            filter = {FilterKind::Average, 2 + (data[1] & 7u)};
            break;
        case 2:
            filter = {FilterKind::Median, 3 + 2 * (data[1] & 3u)};
            break;
        default:
            break;
    }
    Pipeline pipeline(filter);
    const unsigned reference = (data[1] >> 3) % 3;
    if (reference == 1) pipeline.Zero();
    if (reference == 2) pipeline.Master(t.center + static_cast<int8_t>(data[2]) * 0.01);
    if (data[2] & 1) {
        const double half = t.halfRange * ((data[2] >> 1) & 7) / 8.0;
        pipeline.SetLimits(Limits{(reference == 0 ? t.center : 0.0) - half, (reference == 0 ? t.center : 0.0) + half});
    }

    std::vector<double> values;
    for (const ReadingRow& row : rows) {
        const double mm = ReadingMm(row.reading, type);
        FUZZ_CHECK(std::isfinite(mm));
        values.push_back(mm);
        pipeline.Push(row.seconds, mm);
    }
    pipeline.Finish();

    const Statistics& s = pipeline.statistics();
    if (s.Count() > 0) {
        FUZZ_CHECK(std::isfinite(s.Mean()) && std::isfinite(s.Min()) && std::isfinite(s.Max()));
        FUZZ_CHECK(std::isfinite(s.PeakToPeak()) && Finite(s.StdDev()));
        const double slack = 1e-9 * (1.0 + std::fabs(s.Max()) + std::fabs(s.Min()));
        FUZZ_CHECK(s.Min() - slack <= s.Mean() && s.Mean() <= s.Max() + slack);
    }
    if (pipeline.limits()) {
        const LimitCounts& c = pipeline.counts();
        FUZZ_CHECK(c.below + c.within + c.above == s.Count());
        const Capability cap = pipeline.capability();
        FUZZ_CHECK(Finite(cap.cp) && Finite(cap.cpk));
    }

    // The spectrum of the values, repeated to one segment when fewer, at the
    // rate the rows' times give (1000/s when they tell none).
    Welch welch(kSpectrumMinSize);
    for (size_t i = 0; welch.Segments() == 0 || i < values.size(); ++i) welch.Push(values[i % values.size()]);
    double rate = RateOfRows(rows.size(), rows.front().seconds, rows.back().seconds);
    FUZZ_CHECK(std::isfinite(rate) && rate >= 0);
    if (!(rate > 0)) rate = 1000.0;
    const Spectrum spectrum = welch.Result(rate);
    FUZZ_CHECK(std::isfinite(spectrum.binHz));
    for (const double a : spectrum.amplitude) FUZZ_CHECK(std::isfinite(a) && a >= 0);
    for (const Peak& p : FindPeaks(spectrum, 5))
        FUZZ_CHECK(std::isfinite(p.hz) && std::isfinite(p.amplitude) && p.hz >= 0);
    return 0;
}
