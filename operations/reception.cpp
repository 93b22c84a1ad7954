// The continuous reception loop with rate hunting, and Abort.
#include <QMetaObject>
#include <algorithm>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/link.h"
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
// At most this much is taken from the reader's ring in one pass (90 ms of the
// fastest line): after a long hold-up the window's messages are looked at
// while the loop catches up.
constexpr size_t kPassBytes = 16 * 1024;
// Every pass that takes readings updates the totals, but a person reads at
// most a few changes a second and repainting them is most of the loop's
// work: the labels follow at most this far behind (about 20 times a
// second), and are exact once the loop has ended.
constexpr uint32_t kShowMs = 50;

uint32_t Remaining(uint32_t interval, uint32_t since, uint32_t now) {
    const uint32_t elapsed = zm4::Elapsed(since, now);
    return elapsed >= interval ? 0 : interval - elapsed;
}

// The reader stamps on the monotonic clock whose milliseconds are the real
// system's tick count.
uint32_t TickOf(uint64_t ns) { return static_cast<uint32_t>(ns / 1000000u); }

}  // namespace

// One run of the loop: its local state and the steps of a pass.
class ReceptionRun {
public:
    ReceptionRun(TForm1& form, zm4::SerialSystem& system, zm4::Link link)
        : form_(form), system_(system), link_(std::move(link)) {
        readings_.reserve(TForm1::RxBufferSize / zm4::ReplyFrameSize);
        previousRead_ = form.TotalRead;
        previousDispl_ = form.TotalDispl;
        shownAt_ = system.TickCount() - kShowMs;
    }
    // The totals and the latest reading are exact when the loop ends,
    // however it ends; the port's reader stops with it (a loop further out
    // starts it again).
    ~ReceptionRun() {
        if (pending_) Show();
        if (zm4::PortReader* reader = form_.PortReader()) reader->Stop();
    }
    ReceptionRun(const ReceptionRun&) = delete;
    ReceptionRun& operator=(const ReceptionRun&) = delete;

    void Pass();

private:
    void FromRing(zm4::PortReader& reader, uint32_t now);
    uint32_t Heard(const zm4::PortReader& reader, uint32_t now) const;
    void FromPort(uint32_t now);
    void Statistics(uint32_t now);
    void Switch(uint32_t now);
    void Show();
    void ShowThrottled(uint32_t now);
    void Took(const zm4::ReadPass& pass, uint32_t arrived, uint32_t now);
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
    bool waited_ = false;   // the last pass ended asleep in the event dispatcher
};

void ReceptionRun::Pass() {
    // Other actions, a nested run, Abort and closing the port run here, or
    // ran already in the wait that ended the last pass: what came since is
    // handled in the next wait or pass.
    if (!waited_) vcl::ProcessMessages();
    waited_ = false;
    zm4::Port* port = form_.CommHandle.get();
    if (port == nullptr) {
        // The user closed the port: nothing to watch until a message comes
        // (unless one just asked to abort). Windows' event dispatcher can end
        // such a wait on its own wake-up before it sends the posted events, so
        // the next pass handles the messages again.
        if (!form_.AbortRequested) vcl::WaitForMessages(-1, -1);
        return;
    }
    zm4::PortReader* reader = form_.PortReader();
    link_.SetPort(port);
    link_.SetReader(reader);
    const uint32_t now = system_.TickCount();
    Statistics(now);
    if (pending_ && zm4::Elapsed(shownAt_, now) >= kShowMs) ShowThrottled(now);
    if (reader != nullptr)
        FromRing(*reader, now);
    else
        FromPort(now);
}

