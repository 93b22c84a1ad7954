// The window's serial-link handlers: the port list, opening and closing,
// applying the rate of the rate box, purging.
#include "app/Unit1.h"
#include "protocol/exception.h"
#include "protocol/rates.h"
#include "serial/line_status.h"
#include "serial/log.h"

namespace {

// The rate box's rate did not take: the behaviour goes on as before (the
// next exchange finds the line as it is), but the reason goes to the log.
void LogRefusedRate(const std::string& name, uint32_t rate, const zm4::Link& link) {
    zm4::log::Write(zm4::log::Channel::Serial, zm4::log::Level::Warning,
                    name + ": rate " + std::to_string(rate) + " not taken: " + link.LastError().reason);
}

}  // namespace

zm4::Link TForm1::SensorLink() {
    zm4::Link link(system_, CommHandle.get());
    if (CommHandle && readerPort_ == CommHandle.get()) link.SetReader(reader_.get());
    link.replyTimeoutMs = ReplyTimeout;
    link.onStatus = [this](uint32_t errors) { CommStatLabel->SetText(zm4::CommStatusText(errors)); };
    return link;
}

zm4::PortReader* TForm1::PortReader() {
    if (!CommHandle) return nullptr;
    if (readerPort_ != CommHandle.get()) {
        DropReader();
        reader_ = zm4::MakeReader(*CommHandle, zm4::WindowReader);
        readerPort_ = CommHandle.get();
    }
    return reader_.get();
}

void TForm1::DropReader() {
    if (reader_) {
        reader_->Stop();
        // A reception loop further out may be asleep on it.
        vcl::ForgetDescriptor(reader_->ReadyDescriptor());
    }
    reader_.reset();
    readerPort_ = nullptr;
}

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
    if (!OpenPort->Checked()) {
        DropReader();
        CommHandle.reset();
        return;
    }
    try {
        DropReader();
        const std::string name = PortCombo->Text().toStdString();
        portPath_ = name;
        zm4::PortError why;
        CommHandle = system_.Open(name, why);
        if (!CommHandle) {
            zm4::log::Write(zm4::log::Channel::Serial, zm4::log::Level::Warning, name + ": cannot open: " + why.reason);
            // The fixed text in the error line, the reason in its tooltip.
            throw zm4::Exception("serial port cannot open", why);
        }
        // Only the lower-case "k" counts here; the rate box's own handler
        // takes "K" too. A rate the port does not take leaves the port open
        // at its own rate, as with the rate box.
        const uint32_t rate = zm4::BaudFromText(BaudCombo->Text().toStdString(), false);
        zm4::Link link = SensorLink();
        if (!link.SetRate(rate)) LogRefusedRate(name, rate, link);
    } catch (...) {
        OpenPort->SetChecked(false);
        throw;
    }
}

void TForm1::BaudComboClick(QObject*) {
    // With the port closed this does nothing. A rate the port does not take
    // is no failure here (the purge and the caller's exchange go on at the
    // line's own rate); its reason goes to the log.
    const uint32_t rate = zm4::BaudFromText(BaudCombo->Text().toStdString(), true);
    if (!CommHandle) return;
    zm4::Link link = SensorLink();
    if (!link.SetRate(rate, 28)) LogRefusedRate(PortCombo->Text().toStdString(), rate, link);
    link.PurgeAll();
}

void TForm1::PurgeButtonClick(QObject*) {
    if (CommHandle) SensorLink().Purge(zm4::PurgeRxAbort | zm4::PurgeRxClear);
}
