// Finding the sensor's rate by listening to its continuous output.
#include "app/Unit1.h"

void TForm1::PassiveSweepButtonClick(QObject*) {
    vcl::HourGlass hourglass;
    zm4::Link link = SensorLink();
    const int i = link.PassiveDetect(link.onStatus);
    if (i < 0) return;
    BaudCombo->SetItemIndex(i);
    ShowResult("SUCCEED", vcl::clNavy);
}
