// The window's arrangement: every control with its parent, place, size and
// caption at 96 dots per inch, in creation order, the actions, the access
// keys and the tab order. Qt's high-dpi scaling takes the whole arrangement,
// fonts included, to other screen densities.
#include <QShortcut>

#include "app/Unit1.h"
#include "protocol/rates.h"
#include "protocol/readout.h"

using vcl::Action;
using vcl::ActionButton;
using vcl::Combo;
using vcl::Label;

namespace {

Label* MakeLabel(QWidget* parent, const char* text, bool right, int l, int t, int w, int h) {
    auto* label = new Label(QString::fromUtf8(text), right, parent);
    label->SetBounds(l, t, w, h);
    return label;
}

ActionButton* MakeButton(QWidget* parent, const char* caption, Action* action, int l, int t, int w, int h) {
    auto* button = new ActionButton(QString::fromUtf8(caption), action, parent);
    button->setGeometry(l, t, w, h);
    return button;
}

Combo* MakeCombo(QWidget* parent, bool editable, int l, int t, int w, int h) {
    auto* combo = new Combo(editable, parent);
    combo->setGeometry(l, t, w, h);
    return combo;
}

void AddRates(Combo* combo) {
    for (const auto& entry : zm4::BaudTable) combo->addItem(QString::fromLatin1(entry.text));
    combo->SetItemIndex(zm4::DefaultRateIndex);
}

}  // namespace

