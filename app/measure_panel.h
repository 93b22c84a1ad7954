// The "Measure" panel of the readings window: reference (Zero, Master...,
// Clear), a filter, tolerance limits with the judgement of the latest value,
// the counts below, within and above and Cp and Cpk of the span shown. The
// measuring itself is the measured series' (measure/), which TReadings feeds
// as the readings are taken; the panel sends the user's settings to it and
// shows what it holds.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "measure/measured_series.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;

// "Master value": the master piece's size in mm, typed in the user's
// locale or the C locale ("30,5" and "30.5" alike). Anything else is
// refused with a message and OK greyed; a value outside the sensor type's
// measuring range is warned of.
class TMasterDialog : public QDialog {
    Q_OBJECT
public:
    // type: TypeTable index, -1 when none is known.
    TMasterDialog(int type, QWidget* parent);

    QLineEdit* Edit;
    QLabel* Message;
    QPushButton* OkButton;

    // The value typed, when it is one.
    std::optional<double> Value() const;

private:
    void Check();
    int type_;
};

class TMeasurePanel : public QWidget {
    Q_OBJECT
public:
    TMeasurePanel(zm4::measure::MeasuredSeries& series, QWidget* parent);
    ~TMeasurePanel() override;

    QPushButton* ZeroButton;    // "Zero"
    QPushButton* MasterButton;  // "Master..."
    QPushButton* ClearButton;   // "Clear"
    QComboBox* FilterCombo;     // "none", "average 4" ... "median 51"
    QCheckBox* LimitsCheck;     // "limits"
    QDoubleSpinBox* LowEdit;    // "low", mm
    QDoubleSpinBox* HighEdit;   // "high", mm
    QLabel* ReferenceLabel;     // what the reference is doing
    QLabel* JudgementLabel;     // "OK" on green, "NG" on red; read out as "judgement: OK"
    QLabel* CountsLabel;        // below / within / above, Cp, Cpk

    // Asks for the master value in mm and calls answer with it; nothing
    // when the user gives up. The default is TMasterDialog, which leaves the
    // reception loop running. Tests put their own here.
    using MasterQuestion = std::function<void(std::function<void(double mm)> answer)>;
    MasterQuestion AskMaster;
    // The master dialog while it is open (the default question), else null.
    TMasterDialog* MasterDialog() const { return masterDialog_; }

    // What the reference adds to the sensor's millimetres (0 without one).
    double RangeShift() const;
    // Shows the judgement, the counts and the reference of a span of the
    // series; span stays valid while the panel lives (the window's own).
    void Show(const zm4::measure::MeasuredSpan& span);
    // The figures line of a span, in the form of the raw one, with p-p.
    static QString FiguresText(const zm4::measure::MeasuredSpan& span, double spanSeconds);

    // What the buttons do.
    void Zero();
    void Master(double mm);
    void Clear();

signals:
    // A setting changed: the chart draws again.
    void Changed();

public:
    // What the reference is doing, into ReferenceLabel.
    void ShowReference();

private:
    void ApplyFilter();
    void ApplyLimits();
    void ShowJudgement();
    void SuggestLimits();

    zm4::measure::MeasuredSeries& series_;
    const zm4::measure::MeasuredSpan* shown_ = nullptr;  // the last span shown (the window's)
    QPointer<TMasterDialog> masterDialog_;
};
