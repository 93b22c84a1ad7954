// Finding the sensor's rate by listening to its continuous output.
#include <algorithm>

#include "serial/line_status.h"
#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/scanner.h"
#include "protocol/rates.h"

namespace {
constexpr size_t kListenBytes = 66;  // eleven frames' worth
constexpr int kFramesInARow = 3;
}  // namespace

void TForm1::PassiveSweepButtonClick(QObject*) {
    zm4::LineSettings settings;
    if (CommHandle) CommHandle->GetState(settings);
    zm4::Set8N1(settings);
    vcl::HourGlass hourglass;
    if (CommHandle) CommHandle->Purge(zm4::PurgeTxClear | zm4::PurgeRxClear);

    for (int i = zm4::BaudCount - 1; i >= 0; --i) {
        if (!ApplyRate(zm4::BaudTable[i].rate, settings)) throw zm4::Exception("SetCommState");
        zm4::Port* port = CommHandle.get();

        // Start clean. A line that reports an error on every read (a held
        // break) would keep this going for ever: give it the reply time-out.
        uint32_t start = system_.TickCount();
        do {
            port->Purge(zm4::PurgeAll);
            port->ClearError(CommErrors, CommStat);
        } while (CommErrors != 0 && static_cast<uint32_t>(system_.TickCount() - start) <= ReplyTimeout);
        if (CommStat.inQueue != 0) port->ClearError(CommErrors, CommStat);

        bool found = false;
        start = system_.TickCount();
        while (static_cast<uint32_t>(system_.TickCount() - start) <= ReplyTimeout) {
            if (!port->ClearError(CommErrors, CommStat)) throw zm4::Exception("ClearCommError()");
            if (CommErrors != 0) {
                CommStatLabel->SetText(zm4::CommStatusText(CommErrors));
                port->Purge(zm4::PurgeAll);
                continue;
            }
            if (CommStat.inQueue < kListenBytes) continue;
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
