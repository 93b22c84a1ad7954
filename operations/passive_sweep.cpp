// Finding the sensor's rate by listening to its continuous output.
#include <algorithm>

#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/line.h"
#include "protocol/scanner.h"
#include "serial/line_status.h"

namespace {
constexpr size_t kListenBytes = 66;  // eleven frames' worth
constexpr int kFramesInARow = 3;
}  // namespace

void TForm1::PassiveSweepButtonClick(QObject*) {
    vcl::HourGlass hourglass;
    if (CommHandle) CommHandle->Purge(zm4::PurgeTxClear | zm4::PurgeRxClear);

    for (int i = zm4::BaudCount - 1; i >= 0; --i) {
        if (!zm4::SetLineRate(CommHandle.get(), zm4::BaudTable[i].rate)) throw zm4::Exception("SetCommState");
        zm4::Port* port = CommHandle.get();

        // Start clean. A line that reports an error on every read (a held
        // break) would keep this going for ever: give it the reply time-out.
        uint32_t start = system_.TickCount();
        do {
            port->Purge(zm4::PurgeAll);
            port->ClearError(CommErrors, CommStat);
        } while (CommErrors != 0 && zm4::Elapsed(start, system_.TickCount()) <= ReplyTimeout);
        if (CommStat.inQueue != 0) port->ClearError(CommErrors, CommStat);

        bool found = false;
        start = system_.TickCount();
        for (;;) {
            const uint32_t waited = zm4::Elapsed(start, system_.TickCount());
            if (waited > ReplyTimeout) break;
            if (!port->ClearError(CommErrors, CommStat)) throw zm4::Exception("ClearCommError()");
            if (CommErrors != 0) {
                CommStatLabel->SetText(zm4::CommStatusText(CommErrors));
                port->Purge(zm4::PurgeAll);
                continue;
            }
            if (CommStat.inQueue < kListenBytes) {
                // Wait for the rest instead of spinning, no longer than the
                // listening time allows.
                port->WaitForInput(ReplyTimeout + 1 - waited);
                continue;
            }
            uint8_t bytes[kListenBytes];
            size_t got = 0;
            if (!port->Read(bytes, kListenBytes, got)) throw zm4::Exception("read error");
            // One look only: no three frames in a row gives this rate up at once.
            found = zm4::HasFrameRun(bytes, std::min(got, kListenBytes), kFramesInARow);
            break;
        }
        if (found) {
            BaudCombo->SetItemIndex(i);
            ShowResult("SUCCEED", vcl::clNavy);
            return;
        }
    }
}
