// The continuous reception loop with rate hunting, and Abort.
#include <QMetaObject>
#include <algorithm>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/stream.h"
#include "serial/clock.h"
#include "serial/line_status.h"

// Counts the running loops; when the outermost one ends, a close request that
// arrived meanwhile takes effect.
struct ReceptionScope {
    TForm1& form;
    explicit ReceptionScope(TForm1& f) : form(f) { ++form.receptionDepth_; }
    ~ReceptionScope() {
        if (--form.receptionDepth_ == 0 && form.closeDeferred_) {
            form.closeDeferred_ = false;
            QMetaObject::invokeMethod(&form, &QWidget::close, Qt::QueuedConnection);
        }
    }
    ReceptionScope(const ReceptionScope&) = delete;
    ReceptionScope& operator=(const ReceptionScope&) = delete;
};

namespace {

QString Decimal(uint64_t value) { return QString::fromStdString(std::to_string(value)); }

constexpr uint32_t kStatsMs = 1000;
// Every pass that takes readings updates the totals, but a person reads at
// most a few changes a second and repainting them is most of the loop's
// work: the labels follow at most this far behind (about 20 times a
// second), and are exact once the loop has ended.
constexpr uint32_t kShowMs = 50;
// A port without a descriptor to sleep on: an idle pass waits this long
// for input before it pumps the window's messages again.
constexpr uint32_t kIdleWaitMs = 1;
// Asleep in the event dispatcher, the loop still looks at the line at least
// this often: the hunt takes a pass that comes SilenceMs or more after the
// one before for a pass held up, which never switches.
constexpr uint32_t kLookMs = zm4::RateHunt::SilenceMs / 2;
// A read shorter than this leaves the line time to bring more before the
// next pass (at 1843200 bit/s about 180 bytes arrive in a millisecond).
constexpr size_t kPieceBytes = 512;
constexpr uint32_t kGatherMs = 2;

uint32_t Remaining(uint32_t interval, uint32_t since, uint32_t now) {
    const uint32_t elapsed = zm4::Elapsed(since, now);
    return elapsed >= interval ? 0 : interval - elapsed;
}

}  // namespace

// One run of the loop: its local state and the steps of a pass.
class ReceptionRun {
public:
    ReceptionRun(TForm1& form, zm4::SerialSystem& system) : form_(form), system_(system) {
        readings_.reserve(TForm1::RxBufferSize / zm4::ReplyFrameSize);
        previousRead_ = form.TotalRead;
        previousDispl_ = form.TotalDispl;
        shownAt_ = system.TickCount() - kShowMs;
    }
    // The totals and the latest reading are exact when the loop ends,
    // however it ends.
    ~ReceptionRun() {
        if (pending_) Show();
    }
    ReceptionRun(const ReceptionRun&) = delete;
    ReceptionRun& operator=(const ReceptionRun&) = delete;

    void Pass();

private:
    void Statistics(uint32_t now);
    void Switch(zm4::Port* port, uint32_t now);
    void Show();
    void ShowThrottled(uint32_t now);
    void Take(zm4::Port* port);
    uint32_t NextDeadline(uint32_t now) const;

    TForm1& form_;
    zm4::SerialSystem& system_;
    zm4::RateHunt hunt_;
    std::vector<uint32_t> readings_;
    uint32_t lastStats_ = 0;
    uint64_t previousRead_ = 0;
    uint64_t previousDispl_ = 0;
    uint32_t lastActivity_ = 0;  // the last switch or reading, for the hunt's next step
    uint32_t lastReading_ = 0;
    uint32_t shownAt_ = 0;
    bool pending_ = false;  // totals not shown yet
    bool woken_ = false;    // the port's descriptor ended the last sleep
};

void ReceptionRun::Pass() {
    // Other actions, a nested run, Abort and closing the port run here.
    vcl::ProcessMessages();
    zm4::Port* port = form_.CommHandle.get();
    if (port == nullptr) {
        // The user closed the port: nothing to watch until a message comes
        // (unless one just asked to abort).
        if (!form_.AbortRequested) vcl::WaitForMessages(-1, -1);
        return;
    }
    const uint32_t now = system_.TickCount();
    Statistics(now);
    if (pending_ && zm4::Elapsed(shownAt_, now) >= kShowMs) ShowThrottled(now);
    if (hunt_.SwitchDue(now)) Switch(port, now);

    if (!port->ClearError(form_.CommErrors, form_.CommStat)) throw zm4::Exception("ClearCommError()");
    const int fd = port->Descriptor();
    if (fd < 0 && form_.CommErrors == 0 && form_.CommStat.inQueue == 0) {
        // Nothing to read: wait for input rather than spin; what arrives
        // meanwhile is read in this pass.
        if (port->WaitForInput(kIdleWaitMs) && !port->ClearError(form_.CommErrors, form_.CommStat))
            throw zm4::Exception("ClearCommError()");
    }
    form_.CommStatLabel->SetText(zm4::CommStatusText(form_.CommErrors));
    if (form_.CommErrors != 0) {
        form_.RxLength = 0;  // bytes around a line error cannot be trusted
        woken_ = false;
        return;
    }
    // The descriptor woke the last sleep and yet nothing is queued: the line
    // changed state (hung up). A read finds out and fails with its reason.
    const bool probe = woken_;
    woken_ = false;
    if (form_.CommStat.inQueue == 0 && !probe) {
        // Asleep in the event dispatcher until the port has input, a
        // message comes or the next deadline is due; the messages are
        // handled there, so the next pass starts afresh.
        if (fd >= 0 && !form_.AbortRequested)
            woken_ = vcl::WaitForMessages(fd, static_cast<int>(NextDeadline(now)));
        return;
    }
    Take(port);
}

