// The type query and the single measurement.
#include "app/Unit1.h"
#include "protocol/readout.h"

void TForm1::GetTypeExecute(QObject*) {
    BaudComboClick(nullptr);  // the rate of the rate box, both directions purged
    const int index = SensorLink().QueryType();
    TypeCombo->SetItemIndex(index);
    SensorCenter = zm4::TypeTable[index].center;
    SensorHalfRange = zm4::TypeTable[index].halfRange;
    SensorType = index;
}

void TForm1::Measure1Execute(QObject*) {
    BaudComboClick(nullptr);
    DisplacementText(SensorLink().Measure());
}
