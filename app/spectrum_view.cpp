/*
 * Turns the newest readings of a store into an amplitude spectrum on a worker thread and draws it
 * with its peaks. The timer or a changed combo box emits Due; whoever answers calls Compute, which
 * copies the readings into a request. The worker computes, stores the result and queues Show on
 * the window's thread, where Draw hands curve, marks and axes to the plot. The worker holds one
 * request or result at a time, so Compute asks for nothing until Show has taken the last result.
 * The worker's mutex guards that hand-over; the widgets are touched on the window's thread only.
 */
#include "app/spectrum_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/numbers.h"
#include "app/plot/plot.h"
#include "measure/spectrum.h"
#include "measure/values.h"
#include "serial/clock.h"

namespace {

// The combo box is filled from this list in order, so its index is an index here; an entry put
// before the default moves kDefaultSize.
constexpr int kSizes[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr int kDefaultSize = 3;  // 8192
// Below this the amplitudes read in micrometres.
constexpr double kMicrometresBelowMm = 0.01;

// The greatest amplitude of each of `columns` pixel columns, linear or
// logarithmic in frequency (then from the first bin): no peak falls between
// two points drawn.
std::vector<QPointF> ColumnMaxima(const std::vector<double>& amplitude, double binHz, int columns, bool log) {
    std::vector<QPointF> points;
    // A single amplitude would make nyquist 0 and the division by it below meaningless.
    if (amplitude.size() < 2) return points;
    columns = std::max(columns, 1);
    const double nyquist = binHz * static_cast<double>(amplitude.size() - 1);
    const double logLow = std::log10(binHz), logSpan = std::log10(nyquist) - logLow;
    points.reserve(columns + 1);
    int column = -1;
    // Bin 0 is at 0 Hz, whose logarithm is minus infinity, so the logarithmic axis leaves it out.
    for (size_t k = log ? 1 : 0; k < amplitude.size(); ++k) {
        const double hz = binHz * static_cast<double>(k);
        const double a = amplitude[k];
        const double x = log ? (std::log10(hz) - logLow) / logSpan : hz / nyquist;
        // The last bin has x = 1, which would open a column too many. With 9 amplitudes 1 Hz apart
        // and 4 columns, bins 0 and 1 fall in column 0, and bin 8 gives 4, held at 3.
        const int c = std::min(columns - 1, static_cast<int>(x * columns));
        // Frequencies rise with k, so a column once left does not come back. The start at -1 makes
        // the first bin open a point, so back() is valid below. Each point keeps the frequency of
        // its own bin, and a column without a bin gets no point.
        if (c != column) {
            points.emplace_back(hz, a);
            column = c;
        } else if (a > points.back().y()) {
            points.back() = {hz, a};
        }
    }
    return points;
}

}  // namespace

TSpectrumView::~TSpectrumView() {
    // The worker ends before the view's parts go; a result it announced
    // after is a queued call to a view that is gone, which Qt drops.
    worker_.reset();
}

TSpectrumView::TSpectrumView(QWidget* parent) : QWidget(parent) {
    auto* sizeLabel = new QLabel(QStringLiteral("&N:"), this);
    SizeCombo = new QComboBox(this);
    for (int n : kSizes) SizeCombo->addItem(QString::number(n));
    SizeCombo->setCurrentIndex(kDefaultSize);
    SizeCombo->setAccessibleName(QStringLiteral("N"));
    SizeCombo->setToolTip(QStringLiteral("the latest N readings go into the spectrum"));
    sizeLabel->setBuddy(SizeCombo);
    auto* axisLabel = new QLabel(QStringLiteral("fre&quency axis:"), this);
    AxisCombo = new QComboBox(this);
    AxisCombo->addItems({QStringLiteral("linear"), QStringLiteral("logarithmic")});
    AxisCombo->setAccessibleName(QStringLiteral("frequency axis"));
    axisLabel->setBuddy(AxisCombo);
    auto* top = new QHBoxLayout;
    top->addWidget(sizeLabel);
    top->addWidget(SizeCombo);
    top->addSpacing(12);
    top->addWidget(axisLabel);
    top->addWidget(AxisCombo);
    top->addStretch(1);

    Plot = new TPlot(this);
    PeaksLabel = new QLabel(this);
    PeaksLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(Plot, 1);
    layout->addWidget(PeaksLabel);

    // The callback runs on the worker thread, which may not touch widgets; the queued call moves
    // Show to the window's thread.
    worker_ = std::make_unique<TSpectrumWorker>([this] {
        QMetaObject::invokeMethod(
            this, [this] { Show(); }, Qt::QueuedConnection);
    });

    timer_ = new QTimer(this);
    timer_->setInterval(UpdateMs);
    connect(timer_, &QTimer::timeout, this, [this] { emit Due(); });
    // Connected after the default index is set, so building the view emits no Due. A new size or
    // axis asks at once instead of waiting for the next tick.
    connect(SizeCombo, &QComboBox::currentIndexChanged, this, [this] { emit Due(); });
    connect(AxisCombo, &QComboBox::currentIndexChanged, this, [this] { emit Due(); });
    SetPeaksText(QStringLiteral("peaks: waiting for readings"));
    Plot->SetXAxis(0.0, 1.0, false, QStringLiteral("frequency (Hz)"), QStringLiteral("Hz"));
    Plot->SetYAxis(0.0, 1.0, true, QStringLiteral("amplitude (mm)"), QStringLiteral("mm"));
}

// An index of -1 (nothing selected) is clamped to 0 and gives 1024.
size_t TSpectrumView::Size() const {
    return static_cast<size_t>(
        kSizes[std::clamp(SizeCombo->currentIndex(), 0, static_cast<int>(std::size(kSizes)) - 1)]);
}

bool TSpectrumView::Logarithmic() const { return AxisCombo->currentIndex() == 1; }

// The timer runs only while the view is shown, so a hidden view asks for no spectra.
void TSpectrumView::showEvent(QShowEvent* event) {
    timer_->start();
    QWidget::showEvent(event);
}

void TSpectrumView::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

void TSpectrumView::SetPeaksText(const QString& text) {
    if (PeaksLabel->text() == text) return;
    PeaksLabel->setText(text);
    // A screen reader hears the peaks themselves.
    QString spoken = text;
    spoken.replace(QLatin1Char('\n'), QStringLiteral("; "));
    // "no peaks" is spoken as "peaks: no peaks", while the waiting texts already begin with the
    // word and stay as they are.
    PeaksLabel->setAccessibleName(spoken.startsWith(QStringLiteral("peaks")) ? spoken
                                                                             : QStringLiteral("peaks: ") + spoken);
}

// The worker thread: takes the readings of a request, computes, and has the
// view show the result.
class TSpectrumWorker {
public:
    // Holds its own copy of the readings, so the worker never reads the store while the window's
    // thread appends to it.
    struct Request {
        std::vector<uint32_t> readings;
        int type = -1;
        double sampleRate = 0.0;
        int columns = 1;  // of the plot
        bool log = false;
    };
    // type and log are carried over from the request: the combo box may have changed by the time
    // the result is shown.
    struct Result {
        zm4::measure::Spectrum spectrum;
        std::vector<zm4::measure::Peak> peaks;
        std::vector<QPointF> points;  // what the curve draws
        double largest = 0.0;
        int type = -1;
        bool log = false;
    };