// A port with a descriptor: its reader thread reads it whatever holds this
// thread up (a repaint, the display server, a nested action), and the pass
// takes what arrived, with the times it arrived: piece by piece until nothing
// waits (then asleep in the same pass) or a pass's worth is taken (after a
// long hold-up the messages are looked at between).
//
// The hunt judges what waits once it is scanned: readings in it keep the
// rate, however long the gap before them (a busy machine holds the driver's
// hand-over or the reader back, and the bytes then come late, not at all
// less); a piece without a reading says the line brought none until it
// arrived. With nothing waiting, the line was heard until now. The first
// switch of a run comes before anything is taken.
void ReceptionRun::FromRing(zm4::PortReader& reader, uint32_t now) {
    if (!reader.Running()) {
        // The run starts, or another action used the port meanwhile: nobody
        // watched the line until now.
        reader.Start();
        hunt_.Unwatched(now);
        lastActivity_ = now;
    }
    size_t taken = 0;
    for (;;) {
        uint64_t oldestNs = 0;
        const bool waiting = reader.Ring().OldestNs(oldestNs);
        if ((!waiting || hunt_.Rate() < 0) && hunt_.SwitchDueHeard(Heard(reader, now))) {
            Switch(now);
            reader.Start();
        }
        // The readings are kept whether anyone takes them or not: a
        // recording started while the pass looks takes this pass's too.
        const zm4::ReadPass pass = link_.Take(form_.RxBuffer.get(), TForm1::RxBufferSize, form_.RxLength, &readings_);
        form_.CommErrors = link_.commErrors;
        form_.CommStat = link_.commStat;
        if (pass.errors != 0) return;
        if (pass.got == 0) break;
        Took(pass, TickOf(pass.readNs), now);
        if (pass.scan.frames == 0 && hunt_.SwitchDueHeard(TickOf(pass.readNs))) {
            Switch(now);
            reader.Start();
        }
        taken += pass.got;
        if (taken >= kPassBytes || form_.AbortRequested) return;
    }
    // Nothing waits: asleep in the event dispatcher until something arrives,
    // a message comes or the next deadline is due; the messages are handled
    // there, so the next pass starts afresh.
    if (form_.AbortRequested || !reader.Settle()) return;
    const int deadline = static_cast<int>(NextDeadline(now));
    vcl::WaitForMessages(reader.ReadyDescriptor(), deadline);
    waited_ = deadline != 0;
}

// Until when the line was heard with nothing waiting in the ring: until now,
// unless the reader is held back from what the driver holds (a busy
// machine): then only until the last reading or switch.
uint32_t ReceptionRun::Heard(const zm4::PortReader& reader, uint32_t now) const {
    if (zm4::Elapsed(lastActivity_, now) >= zm4::RateHunt::SilenceMs && reader.Behind()) return lastActivity_;
    return now;
}

// A port without a descriptor (the fake port of the tests, Windows): the
// pass reads the port itself and waits in the backend.
void ReceptionRun::FromPort(uint32_t now) {
    if (hunt_.SwitchDue(now)) Switch(now);
    const zm4::ReadPass pass =
        link_.Read(form_.RxBuffer.get(), TForm1::RxBufferSize, form_.RxLength, zm4::WindowReading, &readings_);
    form_.CommErrors = link_.commErrors;
    form_.CommStat = link_.commStat;
    if (pass.errors != 0 || pass.inQueue == 0) return;
    const uint32_t seen = system_.TickCount();
    Took(pass, seen, seen);
    // A stream that trickles in would make every pass a few bytes long and
    // the loop spin: after a short read, let a piece worth a pass gather.
    if (!form_.AbortRequested) link_.Gather(pass, zm4::WindowReading);
}

void ReceptionRun::Statistics(uint32_t now) {
    if (zm4::Elapsed(lastStats_, now) < kStatsMs) return;
    form_.BytesSecLabel->SetText(Decimal(form_.TotalRead - previousRead_));
    form_.CountSecLabel->SetText(Decimal(form_.TotalDispl - previousDispl_));
    previousRead_ = form_.TotalRead;
    previousDispl_ = form_.TotalDispl;
    lastStats_ = now;
}

void ReceptionRun::Switch(uint32_t now) {
    // A port that takes none of the rates is tried again a step later.
    // "WriteFile() error" carries the port's reason.
    link_.SwitchToNextRate(hunt_, now, [this](int index) { form_.BaudCombo->SetItemIndex(index); });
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

// The next time the loop must look although nothing arrives: the per-second
// labels, the hunt's next step, the totals held back.
uint32_t ReceptionRun::NextDeadline(uint32_t now) const {
    uint32_t wait = Remaining(kStatsMs, lastStats_, now);
    wait = std::min(wait, Remaining(zm4::RateHunt::SilenceMs, lastActivity_, now));
    if (pending_) wait = std::min(wait, Remaining(kShowMs, shownAt_, now));
    return wait;
}

// Count what a read pass took and hand its readings on; arrived is the tick
// at which they came.
void ReceptionRun::Took(const zm4::ReadPass& pass, uint32_t arrived, uint32_t now) {
    form_.TotalRead += pass.got;
    if (pass.scan.frames == 0) return;
    form_.TotalDispl += pass.scan.frames;
    lastReading_ = pass.scan.lastReading;
    ShowThrottled(now);
    hunt_.Readings(arrived);
    lastActivity_ = arrived;
    if (form_.OnReadings) form_.OnReadings(readings_.data(), readings_.size(), pass.readNs);
}

void TForm1::AbortExecute(QObject*) { AbortRequested = true; }

void TForm1::BatchExecute(QObject*) {
    ReceptionScope scope(*this);
    ReceptionRun run(*this, system_, SensorLink());
    AbortRequested = false;
    while (!AbortRequested) run.Pass();
}
