// Starting and stopping the sensor's continuous output, and setting the
// sensor's line rate.
#include <algorithm>

#include "app/Unit1.h"
#include "protocol/rates.h"

void TForm1::StartContinuousExecute(QObject*) {
    BaudComboClick(nullptr);  // also discards the output queued so far
    zm4::WriteFrame(CommHandle.get(), zm4::FrameStartContinuous);
}

void TForm1::StopContinuousExecute(QObject*) {
    BaudComboClick(nullptr);
    zm4::WriteFrame(CommHandle.get(), zm4::FrameStopContinuous);
}

void TForm1::SetBaudExecute(QObject*) {
    BaudComboClick(nullptr);
    // The list always has a selection; keep the index in the table anyway.
    const int index = std::clamp(ZM4BaudCombo->ItemIndex(), 0, zm4::BaudCount - 1);
    const zm4::ReplyData reply =
        Exchange(zm4::RateFrame(index), {.timeout = zm4::TimeoutKind::ReplyTimeout, .refreshStatus = false});
    // The PC stays at its rate: following the sensor is the user's move.
    if (reply[0] == '>')
        ShowResult("ACK", vcl::clNavy);
    else if (reply[0] == '?')
        ShowResult("NAK", vcl::clFuchsia);
    else
        ShowResult("unknown reply", vcl::clFuchsia);
}
