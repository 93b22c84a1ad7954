// A whole recording from arbitrary bytes through the measurement as zm4ctl
// stats, parts and spectrum take it: the first three bytes choose the
// filter, the reference, the limits and the parts' cycle and hold (and the
// type when the mm column tells none), the rest is the recording. Finite
// values in, finite figures out: the statistics, Cp and Cpk, the counts,
// the parts and the figures over them, every bin of the spectrum and its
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
#include "measure/parts.h"
#include "measure/pipeline.h"
#include "measure/spectrum.h"
#include "measure/statistics.h"
#include "measure/values.h"
#include "protocol/readout.h"
#include "protocol/rows.h"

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

    // Parts of the values after reference and filter, as zm4ctl parts cuts
    // them.
    PartSettings parts;
    const double middle = reference == 0 ? t.center : 0.0;
    switch (data[2] >> 6) {
        case 0:
            parts.cycle = Cycle{CycleKind::Count, 0.0, 1u + (data[1] >> 5), 0.0, 0.0};
            break;
        case 1:
            parts.cycle = Cycle{CycleKind::Time, 0.5 + (data[1] >> 5), 1, 0.0, 0.0};
            break;
        case 2:
            parts.cycle = Cycle{CycleKind::Above, 0.0, 1, middle, middle - 0.001};
            break;
        default:
            parts.cycle = Cycle{CycleKind::Below, 0.0, 1, middle, middle + 0.001};
            break;
    }
    parts.hold = static_cast<Hold>((data[0] >> 5) % 5);
    parts.trimMs = (data[2] >> 4) & 1 ? 0.25 : 0.0;
    parts.limits = pipeline.limits();
    FUZZ_CHECK(PartSettingsError(parts).empty());
    PartFinder finder(parts);
    uint64_t found = 0;
    finder.SetSink([&found](const Part& p) {
        ++found;
        FUZZ_CHECK(p.number == found);
        for (const auto& v : {p.value, p.mean, p.min, p.max, p.pp}) FUZZ_CHECK(Finite(v));
    });
    pipeline.SetSink([&finder](double time, double value) {
        FUZZ_CHECK(std::isfinite(value));
        finder.Push(time, value);
    });

    std::vector<double> values;
    for (const ReadingRow& row : rows) {
        const double mm = ReadingMm(row.reading, type);
        FUZZ_CHECK(std::isfinite(mm));
        values.push_back(mm);
        pipeline.Push(row.seconds, mm);
    }
    pipeline.Finish();
    finder.Finish();
    const PartFigures figures = finder.Figures();
    FUZZ_CHECK(figures.count == found);
    FUZZ_CHECK(Finite(figures.capability.cp) && Finite(figures.capability.cpk));
    if (figures.values.Count() > 0) FUZZ_CHECK(std::isfinite(figures.values.Mean()) && Finite(figures.values.StdDev()));
    if (figures.chart)
        FUZZ_CHECK(std::isfinite(figures.chart->centre) && std::isfinite(figures.chart->lower) &&
                   std::isfinite(figures.chart->upper));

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
