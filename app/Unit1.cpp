/*
 * Builds the window's behaviour on top of its controls and holds the paths that its handlers
 * share. Each action gets its handler at construction, and the port actions are enabled or
 * disabled by one test, whether CommHandle is null. A failure reported to the toolkit's exception
 * hook arrives in ShowException, which finds the port's reason, logs it and puts the message in
 * the error line. Exchange lends the window's port, timeout and error state to the protocol code.
 * Closing is put off while a reception loop runs.
 */
#include "app/Unit1.h"

#include <QCloseEvent>
#include <QTimer>

#include "app/readings.h"
#include "protocol/exception.h"
#include "protocol/readout.h"
#include "serial/line_status.h"
#include "serial/log.h"

TForm1::TForm1(zm4::SerialSystem& system, QWidget* parent) : QWidget(parent), system_(system) {
    // Must come first: the control and action pointers have no initial value, and everything below
    // dereferences them.
    CreateControls();

    OpenPort->onExecute = [this](vcl::Action* a) { OpenPortExecute(a); };
    GetType->onExecute = [this](vcl::Action* a) { GetTypeExecute(a); };
    Measure1->onExecute = [this](vcl::Action* a) { Measure1Execute(a); };
    ActiveSweep->onExecute = [this](vcl::Action* a) { ActiveSweepExecute(a); };
    StartContinuous->onExecute = [this](vcl::Action* a) { StartContinuousExecute(a); };
    StopContinuous->onExecute = [this](vcl::Action* a) { StopContinuousExecute(a); };
    Batch->onExecute = [this](vcl::Action* a) { BatchExecute(a); };
    SetBaud->onExecute = [this](vcl::Action* a) { SetBaudExecute(a); };
    Abort->onExecute = [this](vcl::Action* a) { AbortExecute(a); };
    // OpenPort and Abort are left out: opening has to work while CommHandle is null, and Abort is
    // not tied to the port.
    for (vcl::Action* a : {GetType, Measure1, ActiveSweep, StartContinuous, StopContinuous, Batch, SetBaud})
        a->onUpdate = [this](vcl::Action* sender) { PortOpenUpdate(sender); };

    PortCombo->OnDropDown = [this] { PortComboDropDown(PortCombo); };
    BaudCombo->OnSelect = [this] { BaudComboClick(BaudCombo); };
    connect(PurgeButton, &QPushButton::clicked, this,
            [this] { vcl::Invoke(PurgeButton, [this] { PurgeButtonClick(PurgeButton); }); });

    vcl::SetExceptionHook([this](QObject* sender, const std::string& message,
                                 const std::exception_ptr& error) { ShowException(sender, message, error); },
                          this);
    RxBuffer = std::make_unique<uint8_t[]>(RxBufferSize);
    CommHandle.reset();
    SensorCenter = 0.0;
    SensorHalfRange = 0.0;
    SensorType = -1;
    // Runs after CommHandle is set to null, so the port actions start out disabled.
    ActionList1->UpdateAll();
    Readings = std::make_unique<TReadings>(*this);
}

// The hook's lambda holds this window's address, so it has to go before the window does. It is
// released by the same owner it was registered with.
TForm1::~TForm1() { vcl::ReleaseExceptionHook(this); }

void TForm1::PortOpenUpdate(vcl::Action* Sender) { Sender->SetEnabled(CommHandle != nullptr); }

void TForm1::ShowException(QObject*, const std::string& message, const std::exception_ptr& error) {
    const std::string detail = FailureDetail(error);
    if (!detail.empty()) zm4::log::Write(zm4::log::Channel::Serial, zm4::log::Level::Warning, message + ": " + detail);
    ShowResult(message, vcl::clFuchsia, detail);
}

// Rethrowing is the way to get the type back out of an exception_ptr. Just zm4::Exception carries
// a reason; for any other type, or a null pointer, the result is empty and ShowException then logs
// nothing.
std::string TForm1::FailureDetail(const std::exception_ptr& error) const {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const zm4::Exception& e) {
        return e.Detail(portPath_);
    } catch (...) {
    }
    return {};
}

// An empty detail also clears the tooltip, so the reason for an earlier failure does not stay
// beside a newer result.
void TForm1::ShowResult(const std::string& text, uint32_t bgrColor, const std::string& detail) {
    ErrLabel->SetColor(vcl::FromBGR(bgrColor));
    ErrLabel->SetText(text);
    // The fixed text stays; the reason goes beside it.
    ErrLabel->setToolTip(QString::fromStdString(detail));
}

void TForm1::DisplacementText(uint32_t reading) {
    DisplEdit->setText(QString::fromStdString(zm4::DisplacementText(reading, SensorCenter, SensorHalfRange)));
}

// Lends the raw port pointer for the length of the call; CommHandle keeps ownership. The callback
// refreshes the status label from the error bits it is given.
zm4::ReplyData TForm1::Exchange(const zm4::CommandFrame& frame, const zm4::ExchangeOptions& options) {
    return zm4::ReplyExchange(CommHandle.get(), system_, frame, options, ReplyTimeout, CommErrors, CommStat,
                              [this](uint32_t errors) { CommStatLabel->SetText(zm4::CommStatusText(errors)); });
}

void TForm1::closeEvent(QCloseEvent* event) {
    // A close inside the reception loop would pull the window from under it:
    // remember it and close once the outermost loop has ended.
    if (receptionDepth_ > 0) {
        closeDeferred_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
