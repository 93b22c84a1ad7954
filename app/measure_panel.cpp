/*
 * Lets the user choose how readings are measured (reference, filter and limits) and shows the
 * judgement on them. Settings flow one way: a control writes to the shared MeasuredSeries, then
 * Changed is emitted. Results flow the other way: Show receives a computed span, and the labels
 * and the suggested limits are taken from the last one shown. The constructor first loads the
 * series' present settings into the controls and connects the signals afterwards. A master value
 * is asked for in a dialog that does not block, so its answer arrives later through a callback.
 */
#include "app/measure_panel.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/label_box.h"
#include "app/numbers.h"
#include "measure/statistics.h"
#include "protocol/readout.h"

namespace {

// One choice in the filter box: the caption shown, and the kind and length handed to the series.
struct FilterItem {
    const char* text;
    zm4::measure::FilterKind kind;
    size_t n;
};
// The row order is also the order of the box's items, and ApplyFilter uses the item index directly
// as the row index. Both come from this table, so a new filter needs just a new row.
const FilterItem kFilters[] = {
    {"none", zm4::measure::FilterKind::None, 1},
    {"average 4", zm4::measure::FilterKind::Average, 4},
    {"average 16", zm4::measure::FilterKind::Average, 16},
    {"average 64", zm4::measure::FilterKind::Average, 64},
    {"average 256", zm4::measure::FilterKind::Average, 256},
    {"median 5", zm4::measure::FilterKind::Median, 5},
    {"median 15", zm4::measure::FilterKind::Median, 15},
    {"median 51", zm4::measure::FilterKind::Median, 51},
};

QDoubleSpinBox* LimitEdit(const char* name, QWidget* parent) {
    auto* edit = new QDoubleSpinBox(parent);
    // Millimetres with a '.', whatever the user's locale; a spin box takes
    // finite numbers within its range only.
    edit->setLocale(QLocale::c());
    // Values are rounded to 0.001 mm when set, suggested limits included: 1.22456 becomes 1.225.
    edit->setDecimals(3);
    // The default range of a spin box starts at 0 and would clamp negative limits, which a
    // reference offset can make necessary.
    edit->setRange(-1e6, 1e6);
    edit->setSingleStep(0.001);
    edit->setSuffix(QStringLiteral(" mm"));
    edit->setAccessibleName(QString::fromLatin1(name));
    // valueChanged waits until the entry is finished, so typing 12.5 does not apply 1 and then 12
    // as limits on the way.
    edit->setKeyboardTracking(false);
    return edit;
}

}  // namespace

