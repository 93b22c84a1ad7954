// The type query and the single measurement.
#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/readout.h"

void TForm1::GetTypeExecute(QObject*) {
    BaudComboClick(nullptr);  // the rate of the rate box, both directions purged
    const zm4::ReplyData reply =
        Exchange(zm4::FrameGetType, {.timeout = zm4::TimeoutKind::ReadTimeout, .refreshStatus = true});
    // Only the first data byte carries the type; the others count only in the check byte.
    const int index = zm4::TypeIndexFromCode(reply[0]);
    if (index < 0) throw zm4::Exception("unknown type");
    TypeCombo->SetItemIndex(index);
    SensorCenter = zm4::TypeTable[index].center;
    SensorHalfRange = zm4::TypeTable[index].halfRange;
}

void TForm1::Measure1Execute(QObject*) {
    BaudComboClick(nullptr);
    const zm4::ReplyData reply =
        Exchange(zm4::FrameMeasure, {.timeout = zm4::TimeoutKind::ReadTimeout, .refreshStatus = true});
    DisplacementText(zm4::Reading(reply.data()));
}
