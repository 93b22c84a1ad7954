// The continuous reception loop with rate hunting, and Abort.
#include <QMetaObject>
#include <algorithm>
#include <cstring>
#include <string>

#include "serial/line_status.h"
#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/scanner.h"
#include "protocol/rates.h"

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

constexpr uint32_t kSilenceMs = 100;  // no reading for this long: try the next rate
constexpr uint32_t kStatsMs = 1000;

}  // namespace

void TForm1::AbortExecute(QObject*) { AbortRequested = true; }

void TForm1::BatchExecute(QObject*) {
    ReceptionScope scope(*this);
    zm4::LineSettings settings;
    if (CommHandle) CommHandle->GetState(settings);
    zm4::Set8N1(settings);
    int rateIndex = zm4::BaudCount;  // the first switch makes it the last entry
    uint32_t lastFrame = 0;
    uint32_t lastPass = 0;
    uint32_t lastStats = 0;
    // The first pass always switches, even when the tick count is still
    // below the silence interval (just after boot or the counter's wrap).
    bool switchPending = true;
    uint64_t previousRead = TotalRead;
    uint64_t previousDispl = TotalDispl;
    AbortRequested = false;

    while (!AbortRequested) {
        // Other actions, a nested run, Abort and closing the port run here.
        vcl::ProcessMessages();
        zm4::Port* port = CommHandle.get();
        if (port == nullptr) continue;  // the user closed the port
        const uint32_t now = system_.TickCount();

        if (static_cast<uint32_t>(now - lastStats) >= kStatsMs) {
            BytesSecLabel->SetText(Decimal(TotalRead - previousRead));
            CountSecLabel->SetText(Decimal(TotalDispl - previousDispl));
            previousRead = TotalRead;
            previousDispl = TotalDispl;
            lastStats = now;
        }
        // Silence counts only while the loop watches the port: after a pass
        // held up longer than that (a slow repaint, a nested action, a busy
        // machine) the readings that arrived meanwhile are queued; read them
        // before giving up the rate. A sensor that really fell silent moves
        // the port on one pass later.
        const bool heldUp = static_cast<uint32_t>(now - lastPass) >= kSilenceMs;
        lastPass = now;
        if (!heldUp && static_cast<uint32_t>(now - lastFrame) >= kSilenceMs) switchPending = true;
        if (switchPending) {
            rateIndex = rateIndex > 0 ? rateIndex - 1 : zm4::BaudCount - 1;
            ApplyRate(zm4::BaudTable[rateIndex].rate, settings);  // result not looked at
            port->Purge(zm4::PurgeTxClear | zm4::PurgeRxClear);
            BaudCombo->SetItemIndex(rateIndex);
            zm4::WriteFrame(port, zm4::FrameStartContinuous);
            switchPending = false;
            lastFrame = now;
        }

        if (!port->ClearError(CommErrors, CommStat)) throw zm4::Exception("ClearCommError()");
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
        RxLength += got;
        TotalRead += got;

        const zm4::ScanResult scan = zm4::ScanFrames(RxBuffer.get(), RxLength);
        // The scan never keeps more than the last six bytes of a buffer, so a
        // full buffer always makes room.
        std::memmove(RxBuffer.get(), RxBuffer.get() + scan.drop, RxLength - scan.drop);
        RxLength -= scan.drop;
        if (scan.frames > 0) {
            TotalDispl += scan.frames;
            TotalReadLabel->SetText(Decimal(TotalRead));
            TotalDisplLabel->SetText(Decimal(TotalDispl));
            DisplacementText(scan.lastReading);
            lastFrame = system_.TickCount();
        }
    }
}
