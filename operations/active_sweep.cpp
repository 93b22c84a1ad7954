// Finding the sensor's rate by asking for its type at every rate.
#include <string>

#include "app/Unit1.h"
#include "protocol/sweep.h"

void TForm1::ActiveSweepExecute(QObject*) {
    vcl::HourGlass hourglass;
    zm4::SweepCallbacks callbacks;  // the line status as the link shows it
    callbacks.failed = [this](int, const zm4::Exception& failure) {
        ShowResult(failure.what(), vcl::clFuchsia, failure.Detail(portPath_));
    };
    zm4::Link link = SensorLink();
    const int i = link.ActiveSweep(callbacks);
    CommErrors = link.commErrors;
    CommStat = link.commStat;
    if (i < 0) return;
    BaudCombo->SetItemIndex(i);
    // No space before the number: the system's own text.
    ShowResult("SUCCEED; baudrate" + std::to_string(zm4::BaudTable[i].rate), vcl::clNavy);
}
