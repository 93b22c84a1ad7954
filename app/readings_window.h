// The readings window, "zm4comm readings": a strip chart of the readings of
// the last 1, 10 or 60 s against time, newest at the right, in millimetres
// once the sensor type is known (its measuring range drawn as a band) and in
// counts before; the figures of the span shown; the state of the recording.
// It redraws on a timer, never per reading, from the store that TReadings
// fills: each pixel column shows the least and the greatest reading of its
// slice of time.
#pragma once

#include <QList>
#include <QPointF>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "measure/readings_store.h"

class QAreaSeries;
class QChart;
class QChartView;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineSeries;
class QPushButton;
class QTabWidget;
class QTimer;
class QValueAxis;
class QVBoxLayout;
class TForm1;
class TMeasurePanel;
class TReadings;
class TSpectrumView;

class TReadingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int RedrawMs = 40;  // 25 redraws a second

    TReadingsWindow(TReadings& readings, TForm1& form);

    QComboBox* SpanCombo;   // "1 s", "10 s" (default), "60 s"
    QComboBox* ScaleCombo;  // "data", "measuring range"
    QPushButton* PauseButton;
    QChartView* ChartView;
    QChart* Chart;
    // Two points a pixel column: its least and greatest reading. Where the
    // readings pause for long, the trace goes on in further series.
    QLineSeries* Trace;
    QAreaSeries* Band;  // the measuring range
    QValueAxis* AxisX;  // seconds before now
    QValueAxis* AxisY;
    QLabel* FiguresLabel;               // latest, min, max, mean, std dev, readings/s of the span
    QLabel* RecordLabel;                // the recording's file and rows
    QVBoxLayout* ChartLayout;           // ChartView and FiguresLabel
    QTabWidget* Views;                  // "Time" (ChartLayout) and "Spectrum"
    TSpectrumView* Spectrum;            // the amplitude spectrum of the latest readings
    TMeasurePanel* Measure;             // "Measure": reference, filter, limits, judgement
    QLineSeries *LowLimit, *HighLimit;  // the limits, while on

    uint64_t SpanNs() const;
    bool Paused() const;
    void SetPaused(bool paused);
    // Draws the span again from the store, ending now (or where the pause
    // froze it).
    void Redraw();
    // The recording's state into RecordLabel.
    void ShowRecording();
    // What the last redraw drew of the readings, before a type is known
    // (after, Measure->Shown() has the values drawn).
    const zm4::chart::Decimation& Shown() const { return shown_; }
    const zm4::chart::Units& ShownUnits() const { return units_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QHBoxLayout* MakeControls();
    void MakeChart();
    QHBoxLayout* MakeMeasuring();
    void UpdateAxes(double bottom, double top, double shift);
    void DrawPieces(const std::vector<QList<QPointF>>& pieces);
    int SensorType() const;

    TReadings& readings_;
    TForm1& form_;
    QTimer* timer_;
    QLineSeries* bandHigh_;
    QLineSeries* bandLow_;
    std::vector<QLineSeries*> pieces_;  // of the trace, Trace first
    zm4::chart::Decimation shown_;
    zm4::chart::Units units_;
    uint64_t endNs_ = 0;
    uint64_t upTo_ = 0;  // readings appended by the last redraw before a pause
};

// Numbers for the user as the C locale writes them, whatever the user's.
QString FixedText(double value, int decimals);
// The figures line for a span in the given units.
QString FiguresText(const zm4::chart::SpanStats& stats, const zm4::chart::Units& units, double spanSeconds);
