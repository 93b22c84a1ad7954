// What one redraw of the readings chart costs with the store full: a minute
// at the fastest line (30720 readings a second at 1843200 bit/s, 1.84 million
// readings), into a plot 800 pixels wide.
//
//   BM_Decimate/span          the pixel columns and figures of the span, from the store
//   BM_LineSeriesReplace      1600 points (min and max of 800 columns) into a QLineSeries
//   BM_AreaSeriesReplace      800 + 800 points into the two lines of a QAreaSeries
//   BM_*AndPaint              the same, then the chart view painted
//   BM_WindowRedraw/span      the readings window's whole redraw: columns, series,
//                             axes, figures, and the paint of the window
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
#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineSeries>
#include <QTabWidget>
#include <QValueAxis>
#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "app/Unit1.h"
#include "app/measure_panel.h"
#include "app/readings.h"
#include "measure/readings_store.h"
#include "app/readings_window.h"
#include "app/spectrum_view.h"
#include "record/rows.h"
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

// The columns of a 10 s span as two points each.
QList<QPointF> ColumnPoints(QList<QPointF>* lows = nullptr, QList<QPointF>* highs = nullptr) {
    const ReadingStore& store = FullStore();
    Decimation d;
    zm4::chart::Decimate(store, store.TimeNs(store.Size() - 1), 10 * kSecond, kColumns, d);
    QList<QPointF> points;
    for (size_t c = 0; c < kColumns; ++c) {
        const double x = -10.0 + 10.0 * (static_cast<double>(c) + 0.5) / kColumns;
        points.append({x, static_cast<double>(d.columns[c].min)});
        points.append({x, static_cast<double>(d.columns[c].max)});
        if (lows) lows->append({x, static_cast<double>(d.columns[c].min)});
        if (highs) highs->append({x, static_cast<double>(d.columns[c].max)});
    }
    return points;
}

// A chart view 800 px wide for the plot, shown, with axes.
struct View {
    QChart* chart = new QChart;
    QChartView view{chart};
    QValueAxis* x = new QValueAxis;
    QValueAxis* y = new QValueAxis;
    View() {
        chart->legend()->hide();
        chart->addAxis(x, Qt::AlignBottom);
        chart->addAxis(y, Qt::AlignLeft);
        x->setRange(-10, 0);
        y->setRange(0x100000 - 400000, 0x100000 + 400000);
        view.resize(880, 400);
        view.show();
        QApplication::processEvents();
    }
    void Attach(QAbstractSeries* s) {
        chart->addSeries(s);
        s->attachAxis(x);
        s->attachAxis(y);
    }
    void Paint() { view.viewport()->repaint(); }
};

// Two slightly different point sets, so that every replace changes the series.
void BM_LineSeries(benchmark::State& state, bool paint) {
    View v;
    auto* series = new QLineSeries;
    v.Attach(series);
    QList<QPointF> a = ColumnPoints(), b = a;
    for (QPointF& p : b) p.ry() += 1000;
    bool flip = false;
    for (auto _ : state) {
        series->replace((flip = !flip) ? a : b);
        if (paint) v.Paint();
    }
    state.counters["points"] = static_cast<double>(a.size());
}
void BM_LineSeriesReplace(benchmark::State& state) { BM_LineSeries(state, false); }
void BM_LineSeriesReplaceAndPaint(benchmark::State& state) { BM_LineSeries(state, true); }
BENCHMARK(BM_LineSeriesReplace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineSeriesReplaceAndPaint)->Unit(benchmark::kMillisecond);

void BM_AreaSeries(benchmark::State& state, bool paint) {
    View v;
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    auto* area = new QAreaSeries(upper, lower);
    v.Attach(area);
    QList<QPointF> lows, highs;
    ColumnPoints(&lows, &highs);
    QList<QPointF> lows2 = lows, highs2 = highs;
    for (QPointF& p : lows2) p.ry() += 1000;
    for (QPointF& p : highs2) p.ry() += 1000;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        upper->replace(flip ? highs : highs2);
        lower->replace(flip ? lows : lows2);
        if (paint) v.Paint();
    }
    state.counters["points"] = static_cast<double>(lows.size() + highs.size());
}
void BM_AreaSeriesReplace(benchmark::State& state) { BM_AreaSeries(state, false); }
void BM_AreaSeriesReplaceAndPaint(benchmark::State& state) { BM_AreaSeries(state, true); }
BENCHMARK(BM_AreaSeriesReplace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaSeriesReplaceAndPaint)->Unit(benchmark::kMillisecond);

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
    Fill(form.OnReadings, zm4::MonotonicNs());
    const uint64_t t0 = zm4::MonotonicNs();
    window->Redraw();
    const double catchUpS = static_cast<double>(zm4::MonotonicNs() - t0) * 1e-9;
    window->SetPaused(true);
    window->SpanCombo->setCurrentIndex(state.range(0) == 1 ? 0 : state.range(0) == 10 ? 1 : 2);
    for (auto _ : state) {
        window->Redraw();
        window->repaint();
    }
    state.counters["values"] = static_cast<double>(panel->Shown().count);
    state.counters["catch-up s"] = catchUpS;
    // Processor share of taking the fastest line through the measurement.
    state.counters["catch-up share"] = catchUpS / 60.0;
}
BENCHMARK(BM_MeasuredRedraw)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// One computation of the Spectrum view, shown, from the full store.
void BM_SpectrumView(benchmark::State& state) {
    auto system = zm4::MakeSystem();
    TForm1 form(*system);
    form.SensorCenter = 30;
    form.SensorHalfRange = 5;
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
        view->Compute(*form.Readings->Store(), 1);
        while (view->Computations() == before) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        view->ChartView->viewport()->repaint();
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
