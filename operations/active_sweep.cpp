// Finding the sensor's rate by asking for its type at every rate.
#include <string>

#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/line.h"

void TForm1::ActiveSweepExecute(QObject*) {
    vcl::HourGlass hourglass;
    // From the end of the table (1250k) to its start (9600); the table is not
    // in the order of speed. No purge before or between attempts: bytes left
    // by one attempt are the first the next one reads.
    for (int i = zm4::BaudCount - 1; i >= 0; --i) {
        try {
            // A rate the port does not take fails this attempt: the port
            // stays at its old rate, where a reply would be a false find.
            if (!zm4::SetLineRate(CommHandle.get(), zm4::BaudTable[i].rate)) throw zm4::Exception("SetCommState");
            Exchange(zm4::FrameGetType, {.timeout = zm4::TimeoutKind::ReadTimeout, .refreshStatus = true});
            BaudCombo->SetItemIndex(i);
            // No space before the number: the system's own text.
            ShowResult("SUCCEED; baudrate" + std::to_string(zm4::BaudTable[i].rate), vcl::clNavy);
            break;
        } catch (const zm4::Exception& e) {
            ShowResult(e.what(), vcl::clFuchsia);
        }
    }
}
