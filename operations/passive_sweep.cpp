// Finding the sensor's rate by listening to its continuous output.
#include "app/Unit1.h"
#include "serial/line_status.h"

void TForm1::PassiveSweepButtonClick(QObject*) {
    vcl::HourGlass hourglass;
    const int i =
        SensorLink().PassiveDetect([this](uint32_t errors) { CommStatLabel->SetText(zm4::CommStatusText(errors)); });
    if (i < 0) return;
    BaudCombo->SetItemIndex(i);
    ShowResult("SUCCEED", vcl::clNavy);
}
