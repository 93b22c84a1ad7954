// Finding the sensor's rate by asking for its type at every rate.
#include <string>

#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/rates.h"

void TForm1::ActiveSweepExecute(QObject*) {
    vcl::HourGlass hourglass;
    zm4::LineSettings settings;
    if (CommHandle) CommHandle->GetState(settings);
    zm4::Set8N1(settings);
    // Fastest rates first. No purge before or between attempts: bytes left by
    // one attempt are the first the next one reads.
    for (int i = zm4::BaudCount - 1; i >= 0; --i) {
        try {
            ApplyRate(zm4::BaudTable[i].rate, settings);
            Exchange(zm4::FrameGetType, {.timeoutIsEZM4Comm = true, .refreshStatus = true});
            BaudCombo->SetItemIndex(i);
            ShowResult("SUCCEED; baudrate" + std::to_string(zm4::BaudTable[i].rate), vcl::clNavy);
            break;
        } catch (const zm4::Exception& e) {
            ShowResult(e.what(), vcl::clFuchsia);
        }
    }
}
