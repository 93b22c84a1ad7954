#include "app/measure_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/readings_window.h"
#include "measure/pipeline.h"
#include "measure/statistics.h"
#include "measure/values.h"

namespace {

constexpr size_t kCapacity = zm4::chart::ReadingStore::Capacity;
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

struct FilterItem {
    const char* text;
    zm4::measure::FilterKind kind;
    size_t n;
};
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
    // Millimetres with a '.', whatever the user's locale.
    edit->setLocale(QLocale::c());
    edit->setDecimals(3);
    edit->setRange(-1e6, 1e6);
    edit->setSingleStep(0.001);
    edit->setSuffix(QStringLiteral(" mm"));
    edit->setAccessibleName(QString::fromLatin1(name));
    edit->setKeyboardTracking(false);
    return edit;
}

// A dialog that leaves the caller running, as the recording's file question.
void AskWithDialog(QWidget* parent, std::function<void(double)> answer) {
    auto* dialog = new QInputDialog(parent);
    dialog->setWindowTitle(QStringLiteral("Master value"));
    dialog->setLabelText(QStringLiteral("The master piece measures (mm):"));
    dialog->setInputMode(QInputDialog::DoubleInput);
    dialog->setLocale(QLocale::c());
    dialog->setDoubleDecimals(4);
    dialog->setDoubleRange(-1e6, 1e6);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QInputDialog::doubleValueSelected, dialog, [answer](double mm) { answer(mm); });
    dialog->open();
}

QString Figure(double value, int decimals) { return FixedText(value, decimals); }

}  // namespace

TMeasurePanel::TMeasurePanel(QWidget* parent) : QWidget(parent) {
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
    auto* lowLabel = new QLabel(QStringLiteral("lo&w:"), this);
    lowLabel->setBuddy(LowEdit);
    auto* highLabel = new QLabel(QStringLiteral("&high:"), this);
    highLabel->setBuddy(HighEdit);

    JudgementLabel = new QLabel(this);
    JudgementLabel->setAlignment(Qt::AlignCenter);
    JudgementLabel->setAccessibleName(QStringLiteral("judgement"));
    QFont big = JudgementLabel->font();
    if (big.pointSizeF() > 0)
        big.setPointSizeF(big.pointSizeF() * 3);
    else
        big.setPixelSize(std::max(big.pixelSize(), 12) * 3);
    big.setBold(true);
    JudgementLabel->setFont(big);
    JudgementLabel->setMinimumHeight(JudgementLabel->fontMetrics().height() + 12);
    CountsLabel = new QLabel(this);
    CountsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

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
    limitsLayout->addWidget(CountsLabel, 4, 0, 1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("<b>Measure</b>"), this);
    layout->addWidget(title);
    layout->addWidget(reference);
    layout->addLayout(filterRow);
    layout->addWidget(limits);
    layout->addStretch(1);
    setMinimumWidth(240);

    pipeline_ = std::make_unique<zm4::measure::Pipeline>();
    Restart();

    AskMaster = [this](std::function<void(double)> answer) { AskWithDialog(this, std::move(answer)); };
    connect(ZeroButton, &QPushButton::clicked, this, [this] { Zero(); });
    connect(MasterButton, &QPushButton::clicked, this, [this] {
        QPointer<TMeasurePanel> self(this);
        AskMaster([self](double mm) {
            if (self) self->Master(mm);
        });
    });
    connect(ClearButton, &QPushButton::clicked, this, [this] { Clear(); });
    connect(FilterCombo, &QComboBox::currentIndexChanged, this, [this] { ApplyFilter(); });
    connect(LimitsCheck, &QCheckBox::toggled, this, [this](bool on) {
        if (on) SuggestLimits();
        ApplyLimits();
    });
    connect(LowEdit, &QDoubleSpinBox::valueChanged, this, [this] { ApplyLimits(); });
    connect(HighEdit, &QDoubleSpinBox::valueChanged, this, [this] { ApplyLimits(); });
    ShowReference();
    ShowJudgement();
}

TMeasurePanel::~TMeasurePanel() = default;