    explicit TSpectrumWorker(std::function<void()> done) : done_(std::move(done)) {
        thread_ = std::thread([this] { Run(); });
    }
    // stop_ is set under the lock so that the worker cannot miss it between testing and sleeping.
    // A computation under way is finished first; a request not yet begun is dropped.
    ~TSpectrumWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    // False while a request is under way or its result not yet taken.
    bool Idle() {
        std::lock_guard lock(mutex_);
        // The three cover a request's whole way: waiting, being computed, and computed but not
        // fetched.
        return !pending_ && !busy_ && !result_;
    }
    // Call only after Idle() was true: a request still waiting would be overwritten.
    void Ask(Request request) {
        {
            std::lock_guard lock(mutex_);
            request_ = std::move(request);
            pending_ = true;
        }
        wake_.notify_one();
    }
    std::optional<Result> Take() {
        std::lock_guard lock(mutex_);
        std::optional<Result> r = std::move(result_);
        // A moved-from optional still counts as holding a value; without the reset Idle() would
        // stay false for good.
        result_.reset();
        return r;
    }
    uint64_t CpuNs() const { return cpuNs_.load(); }

private:
    // Holds the lock except while computing and while calling done_, so Idle and Take do not hold
    // up the window's thread for a whole computation.
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || pending_; });
            if (stop_) return;
            Request request = std::move(request_);
            pending_ = false;
            busy_ = true;
            lock.unlock();
            timespec t0{}, t1{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            Result result = Compute(request);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            // Processor time of this thread, not elapsed time. A negative nanosecond part evens
            // out: 1 s and -900,000,000 ns make 100,000,000 ns.
            cpuNs_ += static_cast<uint64_t>((t1.tv_sec - t0.tv_sec) * 1'000'000'000ll + (t1.tv_nsec - t0.tv_nsec));
            lock.lock();
            // Changed under the same lock as result_, so Idle() sees no gap between computing and
            // result.
            busy_ = false;
            result_ = std::move(result);
            lock.unlock();
            // Called without the lock, since a callback that came back into Take would otherwise
            // block on it.
            done_();
            lock.lock();
        }
    }
    Result Compute(const Request& request) {
        const size_t n = request.readings.size();
        values_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t r = request.readings[i];
            values_[i] = request.type >= 0 ? zm4::measure::ReadingMm(r, request.type) : static_cast<double>(r);
        }
        // The Welch object is built for one N and kept until a request brings another count.
        if (!welch_ || welch_->size() != n) welch_ = std::make_unique<zm4::measure::Welch>(n);
        Result result;
        result.type = request.type;
        result.spectrum = welch_->Compute(values_, request.sampleRate);
        result.peaks = zm4::measure::FindPeaks(result.spectrum, TSpectrumView::Peaks);
        for (double a : result.spectrum.amplitude) result.largest = std::max(result.largest, a);
        result.log = request.log;
        result.points = ColumnMaxima(result.spectrum.amplitude, result.spectrum.binHz, request.columns, request.log);
        return result;
    }

    std::function<void()> done_;
    // Guards request_, result_ and the three flags; cpuNs_ is atomic instead, and welch_ and
    // values_ belong to the worker thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    Request request_;
    std::optional<Result> result_;
    bool pending_ = false, busy_ = false, stop_ = false;
    std::atomic<uint64_t> cpuNs_{0};
    // The worker's own: its FFT set up once for N, the values in their unit.
    std::unique_ptr<zm4::measure::Welch> welch_;
    std::vector<double> values_;
    std::thread thread_;
};

