// The "Spectrum" view of the readings window: the amplitude spectrum of the
// latest N readings (the sensor's millimetres, before reference and filter)
// against frequency, computed about four times a second by the measurement
// library, its five largest peaks marked on the chart and listed below it.
#pragma once

#include <QPointF>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "measure/readings_store.h"

class QComboBox;
class QLabel;
class QTimer;
class TPlot;

struct SpectrumPeak {
    double hz = 0.0;
    double amplitude = 0.0;  // in the unit of the values: mm, or counts before a type is known
};

// The computation away from the window's thread: the reception loop pumps
// the window's messages, and a spectrum of 65536 values takes milliseconds
// that the loop must not wait for. One request at a time; the result comes
// back as a queued call.
class TSpectrumWorker;

class TSpectrumView : public QWidget {
    Q_OBJECT
public:
    static constexpr int UpdateMs = 250;  // four times a second
    static constexpr int Peaks = 5;

    explicit TSpectrumView(QWidget* parent);
    ~TSpectrumView() override;  // waits for a computation under way

    QComboBox* SizeCombo;  // N: "1024" ... "65536", default "8192"
    QComboBox* AxisCombo;  // "linear", "logarithmic"
    // Amplitude against Hz, the largest peaks marked.
    TPlot* Plot;
    // The peaks as text, largest first: "37.0 Hz  0.050 mm"; read out as
    // "peaks: " and the text.
    QLabel* PeaksLabel;

    size_t Size() const;  // N
    bool Logarithmic() const;
    // Asks for the spectrum of the latest Size() readings of the store, as
    // TypeTable index `type` reads them (-1: counts); says what it waits for
    // while the store has fewer. The result is shown when it comes, unless
    // frozen by then; a request while one is under way is left out.
    void Compute(const zm4::chart::ReadingStore& store, int type);
    // Frozen (the window paused): results that come are not shown.
    void SetFrozen(bool frozen) { frozen_ = frozen; }
    // The peaks of the last result shown, largest first: those that stand
    // out of the noise (at least 1 % of the largest, and not 0 in the unit
    // shown).
    const std::vector<SpectrumPeak>& ShownPeaks() const { return peaks_; }
    double SampleRate() const { return sampleRate_; }
    // Results shown.
    uint64_t Computations() const { return computations_; }
    // Time spent on the spectra: in the window's thread (taking the readings
    // and drawing) and the worker's processor time.
    uint64_t WindowThreadNs() const { return windowNs_; }
    uint64_t WorkerCpuNs() const;

signals:
    // The timer asks for a computation; the window answers with Compute
    // unless paused.
    void Due();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void Show();  // the worker's result, in the window's thread
    void Draw(std::vector<QPointF>& points, double binHz, double nyquist, bool micrometres, bool mm);
    void SetPeaksText(const QString& text);

    QTimer* timer_;
    std::unique_ptr<TSpectrumWorker> worker_;
    std::vector<SpectrumPeak> peaks_;
    double sampleRate_ = 0.0;
    uint64_t computations_ = 0;
    uint64_t windowNs_ = 0;
    bool frozen_ = false;
    QString unit_;
    std::vector<QPointF> marks_;
};
