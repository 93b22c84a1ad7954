/*
 * Builds the view's widgets, turns the fields into part settings and redraws the results from the
 * part log that the series holds. A change in a field calls Apply, which has Settings parse the
 * fields and hands a changed result to the series; Refresh then reads the log back. A timer calls
 * Refresh as well while the view is visible, and Refresh goes on to Fill and Draw only when the
 * log's change count has moved. Between calls, shownFirst_ ties the table's rows to places in the
 * log.
 */
#include "app/parts_view.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/numbers.h"
#include "measure/measured_series.h"
#include "measure/part_log.h"
#include "measure/values.h"

using zm4::measure::Judgement;
using zm4::measure::Part;
using zm4::measure::PartLog;
using zm4::measure::PartSettings;

namespace {

const QColor kOk(0, 128, 0), kNg(200, 0, 0);
// Draw dashes both the control and the tolerance lines, so colour alone tells them apart.
const QColor kCentre(40, 40, 40), kControl(200, 90, 0), kTolerance(0, 90, 200);

// Four decimals show steps of 0.1 micrometre. Fill also uses this for seconds, Cp and Cpk, with
// fewer decimals.
QString Mm(double value, int decimals = 4) { return FixedText(value, decimals); }

// The & in the text gives the field an Alt key through the buddy link, so the field must exist
// before its label and the marked letters must differ from each other.
QLabel* Buddy(const QString& text, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(field);
    return label;
}

}  // namespace

TPartsView::TPartsView(zm4::measure::MeasuredSeries& series, QWidget* parent) : QWidget(parent), series_(series) {
    CycleCombo = new QComboBox(this);
    // The words are passed to ParseCycle as they stand, and ShowCycleFields and Settings go by
    // their positions: the two level kinds must stay at index 2 and above.
    CycleCombo->addItems(
        {QStringLiteral("time"), QStringLiteral("count"), QStringLiteral("above"), QStringLiteral("below")});
    CycleCombo->setAccessibleName(QStringLiteral("cycle"));
    CycleCombo->setToolTip(
        QStringLiteral("time: a part every MS ms; count: every N values; above/below: a part while the values "
                       "lie beyond ENTER, until they pass LEAVE"));
    // Together with the first cycle kind this makes "time:1000", a part every 1000 ms, so the
    // fields hold a complete setting from the start.
    CycleEdit = new QLineEdit(QStringLiteral("1000"), this);
    CycleEdit->setAccessibleName(QStringLiteral("cycle value"));
    LeaveEdit = new QLineEdit(this);
    LeaveEdit->setAccessibleName(QStringLiteral("leave"));
    LeaveEdit->setPlaceholderText(QStringLiteral("= enter"));
    HoldCombo = new QComboBox(this);
    HoldCombo->addItems({QStringLiteral("average"), QStringLiteral("peak"), QStringLiteral("bottom"),
                         QStringLiteral("pp"), QStringLiteral("sample")});
    HoldCombo->setAccessibleName(QStringLiteral("hold"));
    HoldCombo->setToolTip(QStringLiteral("the part's value: its mean, highest, lowest, peak to peak, first"));
    TrimEdit = new QLineEdit(QStringLiteral("0"), this);
    TrimEdit->setAccessibleName(QStringLiteral("trim"));
    TrimEdit->setToolTip(QStringLiteral("milliseconds left out at each end of a part"));
    LimitsEdit = new QLineEdit(this);
    LimitsEdit->setAccessibleName(QStringLiteral("limits"));
    LimitsEdit->setPlaceholderText(QStringLiteral("LOW,HIGH"));
    LimitsEdit->setToolTip(QStringLiteral("tolerance limits of a part's value in mm; empty: none"));
    for (QLineEdit* e : {CycleEdit, LeaveEdit, TrimEdit, LimitsEdit}) e->setMaximumWidth(90);
    SaveButton = new QPushButton(QStringLiteral("Save parts..."), this);
    ResetButton = new QPushButton(QStringLiteral("Reset parts"), this);
    MessageLabel = new QLabel(this);
    MessageLabel->setStyleSheet(QStringLiteral("color: fuchsia"));

    auto* settings = new QHBoxLayout;
    settings->addWidget(Buddy(QStringLiteral("cycl&e:"), CycleCombo, this));
    settings->addWidget(CycleCombo);
    settings->addWidget(CycleEdit);
    settings->addWidget(Buddy(QStringLiteral("lea&ve:"), LeaveEdit, this));
    settings->addWidget(LeaveEdit);
    settings->addWidget(Buddy(QStringLiteral("h&old:"), HoldCombo, this));
    settings->addWidget(HoldCombo);
    settings->addWidget(Buddy(QStringLiteral("tri&m ms:"), TrimEdit, this));
    settings->addWidget(TrimEdit);
    settings->addWidget(Buddy(QStringLiteral("lim&its mm:"), LimitsEdit, this));
    settings->addWidget(LimitsEdit);
    settings->addStretch(1);
    settings->addWidget(SaveButton);
    settings->addWidget(ResetButton);

    Table = new QTableWidget(0, 4, this);
    Table->setHorizontalHeaderLabels(
        {QStringLiteral("part"), QStringLiteral("start s"), QStringLiteral("value mm"), QStringLiteral("judgement")});
    Table->setAccessibleName(QStringLiteral("parts"));
    Table->verticalHeader()->setVisible(false);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Table->setMinimumWidth(300);
    Chart = new TPlot(this);
    Chart->setAccessibleName(QStringLiteral("control chart"));
    Chart->SetXAxis(0.0, 1.0, false, QStringLiteral("part"), QString());
    Chart->SetYAxis(0.0, 1.0, true, QStringLiteral("value (mm)"), QStringLiteral("mm"));
    CountsLabel = new QLabel(this);
    CountsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* right = new QVBoxLayout;
    right->addWidget(Chart, 1);
    right->addWidget(CountsLabel);
    auto* body = new QHBoxLayout;
    body->addWidget(Table);
    body->addLayout(right, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(settings);
    layout->addWidget(MessageLabel);
    layout->addLayout(body, 1);

    timer_ = new QTimer(this);
    timer_->setInterval(UpdateMs);
    connect(timer_, &QTimer::timeout, this, &TPartsView::Refresh);
    // activated comes only from the user's choice, so setting the index from code sends nothing.
    // The number in CycleEdit stays when the kind changes: "time:1000" becomes "count:1000" and is
    // applied at once.
    connect(CycleCombo, &QComboBox::activated, this, [this] {
        ShowCycleFields();
        Apply();
    });
    connect(HoldCombo, &QComboBox::activated, this, [this] { Apply(); });
    for (QLineEdit* e : {CycleEdit, LeaveEdit, TrimEdit, LimitsEdit})
        connect(e, &QLineEdit::editingFinished, this, [this] { Apply(); });
    connect(SaveButton, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save parts"),
                                                          QStringLiteral("parts.csv"), QStringLiteral("csv (*.csv)"));
        if (!path.isEmpty()) SaveParts(path);
    });
    connect(ResetButton, &QPushButton::clicked, this, &TPartsView::ResetParts);
    // These come last because Apply writes to MessageLabel and, through Refresh, fills the table,
    // the chart and the counts, which must all exist by then.
    ShowCycleFields();
    Apply();
}

