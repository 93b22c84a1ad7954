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
// An idle pass waits this long for input before it pumps the window's
// messages again: a click or a key waits at most about this long.
constexpr uint32_t kIdleWaitMs = 1;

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
            TotalReadLabel->SetText(Decimal(TotalRead));
            TotalDisplLabel->SetText(Decimal(TotalDispl));
            DisplacementText(scan.lastReading);
            hunt.Readings(system_.TickCount());
            if (OnReadings) OnReadings(readings.data(), readings.size(), readNs);
        }
    }
}
