// Starting and stopping the sensor's continuous output, and setting the
// sensor's line rate.
#include "app/Unit1.h"

void TForm1::StartContinuousExecute(QObject*) {
    BaudComboClick(nullptr);  // also discards the output queued so far
    SensorLink().Write(zm4::FrameStartContinuous);
}

void TForm1::StopContinuousExecute(QObject*) {
    BaudComboClick(nullptr);
    SensorLink().Write(zm4::FrameStopContinuous);
}

void TForm1::SetBaudExecute(QObject*) {
    BaudComboClick(nullptr);
    // The PC stays at its rate: following the sensor is the user's move.
    switch (SensorLink().SetSensorRate(ZM4BaudCombo->ItemIndex())) {
        case zm4::RateAnswer::Accepted:
            ShowResult("ACK", vcl::clNavy);
            break;
        case zm4::RateAnswer::Refused:
            ShowResult("NAK", vcl::clFuchsia);
            break;
        case zm4::RateAnswer::Unknown:
            ShowResult("unknown reply", vcl::clFuchsia);
            break;
    }
}
