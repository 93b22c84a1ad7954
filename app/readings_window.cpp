#include "app/readings_window.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/Unit1.h"
#include "app/label_box.h"
#include "app/measure_panel.h"
#include "app/numbers.h"
#include "app/parts_view.h"
#include "app/readings.h"
#include "app/recording.h"
#include "app/spectrum_view.h"
#include "serial/clock.h"

using zm4::chart::Units;

QString FiguresText(const zm4::chart::SpanStats& s, const Units& u, double spanSeconds) {
    const QString span = FixedText(spanSeconds, 0) + QStringLiteral(" s");
    if (s.count == 0) return QStringLiteral("no readings in the last ") + span;
    // Millimetres to the readout's three decimals; counts whole, their mean
    // and spread to a tenth.
    const int exact = u.mm ? 3 : 0;
    const int spread = u.mm ? 4 : 1;
    const QString unit = u.mm ? QStringLiteral(" mm") : QString();
    auto value = [&](double counts, int decimals) { return FixedText(u.Value(counts), decimals) + unit; };
    return QStringLiteral("latest %1   min %2   max %3   mean %4   std dev %5   %6 readings/s   (%7 readings in %8)")
        .arg(value(s.latest, exact), value(s.min, exact), value(s.max, exact), value(s.mean, spread),
             FixedText(u.Spread(s.stddev), spread) + unit, FixedText(s.perSecond, 0),
             QString::number(static_cast<qulonglong>(s.count)), span);
}

