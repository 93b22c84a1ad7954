// The window's serial-link handlers: the port list, opening and closing,
// applying the rate of the rate box, purging.
#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/rates.h"

void TForm1::PortComboDropDown(QObject*) {
    // The typed text survives the refresh even when that port is not listed.
    const QString text = PortCombo->Text();
    PortCombo->clear();
    for (const std::string& name : system_.ListPorts()) PortCombo->addItem(QString::fromStdString(name));
    PortCombo->SetText(text);
}

void TForm1::OpenPortExecute(QObject*) {
    if (!OpenPort->Checked()) {
        CommHandle.reset();
        return;
    }
    try {
        CommHandle = system_.Open(PortCombo->Text().toStdString());
        if (!CommHandle) throw zm4::Exception("serial port cannot open");
        // Only the lower-case "k" counts here; the rate box's own handler
        // takes "K" too.
        const uint32_t rate = zm4::BaudFromText(BaudCombo->Text().toStdString(), false);
        zm4::LineSettings settings;
        if (CommHandle->GetState(settings)) {
            zm4::Set8N1(settings);
            settings.baudRate = rate;
            CommHandle->SetState(settings);
        }
    } catch (...) {
        OpenPort->SetChecked(false);
        throw;
    }
}

void TForm1::BaudComboClick(QObject*) {
    // Results are not looked at: with the port closed this does nothing.
    const uint32_t rate = zm4::BaudFromText(BaudCombo->Text().toStdString(), true);
    if (!CommHandle) return;
    zm4::LineSettings settings;
    if (CommHandle->GetState(settings)) {
        settings.length = 28;
        zm4::Set8N1(settings);
        settings.baudRate = rate;
        CommHandle->SetState(settings);
    }
    CommHandle->Purge(zm4::PurgeAll);
}

void TForm1::PurgeButtonClick(QObject*) {
    if (CommHandle) CommHandle->Purge(zm4::PurgeRxAbort | zm4::PurgeRxClear);
}