void TPartsView::ShowCycleFields() {
    const int kind = CycleCombo->currentIndex();
    const bool level = kind >= 2;
    LeaveEdit->setEnabled(level);
    CycleEdit->setToolTip(kind == 0   ? QStringLiteral("MS: the period in milliseconds")
                          : kind == 1 ? QStringLiteral("N: values per part")
                                      : QStringLiteral("ENTER: the level in mm where a part begins"));
    CycleEdit->setPlaceholderText(kind == 0   ? QStringLiteral("MS")
                                  : kind == 1 ? QStringLiteral("N")
                                              : QStringLiteral("ENTER"));
}

// Writes why only when it refuses; Apply counts on it staying empty otherwise to clear the old
// message. The first bad field ends the check, so one reason is shown at a time.
std::optional<PartSettings> TPartsView::Settings(QString& why) const {
    PartSettings s;
    std::string error;
    // The fields make the text zm4ctl takes, and the same parser reads it.
    std::string cycle = CycleCombo->currentText().toStdString() + ":" + CycleEdit->text().trimmed().toStdString();
    const QString leave = LeaveEdit->text().trimmed();
    // LEAVE counts for the level kinds only, so text left in the disabled field does no harm to
    // "time" or "count". With "above", 0.5 and 0.4 the text is "above:0.5:0.4"; with LEAVE empty
    // it is "above:0.5".
    if (CycleCombo->currentIndex() >= 2 && !leave.isEmpty()) {
        cycle += ':';
        cycle += leave.toStdString();
    }
    if (!zm4::measure::ParseCycle(cycle, s.cycle, error) ||
        !zm4::measure::ParseHold(HoldCombo->currentText().toStdString(), s.hold, error)) {
        why = QString::fromStdString(error);
        return std::nullopt;
    }
    const QString trim = TrimEdit->text().trimmed();
    // An empty trim keeps the default of PartSettings. ReadNumber takes either decimal mark here,
    // whereas the cycle and the limits go to their own parsers as typed.
    if (!trim.isEmpty() && (!ReadNumber(trim, s.trimMs) || s.trimMs < 0)) {
        why = QStringLiteral("the trim must be 0 ms or more: ") + trim;
        return std::nullopt;
    }
    const QString limits = LimitsEdit->text().trimmed();
    if (!limits.isEmpty()) {
        zm4::measure::Limits l;
        if (!zm4::measure::ParseLimits(limits.toStdString(), l, error)) {
            why = QString::fromStdString(error);
            return std::nullopt;
        }
        s.limits = l;
    }
    return s;
}

