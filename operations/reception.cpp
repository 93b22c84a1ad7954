// The continuous reception loop with rate hunting, and Abort.
#include <QMetaObject>
#include <algorithm>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/link.h"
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
// Asleep in the event dispatcher, the loop still looks at the line at least
// this often: the hunt takes a pass that comes SilenceMs or more after the
// one before for a pass held up, which never switches.
constexpr uint32_t kLookMs = zm4::RateHunt::SilenceMs / 2;

// How the loop reads: on a port with a descriptor it sleeps in the event
// dispatcher itself, so the read pass does not wait.
zm4::ReadTuning TuningFor(const zm4::Port& port) {
    zm4::ReadTuning tuning = zm4::WindowReading;
    if (port.Descriptor() >= 0) tuning.idleWaitMs = 0;
    return tuning;
}

uint32_t Remaining(uint32_t interval, uint32_t since, uint32_t now) {
    const uint32_t elapsed = zm4::Elapsed(since, now);
    return elapsed >= interval ? 0 : interval - elapsed;
}

}  // namespace

// One run of the loop: its local state and the steps of a pass.
class ReceptionRun {
public:
    ReceptionRun(TForm1& form, zm4::SerialSystem& system, zm4::Link link)
        : form_(form), system_(system), link_(std::move(link)) {
        static_assert(TForm1::RxBufferSize == zm4::WindowReading.bufferBytes);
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
    void Took(const zm4::ReadPass& pass);
    void Probe(zm4::Port* port);
    uint32_t NextDeadline(uint32_t now) const;

    TForm1& form_;
    zm4::SerialSystem& system_;
    zm4::Link link_;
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
    link_.SetPort(port);
    const uint32_t now = system_.TickCount();
    Statistics(now);
    if (pending_ && zm4::Elapsed(shownAt_, now) >= kShowMs) ShowThrottled(now);
    if (hunt_.SwitchDue(now)) Switch(port, now);

    const zm4::ReadTuning tuning = TuningFor(*port);
    // The readings are kept whether anyone takes them or not: a recording
    // started while the pass looks at the port takes this pass's too.
    const zm4::ReadPass pass =
        link_.Read(form_.RxBuffer.get(), TForm1::RxBufferSize, form_.RxLength, tuning, &readings_);
    form_.CommErrors = link_.commErrors;
    form_.CommStat = link_.commStat;
    const bool woken = woken_;
    woken_ = false;
    if (pass.errors != 0) return;
    if (pass.inQueue == 0) {
        const int fd = port->Descriptor();
        if (fd < 0 || form_.AbortRequested) return;
        // The descriptor woke the last sleep and yet nothing is queued: the
        // line changed state (hung up). A read finds out.
        if (woken) return Probe(port);
        // Asleep in the event dispatcher until the port has input, a
        // message comes or the next deadline is due; the messages are
        // handled there, so the next pass starts afresh.
        woken_ = vcl::WaitForMessages(fd, static_cast<int>(NextDeadline(now)));
        return;
    }
    Took(pass);
    // A stream that trickles in would make every pass a few bytes long and
    // the loop spin: after a short read, let a piece worth a pass gather.
    // Asleep in the event dispatcher, a message ends the rest at once.
    if (pass.got >= tuning.pieceBytes || form_.AbortRequested) return;
    if (port->Descriptor() >= 0)
        vcl::WaitForMessages(-1, static_cast<int>(tuning.gatherMs));
    else
        link_.Gather(pass, tuning);
}

// A read of what the line holds after it woke the loop with nothing queued:
// a line that hung up fails it with its reason.
void ReceptionRun::Probe(zm4::Port* port) {
    size_t got = 0;
    const size_t room = TForm1::RxBufferSize - form_.RxLength;
    if (!port->Read(form_.RxBuffer.get() + form_.RxLength, room, got))
        throw zm4::Exception("ReadFile()", zm4::FailureOf(port));
    if (got == 0) return;
    zm4::ReadPass pass;
    pass.got = std::min(got, room);
    pass.readNs = zm4::MonotonicNs();
    form_.RxLength += pass.got;
    readings_.clear();
    pass.scan = zm4::TakeFrames(form_.RxBuffer.get(), form_.RxLength, &readings_);
    Took(pass);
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
    // "WriteFile() error" carries the port's reason.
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

// Count what a read pass took and hand its readings on.
void ReceptionRun::Took(const zm4::ReadPass& pass) {
    form_.TotalRead += pass.got;
    if (pass.scan.frames == 0) return;
    form_.TotalDispl += pass.scan.frames;
    lastReading_ = pass.scan.lastReading;
    const uint32_t seen = system_.TickCount();
    ShowThrottled(seen);
    hunt_.Readings(seen);
    lastActivity_ = seen;
    if (form_.OnReadings) form_.OnReadings(readings_.data(), readings_.size(), pass.readNs);
}

void TForm1::AbortExecute(QObject*) { AbortRequested = true; }

void TForm1::BatchExecute(QObject*) {
    ReceptionScope scope(*this);
    ReceptionRun run(*this, system_, SensorLink());
    AbortRequested = false;
    while (!AbortRequested) run.Pass();
}
