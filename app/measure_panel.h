// The "Measure" panel of the readings window: reference (Zero, Master...,
// Clear), a filter, tolerance limits with the judgement of the latest value,
// the counts below, within and above and Cp and Cpk of the span shown. The
// measuring itself is the measurement library's; the panel feeds it the
// readings of the chart's store in their order, keeps what it gives back
// beside the store for the chart to draw, and shows its figures.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "measure/readings_store.h"
#include "measure/statistics.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace zm4::measure {
class Pipeline;
}

// What the chart draws of a span of measured values.
struct MeasuredColumn {
    uint32_t count = 0;  // values in the column
    double min = 0.0, max = 0.0;
    // The trace breaks before this column, as the raw one does
    // (zm4::chart::Column).
    bool breakBefore = false;
    uint64_t gapNs = 0;  // from the value before (in the span) to its first
};

struct MeasuredSpan {
    std::vector<MeasuredColumn> columns;  // oldest first, as zm4::chart::Decimation
    uint64_t readings = 0;                // readings in the span, values or not
    double perSecond = 0.0;               // readings over the part of the span watched
    uint64_t count = 0;                   // values in the span
    double latest = 0.0, min = 0.0, max = 0.0, mean = 0.0, stddev = 0.0, pp = 0.0;
    bool limits = false;  // limits on and valid
    double low = 0.0, high = 0.0;
    uint64_t below = 0, within = 0, above = 0;
    std::optional<double> cp, cpk;  // none when sigma is 0
    bool latestOk = false;          // the judgement of the latest value
};

class TMeasurePanel : public QWidget {
    Q_OBJECT
public:
    explicit TMeasurePanel(QWidget* parent);
    ~TMeasurePanel() override;

    QPushButton* ZeroButton;    // "Zero"
    QPushButton* MasterButton;  // "Master..."
    QPushButton* ClearButton;   // "Clear"
    QComboBox* FilterCombo;     // "none", "average 4" ... "median 51"
    QCheckBox* LimitsCheck;     // "limits"
    QDoubleSpinBox* LowEdit;    // "low", mm
    QDoubleSpinBox* HighEdit;   // "high", mm
    QLabel* ReferenceLabel;     // what the reference is doing
    QLabel* JudgementLabel;     // "OK" on green, "NG" on red
    QLabel* CountsLabel;        // below / within / above, Cp, Cpk

    // Asks for the master value in mm and calls answer with it; nothing
    // when the user gives up. The default is a dialog that leaves the
    // reception loop running. Tests put their own here.
    using MasterQuestion = std::function<void(std::function<void(double mm)> answer)>;
    MasterQuestion AskMaster;

    // Takes the readings that the store got since the last call through the
    // measurement for the sensor type of TypeTable index `type` (-1: none
    // known, nothing is measured). A change of type starts the measurement
    // again from the readings of the last `restartNs` before the newest.
    void CatchUp(const zm4::chart::ReadingStore& store, int type, uint64_t restartNs);
    // What the reference adds to the sensor's millimetres (0 without one).
    double RangeShift() const;
    // Whether measured values are there to draw.
    bool Measuring() const { return type_ >= 0; }
    // The measured values of [endNs - spanNs, endNs] in `columns` slices of
    // time, and the figures of the span; only the first upTo readings ever
    // appended count. Shows the judgement and the counts.
    const MeasuredSpan& Span(const zm4::chart::ReadingStore& store, uint64_t endNs, uint64_t spanNs, size_t columns,
                             uint64_t upTo);
    const MeasuredSpan& Shown() const { return span_; }
    // The figures line of the span shown, in the form of the raw one, with p-p.
    QString FiguresText(double spanSeconds) const;

    // What the buttons do.
    void Zero();
    void Master(double mm);
    void Clear();

signals:
    // A setting changed: the chart draws again.
    void Changed();

private:
    void Restart();
    void TakeWaiting();
    void Store(double t, double value);
    void ApplyFilter();
    void ApplyLimits();
    void ShowJudgement();

public:
    // What the reference is doing, into ReferenceLabel.
    void ShowReference();

private:
    void SuggestLimits();

    std::unique_ptr<zm4::measure::Pipeline> pipeline_;
    // The value of reading number seq (counted from the first appended) at
    // seq & (Capacity - 1), NaN where the pipeline gave none; valid for
    // seq in [from_, next_).
    std::unique_ptr<double[]> values_;
    uint64_t from_ = 0, next_ = 0;
    // The figures of whole blocks of kBlock values (by reading number),
    // kept so that a long span costs one pass over its values, not two.
    static constexpr uint64_t kBlock = 4096;
    static constexpr uint64_t kSettled = 256;  // more than a reference holds back
    struct Block {
        uint64_t start = UINT64_MAX;
        uint64_t generation = 0;
        bool limits = false;
        zm4::measure::Limits band;
        zm4::measure::Statistics stats;
        zm4::measure::LimitCounts counts;
    };
    std::vector<Block> blocks_ = std::vector<Block>(zm4::chart::ReadingStore::Capacity / kBlock + 2);
    uint64_t generation_ = 0;
    int type_ = -1;
    const zm4::chart::ReadingStore* store_ = nullptr;
    MeasuredSpan span_;
};