bool TPartsView::Apply() {
    QString why;
    const std::optional<PartSettings> s = Settings(why);
    MessageLabel->setText(why);
    // Refused settings never reach the series, which goes on with those it had.
    if (!s) return false;
    const PartLog* log = series_.Parts();
    // editingFinished also fires when a field merely loses the focus. Without the comparison,
    // tabbing through the fields would start the parts again and lose those found so far.
    if (!log || log->settings() != *s) series_.SetParts(*s);
    Refresh();
    return true;
}

void TPartsView::ResetParts() {
    // The fields are left alone. Refresh is called here so that the result shows without waiting
    // for the timer, provided the reset moves the log's change count.
    if (PartLog* log = series_.Parts()) log->Reset();
    Refresh();
}

bool TPartsView::SaveParts(const QString& path) {
    const PartLog* log = series_.Parts();
    // Without a log the file still gets its header line, so a reader finds the columns.
    const std::string text = log ? log->Csv() : std::string(zm4::measure::kPartCsvHeader) + "\n";
    const std::string name = path.toStdString();
    FILE* f = std::fopen(name.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Taken before fclose, which may set errno itself.
    int error = errno;
    // Buffered data may reach the disk only on closing, so a full disk can show up here after
    // fwrite has succeeded. An earlier failure keeps its own error, and the file is closed in
    // either case.
    if (f && std::fclose(f) != 0 && ok) {
        ok = false;
        error = errno;
    }
    MessageLabel->setText(ok ? QString()
                             : path + QStringLiteral(": cannot write: ") + QString::fromUtf8(std::strerror(error)));
    return ok;
}

void TPartsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Catches up at once with what was found while hidden, instead of showing old parts until the
    // first tick 250 ms later.
    Refresh();
    timer_->start();
}

void TPartsView::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

void TPartsView::Refresh() {
    const PartLog* log = series_.Parts();
    const uint64_t changes = log ? log->Changes() : 0;
    // Spares the table and the chart when nothing is new, at up to four ticks a second.
    // shownChanges_ starts at the highest uint64_t, so the first call draws even for a count of 0.
    if (changes == shownChanges_) return;
    shownChanges_ = changes;
    Fill();
    Draw();
}

// The table: new parts appended, the oldest beyond TableRows let go; after
// a reset it starts again.
void TPartsView::Fill() {
    const PartLog* log = series_.Parts();
    // The empty vector in the other branch makes the whole expression a temporary, which the
    // reference keeps alive to the end of Fill.
    const std::vector<Part>& parts = log ? log->Parts() : std::vector<Part>{};
    const uint64_t shownLast = shownFirst_ + static_cast<uint64_t>(Table->rowCount());  // one past
    // Fewer parts than the last row's number means the log has begun again: with rows 1 to 10
    // shown, shownLast is 11, and a log of 3 parts clears the table. The row count is tested first
    // because shownFirst_ starts at 0, where shownLast - 1 would wrap round.
    if (parts.empty() || (Table->rowCount() > 0 && parts.size() < shownLast - 1)) {
        Table->setRowCount(0);
        shownFirst_ = 1;
    }
    // An empty table skips straight to the latest parts: with 1500 in the log it starts at part
    // 501.
    if (Table->rowCount() == 0) shownFirst_ = parts.size() > TableRows ? parts.size() - TableRows + 1 : 1;
    // Index of the first part without a row, part numbers being taken as index plus one. With
    // first row 501 and 1000 rows it is 1500, so a log of 1503 parts adds three rows.
    const size_t from = static_cast<size_t>(shownFirst_ - 1) + static_cast<size_t>(Table->rowCount());
    for (size_t i = from; i < parts.size(); ++i) {
        const Part& p = parts[i];
        const int row = Table->rowCount();
        Table->insertRow(row);
        auto item = [&](int column, const QString& text) {
            auto* it = new QTableWidgetItem(text);
            it->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            // The table owns the item from here on; the pointer is returned only for styling the
            // judgement.
            Table->setItem(row, column, it);
            return it;
        };
        item(0, QString::number(p.number));
        item(1, Mm(p.startS, 3));
        item(2, p.value ? Mm(*p.value) : QStringLiteral("none"));
        QTableWidgetItem* judged = item(3, p.judgement ? QString::fromUtf8(JudgementText(*p.judgement)) : QString());
        if (p.judgement) {
            judged->setForeground(*p.judgement == Judgement::Ok ? kOk : kNg);
            QFont bold = judged->font();
            bold.setBold(true);
            judged->setFont(bold);
        }
    }
    while (Table->rowCount() > TableRows) {
        Table->removeRow(0);
        // Must go with each removal, or the next call would work out the wrong index to go on
        // from.
        ++shownFirst_;
    }
    // Only new rows scroll the table, so a refresh without any leaves the user's place alone.
    if (from < parts.size()) Table->scrollToBottom();

    // The counts and the figures over all the parts.
    const zm4::measure::PartFigures f = log ? log->Figures() : zm4::measure::PartFigures{};
    QString text = QStringLiteral("%1 parts").arg(f.count);
    if (log && log->settings().limits) text += QStringLiteral(", %1 OK, %2 NG").arg(f.ok).arg(f.ng);
    text += QStringLiteral(", %1 incomplete").arg(f.incomplete);
    if (f.values.Count() > 0) {
        text += QStringLiteral("   mean %1 mm").arg(Mm(f.values.Mean()));
        if (f.values.StdDev()) text += QStringLiteral(", s %1 mm").arg(Mm(*f.values.StdDev(), 5));
    }
    // Reads cpk on the strength of cp alone, so the two must be set together.
    if (f.capability.cp)
        text += QStringLiteral("   Cp %1, Cpk %2").arg(Mm(*f.capability.cp, 2), Mm(*f.capability.cpk, 2));
    if (f.chart) text += QStringLiteral("   %1 outside the control limits").arg(f.chart->outside);
    CountsLabel->setText(text);
}

