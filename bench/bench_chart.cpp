// What one redraw of the readings chart costs with the store full: a minute
// at the fastest line (30720 readings a second at 1843200 bit/s, 1.84 million
// readings), into a plot 800 pixels wide.
//
//   BM_Decimate/span          the pixel columns and figures of the span, from the store
//                             (its end off the column grid: all columns computed)
//   BM_PlotPaint/width        the plot widget painting the columns of a 10 s span,
//                             its plot `width` pixels wide
//   BM_WindowRedraw/span      the readings window's whole redraw: columns, plot,
//                             axes, figures, and the paint of the window
//   BM_TimeRedraw1920         the Time view 1920 px wide with the Measure panel active,
//                             running (readings coming): median and longest redraw
//   BM_RecordSecond           a second of the fastest line recorded as CSV rows
//   BM_MeasuredRedraw/span    the whole redraw with the Measure panel active (type known,
//                             median of 51, limits on): the measured values' columns, the
//                             figures, Cp and Cpk of the span, the paint; and, once, the
//                             minute taken through the measurement (catch-up counters)
//   BM_SpectrumView/N         one computation of the Spectrum view from the full store:
//                             the latest N readings in mm, Welch's spectrum, the peaks, the
//                             curve; "share" = four of them a second, the processor share
//
// Qt's offscreen platform unless QT_QPA_PLATFORM names another; painting is
// the raster engine's either way.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QTabWidget>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "app/Unit1.h"
#include "app/measure_panel.h"
#include "app/plot/plot.h"
#include "app/readings.h"
#include "app/readings_window.h"
#include "app/spectrum_view.h"
#include "measure/readings_store.h"
#include "protocol/rows.h"
#include "serial/clock.h"
#include "serial/port.h"

namespace {

using zm4::chart::Decimation;
using zm4::chart::ReadingStore;

constexpr uint64_t kSecond = 1'000'000'000ull;
constexpr uint32_t kPerSecond = 30720;
constexpr size_t kColumns = 800;

// A minute of a moving target with noise, read 10 at a time, ending at endNs.
void Fill(const std::function<void(const uint32_t*, size_t, uint64_t)>& take, uint64_t endNs) {
    const uint64_t total = 60ull * kPerSecond;
    uint32_t chunk[10];
    uint32_t noise = 12345;
    for (uint64_t i = 0; i < total; i += 10) {
        for (int k = 0; k < 10; ++k) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(i + static_cast<uint64_t>(k)) / kPerSecond;
            chunk[k] = static_cast<uint32_t>(0x100000 + 300000 * std::sin(t * 0.7) + (noise >> 22));
        }
        take(chunk, 10, endNs - (total - i) * kSecond / kPerSecond);
    }
}

ReadingStore& FullStore() {
    static ReadingStore store;
    static bool filled = false;
    if (!filled) {
        Fill([](const uint32_t* r, size_t n, uint64_t t) { store.Append(r, n, t); }, 100 * kSecond);
        filled = true;
    }
    return store;
}