void ReceptionRun::Statistics(uint32_t now) {
    if (zm4::Elapsed(lastStats_, now) < kStatsMs) return;
    form_.BytesSecLabel->SetText(Decimal(form_.TotalRead - previousRead_));
    form_.CountSecLabel->SetText(Decimal(form_.TotalDispl - previousDispl_));
    previousRead_ = form_.TotalRead;
    previousDispl_ = form_.TotalDispl;
    lastStats_ = now;
}

void ReceptionRun::Switch(zm4::Port* port, uint32_t now) {
    // A port that takes none of the rates is tried again a step later.
    zm4::SwitchToNextRate(hunt_, port, now, [this](int index) { form_.BaudCombo->SetItemIndex(index); });
    lastActivity_ = now;
}

void ReceptionRun::Show() {
    form_.TotalReadLabel->SetText(Decimal(form_.TotalRead));
    form_.TotalDisplLabel->SetText(Decimal(form_.TotalDispl));
    form_.DisplacementText(lastReading_);
    pending_ = false;
}

void ReceptionRun::ShowThrottled(uint32_t now) {
    if (zm4::Elapsed(shownAt_, now) < kShowMs) {
        pending_ = true;
        return;
    }
    Show();
    shownAt_ = now;
}

uint32_t ReceptionRun::NextDeadline(uint32_t now) const {
    uint32_t wait = kLookMs;
    wait = std::min(wait, Remaining(kStatsMs, lastStats_, now));
    wait = std::min(wait, Remaining(zm4::RateHunt::SilenceMs, lastActivity_, now));
    if (pending_) wait = std::min(wait, Remaining(kShowMs, shownAt_, now));
    return wait;
}

// Read what is queued into the room left in the buffer, take the frames and
// hand their readings on.
void ReceptionRun::Take(zm4::Port* port) {
    const size_t room = TForm1::RxBufferSize - form_.RxLength;
    const size_t want = std::max<size_t>(std::min<size_t>(form_.CommStat.inQueue, room), room > 0 ? 1 : 0);
    size_t got = 0;
    if (!port->Read(form_.RxBuffer.get() + form_.RxLength, want, got)) throw zm4::Exception("ReadFile()");
    got = std::min(got, want);
    const uint64_t readNs = form_.OnReadings ? zm4::MonotonicNs() : 0;
    form_.RxLength += got;
    form_.TotalRead += got;

    readings_.clear();
    const zm4::ScanResult scan =
        zm4::TakeFrames(form_.RxBuffer.get(), form_.RxLength, form_.OnReadings ? &readings_ : nullptr);
    if (scan.frames > 0) {
        form_.TotalDispl += scan.frames;
        lastReading_ = scan.lastReading;
        const uint32_t seen = system_.TickCount();
        ShowThrottled(seen);
        hunt_.Readings(seen);
        lastActivity_ = seen;
        if (form_.OnReadings) form_.OnReadings(readings_.data(), readings_.size(), readNs);
    }
    // A stream that trickles in would make every pass a few bytes long and
    // the loop spin: after a short read, let a piece worth a pass gather.
    // The buffer takes 22 ms to fill at the fastest rate. Asleep in the
    // event dispatcher, a message ends the rest at once.
    if (got >= kPieceBytes || form_.AbortRequested) return;
    if (port->Descriptor() >= 0)
        vcl::WaitForMessages(-1, kGatherMs);
    else
        port->WaitForInput(kGatherMs, kPieceBytes);
}

void TForm1::AbortExecute(QObject*) { AbortRequested = true; }

void TForm1::BatchExecute(QObject*) {
    ReceptionScope scope(*this);
    ReceptionRun run(*this, system_);
    AbortRequested = false;
    while (!AbortRequested) run.Pass();
}
