// The "Spectrum" view of the readings window: the amplitude spectrum of the
// latest N readings (the sensor's millimetres, before reference and filter)
// against frequency, computed about four times a second by the measurement
// library, its five largest peaks marked on the chart and listed below it.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/readings_store.h"

class QChart;
class QChartView;
class QComboBox;
class QLabel;
class QLineSeries;
class QLogValueAxis;
class QScatterSeries;
class QTimer;
class QValueAxis;

namespace zm4::measure {
class Welch;
}

struct SpectrumPeak {
    double hz = 0.0;
    double amplitude = 0.0;  // in the unit of the values: mm, or counts before a type is known
};

class TSpectrumView : public QWidget {
    Q_OBJECT
public:
    static constexpr int UpdateMs = 250;  // four times a second
    static constexpr int Peaks = 5;

    explicit TSpectrumView(QWidget* parent);
    ~TSpectrumView() override;

    QComboBox* SizeCombo;  // N: "1024" ... "65536", default "8192"
    QComboBox* AxisCombo;  // "linear", "logarithmic"
    QChartView* ChartView;
    QChart* Chart;
    QLineSeries* Curve;         // amplitude against Hz
    QScatterSeries* PeakMarks;  // the largest peaks
    QValueAxis* AxisHz;         // linear frequency axis
    QLogValueAxis* AxisLogHz;   // logarithmic frequency axis
    QValueAxis* AxisAmplitude;
    QLabel* PeaksLabel;  // the peaks as text, largest first: "37.0 Hz  0.050 mm"

    size_t Size() const;  // N
    bool Logarithmic() const;
    // The latest Size() readings of the store, as TypeTable index `type`
    // reads them (-1: counts), into the spectrum and the peaks; waits
    // while the store has fewer.
    void Compute(const zm4::chart::ReadingStore& store, int type, uint64_t upTo = UINT64_MAX);
    // What the last computation found, largest first.
    const std::vector<SpectrumPeak>& ShownPeaks() const { return peaks_; }
    double SampleRate() const { return sampleRate_; }
    uint64_t Computations() const { return computations_; }
    // The time the computations took, in the window's thread.
    uint64_t ComputeNs() const { return computeNs_; }

signals:
    // The timer asks for a computation; the window answers with Compute
    // unless paused.
    void Due();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void ComputeFrom(const zm4::chart::ReadingStore& store, int type, uint64_t upTo);
    void Draw(const std::vector<double>& amplitude, double binHz, bool micrometres, bool mm);
    void UseAxis();

    QTimer* timer_;
    std::unique_ptr<zm4::measure::Welch> welch_;  // its FFT set up once for N
    std::vector<double> values_;                  // the readings in the unit
    std::vector<SpectrumPeak> peaks_;
    double sampleRate_ = 0.0;
    uint64_t computations_ = 0;
    uint64_t computeNs_ = 0;
    QString unit_;
};
