// The measurement library against the fastest line, 30720 readings a second.
//
// BM_Pipeline: one second of the stream (30720 readings of a noisy signal)
// through the pipeline: millimetres from the reading, zero, the filter,
// statistics and limits. Its processor time per iteration is the share of
// a processor the pipeline takes at the line's limit (counter
// processor_share; goal at most 0.02 with median:1023 and limits).
// BM_MillimetresOnly is the first step alone, as the reference measured in
// the same run.
//
// BM_Parts: the same second through the pipeline (no filter) and on into
// parts: above cycles on the sine's upper half (37 parts a second), pp held,
// a trim of 2 ms at each end, limits. Counter processor_share as for
// BM_Pipeline; its reference is BM_Pipeline without a filter in the same
// run (goal at most 0.02).
//
// BM_Spectrum: one spectrum of N values (one segment). Counter
// of_line_time: its processor time against the time the line takes to
// deliver N readings (N / 30720 s); live_share_4_per_s: four of them a
// second, as a live view computes them.
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "measure/filters.h"
#include "measure/parts.h"
#include "measure/pipeline.h"
#include "measure/spectrum.h"
#include "measure/values.h"

namespace {

constexpr double kLineReadings = 30720.0;  // a second of the fastest line

// A second of readings of type 1: a sine of 0.05 mm with noise of 2 µm.
const std::vector<uint32_t>& Second() {
    static const std::vector<uint32_t> readings = [] {
        std::vector<uint32_t> r;
        std::mt19937_64 random(5);
        std::normal_distribution<double> noise(0.0, 300.0);  // counts
        for (int i = 0; i < static_cast<int>(kLineReadings); ++i)
            r.push_back(static_cast<uint32_t>(0x100000 + 7000.0 * std::sin(i * 0.0076) + noise(random)));
        return r;
    }();
    return readings;
}

void BM_MillimetresOnly(benchmark::State& state) {
    const std::vector<uint32_t>& readings = Second();
    double sum = 0;
    for (auto _ : state) {
        for (uint32_t r : readings) sum += zm4::measure::ReadingMm(r, 1);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["processor_share"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MillimetresOnly)->Unit(benchmark::kMillisecond);

// Arguments: filter kind (0 none, 1 average, 2 median), N, limits on.
void BM_Pipeline(benchmark::State& state) {
    using zm4::measure::FilterKind;
    const auto kind = static_cast<FilterKind>(state.range(0));
    zm4::measure::Pipeline pipeline(
        zm4::measure::FilterSpec{kind, kind == FilterKind::None ? 1 : static_cast<size_t>(state.range(1))});
    if (state.range(2) != 0) pipeline.SetLimits(zm4::measure::Limits{29.99, 30.01});
    pipeline.Zero();
    const std::vector<uint32_t>& readings = Second();
    double t = 0;
    for (auto _ : state) {
        for (uint32_t r : readings) pipeline.Push(t += 1.0 / kLineReadings, zm4::measure::ReadingMm(r, 1));
        benchmark::DoNotOptimize(pipeline.statistics().Count());
    }
    // Processor seconds per second of the stream.
    state.counters["processor_share"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Pipeline)
    ->ArgNames({"filter", "n", "limits"})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 256, 1})
    ->Args({1, 65536, 1})
    ->Args({2, 51, 1})
    ->Args({2, 1023, 0})
    ->Args({2, 1023, 1})
    ->Unit(benchmark::kMillisecond);

void BM_Parts(benchmark::State& state) {
    zm4::measure::Pipeline pipeline;
    zm4::measure::PartSettings settings;
    settings.cycle = {.kind = zm4::measure::CycleKind::Above, .enter = 30.02, .leave = 30.01};
    settings.hold = zm4::measure::Hold::PeakToPeak;
    settings.trimMs = 2;
    settings.limits = zm4::measure::Limits{0.0, 0.05};
    zm4::measure::PartFinder parts(settings);
    uint64_t ng = 0;
    parts.SetSink([&ng](const zm4::measure::Part& p) { ng += p.judgement == zm4::measure::Judgement::Ng; });
    pipeline.SetSink([&parts](double t, double value) { parts.Push(t, value); });
    const std::vector<uint32_t>& readings = Second();
    double t = 0;
    for (auto _ : state) {
        for (uint32_t r : readings) pipeline.Push(t += 1.0 / kLineReadings, zm4::measure::ReadingMm(r, 1));
        benchmark::DoNotOptimize(ng);
    }
    state.counters["processor_share"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["parts_per_s"] =
        benchmark::Counter(static_cast<double>(parts.Count()) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Parts)->Unit(benchmark::kMillisecond);

void BM_Spectrum(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<double> values;
    values.reserve(n);
    const std::vector<uint32_t>& second = Second();
    for (size_t i = 0; i < n; ++i) values.push_back(zm4::measure::ReadingMm(second[i % second.size()], 1));
    zm4::measure::Welch welch(n);  // set up once, as a live view keeps it
    for (auto _ : state) benchmark::DoNotOptimize(welch.Compute(values, kLineReadings).amplitude.data());
    const double lineSeconds = static_cast<double>(n) / kLineReadings;
    // Inverted rates: processor seconds per iteration divided by the value.
    state.counters["of_line_time"] =
        benchmark::Counter(lineSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["live_share_4_per_s"] =
        benchmark::Counter(0.25, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Spectrum)->Arg(8192)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond);

// A spectrum including its set-up (twiddles and window), as zm4ctl makes it once.
void BM_SpectrumWithSetUp(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<double> values(n, 30.0);
    for (size_t i = 0; i < n; ++i) values[i] += 1e-3 * static_cast<double>(i % 17);
    for (auto _ : state)
        benchmark::DoNotOptimize(zm4::measure::AmplitudeSpectrum(values, kLineReadings, n).amplitude.data());
}
BENCHMARK(BM_SpectrumWithSetUp)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