void TForm1::CreateControls() {
    setWindowTitle(QStringLiteral("ZM4 serial comm. EXAMPLE"));
    // Fixed border, but maximisable: see FixedBorder.
    new vcl::FixedBorder(this, QSize(588, 291));

    // Actions, in list order.
    OpenPort = new Action(QStringLiteral("&Open"), this);
    OpenPort->autoCheck = true;
    GetType = new Action(QStringLiteral("Get Type"), this);
    Measure1 = new Action(QStringLiteral("Measure1"), this);
    ActiveSweep = new Action(QStringLiteral("Baudrate Sweep"), this);
    StartContinuous = new Action(QStringLiteral("Continuous"), this);
    StopContinuous = new Action(QStringLiteral("Stop"), this);
    Batch = new Action(QStringLiteral("Execute"), this);
    SetBaud = new Action(QStringLiteral("Set Baud"), this);
    Abort = new Action(QStringLiteral("Abort"), this);
    ActionList1 = new vcl::IdleUpdater(this);
    for (Action* a : {OpenPort, GetType, Measure1, ActiveSweep, StartContinuous, StopContinuous, Batch, SetBaud, Abort})
        ActionList1->Add(a);

    // Window children.
    ErrLabel = MakeLabel(this, "ErrLabel", false, 44, 250, 46, 13);
    ErrLabel->setFont(vcl::DesignBoldFont(ErrLabel->font()));
    CommStatLabel = MakeLabel(this, "stat", false, 19, 250, 19, 13);
    TotalReadLabel = MakeLabel(this, "TotalRead", true, 326, 233, 49, 13);
    TotalDisplLabel = MakeLabel(this, "TotalCount", true, 324, 252, 53, 13);
    BytesSecLabel = MakeLabel(this, "9999", true, 436, 233, 24, 13);
    CountSecLabel = MakeLabel(this, "999", true, 442, 252, 18, 13);
    Label3 = MakeLabel(this, "bytes", false, 381, 233, 27, 13);
    Label6 = MakeLabel(this, "count", false, 381, 252, 27, 13);
    Label9 = MakeLabel(this, "bytes/sec", false, 466, 233, 47, 13);
    Label10 = MakeLabel(this, "count/sec", false, 466, 252, 47, 13);
    AbortButton = MakeButton(this, "&abort", Abort, 40, 195, 99, 25);

    GroupBox1 = new QGroupBox(QStringLiteral("PC comm port:"), this);
    GroupBox1->setGeometry(21, 14, 143, 141);
    Label4 = MakeLabel(GroupBox1, "&port:", true, 23, 25, 24, 13);
    Label5 = MakeLabel(GroupBox1, "&baud:", true, 19, 49, 28, 13);
    PortCombo = MakeCombo(GroupBox1, true, 53, 22, 65, 21);
    for (const char* name : {"COM1", "COM2", "COM3", "COM9"}) PortCombo->addItem(QString::fromLatin1(name));
    PortCombo->SetText(QStringLiteral("COM1"));
    CheckBox1 = new vcl::ActionCheckBox(OpenPort, GroupBox1);
    CheckBox1->setGeometry(23, 73, 49, 17);
    PurgeButton = new QPushButton(QStringLiteral("&purge"), GroupBox1);
    // "p" stays underlined but the key belongs to "&port:": Alt+P must focus
    // the port box every time instead of cycling between the two.
    PurgeButton->setShortcut(QKeySequence());
    PurgeButton->setGeometry(19, 96, 99, 25);
    BaudCombo = MakeCombo(GroupBox1, true, 53, 46, 65, 21);
    AddRates(BaudCombo);
    Label4->SetBuddy(PortCombo);
    Label5->SetBuddy(BaudCombo);

    GroupBox2 = new QGroupBox(QStringLiteral("ZM4 settings:"), this);
    GroupBox2->setGeometry(176, 14, 397, 208);
    Label1 = MakeLabel(GroupBox2, "displacement:", true, 183, 123, 66, 13);
    Label2 = MakeLabel(GroupBox2, "sensor type:", true, 188, 92, 61, 13);
    Bevel1 = new vcl::Bevel(GroupBox2);
    Bevel1->setGeometry(32, 150, 342, 11);
    StartContinuousButton = MakeButton(GroupBox2, "M1: &continuous", StartContinuous, 23, 167, 145, 25);
    StopContinuousButton = MakeButton(GroupBox2, "M0: &stop", StopContinuous, 187, 167, 145, 25);
    SetBaudButton = MakeButton(GroupBox2, "B?: set baud", SetBaud, 112, 56, 145, 25);
    ZM4BaudCombo = MakeCombo(GroupBox2, false, 41, 56, 65, 21);
    AddRates(ZM4BaudCombo);
    Measure1Button = MakeButton(GroupBox2, "M?: &measure1", Measure1, 23, 118, 145, 25);
    DisplEdit = new QLineEdit(GroupBox2);
    DisplEdit->setReadOnly(true);
    DisplEdit->setGeometry(255, 120, 121, 21);
    GetTypeButton = MakeButton(GroupBox2, "p?: get &type", GetType, 23, 87, 145, 25);
    ActiveSweepButton = MakeButton(GroupBox2, "baudrate sweep", ActiveSweep, 23, 20, 145, 25);
    TypeCombo = MakeCombo(GroupBox2, false, 255, 89, 122, 21);
    for (const auto& type : zm4::TypeTable) TypeCombo->addItem(QString::fromLatin1(type.caption));
    TypeCombo->SetItemIndex(-1);

    BatchButton = MakeButton(this, "E&xecute [F5]", Batch, 40, 164, 99, 25);
    BatchButton->setFont(vcl::DesignBoldFont(BatchButton->font()));

    // F5 goes through the action, so a disabled Batch ignores it too.
    batchShortcut_ = new QShortcut(QKeySequence(Qt::Key_F5), this);
    batchShortcut_->setContext(Qt::WindowShortcut);
    connect(batchShortcut_, &QShortcut::activated, this, [this] { vcl::Invoke(Batch, [this] { Batch->Execute(); }); });
    // A held F5 or Alt+X starts one run, not one for every auto-repeat.
    new vcl::HeldKeyGuard({QKeySequence(Qt::Key_F5), QKeySequence::mnemonic(BatchButton->text())}, this);

    // Tab order: GroupBox1, GroupBox2, BatchButton, AbortButton, each group
    // box's controls in their own order. A group box takes no focus itself,
    // so the chain is the flattened one.
    QWidget* chain[] = {PortCombo,
                        BaudCombo,
                        CheckBox1,
                        PurgeButton,  // GroupBox1
                        ZM4BaudCombo,
                        SetBaudButton,
                        GetTypeButton,
                        TypeCombo,
                        Measure1Button,  // GroupBox2
                        DisplEdit,
                        ActiveSweepButton,
                        StartContinuousButton,
                        StopContinuousButton,
                        BatchButton,
                        AbortButton};
    for (size_t i = 1; i < std::size(chain); ++i) setTabOrder(chain[i - 1], chain[i]);
    // The first control in tab order has the focus when the window first
    // becomes active.
    PortCombo->setFocus();
}