// The individuals chart of the latest ChartParts values against their part
// numbers, with the lines of all the parts.
void TPartsView::Draw() {
    const PartLog* log = series_.Parts();
    curve_.clear();
    marks_.clear();
    lines_.clear();
    if (!log || log->Parts().empty()) {
        // Only the X axis goes back to its start; the Y axis keeps its last range.
        Chart->SetCurve({});
        Chart->SetMarks({});
        Chart->SetLines({});
        Chart->SetXAxis(0.0, 1.0, false, QStringLiteral("part"), QString());
        return;
    }
    const std::vector<Part>& parts = log->Parts();
    const zm4::measure::PartFigures f = log->Figures();
    const size_t from = parts.size() > ChartParts ? parts.size() - ChartParts : 0;
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = from; i < parts.size(); ++i) {
        const Part& p = parts[i];
        const double x = static_cast<double>(p.number);
        if (!p.value) {
            curve_.push_back({x, NAN});  // no value: the line breaks
            continue;
        }
        curve_.push_back({x, *p.value});
        lo = std::min(lo, *p.value);
        hi = std::max(hi, *p.value);
        // A value exactly on a control limit is not marked. Marks cover the charted parts only, so
        // they can be fewer than the count in CountsLabel.
        if (f.chart && (*p.value < f.chart->lower || *p.value > f.chart->upper)) marks_.push_back({x, *p.value});
    }
    // Each line widens the range too, so limits far from the values stay in view.
    const auto line = [&](double y, const QColor& color, bool dashed) {
        lines_.push_back({y, color, dashed});
        lo = std::min(lo, y);
        hi = std::max(hi, y);
    };
    if (f.chart) {
        line(f.chart->centre, kCentre, false);
        line(f.chart->lower, kControl, true);
        line(f.chart->upper, kControl, true);
    }
    if (const auto& l = log->settings().limits) {
        line(l->low, kTolerance, true);
        line(l->high, kTolerance, true);
    }
    // No value and no line has set the range, as when every charted part lacks a value.
    if (!std::isfinite(lo)) lo = 0.0, hi = 1.0;
    // A flat curve needs some height: a lone 2.5 without lines gives 2.499 to 2.501, and the
    // padding below makes it 2.4989 to 2.5011.
    if (hi - lo < 1e-9) lo -= 0.001, hi += 0.001;
    const double first = static_cast<double>(parts[from].number), last = static_cast<double>(parts.back().number);
    // Half a part of room at each side, and at least two parts' width: part 1 alone gives 0.5 to
    // 2.5.
    Chart->SetXAxis(first - 0.5, std::max(last, first + 1.0) + 0.5, false, QStringLiteral("part"), QString());
    const double pad = (hi - lo) * 0.05;
    Chart->SetYAxis(lo - pad, hi + pad, true, QStringLiteral("value (mm)"), QStringLiteral("mm"));
    Chart->SetCurve(curve_, true);
    Chart->SetMarks(marks_);
    Chart->SetLines(lines_);
}
