// The "Parts" view of the readings window: how the values are cut into parts
// (a cycle with its values, a hold, a trim, tolerance limits), the parts so
// far as a table with OK and NG in words and colour, the counts and figures
// over them, and the individuals control chart of their values: the centre,
// the control limits, the tolerance limits, points outside the control
// limits marked. The parts themselves are found by the measured series
// (measure/) as the readings are taken, whether this view is shown or not;
// the view sends the settings there and shows what it holds.
#pragma once

#include <QPointF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/plot/plot.h"
#include "measure/parts.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace zm4::measure {
class MeasuredSeries;
}

class TPartsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int UpdateMs = 250;
    // The table and the chart show the latest parts; "Save parts..." writes all.
    static constexpr int TableRows = 1000;
    static constexpr int ChartParts = 200;

    TPartsView(zm4::measure::MeasuredSeries& series, QWidget* parent);

    QComboBox* CycleCombo;     // "cycle": "time", "count", "above", "below"
    QLineEdit* CycleEdit;      // MS, N or ENTER in mm
    QLineEdit* LeaveEdit;      // LEAVE in mm (above, below; empty: ENTER)
    QComboBox* HoldCombo;      // "hold": "average", "peak", "bottom", "pp", "sample"
    QLineEdit* TrimEdit;       // "trim": ms
    QLineEdit* LimitsEdit;     // "limits": LOW,HIGH in mm; empty: none
    QLabel* MessageLabel;      // why a setting is refused, in fuchsia
    QPushButton* SaveButton;   // "Save parts..."
    QPushButton* ResetButton;  // "Reset parts"
    QTableWidget* Table;       // part, start s, value mm, judgement
    QLabel* CountsLabel;       // parts, OK, NG, incomplete; mean, s, Cp, Cpk, outside
    TPlot* Chart;              // the individuals chart

    // The settings of the fields, or the reason they are none.
    std::optional<zm4::measure::PartSettings> Settings(QString& why) const;
    // Sends the fields' settings to the series (starting the parts again)
    // or shows why they are refused; true when sent.
    bool Apply();
    // Shows what the series holds now.
    void Refresh();
    // The part log as csv into path; false with the reason shown.
    bool SaveParts(const QString& path);
    void ResetParts();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void ShowCycleFields();
    void Fill();
    void Draw();

    zm4::measure::MeasuredSeries& series_;
    QTimer* timer_;
    uint64_t shownChanges_ = UINT64_MAX;
    uint64_t shownFirst_ = 0;  // number of the part in the table's first row
    std::vector<QPointF> curve_, marks_;
    std::vector<PlotLine> lines_;
};