void TMeasurePanel::CatchUp(const zm4::chart::ReadingStore& store, int type, uint64_t restartNs) {
    store_ = &store;
    const uint64_t appended = store.Appended();
    const uint64_t firstKept = appended - store.Size();
    if (type != type_) {
        type_ = type;
        Restart();
        if (type < 0) {
            values_.reset();
            return;
        }
        if (!values_) values_ = std::make_unique<double[]>(kCapacity);
        // Again from the readings of the last restartNs.
        const size_t size = store.Size();
        const uint64_t newest = size > 0 ? store.TimeNs(size - 1) : 0;
        const size_t i = store.FirstAtOrAfter(newest > restartNs ? newest - restartNs : 0);
        from_ = next_ = firstKept + i;
    }
    if (type_ < 0) return;
    // Readings that left the store before they were taken are gone: the
    // values go on from the oldest kept.
    if (next_ < firstKept) next_ = firstKept;
    if (appended - from_ > kCapacity) from_ = appended - kCapacity;
    for (; next_ < appended; ++next_) {
        // The reading's number goes through as its time: the value that
        // comes out (at once, or held back while a reference is being
        // taken) lands in its own slot.
        values_[next_ & (kCapacity - 1)] = kNoValue;
        pipeline_->Push(static_cast<double>(next_),
                        zm4::measure::ReadingMm(store.Reading(static_cast<size_t>(next_ - firstKept)), type_));
    }
}

void TMeasurePanel::Restart() {
    // The settings stay; the values start again.
    const zm4::measure::FilterSpec filter = pipeline_->filter();
    pipeline_ = std::make_unique<zm4::measure::Pipeline>(filter);
    pipeline_->SetSink([this](double t, double value) { Store(t, value); });
    ShowReference();
}

void TMeasurePanel::Store(double t, double value) {
    const auto seq = static_cast<uint64_t>(t);
    if (values_ && seq >= from_ && seq < next_ + 1) values_[seq & (kCapacity - 1)] = value;
}

void TMeasurePanel::TakeWaiting() {
    // A setting counts from the next reading on: the ones the store got
    // before it go through first.
    if (store_ != nullptr && type_ >= 0) CatchUp(*store_, type_, 0);
}

double TMeasurePanel::RangeShift() const { return type_ >= 0 ? pipeline_->reference().Offset() : 0.0; }

const MeasuredSpan& TMeasurePanel::Span(const zm4::chart::ReadingStore& store, uint64_t endNs, uint64_t spanNs,
                                        size_t columns, uint64_t upTo) {
    MeasuredSpan& out = span_;
    spanNs = std::max<uint64_t>(spanNs, 1);
    columns = std::max<size_t>(columns, 1);
    const uint64_t startNs = endNs > spanNs ? endNs - spanNs : 0;
    const bool limits = out.limits;
    const double low = out.low, high = out.high;
    out = MeasuredSpan{};
    out.limits = limits;
    out.low = low;
    out.high = high;
    out.columns.assign(columns, MeasuredColumn{});
    if (!Measuring()) return out;

    const uint64_t firstKept = store.Appended() - store.Size();
    const uint64_t last = std::min({upTo, next_, store.Appended()});
    const size_t size = last <= firstKept ? 0 : static_cast<size_t>(last - firstKept);
    size_t i = std::min(store.FirstAtOrAfter(startNs), size);
    // Column c covers [start + span * c / n, start + span * (c + 1) / n).
    const long double perColumn = static_cast<long double>(spanNs) / static_cast<long double>(columns);
    zm4::measure::Statistics stats;
    zm4::measure::LimitCounts counts;
    const zm4::measure::Limits band{low, high};
    for (; i < size; ++i) {
        const uint64_t t = store.TimeNs(i);
        if (t > endNs) break;
        ++out.readings;
        const uint64_t seq = firstKept + i;
        if (seq < from_) continue;
        const double v = values_[seq & (kCapacity - 1)];
        if (std::isnan(v)) continue;
        const size_t c = std::min(columns - 1, static_cast<size_t>(static_cast<long double>(t - startNs) / perColumn));
        MeasuredColumn& col = out.columns[c];
        if (col.count == 0) {
            col.min = col.max = v;
        } else {
            col.min = std::min(col.min, v);
            col.max = std::max(col.max, v);
        }
        ++col.count;
        stats.Add(v);
        if (limits) counts.Add(zm4::measure::SideOf(v, band));
        out.latest = v;
    }
    const uint64_t watchedFrom = std::max(startNs, store.WatchingSince());
    const uint64_t watched = endNs > watchedFrom ? endNs - watchedFrom : 0;
    out.perSecond = watched > 0 ? static_cast<double>(out.readings) * 1e9 / static_cast<double>(watched) : 0.0;
    out.count = stats.Count();
    if (out.count > 0) {
        out.min = stats.Min();
        out.max = stats.Max();
        out.mean = stats.Mean();
        out.stddev = stats.StdDev().value_or(0.0);
        out.pp = stats.PeakToPeak();
    }
    if (limits) {
        out.below = counts.below;
        out.within = counts.within;
        out.above = counts.above;
        const zm4::measure::Capability capability = zm4::measure::CapabilityOf(stats, band);
        out.cp = capability.cp;
        out.cpk = capability.cpk;
        out.latestOk = out.count > 0 && zm4::measure::Judge(out.latest, band) == zm4::measure::Judgement::Ok;
    }
    ShowReference();
    ShowJudgement();
    return out;
}