void BM_Decimate(benchmark::State& state) {
    const ReadingStore& store = FullStore();
    const uint64_t span = static_cast<uint64_t>(state.range(0)) * kSecond;
    const uint64_t end = store.TimeNs(store.Size() - 1);
    Decimation d;
    for (auto _ : state) {
        zm4::chart::Decimate(store, end, span, kColumns, d);
        benchmark::DoNotOptimize(d.stats.mean);
    }
    state.counters["readings"] = static_cast<double>(d.stats.count);
    state.counters["readings/s"] = benchmark::Counter(
        static_cast<double>(d.stats.count) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decimate)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// The plot painting the columns of a 10 s span, a column a pixel; two
// slightly different sets, so that every paint has something new.
void BM_PlotPaint(benchmark::State& state) {
    const ReadingStore& store = FullStore();
    TPlot plot;
    plot.resize(static_cast<int>(state.range(0)) + 90, 500);
    plot.show();
    QApplication::processEvents();
    const size_t n = static_cast<size_t>(plot.Columns());
    Decimation d;
    zm4::chart::Decimate(store, store.TimeNs(store.Size() - 1), 10 * kSecond, n, d);
    std::vector<PlotColumn> a(n), b(n);
    for (size_t c = 0; c < n; ++c) {
        const zm4::chart::Column& col = d.columns[c];
        a[c] = {col.count, static_cast<double>(col.min), static_cast<double>(col.max), col.breakBefore};
        b[c] = {col.count, col.min + 1000.0, col.max + 1000.0, col.breakBefore};
    }
    plot.SetXAxis(-10, 0, false, QStringLiteral("time (s)"), QStringLiteral("s"));
    plot.SetYAxis(0x100000 - 400000, 0x100000 + 400000, true, QStringLiteral("reading (counts)"), QString());
    bool flip = false;
    for (auto _ : state) {
        plot.SetColumns((flip = !flip) ? a : b);
        plot.repaint();
    }
    state.counters["columns"] = static_cast<double>(n);
}
BENCHMARK(BM_PlotPaint)->Arg(800)->Arg(1920)->Unit(benchmark::kMillisecond);

// The window as the program has it: TForm1 without a port, the chart shown,
// a full minute taken through OnReadings; paused, so every redraw ends
// where the minute ends.
void BM_WindowRedraw(benchmark::State& state) {
    auto system = zm4::MakeSystem();
    TForm1 form(*system);
    form.Readings->ShowChart();
    TReadingsWindow* window = form.Readings->Window();
    window->resize(880, 420);
    QApplication::processEvents();
    Fill(form.OnReadings, zm4::MonotonicNs());
    window->Redraw();
    window->SetPaused(true);
    window->SpanCombo->setCurrentIndex(state.range(0) == 1 ? 0 : state.range(0) == 10 ? 1 : 2);
    for (auto _ : state) {
        window->Redraw();
        window->repaint();
    }
    state.counters["readings"] = static_cast<double>(window->Shown().stats.count);
    state.counters["columns"] = static_cast<double>(window->Shown().columns.size());
}
BENCHMARK(BM_WindowRedraw)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// The window with the panel active: the sensor type known (type 1), a
// median of 51, limits on. Filling goes through the measurement once, when
// the first redraw takes the minute in (catch-up counters).
void BM_MeasuredRedraw(benchmark::State& state) {
    auto system = zm4::MakeSystem();
    TForm1 form(*system);
    form.Readings->ShowChart();
    TReadingsWindow* window = form.Readings->Window();
    window->resize(1100, 440);
    TMeasurePanel* panel = window->Measure;
    panel->FilterCombo->setCurrentIndex(panel->FilterCombo->findText(QStringLiteral("median 51")));
    panel->LimitsCheck->setChecked(true);
    panel->LowEdit->setValue(29.0);
    panel->HighEdit->setValue(31.0);
    QApplication::processEvents();
    form.SensorCenter = 30;
    form.SensorHalfRange = 5;
    form.SensorType = 1;
    // The minute taken through the measurement as the readings come.
    const uint64_t t0 = zm4::MonotonicNs();
    Fill(form.OnReadings, zm4::MonotonicNs());
    const double catchUpS = static_cast<double>(zm4::MonotonicNs() - t0) * 1e-9;
    window->Redraw();
    window->SetPaused(true);
    window->SpanCombo->setCurrentIndex(state.range(0) == 1 ? 0 : state.range(0) == 10 ? 1 : 2);
    for (auto _ : state) {
        window->Redraw();
        window->repaint();
    }
    state.counters["values"] = static_cast<double>(window->ShownMeasured().count);
    state.counters["take s"] = catchUpS;
    // Processor share of taking the fastest line through the store and the
    // measurement (median of 51, limits) as the readings come.
    state.counters["take share"] = catchUpS / 60.0;
}
BENCHMARK(BM_MeasuredRedraw)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// The Time view with its plot 1920 px wide and the Measure panel active
// (median of 51, limits, Zero), running: before each redraw 40 ms of the
// fastest line come in, as they do between two ticks of the timer. The
// redraw and the paint are timed one by one: median and longest.
void BM_TimeRedraw1920(benchmark::State& state) {
    auto system = zm4::MakeSystem();
    TForm1 form(*system);
    form.SensorCenter = 30;
    form.SensorHalfRange = 5;
    form.SensorType = 1;
    form.Readings->ShowChart();
    TReadingsWindow* window = form.Readings->Window();
    window->resize(1920 + 250 + 110, 600);
    TMeasurePanel* panel = window->Measure;
    panel->FilterCombo->setCurrentIndex(panel->FilterCombo->findText(QStringLiteral("median 51")));
    panel->LimitsCheck->setChecked(true);
    panel->LowEdit->setValue(29.0);
    panel->HighEdit->setValue(31.0);
    panel->Zero();
    QApplication::processEvents();
    Fill(form.OnReadings, zm4::MonotonicNs());
    std::vector<uint32_t> batch(kPerSecond / 25, 0x100000);
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < batch.size(); i += 10) form.OnReadings(batch.data() + i, 10, zm4::MonotonicNs());
        state.ResumeTiming();
        const uint64_t t0 = zm4::MonotonicNs();
        window->Redraw();
        window->Plot->repaint();
        ms.push_back(static_cast<double>(zm4::MonotonicNs() - t0) * 1e-6);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["plot px"] = window->Plot->PlotArea().width();
    state.counters["median ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
    state.counters["longest ms"] = ms.empty() ? 0.0 : ms.back();
}
BENCHMARK(BM_TimeRedraw1920)->Iterations(200)->Unit(benchmark::kMillisecond);

// One computation of the Spectrum view, shown, from the full store.
void BM_SpectrumView(benchmark::State& state) {
    auto system = zm4::MakeSystem();
    TForm1 form(*system);
    form.SensorCenter = 30;
    form.SensorHalfRange = 5;
    form.SensorType = 1;
    form.Readings->ShowChart();
    TReadingsWindow* window = form.Readings->Window();
    window->resize(1100, 440);
    window->Views->setCurrentWidget(window->Spectrum);
    TSpectrumView* view = window->Spectrum;
    view->SizeCombo->setCurrentIndex(view->SizeCombo->findText(QString::number(state.range(0))));
    QApplication::processEvents();
    Fill(form.OnReadings, zm4::MonotonicNs());
    window->SetPaused(true);  // the timer asks for nothing meanwhile
    view->SetFrozen(false);
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    for (auto _ : state) {
        const uint64_t before = view->Computations();
        view->Compute(form.Readings->Series()->Readings(), 1);
        while (view->Computations() == before) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        view->Plot->repaint();
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    const double n = static_cast<double>(state.iterations());
    state.counters["N"] = static_cast<double>(view->Size());
    // Processor time of both threads, four computations a second.
    state.counters["share"] = 4.0 * cpu / n;
    state.counters["worker share"] = 4.0 * static_cast<double>(view->WorkerCpuNs()) * 1e-9 / n;
    state.counters["window thread ms"] = static_cast<double>(view->WindowThreadNs()) * 1e-6 / n;
}
BENCHMARK(BM_SpectrumView)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// What recording costs the loop: a second of the fastest line's readings
// as CSV rows with millimetres, written out (to /dev/null).
void BM_RecordSecond(benchmark::State& state) {
    zm4::ReadingWriter writer(std::string("/dev/null"), zm4::RecordFormat::Csv);
    writer.SetRange(30, 5);
    writer.WriteHeader();
    const ReadingStore& store = FullStore();
    for (auto _ : state) {
        for (uint32_t i = 0; i < kPerSecond; ++i) writer.Add(static_cast<double>(i) / kPerSecond, store.Reading(i));
        writer.Flush();
    }
    state.counters["rows"] = kPerSecond;
}
BENCHMARK(BM_RecordSecond)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    vcl::UseDesignLook();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
