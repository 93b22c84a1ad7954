#include "app/readings_window.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "app/Unit1.h"
#include "app/measure_panel.h"
#include "app/readings.h"
#include "app/spectrum_view.h"
#include "protocol/readout.h"
#include "serial/clock.h"

using zm4::chart::Units;

QString FixedText(double value, int decimals) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return QStringLiteral("?");
    return QString::fromLatin1(text, static_cast<int>(end - text));
}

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
// More breaks than this in one span join the rest into the last piece.
constexpr size_t kMaxPieces = 64;

}  // namespace

TReadingsWindow::TReadingsWindow(TReadings& readings, TForm1& form)
    : QWidget(&form, Qt::Window), readings_(readings), form_(form) {
    setWindowTitle(QStringLiteral("zm4comm readings"));
    // Closing the main window ends the program, whether this one is open or not.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(980, 440);

    QHBoxLayout* top = MakeControls();
    MakeChart();
    FiguresLabel = new QLabel(this);
    FiguresLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    RecordLabel = new QLabel(this);
    RecordLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The chart and its figures in a layout of their own, which a view
    // beside the chart can wrap.
    ChartLayout = new QVBoxLayout;
    ChartLayout->setContentsMargins(0, 0, 0, 0);
    ChartLayout->addWidget(ChartView, 1);
    ChartLayout->addWidget(FiguresLabel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(top);
    layout->addLayout(MakeMeasuring(), 1);
    layout->addWidget(RecordLabel);

    timer_ = new QTimer(this);
    timer_->setInterval(RedrawMs);
    connect(timer_, &QTimer::timeout, this, [this] {
        ShowRecording();
        if (!Paused()) Redraw();
    });
    ShowRecording();
}

// The chart and its figures as the "Time" tab, the "Spectrum" tab beside
// it, and the "Measure" panel to their right.
QHBoxLayout* TReadingsWindow::MakeMeasuring() {
    auto* timePage = new QWidget(this);
    timePage->setLayout(ChartLayout);
    Views = new QTabWidget(this);
    Spectrum = new TSpectrumView(Views);
    Views->addTab(timePage, QStringLiteral("&Time"));
    Views->addTab(Spectrum, QStringLiteral("Spe&ctrum"));
    Measure = new TMeasurePanel(this);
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
        if (const zm4::chart::ReadingStore* store = readings_.Store()) Spectrum->Compute(*store, SensorType());
    });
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
        if (!paused) Redraw();
    });
    return top;
}

// The chart: its axes, the measuring range as a band, the trace.
void TReadingsWindow::MakeChart() {
    Chart = new QChart;
    Chart->legend()->hide();
    Chart->setLocalizeNumbers(false);  // axis labels as the C locale writes them
    Chart->setMargins(QMargins(4, 4, 4, 4));
    Chart->setBackgroundRoundness(0);
    AxisX = new QValueAxis;
    AxisX->setTitleText(QStringLiteral("time (s)"));
    AxisX->setLabelFormat(QStringLiteral("%g"));
    AxisY = new QValueAxis;
    Chart->addAxis(AxisX, Qt::AlignBottom);
    Chart->addAxis(AxisY, Qt::AlignLeft);

    // The band's lines belong to it: the chart deletes the band, and the
    // band its lines after it.
    Band = new QAreaSeries;
    bandHigh_ = new QLineSeries(Band);
    bandLow_ = new QLineSeries(Band);
    Band->setUpperSeries(bandHigh_);
    Band->setLowerSeries(bandLow_);
    Band->setPen(Qt::NoPen);
    Band->setBrush(QColor(0x30, 0x90, 0x30, 0x30));
    Chart->addSeries(Band);
    Band->attachAxis(AxisX);
    Band->attachAxis(AxisY);

    Trace = new QLineSeries;
    QPen pen(QColor(0x10, 0x30, 0xA0));
    pen.setWidth(1);
    pen.setCosmetic(true);
    Trace->setPen(pen);
    Chart->addSeries(Trace);
    Trace->attachAxis(AxisX);
    Trace->attachAxis(AxisY);
    pieces_.push_back(Trace);

    // The limits, drawn while they are on.
    for (QLineSeries** limit : {&LowLimit, &HighLimit}) {
        *limit = new QLineSeries;
        QPen limitPen(QColor(0xC8, 0x1E, 0x1E));
        limitPen.setCosmetic(true);
        (*limit)->setPen(limitPen);
        (*limit)->setVisible(false);
        Chart->addSeries(*limit);
        (*limit)->attachAxis(AxisX);
        (*limit)->attachAxis(AxisY);
    }

    ChartView = new QChartView(Chart, this);
    ChartView->setMinimumSize(320, 160);
}

uint64_t TReadingsWindow::SpanNs() const { return kSpansNs[std::clamp(SpanCombo->currentIndex(), 0, 2)]; }

bool TReadingsWindow::Paused() const { return PauseButton->isChecked(); }

void TReadingsWindow::SetPaused(bool paused) { PauseButton->setChecked(paused); }

void TReadingsWindow::showEvent(QShowEvent* event) {
    timer_->start();
    QWidget::showEvent(event);
}

void TReadingsWindow::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

int TReadingsWindow::SensorType() const {
    // The type whose range the window found with "p?: get type".
    for (size_t i = 0; i < zm4::TypeTable.size(); ++i)
        if (zm4::TypeTable[i].center == form_.SensorCenter && zm4::TypeTable[i].halfRange == form_.SensorHalfRange)
            return static_cast<int>(i);
    return -1;
}