QString TMeasurePanel::FiguresText(double spanSeconds) const {
    const MeasuredSpan& s = span_;
    const QString span = FixedText(spanSeconds, 0) + QStringLiteral(" s");
    if (s.count == 0) {
        if (s.readings > 0) return QStringLiteral("no values yet: the filter takes its first readings");
        return QStringLiteral("no readings in the last ") + span;
    }
    auto mm = [](double v, int decimals) { return Figure(v, decimals) + QStringLiteral(" mm"); };
    return QStringLiteral(
               "latest %1   min %2   max %3   mean %4   std dev %5   p-p %6   %7 readings/s   (%8 readings in %9)")
        .arg(mm(s.latest, 4), mm(s.min, 4), mm(s.max, 4), mm(s.mean, 4), mm(s.stddev, 4), mm(s.pp, 4),
             FixedText(s.perSecond, 0), QString::number(static_cast<qulonglong>(s.readings)), span);
}

void TMeasurePanel::Zero() {
    TakeWaiting();
    pipeline_->Zero();
    ShowReference();
    emit Changed();
}

void TMeasurePanel::Master(double mm) {
    TakeWaiting();
    pipeline_->Master(mm);
    ShowReference();
    emit Changed();
}

void TMeasurePanel::Clear() {
    TakeWaiting();
    pipeline_->ClearReference();
    ShowReference();
    emit Changed();
}

void TMeasurePanel::ApplyFilter() {
    const FilterItem& f =
        kFilters[std::clamp(FilterCombo->currentIndex(), 0, static_cast<int>(std::size(kFilters)) - 1)];
    TakeWaiting();
    pipeline_->SetFilter(zm4::measure::FilterSpec{f.kind, f.n});
    emit Changed();
}

void TMeasurePanel::SuggestLimits() {
    // Limits never set: a band around what the chart shows.
    if (LowEdit->value() != 0.0 || HighEdit->value() != 0.0 || span_.count == 0) return;
    const double half = std::max(4.0 * span_.stddev, 0.01);
    const QSignalBlocker a(LowEdit), b(HighEdit);
    LowEdit->setValue(span_.mean - half);
    HighEdit->setValue(span_.mean + half);
}

void TMeasurePanel::ApplyLimits() {
    const double low = LowEdit->value(), high = HighEdit->value();
    span_.limits = LimitsCheck->isChecked() && low <= high;
    span_.low = low;
    span_.high = high;
    LowEdit->setEnabled(LimitsCheck->isChecked());
    HighEdit->setEnabled(LimitsCheck->isChecked());
    ShowJudgement();
    emit Changed();
}

void TMeasurePanel::ShowReference() {
    const zm4::measure::Reference& r = pipeline_->reference();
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

void TMeasurePanel::ShowJudgement() {
    const MeasuredSpan& s = span_;
    QString word, style, counts;
    if (!LimitsCheck->isChecked()) {
        counts = QStringLiteral("no limits");
    } else if (!s.limits) {
        counts = QStringLiteral("low is above high");
    } else if (s.count == 0) {
        counts = QStringLiteral("no values");
    } else {
        // The word says it; the colour only helps.
        word = s.latestOk ? QStringLiteral("OK") : QStringLiteral("NG");
        style = s.latestOk ? QStringLiteral("color: white; background: #1E8C32;")
                           : QStringLiteral("color: white; background: #C81E1E;");
        auto ratio = [](const std::optional<double>& c) { return c ? Figure(*c, 2) : QStringLiteral("-"); };
        counts = QStringLiteral("below %1   within %2   above %3\nCp %4   Cpk %5")
                     .arg(QString::number(static_cast<qulonglong>(s.below)),
                          QString::number(static_cast<qulonglong>(s.within)),
                          QString::number(static_cast<qulonglong>(s.above)), ratio(s.cp), ratio(s.cpk));
    }
    if (JudgementLabel->text() != word) JudgementLabel->setText(word);
    if (JudgementLabel->styleSheet() != style) JudgementLabel->setStyleSheet(style);
    if (CountsLabel->text() != counts) CountsLabel->setText(counts);
}