TMasterDialog::TMasterDialog(int type, QWidget* parent) : QDialog(parent), type_(type) {
    setWindowTitle(QStringLiteral("Master value"));
    auto* label = new QLabel(QStringLiteral("The master piece measures (mm):"), this);
    Edit = new QLineEdit(this);
    Edit->setAccessibleName(QStringLiteral("master value"));
    label->setBuddy(Edit);
    Message = new QLabel(this);
    Message->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    OkButton = buttons->button(QDialogButtonBox::Ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(Edit);
    layout->addWidget(Message);
    layout->addWidget(buttons);
    // OK goes through the same test as the button's enabling, so the dialog cannot be accepted
    // through it without a number.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (Value()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(Edit, &QLineEdit::textChanged, this, [this] { Check(); });
    // textChanged fires on edits alone, so the state for the still empty field is set here.
    Check();
}

// nullopt means that the text is not a number; 0 is an ordinary master value and has to stay
// distinct from it.
std::optional<double> TMasterDialog::Value() const {
    double mm = 0;
    if (!ReadNumber(Edit->text(), mm)) return std::nullopt;
    return mm;
}

// Text that is no number disables OK, while a number outside the sensor's range just brings a
// warning and can still be accepted. With a centre of 30 and a half range of 5, 36 warns about 25
// to 35 mm and leaves OK enabled.
void TMasterDialog::Check() {
    const std::optional<double> mm = Value();
    OkButton->setEnabled(mm.has_value());
    QString text;
    QString colour = QStringLiteral("#C00000");
    if (!mm) {
        // An empty field disables OK without a message, so the dialog does not open with an error.
        if (!Edit->text().trimmed().isEmpty()) text = QStringLiteral("not a number of mm: ") + Edit->text().trimmed();
    } else if (type_ >= 0 && static_cast<size_t>(type_) < zm4::TypeTable.size()) {
        // The index was tested for being negative before the cast, because -1 (no type known)
        // would turn into a huge unsigned number. Without a type there is no range to compare
        // with.
        const zm4::SensorType& t = zm4::TypeTable[static_cast<size_t>(type_)];
        if (*mm < t.center - t.halfRange || *mm > t.center + t.halfRange) {
            text = QStringLiteral("outside the sensor's measuring range, %1 to %2 mm")
                       .arg(FixedText(t.center - t.halfRange, 3), FixedText(t.center + t.halfRange, 3));
            colour = QStringLiteral("#A05000");
        }
    }
    Message->setText(text);
    Message->setStyleSheet(QStringLiteral("color: ") + colour);
    // A hidden label takes no room in the layout, so the dialog has no gap while there is nothing
    // to say.
    Message->setVisible(!text.isEmpty());
}

TMeasurePanel::TMeasurePanel(zm4::measure::MeasuredSeries& series, QWidget* parent) : QWidget(parent), series_(series) {
    ZeroButton = new QPushButton(QStringLiteral("Zero"), this);
    MasterButton = new QPushButton(QStringLiteral("Master..."), this);
    ClearButton = new QPushButton(QStringLiteral("Clear"), this);
    for (QPushButton* b : {ZeroButton, MasterButton, ClearButton}) b->setAccessibleName(b->text());
    ZeroButton->setToolTip(QStringLiteral("the mean of the next 100 values reads 0"));
    MasterButton->setToolTip(QStringLiteral("the mean of the next 100 values reads as the master piece"));
    ClearButton->setToolTip(QStringLiteral("no reference: the values are the sensor's millimetres"));
    ReferenceLabel = new QLabel(this);
    ReferenceLabel->setWordWrap(true);

    FilterCombo = new QComboBox(this);
    for (const FilterItem& f : kFilters) FilterCombo->addItem(QString::fromLatin1(f.text));
    FilterCombo->setAccessibleName(QStringLiteral("filter"));
    auto* filterLabel = new QLabel(QStringLiteral("&filter:"), this);
    filterLabel->setBuddy(FilterCombo);

    LimitsCheck = new QCheckBox(QStringLiteral("&limits"), this);
    LimitsCheck->setAccessibleName(QStringLiteral("limits"));
    LowEdit = LimitEdit("low", this);
    HighEdit = LimitEdit("high", this);
    // The fields follow the check box from the start.
    LowEdit->setEnabled(false);
    HighEdit->setEnabled(false);
    auto* lowLabel = new QLabel(QStringLiteral("lo&w:"), this);
    lowLabel->setBuddy(LowEdit);
    auto* highLabel = new QLabel(QStringLiteral("&high:"), this);
    highLabel->setBuddy(HighEdit);

    JudgementLabel = new QLabel(this);
    JudgementLabel->setAlignment(Qt::AlignCenter);
    JudgementLabel->setAccessibleName(QStringLiteral("judgement"));
    QFont big = JudgementLabel->font();
    // A font sized in pixels reports a point size of -1, so it is scaled by pixels instead. The
    // base is at least 12: a 10 pixel font gives 36, not 30.
    if (big.pointSizeF() > 0)
        big.setPointSizeF(big.pointSizeF() * 3);
    else
        big.setPixelSize(std::max(big.pixelSize(), 12) * 3);
    big.setBold(true);
    JudgementLabel->setFont(big);
    // Keeps the height of the big word reserved while the label is empty, so the rows below do not
    // jump when a judgement appears.
    JudgementLabel->setMinimumHeight(JudgementLabel->fontMetrics().height() + 12);
    CountsLabel = new QLabel(this);
    CountsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The widgets were created as children of the panel; adding them to a group box's layout makes
    // them children of that box.
    auto* reference = new QGroupBox(QStringLiteral("reference"), this);
    auto* refLayout = new QVBoxLayout(reference);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ZeroButton);
    buttons->addWidget(MasterButton);
    buttons->addWidget(ClearButton);
    refLayout->addLayout(buttons);
    refLayout->addWidget(ReferenceLabel);

    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(FilterCombo, 1);

    auto* limits = new QGroupBox(this);
    auto* limitsLayout = new QGridLayout(limits);
    limitsLayout->addWidget(LimitsCheck, 0, 0, 1, 2);
    limitsLayout->addWidget(lowLabel, 1, 0);
    limitsLayout->addWidget(LowEdit, 1, 1);
    limitsLayout->addWidget(highLabel, 2, 0);
    limitsLayout->addWidget(HighEdit, 2, 1);
    limitsLayout->addWidget(JudgementLabel, 3, 0, 1, 2);
    limitsLayout->addWidget(new TLabelBox(CountsLabel, this), 4, 0, 1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("<b>Measure</b>"), this);
    layout->addWidget(title);
    layout->addWidget(reference);
    layout->addLayout(filterRow);
    layout->addWidget(limits);
    layout->addStretch(1);
    // A fixed width: figures that change length never move the chart.
    setFixedWidth(250);

    // What the series holds already (a window opened again).
    const zm4::measure::FilterSpec filter = series_.filter();
    // Kind and length must both match, since several rows share a kind: an average over 16 selects
    // row 2. No signal is connected yet, so this does not write the filter back to the series.
    for (size_t i = 0; i < std::size(kFilters); ++i)
        if (kFilters[i].kind == filter.kind && kFilters[i].n == filter.n)
            FilterCombo->setCurrentIndex(static_cast<int>(i));
    if (const std::optional<zm4::measure::Limits>& l = series_.limits()) {
        LowEdit->setValue(l->low);
        HighEdit->setValue(l->high);
        LimitsCheck->setChecked(true);
        // The toggled handler that normally enables the fields is connected further down, so
        // restoring the tick has to enable them by hand. For the same reason no limits are
        // suggested over the restored ones.
        LowEdit->setEnabled(true);
        HighEdit->setEnabled(true);
    }

    // Calls answer at most once, after the dialog was accepted with a number; cancelling calls
    // nothing. A request made while a dialog is open brings that dialog to the front and drops the
    // new answer.
    AskMaster = [this](std::function<void(double)> answer) {
        if (masterDialog_) {
            masterDialog_->raise();
            return;
        }
        // One at a time; the next click asks again once it is closed.
        // open, not exec: a dialog's own loop would hold up the reception loop.
        auto* dialog = new TMasterDialog(series_.Type(), this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // The value is read while accepted is being delivered, when the dialog still exists;
        // WA_DeleteOnClose deletes it later, from the event loop.
        connect(dialog, &QDialog::accepted, dialog, [dialog, answer] {
            if (const std::optional<double> mm = dialog->Value()) answer(*mm);
        });
        // Cleared on finished, whether accepted or cancelled, so the next click gets a new dialog
        // without waiting for the old one to be deleted.
        connect(dialog, &QDialog::finished, this, [this] { masterDialog_ = nullptr; });
        masterDialog_ = dialog;
        dialog->open();
    };
    connect(ZeroButton, &QPushButton::clicked, this, [this] { Zero(); });
    connect(MasterButton, &QPushButton::clicked, this, [this] {
        // The answer comes after this handler has returned, when the panel may be gone. The
        // QPointer is then null and the value is dropped.
        QPointer<TMeasurePanel> self(this);
        AskMaster([self](double mm) {
            if (self) self->Master(mm);
        });
    });
    connect(ClearButton, &QPushButton::clicked, this, [this] { Clear(); });
    connect(FilterCombo, &QComboBox::currentIndexChanged, this, [this] { ApplyFilter(); });
    connect(LimitsCheck, &QCheckBox::toggled, this, [this](bool on) {
        LowEdit->setEnabled(on);
        HighEdit->setEnabled(on);
        // Before ApplyLimits, so that a suggested band is what gets applied, not the two zeros.
        if (on) SuggestLimits();
        ApplyLimits();
    });
    connect(LowEdit, &QDoubleSpinBox::valueChanged, this, [this] { ApplyLimits(); });
    connect(HighEdit, &QDoubleSpinBox::valueChanged, this, [this] { ApplyLimits(); });
    ShowReference();
    ShowJudgement();
}

TMeasurePanel::~TMeasurePanel() = default;

// Without a measuring series the offset has no meaning, and 0 leaves a range in the sensor's own
// millimetres.
double TMeasurePanel::RangeShift() const { return series_.Measuring() ? series_.reference().Offset() : 0.0; }

// Keeps the address, not a copy: the span must stay alive until the next Show, because
// SuggestLimits and ShowJudgement read it later on user input.
void TMeasurePanel::Show(const zm4::measure::MeasuredSpan& span) {
    shown_ = &span;
    ShowReference();
    ShowJudgement();
}

// readings counts what came in and count the values that came out of the filter. Readings without
// values therefore mean that the filter is still filling, which gets its own text instead of
// figures made from nothing.
QString TMeasurePanel::FiguresText(const zm4::measure::MeasuredSpan& s, double spanSeconds) {
    const QString span = FixedText(spanSeconds, 0) + QStringLiteral(" s");
    if (s.count == 0) {
        if (s.readings > 0) return QStringLiteral("no values yet: the filter takes its first readings");
        return QStringLiteral("no readings in the last ") + span;
    }
    auto mm = [](double v, int decimals) { return FixedText(v, decimals) + QStringLiteral(" mm"); };
    return QStringLiteral(
               "latest %1   min %2   max %3   mean %4   std dev %5   p-p %6   %7 readings/s   (%8 readings in %9)")
        .arg(mm(s.latest, 4), mm(s.min, 4), mm(s.max, 4), mm(s.mean, 4), mm(s.stddev, 4), mm(s.pp, 4),
             FixedText(s.perSecond, 0), QString::number(static_cast<qulonglong>(s.readings)), span);
}

// The reference is not ready on return: the series first collects values. ShowReference shows the
// start of that at once, and later calls of Show bring the progress up to date. Master works the
// same way with another target.
void TMeasurePanel::Zero() {
    series_.Zero();
    ShowReference();
    emit Changed();
}

void TMeasurePanel::Master(double mm) {
    series_.Master(mm);
    ShowReference();
    emit Changed();
}

void TMeasurePanel::Clear() {
    series_.ClearReference();
    ShowReference();
    emit Changed();
}

void TMeasurePanel::ApplyFilter() {
    // An index of -1, which a combo box has with nothing selected, is clamped to row 0, no filter.
    const FilterItem& f =
        kFilters[std::clamp(FilterCombo->currentIndex(), 0, static_cast<int>(std::size(kFilters)) - 1)];
    series_.SetFilter(zm4::measure::FilterSpec{f.kind, f.n});
    emit Changed();
}

// A non-zero value in either field counts as limits already set and is left alone. Otherwise the
// band is the mean plus and minus four standard deviations, but at least 0.01 mm each way. A mean
// of 10 with a deviation of 0.005 gives 9.98 to 10.02; with 0.001 the minimum applies and gives
// 9.99 to 10.01.
void TMeasurePanel::SuggestLimits() {
    // Limits never set: a band around what the chart shows.
    if (LowEdit->value() != 0.0 || HighEdit->value() != 0.0 || shown_ == nullptr || shown_->count == 0) return;
    const double half = std::max(4.0 * shown_->stddev, 0.01);
    // Without the blockers, setting the low field would run ApplyLimits while the high field is
    // still 0: a low of 9.98 against a high of 0. The caller applies both together afterwards.
    const QSignalBlocker a(LowEdit), b(HighEdit);
    LowEdit->setValue(shown_->mean - half);
    HighEdit->setValue(shown_->mean + half);
}

// Limits that fail the check, or an unticked box, clear the limits in the series instead of
// leaving the previous pair in force. ShowJudgement relies on this to recognise a rejected pair.
void TMeasurePanel::ApplyLimits() {
    const zm4::measure::Limits limits{LowEdit->value(), HighEdit->value()};
    // One check of the limits, the library's.
    const bool valid = zm4::measure::LimitsError(limits).empty();
    series_.SetLimits(LimitsCheck->isChecked() && valid ? std::optional(limits) : std::nullopt);
    ShowJudgement();
    emit Changed();
}

// Collecting is tested first, so the progress text takes precedence over any offset. The sign is
// written apart from the absolute value, so an offset of -0.25 reads as "values - 0.2500 mm".
void TMeasurePanel::ShowReference() {
    const zm4::measure::Reference& r = series_.reference();
    QString text;
    if (r.Collecting())
        text = QStringLiteral("taking the reference: %1 of %2 values")
                   .arg(QString::number(r.Held()), QString::number(zm4::measure::Reference::kSamples));
    else if (r.Offset() != 0.0)
        text = QStringLiteral("values %1 %2 mm")
                   .arg(r.Offset() < 0 ? QStringLiteral("-") : QStringLiteral("+"), FixedText(std::abs(r.Offset()), 4));
    else
        text = QStringLiteral("no reference");
    if (ReferenceLabel->text() != text) ReferenceLabel->setText(text);
}

// Works through the reasons for having no judgement before it shows one, and the order matters:
// each test makes sure of what the next one dereferences. The word and the colour stay empty on
// all of these paths, which also removes an earlier judgement.
void TMeasurePanel::ShowJudgement() {
    QString word, counts;
    QColor background;
    const std::optional<zm4::measure::Limits>& limits = series_.limits();
    if (!LimitsCheck->isChecked()) {
        counts = QStringLiteral("no limits");
    } else if (!limits) {
        // The box is ticked but the series holds no limits, so ApplyLimits has turned the pair
        // down.
        counts = QStringLiteral("low is above high");
    } else if (shown_ == nullptr || !shown_->limits || !(*shown_->limits == *limits)) {
        // A span counted with other limits must not be shown: after an edit its below, within and
        // above still belong to the old pair.
        counts = QStringLiteral("no values");  // until the next redraw counts with these limits
    } else if (shown_->count == 0 || !shown_->judgement) {
        counts = QStringLiteral("no values");
    } else {
        const zm4::measure::MeasuredSpan& s = *shown_;
        // The word says it; the colour only helps.
        const bool ok = *s.judgement == zm4::measure::Judgement::Ok;
        word = QString::fromLatin1(zm4::measure::JudgementText(*s.judgement));
        background = ok ? QColor(0x1E, 0x8C, 0x32) : QColor(0xC8, 0x1E, 0x1E);
        // Cp and Cpk can be missing from a span, and a dash then stands in their place.
        auto ratio = [](const std::optional<double>& c) { return c ? FixedText(*c, 2) : QStringLiteral("-"); };
        counts = QStringLiteral("below %1   within %2   above %3\nCp %4   Cpk %5")
                     .arg(QString::number(static_cast<qulonglong>(s.below)),
                          QString::number(static_cast<qulonglong>(s.within)),
                          QString::number(static_cast<qulonglong>(s.above)), ratio(s.cp), ratio(s.cpk));
    }
    if (JudgementLabel->text() != word) {
        JudgementLabel->setText(word);
        // A screen reader reads the word with what it is.
        JudgementLabel->setAccessibleName(word.isEmpty() ? QStringLiteral("judgement")
                                                         : QStringLiteral("judgement: ") + word);
    }
    // A palette, not a style sheet: it changes with the judgement, and a
    // style sheet is worked out again at every change.
    const bool filled = background.isValid();
    // An unset colour is invalid and means no fill. The palette is touched just when the fill or
    // its colour differs, as this runs at every Show and a palette change repaints the label.
    if (JudgementLabel->autoFillBackground() != filled ||
        (filled && JudgementLabel->palette().color(QPalette::Window) != background)) {
        // Starts from the parent's palette, not the label's own, so going from a judgement to none
        // drops the old background and the white text along with it.
        QPalette palette = JudgementLabel->parentWidget()->palette();
        if (filled) {
            palette.setColor(QPalette::Window, background);
            palette.setColor(QPalette::WindowText, Qt::white);
        }
        JudgementLabel->setPalette(palette);
        JudgementLabel->setAutoFillBackground(filled);
    }
    if (CountsLabel->text() != counts) CountsLabel->setText(counts);
}