uint64_t TSpectrumView::WorkerCpuNs() const { return worker_->CpuNs(); }

// Runs on the window's thread and only prepares the request; with the worker busy it does nothing,
// and a later Due tries again.
void TSpectrumView::Compute(const zm4::chart::ReadingStore& store, int type) {
    const uint64_t startNs = zm4::MonotonicNs();
    const size_t n = Size();
    const size_t size = store.Size();
    if (size < n) {
        // Emptied together with curve and marks, so ShownPeaks() agrees with the empty plot.
        peaks_.clear();
        Plot->SetCurve({});
        Plot->SetMarks({});
        SetPeaksText(QStringLiteral("peaks: waiting for %1 readings (%2 in)")
                         .arg(QString::number(n), QString::number(static_cast<qulonglong>(size))));
    } else if (worker_->Idle()) {
        const size_t first = size - n;
        // The sample rate from the times of the readings taken.
        const uint64_t t0 = store.TimeNs(first), t1 = store.TimeNs(size - 1);
        // Equal times would divide by zero in the sample rate, so nothing is asked for.
        if (t1 > t0) {
            TSpectrumWorker::Request request;
            request.readings.resize(n);
            for (size_t i = 0; i < n; ++i) request.readings[i] = store.Reading(first + i);
            request.type = type;
            // n readings span n - 1 intervals: 1024 readings over 0.1 s give 10230 Hz, not 10240.
            request.sampleRate = static_cast<double>(n - 1) * 1e9 / static_cast<double>(t1 - t0);
            request.columns = Plot->Columns();
            request.log = Logarithmic();
            worker_->Ask(std::move(request));
        }
    }
    windowNs_ += zm4::MonotonicNs() - startNs;
}

