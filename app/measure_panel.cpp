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
// For a product that must not overflow; a GCC and Clang extension.
__extension__ typedef unsigned __int128 Wide;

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
    // A fixed width: figures that change length never move the chart,
    // whose every resize costs a layout of the whole chart.
    setFixedWidth(250);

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
    ++generation_;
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
    const size_t first = std::min(store.FirstAtOrAfter(startNs), size);
    const size_t end = endNs == UINT64_MAX ? size : std::min(store.FirstAtOrAfter(endNs + 1), size);
    out.readings = end - first;

    // The columns: one pass over the values, as the raw chart's.
    // Column c ends at start + span * (c + 1) / columns.
    auto boundary = [&](size_t c) {
        return startNs + static_cast<uint64_t>(static_cast<Wide>(spanNs) * (c + 1) / columns);
    };
    size_t c = 0;
    uint64_t columnEnd = boundary(0);
    MeasuredColumn* col = &out.columns[0];
    uint64_t firstNs = 0, lastNs = 0, shownValues = 0;
    const size_t valuesFrom = std::max(first, from_ > firstKept ? static_cast<size_t>(from_ - firstKept) : size_t{0});
    for (size_t i = valuesFrom; i < end; ++i) {
        const double v = values_[(firstKept + i) & (kCapacity - 1)];
        if (std::isnan(v)) continue;
        const uint64_t t = store.TimeNs(i);
        while (t >= columnEnd && c + 1 < columns) {
            ++c;
            columnEnd = boundary(c);
            col = &out.columns[c];
        }
        if (col->count == 0) {
            col->min = col->max = v;
            col->gapNs = shownValues > 0 ? t - lastNs : 0;
        } else {
            col->min = std::min(col->min, v);
            col->max = std::max(col->max, v);
        }
        ++col->count;
        out.latest = v;
        if (shownValues++ == 0) firstNs = t;
        lastNs = t;
    }
    if (shownValues >= 2) {
        const uint64_t spacing = std::max<uint64_t>((lastNs - firstNs) / (shownValues - 1), 1);
        for (MeasuredColumn& column : out.columns)
            column.breakBefore = column.count > 0 && column.gapNs > zm4::chart::GapFactor * spacing;
    }

    // The figures: whole blocks of values from what they kept, the rest
    // value by value.
    zm4::measure::Statistics stats;
    zm4::measure::LimitCounts counts;
    const zm4::measure::Limits band{low, high};
    const uint64_t s0 = firstKept + valuesFrom, s1 = firstKept + std::max(end, valuesFrom);
    auto add = [&](uint64_t from, uint64_t to, zm4::measure::Statistics& st, zm4::measure::LimitCounts& lc) {
        for (uint64_t seq = from; seq < to; ++seq) {
            const double v = values_[seq & (kCapacity - 1)];
            if (std::isnan(v)) continue;
            st.Add(v);
            if (limits) lc.Add(zm4::measure::SideOf(v, band));
        }
    };
    uint64_t seq = s0;
    while (seq < s1) {
        const uint64_t blockStart = seq & ~(kBlock - 1), blockEnd = blockStart + kBlock;
        // A block is kept once no value in it can change: those held back
        // while a reference is taken come out at most that many later.
        const bool whole = seq == blockStart && blockEnd <= s1 && blockEnd + kSettled <= next_;
        if (!whole) {
            const uint64_t to = std::min(s1, blockEnd);
            add(seq, to, stats, counts);
            seq = to;
            continue;
        }
        Block& b = blocks_[(blockStart / kBlock) % blocks_.size()];
        if (b.start != blockStart || b.generation != generation_ || b.limits != limits ||
            (limits && !(b.band == band))) {
            b = Block{};
            b.start = blockStart;
            b.generation = generation_;
            b.limits = limits;
            b.band = band;
            add(blockStart, blockEnd, b.stats, b.counts);
        }
        stats.Merge(b.stats);
        counts.below += b.counts.below;
        counts.within += b.counts.within;
        counts.above += b.counts.above;
        seq = blockEnd;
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
    QString word, counts;
    QColor background;
    if (!LimitsCheck->isChecked()) {
        counts = QStringLiteral("no limits");
    } else if (!s.limits) {
        counts = QStringLiteral("low is above high");
    } else if (s.count == 0) {
        counts = QStringLiteral("no values");
    } else {
        // The word says it; the colour only helps.
        word = s.latestOk ? QStringLiteral("OK") : QStringLiteral("NG");
        background = s.latestOk ? QColor(0x1E, 0x8C, 0x32) : QColor(0xC8, 0x1E, 0x1E);
        auto ratio = [](const std::optional<double>& c) { return c ? Figure(*c, 2) : QStringLiteral("-"); };
        counts = QStringLiteral("below %1   within %2   above %3\nCp %4   Cpk %5")
                     .arg(QString::number(static_cast<qulonglong>(s.below)),
                          QString::number(static_cast<qulonglong>(s.within)),
                          QString::number(static_cast<qulonglong>(s.above)), ratio(s.cp), ratio(s.cpk));
    }
    if (JudgementLabel->text() != word) JudgementLabel->setText(word);
    // A palette, not a style sheet: it changes with the judgement, and a
    // style sheet is worked out again at every change.
    const bool filled = background.isValid();
    if (JudgementLabel->autoFillBackground() != filled ||
        (filled && JudgementLabel->palette().color(QPalette::Window) != background)) {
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
