// The main window: all state of the program, its controls and actions, and
// every handler. The handlers live in operations/, one file per family
// (port link, type and measure, continuous and rate, active sweep,
// reception, passive detection); this unit holds construction, the enabling
// rule and the exception hook.
#pragma once

#include <QGroupBox>
#include <QLineEdit>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/exchange.h"
#include "protocol/link.h"
#include "serial/port.h"
#include "toolkit/toolkit.h"

class QFrame;
class QShortcut;
class TReadings;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    static constexpr size_t RxBufferSize = 4096;

    // system: the port and clock services (the real ones, or a test's fake).
    explicit TForm1(zm4::SerialSystem& system, QWidget* parent = nullptr);
    ~TForm1() override;

    // --- State, in the order the window owns it ---
    double SensorCenter = 0.0;            // mm; 0 = no type known
    double SensorHalfRange = 0.0;         // mm
    int SensorType = -1;                  // TypeTable index of the type found; -1 = none
    std::unique_ptr<uint8_t[]> RxBuffer;  // RxBufferSize bytes
    uint32_t ReplyTimeout = 150;          // ms
    size_t RxLength = 0;                  // bytes pending at the start of RxBuffer
    // 64-bit: at the top rates a 32-bit count overflows within hours.
    uint64_t TotalRead = 0;                 // bytes read by the reception loop
    uint64_t TotalDispl = 0;                // readings decoded by the reception loop
    std::unique_ptr<zm4::Port> CommHandle;  // null = port closed
    zm4::PortStatus CommStat;
    uint32_t CommErrors = 0;
    bool AbortRequested = false;

    // Every reading the reception loop takes, in stream order, with the
    // monotonic time (ns) at which the read that brought them returned.
    // For the chart and the recorder; unset costs nothing.
    std::function<void(const uint32_t* readings, size_t count, uint64_t readNs)> OnReadings;

    // The context menu's readings chart and recording (app/readings.h).
    std::unique_ptr<TReadings> Readings;

    // --- Controls ---
    vcl::Label* ErrLabel;
    vcl::Label* CommStatLabel;
    vcl::Label* TotalReadLabel;
    vcl::Label* TotalDisplLabel;
    vcl::Label* BytesSecLabel;
    vcl::Label* CountSecLabel;
    vcl::Label *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label9, *Label10;
    QGroupBox* GroupBox1;
    QGroupBox* GroupBox2;
    QFrame* Bevel1;
    vcl::Combo* PortCombo;
    vcl::Combo* BaudCombo;
    vcl::Combo* ZM4BaudCombo;
    vcl::Combo* TypeCombo;
    vcl::ActionCheckBox* CheckBox1;
    QPushButton* PurgeButton;
    QLineEdit* DisplEdit;
    vcl::ActionButton *GetTypeButton, *Measure1Button, *StartContinuousButton, *StopContinuousButton, *SetBaudButton,
        *ActiveSweepButton, *BatchButton, *AbortButton;

    // --- Actions (ActionList1, in order) ---
    vcl::Action *OpenPort, *GetType, *Measure1, *ActiveSweep, *StartContinuous, *StopContinuous, *Batch, *SetBaud,
        *Abort;
    vcl::IdleUpdater* ActionList1;

    // --- Handlers ---
    void PortOpenUpdate(vcl::Action* Sender);
    // The exception hook: the message in the error line; the reason a port
    // call failed, "PATH: reason", in its tooltip and the log.
    void ShowException(QObject* Sender, const std::string& message, const std::exception_ptr& error = {});

    // serial link
    void PortComboDropDown(QObject* Sender);
    void OpenPortExecute(QObject* Sender);
    void BaudComboClick(QObject* Sender);
    void PurgeButtonClick(QObject* Sender);

    // sensor operations
    void GetTypeExecute(QObject* Sender);
    void Measure1Execute(QObject* Sender);
    void StartContinuousExecute(QObject* Sender);
    void StopContinuousExecute(QObject* Sender);
    void SetBaudExecute(QObject* Sender);
    void ActiveSweepExecute(QObject* Sender);
    void BatchExecute(QObject* Sender);
    void AbortExecute(QObject* Sender);
    void PassiveSweepButtonClick(QObject* Sender);

    // The reading into DisplEdit, in mm once a type is known.
    void DisplacementText(uint32_t reading);

    // Show a result in the error line; detail, the reason behind it, in its
    // tooltip.
    void ShowResult(const std::string& text, uint32_t bgrColor, const std::string& detail = {});
    // "PATH: reason" for a failure that carries the port's reason, for the
    // port opened last; empty otherwise.
    std::string FailureDetail(const std::exception_ptr& error) const;

    // How many reception loops are running (nested runs count each).
    int ReceptionDepth() const { return receptionDepth_; }
    bool CloseDeferred() const { return closeDeferred_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();  // layout.cpp
    zm4::ReplyData Exchange(const zm4::CommandFrame& frame, const zm4::ExchangeOptions& options);
    zm4::Link SensorLink();  // operations/port_link.cpp

    zm4::SerialSystem& system_;
    std::string portPath_;  // the name the port was opened by, for the reasons
    int receptionDepth_ = 0;
    bool closeDeferred_ = false;
    QShortcut* batchShortcut_ = nullptr;

    friend struct ReceptionScope;
};