namespace {

constexpr uint64_t kSpansNs[] = {1'000'000'000ull, 10'000'000'000ull, 60'000'000'000ull};

}  // namespace

TReadingsWindow::TReadingsWindow(TReadings& readings, TForm1& form)
    : QWidget(&form, Qt::Window), readings_(readings), form_(form) {
    setWindowTitle(QStringLiteral("zm4comm readings"));
    // Closing the main window ends the program, whether this one is open or not.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(980, 440);

    QHBoxLayout* top = MakeControls();
    Plot = new TPlot(this);
    FiguresLabel = new QLabel(this);
    FiguresLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A figures line that grows wraps rather than widen the window.
    FiguresLabel->setWordWrap(true);
    FiguresLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    RecordLabel = new QLabel(this);
    RecordLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The chart and its figures in a layout of their own, which a view
    // beside the chart can wrap.
    ChartLayout = new QVBoxLayout;
    ChartLayout->setContentsMargins(0, 0, 0, 0);
    ChartLayout->addWidget(Plot, 1);
    ChartLayout->addWidget(new TLabelBox(FiguresLabel, this));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(top);
    layout->addLayout(MakeMeasuring(), 1);
    layout->addWidget(new TLabelBox(RecordLabel, this));

    // The recording's state as it changes.
    connect(readings_.Recorder, &TRecording::Changed, this, [this] { ShowRecording(); });
    timer_ = new QTimer(this);
    timer_->setInterval(RedrawMs);
    connect(timer_, &QTimer::timeout, this, [this] {
        const bool texts = ticks_++ % TextEvery == 0;
        if (texts) ShowRecording();
        if (!Paused()) Redraw(texts);
    });
    ShowRecording();
}

// The chart and its figures as the "Time" tab, the "Spectrum" and "Parts"
// tabs beside it, and the "Measure" panel to their right.
QHBoxLayout* TReadingsWindow::MakeMeasuring() {
    auto* timePage = new QWidget(this);
    timePage->setLayout(ChartLayout);
    Views = new QTabWidget(this);
    Spectrum = new TSpectrumView(Views);
    Views->addTab(timePage, QStringLiteral("&Time"));
    Views->addTab(Spectrum, QStringLiteral("Spe&ctrum"));
    Parts = new TPartsView(*readings_.Series(), Views);
    Views->addTab(Parts, QStringLiteral("P&arts"));
    Measure = new TMeasurePanel(*readings_.Series(), this);
    auto* middle = new QHBoxLayout;
    middle->addWidget(Views, 1);
    middle->addWidget(Measure);

    connect(Measure, &TMeasurePanel::Changed, this, [this] {
        if (!Paused()) Redraw();
    });
    // The spectrum freezes with the chart.
    connect(PauseButton, &QPushButton::toggled, Spectrum, &TSpectrumView::SetFrozen);
    connect(Spectrum, &TSpectrumView::Due, this, [this] {
        if (Paused() && endNs_ != 0) return;
        const zm4::measure::MeasuredSeries& series = *readings_.Series();
        Spectrum->Compute(series.Readings(), series.Type());
    });
    // A box dragged while paused shows that part of the span.
    connect(Plot, &TPlot::ZoomChanged, this, [this] { Redraw(); });
    return middle;
}

// The row above the chart: span, y axis, pause.
QHBoxLayout* TReadingsWindow::MakeControls() {
    auto* top = new QHBoxLayout;
    auto* spanLabel = new QLabel(QStringLiteral("&span:"), this);
    SpanCombo = new QComboBox(this);
    SpanCombo->addItems({QStringLiteral("1 s"), QStringLiteral("10 s"), QStringLiteral("60 s")});
    SpanCombo->setCurrentIndex(1);
    spanLabel->setBuddy(SpanCombo);
    auto* scaleLabel = new QLabel(QStringLiteral("&y axis:"), this);
    ScaleCombo = new QComboBox(this);
    ScaleCombo->addItems({QStringLiteral("data"), QStringLiteral("measuring range")});
    scaleLabel->setBuddy(ScaleCombo);
    PauseButton = new QPushButton(QStringLiteral("&Pause"), this);
    PauseButton->setCheckable(true);
    top->addWidget(spanLabel);
    top->addWidget(SpanCombo);
    top->addSpacing(12);
    top->addWidget(scaleLabel);
    top->addWidget(ScaleCombo);
    top->addSpacing(12);
    top->addWidget(PauseButton);
    top->addStretch(1);

    connect(SpanCombo, &QComboBox::currentIndexChanged, this, [this] { Redraw(); });
    connect(ScaleCombo, &QComboBox::currentIndexChanged, this, [this] { Redraw(); });
    connect(PauseButton, &QPushButton::toggled, this, [this](bool paused) {
        PauseButton->setText(paused ? QStringLiteral("&Resume") : QStringLiteral("&Pause"));
        Plot->SetZoomable(paused);
        if (!paused) Redraw();
    });
    return top;
}

uint64_t TReadingsWindow::SpanNs() const { return kSpansNs[std::clamp(SpanCombo->currentIndex(), 0, 2)]; }

bool TReadingsWindow::Paused() const { return PauseButton->isChecked(); }

void TReadingsWindow::SetPaused(bool paused) { PauseButton->setChecked(paused); }

void TReadingsWindow::showEvent(QShowEvent* event) {
    timer_->start();
    QWidget::showEvent(event);
    // What was measured while hidden, at once.
    if (!Paused()) Redraw();
}

void TReadingsWindow::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

void TReadingsWindow::Redraw(bool texts) {
    zm4::measure::MeasuredSeries& series = *readings_.Series();
    const zm4::chart::ReadingStore& store = series.Readings();
    // Paused, the span keeps its end and its readings; the readings go on
    // into the series.
    if (!Paused() || endNs_ == 0) {
        endNs_ = zm4::MonotonicNs();
        upTo_ = store.Appended();
    }
    units_ = Units::For(form_.SensorCenter, form_.SensorHalfRange);
    const double span = static_cast<double>(SpanNs()) * 1e-9;
    // Zoomed, the columns cover the box's part of the span.
    uint64_t endNs = endNs_, spanNs = SpanNs();
    const size_t count = static_cast<size_t>(Plot->Columns());
    if (Plot->Zoomed()) {
        const double x0 = std::clamp(Plot->XLow(), -span, 0.0), x1 = std::clamp(Plot->XHigh(), x0, 0.0);
        endNs = endNs_ - std::min(endNs_, static_cast<uint64_t>(-x1 * 1e9));
        spanNs = std::max<uint64_t>(static_cast<uint64_t>((x1 - x0) * 1e9), 1);
    } else {
        // Whole columns ending on their grid: the next redraw computes only
        // the columns that new readings reach and reuses the others.
        const zm4::chart::GridSpan grid = zm4::chart::OnColumnGrid(endNs, spanNs, count);
        endNs = grid.endNs;
        spanNs = grid.spanNs;
    }
    columns_.resize(count);
    lines_.clear();

    // With a type known, the chart draws the measured values: after
    // reference and filter; the readings before.
    if (series.Measuring()) {
        series.Span(endNs, spanNs, count, measured_, upTo_);
        const zm4::measure::MeasuredSpan& m = measured_;
        for (size_t c = 0; c < count; ++c) {
            const zm4::measure::MeasuredColumn& col = m.columns[c];
            columns_[c] = PlotColumn{col.count, col.min, col.max, col.breakBefore};
        }
        // The y axis takes in the limits too.
        double bottom = m.min, top = m.max;
        if (m.limits) {
            const QColor red(0xC8, 0x1E, 0x1E);
            lines_.push_back({m.limits->low, red, false});
            lines_.push_back({m.limits->high, red, false});
            bottom = m.count > 0 ? std::min(bottom, m.limits->low) : m.limits->low;
            top = m.count > 0 ? std::max(top, m.limits->high) : m.limits->high;
        }
        // The measuring range moves with the reference.
        const double shift = Measure->RangeShift();
        if (m.count == 0 && !m.limits)
            UpdateAxes(units_.RangeLow() + shift, units_.RangeHigh() + shift, shift);
        else
            UpdateAxes(bottom, top, shift);
        if (texts) {
            Measure->Show(m);
            FiguresLabel->setText(Measure->FiguresText(m, span));
        }
    } else {
        zm4::chart::Decimate(store, endNs, spanNs, count, shown_, upTo_);
        for (size_t c = 0; c < count; ++c) {
            const zm4::chart::Column& col = shown_.columns[c];
            columns_[c] = PlotColumn{col.count, units_.Value(col.min), units_.Value(col.max), col.breakBefore};
        }
        const zm4::chart::SpanStats& s = shown_.stats;
        if (s.count > 0)
            UpdateAxes(units_.Value(s.min), units_.Value(s.max), 0.0);
        else
            UpdateAxes(units_.RangeLow(), units_.RangeHigh(), 0.0);
        if (texts) FiguresLabel->setText(FiguresText(shown_.stats, units_, span));
    }
    Plot->SetColumns(columns_);
    Plot->SetLines(lines_);
}

// bottom, top: what the values shown reach; shift: where the measuring
// range lies against the sensor's own millimetres.
void TReadingsWindow::UpdateAxes(double bottom, double top, double shift) {
    const double span = static_cast<double>(SpanNs()) * 1e-9;
    const double low = units_.RangeLow() + shift, high = units_.RangeHigh() + shift;
    Plot->SetBand(std::pair(low, high));
    Plot->SetXAxis(-span, 0.0, false, QStringLiteral("time (s)"), QStringLiteral("s"));
    if (ScaleCombo->currentIndex() != 0) {
        bottom = low;
        top = high;
    }
    // A little room above and below; a flat trace gets a few counts.
    const double room = std::max((top - bottom) * 0.05, units_.Spread(8.0));
    Plot->SetYAxis(bottom - room, top + room, true,
                   units_.mm ? QStringLiteral("displacement (mm)") : QStringLiteral("reading (counts)"),
                   units_.mm ? QStringLiteral("mm") : QString());
}

void TReadingsWindow::ShowRecording() {
    const QString name = QFileInfo(readings_.RecordPath()).fileName();
    const QString rows = QString::number(static_cast<qulonglong>(readings_.RecordRows()));
    QString text;
    if (readings_.Recording())
        text = QStringLiteral("recording to %1: %2 readings written").arg(name, rows);
    else if (!readings_.RecordError().isEmpty())
        text = QStringLiteral("recording stopped: %1 (%2, %3 readings written)")
                   .arg(readings_.RecordError(), readings_.RecordPath(), rows);
    else if (readings_.Writing())
        text = QStringLiteral("writing the last readings to %1: %2 written").arg(name, rows);
    else if (!readings_.RecordPath().isEmpty())
        text = QStringLiteral("recorded %1 readings to %2").arg(rows, readings_.RecordPath());
    else
        text = QStringLiteral("not recording (Ctrl+R records)");
    if (RecordLabel->text() != text) RecordLabel->setText(text);
    const QString style = readings_.RecordError().isEmpty() ? QString() : QStringLiteral("color: #C00000");
    if (RecordLabel->styleSheet() != style) RecordLabel->setStyleSheet(style);
}