void TSpectrumView::Show() {
    // Taken before the tests below: even a result that is then dropped must leave the worker, or
    // it would accept no further request.
    std::optional<TSpectrumWorker::Result> result = worker_->Take();
    // A result for the other frequency axis is left out: the next comes soon.
    if (!result || frozen_ || result->log != Logarithmic()) return;
    const uint64_t startNs = zm4::MonotonicNs();
    const zm4::measure::Spectrum& spectrum = result->spectrum;
    ++computations_;
    sampleRate_ = spectrum.sampleRateHz;
    const bool mm = result->type >= 0;
    // The largest bin picks the unit for the whole view: at 0.004 mm it reads in micrometres, at
    // 0.05 mm in millimetres.
    const bool micrometres = mm && result->largest < kMicrometresBelowMm;
    const double scale = micrometres ? 1000.0 : 1.0;
    const int decimals = !mm ? 1 : micrometres ? 2 : 3;
    // Peaks that do not stand out of the noise are left out: below 1 % of
    // the largest, or 0 as the list would write them.
    peaks_.clear();
    // Relies on FindPeaks listing the largest peak first.
    const double largest = result->peaks.empty() ? 0.0 : result->peaks.front().amplitude;
    for (const zm4::measure::Peak& p : result->peaks) {
        if (p.amplitude < 0.01 * largest) continue;
        // With the largest peak at 0.02 mm, one of 0.0003 mm passes the 1 % test but would read
        // 0.000, so it goes too.
        if (NumberText(p.amplitude * scale, decimals).find_first_not_of("0.") == std::string::npos) continue;
        // Kept in the unit of the values; Draw scales for display.
        peaks_.push_back({p.hz, p.amplitude});
    }
    const double nyquist = spectrum.binHz * static_cast<double>(spectrum.amplitude.size() - 1);
    Draw(result->points, spectrum.binHz, nyquist, micrometres, mm);
    windowNs_ += zm4::MonotonicNs() - startNs;
}

// Scales points in place, and expects peaks_ already filled by Show.
void TSpectrumView::Draw(std::vector<QPointF>& points, double binHz, double nyquist, bool micrometres, bool mm) {
    const double scale = micrometres ? 1000.0 : 1.0;
    unit_ = !mm ? QStringLiteral("counts") : micrometres ? QString::fromUtf8("\u00B5m") : QStringLiteral("mm");
    const bool log = Logarithmic();
    double top = 0.0;
    for (QPointF& p : points) {
        p.ry() *= scale;
        top = std::max(top, p.y());
    }
    // A peak refined between bins may stand above every bin.
    for (const SpectrumPeak& p : peaks_) top = std::max(top, p.amplitude * scale);
    Plot->SetCurve(points);
    marks_.clear();
    QString text;
    // Must match the decimals in Show, which decided there which peaks would read as 0.
    const int decimals = !mm ? 1 : micrometres ? 2 : 3;
    for (size_t i = 0; i < peaks_.size(); ++i) {
        const SpectrumPeak& p = peaks_[i];
        marks_.emplace_back(p.hz, p.amplitude * scale);
        text += QStringLiteral("%1%2 Hz  %3 %4")
                    .arg(i ? QStringLiteral("\n") : QString(), FixedText(p.hz, 1),
                         FixedText(p.amplitude * scale, decimals), unit_);
    }
    Plot->SetMarks(marks_);
    if (text.isEmpty()) text = QStringLiteral("no peaks");
    SetPeaksText(text);
    // The logarithmic axis from the first bin; the amplitude axis from 0 up
    // to a tick at or above the largest.
    Plot->SetXAxis(log ? binHz : 0.0, nyquist, log, QStringLiteral("frequency (Hz)"), QStringLiteral("Hz"));
    // A largest value of 50 puts the limit at 52.5; an all-zero spectrum gets 0 to 1, so that the
    // axis has a length.
    Plot->SetYAxis(0.0, top > 0.0 ? top * 1.05 : 1.0, true, QStringLiteral("amplitude (%1)").arg(unit_), unit_);
}