namespace {

// Two points a pixel column that has readings, its least and its greatest;
// the trace in pieces: it breaks where no reading came for much longer than
// their spacing (a sensor away, a port closed).
template <class Column, class Value>
std::vector<QList<QPointF>> ColumnPieces(const std::vector<Column>& columns, double span, Value value) {
    std::vector<QList<QPointF>> pieces(1);
    const double width = span / static_cast<double>(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
        const Column& col = columns[c];
        if (col.count == 0) continue;
        if (col.breakBefore && !pieces.back().isEmpty() && pieces.size() < kMaxPieces) pieces.emplace_back();
        QList<QPointF>& points = pieces.back();
        const double x = -span + width * (static_cast<double>(c) + 0.5);
        const double lo = value(col.min), hi = value(col.max);
        // Alternating the order keeps the line between two columns short.
        if (points.size() % 4 == 0) {
            points.append({x, lo});
            points.append({x, hi});
        } else {
            points.append({x, hi});
            points.append({x, lo});
        }
    }
    return pieces;
}

}  // namespace

void TReadingsWindow::Redraw() {
    const zm4::chart::ReadingStore* store = readings_.Store();
    if (store == nullptr) return;
    // Paused, the span keeps its end and its readings; the readings go on
    // into the store.
    if (!Paused() || endNs_ == 0) {
        endNs_ = zm4::MonotonicNs();
        upTo_ = store->Appended();
    }
    units_ = Units::For(form_.SensorCenter, form_.SensorHalfRange);
    const uint64_t spanNs = SpanNs();
    const size_t columns = static_cast<size_t>(std::max(1.0, std::floor(Chart->plotArea().width())));
    const double span = static_cast<double>(spanNs) * 1e-9;

    // With a type known, the chart draws the measured values: after
    // reference and filter; the readings before.
    Measure->CatchUp(*store, SensorType(), kSpansNs[2]);
    if (Measure->Measuring()) {
        const MeasuredSpan& m = Measure->Span(*store, endNs_, spanNs, columns, upTo_);
        DrawPieces(ColumnPieces(m.columns, span, [](double v) { return v; }));
        // The y axis takes in the limits too.
        double bottom = m.count > 0 ? m.min : m.low, top = m.count > 0 ? m.max : m.high;
        if (m.limits) {
            bottom = std::min(bottom, m.low);
            top = std::max(top, m.high);
        }
        LowLimit->replace(QList<QPointF>{{-span, m.low}, {0.0, m.low}});
        HighLimit->replace(QList<QPointF>{{-span, m.high}, {0.0, m.high}});
        LowLimit->setVisible(m.limits);
        HighLimit->setVisible(m.limits);
        // The measuring range moves with the reference.
        const double shift = Measure->RangeShift();
        if (m.count == 0 && !m.limits)
            UpdateAxes(units_.RangeLow() + shift, units_.RangeHigh() + shift, shift);
        else
            UpdateAxes(bottom, top, shift);
        FiguresLabel->setText(Measure->FiguresText(span));
        return;
    }
    zm4::chart::Decimate(*store, endNs_, spanNs, columns, shown_, upTo_);
    LowLimit->setVisible(false);
    HighLimit->setVisible(false);
    DrawPieces(ColumnPieces(shown_.columns, span, [this](uint32_t v) { return units_.Value(v); }));
    const zm4::chart::SpanStats& s = shown_.stats;
    if (s.count > 0)
        UpdateAxes(units_.Value(s.min), units_.Value(s.max), 0.0);
    else
        UpdateAxes(units_.RangeLow(), units_.RangeHigh(), 0.0);
    FiguresLabel->setText(FiguresText(shown_.stats, units_, span));
}

// Each piece of the trace in a line series of its own: Trace the first, the
// others made as they are first needed and emptied while not.
void TReadingsWindow::DrawPieces(const std::vector<QList<QPointF>>& pieces) {
    while (pieces_.size() < pieces.size()) {
        auto* series = new QLineSeries;
        series->setPen(Trace->pen());
        Chart->addSeries(series);
        series->attachAxis(AxisX);
        series->attachAxis(AxisY);
        pieces_.push_back(series);
    }
    for (size_t i = 0; i < pieces_.size(); ++i) {
        if (i < pieces.size())
            pieces_[i]->replace(pieces[i]);
        else if (pieces_[i]->count() > 0)
            pieces_[i]->clear();
    }
}

// bottom, top: what the readings shown reach; shift: where the measuring
// range lies against the sensor's own millimetres.
void TReadingsWindow::UpdateAxes(double bottom, double top, double shift) {
    const double span = static_cast<double>(SpanNs()) * 1e-9;
    const double low = units_.RangeLow() + shift, high = units_.RangeHigh() + shift;
    bandHigh_->replace(QList<QPointF>{{-span, high}, {0.0, high}});
    bandLow_->replace(QList<QPointF>{{-span, low}, {0.0, low}});
    AxisX->setRange(-span, 0.0);
    AxisY->setTitleText(units_.mm ? QStringLiteral("displacement (mm)") : QStringLiteral("reading (counts)"));

    if (ScaleCombo->currentIndex() != 0) {
        bottom = low;
        top = high;
    }
    // A little room above and below; a flat trace gets a few counts.
    const double room = std::max((top - bottom) * 0.05, units_.Spread(8.0));
    AxisY->setRange(bottom - room, top + room);
    AxisY->setLabelFormat(units_.mm ? QStringLiteral("%.3f") : QStringLiteral("%.0f"));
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
    RecordLabel->setStyleSheet(readings_.RecordError().isEmpty() ? QString() : QStringLiteral("color: #C00000"));
}
