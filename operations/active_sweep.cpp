// Finding the sensor's rate by asking for its type at every rate.
#include <string>

#include "app/Unit1.h"
#include "protocol/sweep.h"
#include "serial/line_status.h"

void TForm1::ActiveSweepExecute(QObject*) {
    vcl::HourGlass hourglass;
    zm4::SweepCallbacks callbacks;
    callbacks.showStatus = [this](uint32_t errors) { CommStatLabel->SetText(zm4::CommStatusText(errors)); };
    callbacks.failed = [this](int, const zm4::Exception& failure) {
        ShowResult(failure.what(), vcl::clFuchsia, failure.Detail(portPath_));
    };
    const int i = zm4::ActiveSweep(CommHandle.get(), system_, ReplyTimeout, CommErrors, CommStat, callbacks);
    if (i < 0) return;
    BaudCombo->SetItemIndex(i);
    // No space before the number: the system's own text.
    ShowResult("SUCCEED; baudrate" + std::to_string(zm4::BaudTable[i].rate), vcl::clNavy);
}
