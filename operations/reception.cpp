// The continuous reception loop with rate hunting, and Abort.
#include <QMetaObject>
#include <algorithm>
#include <string>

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
// An idle pass waits this long for input before it pumps the window's
// messages again: a click or a key waits at most about this long.
constexpr uint32_t kIdleWaitMs = 1;
// A read shorter than this leaves the line time to bring more before the
// next pass (at 1843200 bit/s about 180 bytes arrive in a millisecond).
constexpr size_t kPieceBytes = 512;
constexpr uint32_t kGatherMs = 2;

}  // namespace

void TForm1::AbortExecute(QObject*) { AbortRequested = true; }

void TForm1::BatchExecute(QObject*) {
    ReceptionScope scope(*this);
    zm4::RateHunt hunt;
    uint32_t lastStats = 0;
    uint64_t previousRead = TotalRead;
    uint64_t previousDispl = TotalDispl;
    std::vector<uint32_t> readings;
    readings.reserve(RxBufferSize / zm4::ReplyFrameSize);
    // The totals and the latest reading, shown at most every kShowMs and
    // once more when the loop ends, however it ends.
    uint32_t lastReading = 0;
    struct Shown {
        TForm1& form;
        const uint32_t& reading;
        uint32_t at = 0;
        bool pending = false;
        void Show() {
            form.TotalReadLabel->SetText(Decimal(form.TotalRead));
            form.TotalDisplLabel->SetText(Decimal(form.TotalDispl));
            form.DisplacementText(reading);
            pending = false;
        }
        ~Shown() {
            if (pending) Show();
        }
    } shown{*this, lastReading};
    shown.at = system_.TickCount() - kShowMs;
    AbortRequested = false;

    while (!AbortRequested) {
        // Other actions, a nested run, Abort and closing the port run here.
        vcl::ProcessMessages();
        zm4::Port* port = CommHandle.get();
        if (port == nullptr) {
            // The user closed the port: nothing to watch; rest a moment
            // before looking at the messages again.
            vcl::Sleep(kIdleWaitMs);
            continue;
        }
        const uint32_t now = system_.TickCount();

        if (zm4::Elapsed(lastStats, now) >= kStatsMs) {
            BytesSecLabel->SetText(Decimal(TotalRead - previousRead));
            CountSecLabel->SetText(Decimal(TotalDispl - previousDispl));
            previousRead = TotalRead;
            previousDispl = TotalDispl;
            lastStats = now;
        }
        // A port that takes none of the rates is tried again on the next pass.
        if (hunt.SwitchDue(now))
            zm4::SwitchToNextRate(hunt, port, now, [this](int index) { BaudCombo->SetItemIndex(index); });

        if (!port->ClearError(CommErrors, CommStat)) throw zm4::Exception("ClearCommError()");
        if (CommErrors == 0 && CommStat.inQueue == 0) {
            // Nothing to read: wait for input rather than spin; what arrives
            // meanwhile is read in this pass.
            if (port->WaitForInput(kIdleWaitMs) && !port->ClearError(CommErrors, CommStat))
                throw zm4::Exception("ClearCommError()");
        }
        CommStatLabel->SetText(zm4::CommStatusText(CommErrors));
        if (CommErrors != 0) {
            RxLength = 0;  // bytes around a line error cannot be trusted
            continue;
        }
        if (CommStat.inQueue == 0) continue;

        const size_t want = std::min<size_t>(CommStat.inQueue, RxBufferSize - RxLength);
        size_t got = 0;
        if (!port->Read(RxBuffer.get() + RxLength, want, got)) throw zm4::Exception("ReadFile()");
        got = std::min(got, want);
        const uint64_t readNs = OnReadings ? zm4::MonotonicNs() : 0;
        RxLength += got;
        TotalRead += got;

        readings.clear();
        const zm4::ScanResult scan = zm4::TakeFrames(RxBuffer.get(), RxLength, OnReadings ? &readings : nullptr);
        if (scan.frames > 0) {
            TotalDispl += scan.frames;
            lastReading = scan.lastReading;
            const uint32_t seen = system_.TickCount();
            if (zm4::Elapsed(shown.at, seen) >= kShowMs) {
                shown.Show();
                shown.at = seen;
            } else {
                shown.pending = true;
            }
            hunt.Readings(seen);
            if (OnReadings) OnReadings(readings.data(), readings.size(), readNs);
        }
        // A stream that trickles in would make every pass a few bytes long
        // and the loop spin: after a short read, wait up to kGatherMs for a
        // piece worth a pass to gather. The buffer takes 22 ms to fill at
        // the fastest rate.
        if (got < kPieceBytes) port->WaitForInput(kGatherMs, kPieceBytes);
    }
}
