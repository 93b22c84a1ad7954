// The readings window, "zm4comm readings": a strip chart of the readings of
// the last 1, 10 or 60 s against time, newest at the right, in millimetres
// once the sensor type is known (its measuring range drawn as a band) and in
// counts before; the figures of the span shown; the state of the recording.
// It redraws on a timer, never per reading, from the measured series that
// TReadings feeds: each pixel column shows the least and the greatest value
// of its slice of time.
#pragma once

#include <QWidget>
#include <cstdint>
#include <vector>

#include "app/plot/plot.h"
#include "measure/measured_series.h"
#include "measure/readings_store.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class TForm1;
class TMeasurePanel;
class TPartsView;
class TReadings;
class TSpectrumView;

class TReadingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int RedrawMs = 40;  // 25 redraws a second
    // While the chart moves, its texts (the figures line, the Measure
    // panel's, the recording's rows) follow every fifth redraw, five times
    // a second: as often as a person reads a changing number, and laying a
    // selectable text out is most of what a redraw costs.
    static constexpr int TextEvery = 5;

    TReadingsWindow(TReadings& readings, TForm1& form);

    QComboBox* SpanCombo;   // "1 s", "10 s" (default), "60 s"
    QComboBox* ScaleCombo;  // "data", "measuring range"
    QPushButton* PauseButton;
    // The time plot: the trace as pixel columns (breaking where the
    // readings paused for long), the measuring range as a band, the limits
    // as lines; x in seconds before now.
    TPlot* Plot;
    QLabel* FiguresLabel;      // latest, min, max, mean, std dev, readings/s of the span
    QLabel* RecordLabel;       // the recording's file and rows
    QVBoxLayout* ChartLayout;  // Plot and FiguresLabel
    QTabWidget* Views;         // "Time" (ChartLayout), "Spectrum" and "Parts"
    TSpectrumView* Spectrum;   // the amplitude spectrum of the latest readings
    TPartsView* Parts;         // the parts found in the values, their log and control chart
    TMeasurePanel* Measure;    // "Measure": reference, filter, limits, judgement

    uint64_t SpanNs() const;
    bool Paused() const;
    void SetPaused(bool paused);
    // Draws the span again from the measured series, ending now (or where
    // the pause froze it); zoomed, the part of it in the box. texts: the
    // figures and the panel's texts too.
    void Redraw(bool texts = true);
    // The recording's state into RecordLabel.
    void ShowRecording();
    // What the last redraw drew of the readings before a type is known, and
    // of the measured values after.
    const zm4::chart::Decimation& Shown() const { return shown_; }
    const zm4::measure::MeasuredSpan& ShownMeasured() const { return measured_; }
    const zm4::chart::Units& ShownUnits() const { return units_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QHBoxLayout* MakeControls();
    QHBoxLayout* MakeMeasuring();
    void UpdateAxes(double bottom, double top, double shift);

    TReadings& readings_;
    TForm1& form_;
    QTimer* timer_;
    zm4::chart::Decimation shown_;
    zm4::measure::MeasuredSpan measured_;
    zm4::chart::Units units_;
    std::vector<PlotColumn> columns_;  // what the plot draws, kept between redraws
    std::vector<PlotLine> lines_;
    uint64_t endNs_ = 0;
    uint64_t upTo_ = 0;   // readings taken by the last redraw before a pause
    unsigned ticks_ = 0;  // of the redraw timer
};

// The figures line for a span in the given units.
QString FiguresText(const zm4::chart::SpanStats& stats, const zm4::chart::Units& units, double spanSeconds);
