// The window's serial-link handlers: the port list, opening and closing,
// applying the rate of the rate box, purging.
#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/line.h"
#include "protocol/rates.h"
#include "serial/log.h"

void TForm1::PortComboDropDown(QObject*) {
    // The typed text survives the refresh even when that port is not listed.
    const QString text = PortCombo->Text();
    PortCombo->clear();
    // The device paths as before; what the system tells of a device (its
    // stable by-id name, maker and model, USB id) is the item's tooltip.
    for (const zm4::PortInfo& port : system_.ListPortInfo()) {
        PortCombo->addItem(QString::fromStdString(port.path));
        std::string tip = port.byId;
        for (const std::string* part : {&port.description, &port.usbId})
            if (!part->empty()) tip += (tip.empty() ? "" : "\n") + *part;
        if (!tip.empty()) PortCombo->setItemData(PortCombo->count() - 1, QString::fromStdString(tip), Qt::ToolTipRole);
    }
    PortCombo->SetText(text);
}

void TForm1::OpenPortExecute(QObject*) {
    ErrLabel->setToolTip(QString());
    if (!OpenPort->Checked()) {
        // A reception loop further out may be asleep on the descriptor.
        if (CommHandle) vcl::ForgetDescriptor(CommHandle->Descriptor());
        CommHandle.reset();
        return;
    }
    try {
        const std::string name = PortCombo->Text().toStdString();
        zm4::PortError why;
        CommHandle = system_.Open(name, why);
        if (!CommHandle) {
            // The fixed text stays; the reason goes beside it.
            ErrLabel->setToolTip(QString::fromStdString(name + ": " + why.reason));
            zm4::log::Write(zm4::log::Channel::Serial, zm4::log::Level::Warning, name + ": cannot open: " + why.reason);
            throw zm4::Exception("serial port cannot open");
        }
        // Only the lower-case "k" counts here; the rate box's own handler
        // takes "K" too. The result is not looked at, as with the rate box.
        zm4::SetLineRate(CommHandle.get(), zm4::BaudFromText(BaudCombo->Text().toStdString(), false));
    } catch (...) {
        OpenPort->SetChecked(false);
        throw;
    }
}

void TForm1::BaudComboClick(QObject*) {
    // Results are not looked at: with the port closed this does nothing.
    const uint32_t rate = zm4::BaudFromText(BaudCombo->Text().toStdString(), true);
    if (!CommHandle) return;
    zm4::SetLineRate(CommHandle.get(), rate, 28);
    CommHandle->Purge(zm4::PurgeAll);
}

void TForm1::PurgeButtonClick(QObject*) {
    if (CommHandle) CommHandle->Purge(zm4::PurgeRxAbort | zm4::PurgeRxClear);
}
