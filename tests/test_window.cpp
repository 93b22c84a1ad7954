// The window's shell on the fake port: start state, enabling, opening and
// closing, the rate box, purging, the port list and the exception hook.
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPalette>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <functional>
#ifndef _WIN32
#include <unistd.h>

#include <sys/eventfd.h>
#endif

#include "app/qt_log.h"
#include "protocol/exception.h"
#include "tests/form_fixture.h"

namespace zm4::test {
namespace {

using WindowTest = FormTest;

std::vector<vcl::Action*> PortActions(TForm1& f) {
    return {f.GetType, f.Measure1, f.ActiveSweep, f.StartContinuous, f.StopContinuous, f.Batch, f.SetBaud};
}

TEST_F(WindowTest, StartState) {
    EXPECT_EQ(form->windowTitle(), "ZM4 serial comm. EXAMPLE");
    for (vcl::Action* a : PortActions(*form)) EXPECT_FALSE(a->Enabled()) << a->Caption().toStdString();
    for (auto* b : {form->GetTypeButton, form->Measure1Button, form->StartContinuousButton, form->StopContinuousButton,
                    form->SetBaudButton, form->ActiveSweepButton, form->BatchButton})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_TRUE(form->OpenPort->Enabled());
    EXPECT_TRUE(form->Abort->Enabled());
    EXPECT_TRUE(form->AbortButton->isEnabled());
    EXPECT_TRUE(form->PurgeButton->isEnabled());
    EXPECT_FALSE(form->CheckBox1->isChecked());
    EXPECT_EQ(form->CheckBox1->text(), "&Open");

    EXPECT_EQ(ErrText(), "ErrLabel");
    EXPECT_EQ(ErrColor(), QPalette().color(QPalette::WindowText));
    EXPECT_TRUE(form->ErrLabel->font().bold());
    EXPECT_EQ(form->CommStatLabel->text(), "stat");
    EXPECT_EQ(form->TotalReadLabel->text(), "TotalRead");
    EXPECT_EQ(form->TotalDisplLabel->text(), "TotalCount");
    EXPECT_EQ(form->BytesSecLabel->text(), "9999");
    EXPECT_EQ(form->CountSecLabel->text(), "999");
    EXPECT_TRUE(form->DisplEdit->text().isEmpty());
    EXPECT_TRUE(form->DisplEdit->isReadOnly());
    EXPECT_EQ(form->TypeCombo->ItemIndex(), -1);
    EXPECT_EQ(form->TypeCombo->count(), 6);
    EXPECT_EQ(form->PortCombo->Text(), "COM1");
    EXPECT_EQ(form->PortCombo->count(), 4);
    EXPECT_EQ(form->BaudCombo->Text(), "921.6k");
    EXPECT_EQ(form->BaudCombo->count(), 12);
    EXPECT_EQ(form->ZM4BaudCombo->ItemIndex(), 7);
    EXPECT_TRUE(form->BaudCombo->isEditable());
    EXPECT_FALSE(form->ZM4BaudCombo->isEditable());

    EXPECT_EQ(form->SensorCenter, 0.0);
    EXPECT_EQ(form->SensorHalfRange, 0.0);
    EXPECT_NE(form->RxBuffer, nullptr);
    EXPECT_EQ(form->ReplyTimeout, 150u);
    EXPECT_EQ(form->RxLength, 0u);
    EXPECT_EQ(form->TotalRead, 0u);
    EXPECT_EQ(form->TotalDispl, 0u);
    EXPECT_EQ(form->CommHandle, nullptr);
    EXPECT_EQ(form->CommErrors, 0u);
    EXPECT_FALSE(form->AbortRequested);
}

TEST_F(WindowTest, OpenAndCloseEnableThePortActions) {
    OpenFake();
    EXPECT_TRUE(form->CheckBox1->isChecked());
    EXPECT_EQ(ErrText(), "ErrLabel") << "a success leaves the error line alone";
    form->ActionList1->UpdateAll();  // what idle time does
    for (vcl::Action* a : PortActions(*form)) EXPECT_TRUE(a->Enabled());
    EXPECT_TRUE(form->BatchButton->isEnabled());

    form->CheckBox1->click();
    EXPECT_FALSE(form->CheckBox1->isChecked());
    EXPECT_EQ(form->CommHandle, nullptr);
    EXPECT_FALSE(sys.line.open);
    form->ActionList1->UpdateAll();
    for (vcl::Action* a : PortActions(*form)) EXPECT_FALSE(a->Enabled());
}

TEST_F(WindowTest, IdleTimeUpdatesTheActions) {
    OpenFake();
    // Let the event loop go idle once: the buttons come back by themselves.
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(form->GetTypeButton->isEnabled());
}

TEST_F(WindowTest, OpenAppliesTheRateAt8N1) {
    sys.line.settings = {0, 9600, 7, 2, 2};
    OpenFake("1843.2k");
    EXPECT_EQ(sys.line.settings.baudRate, 1843200u);
    EXPECT_EQ(sys.line.settings.byteSize, 8);
    EXPECT_EQ(sys.line.settings.parity, 0);
    EXPECT_EQ(sys.line.settings.stopBits, 0);
}

TEST_F(WindowTest, OpenFailuresShowTheMessageAndClearTheMark) {
    struct Case {
        const char* name;
        bool busy;
        const char* tip;  // the reason beside the fixed text
    };
    for (const Case c : {Case{"COM7", false, "COM7: does not exist"}, Case{"FAKE", true, "FAKE: busy"}}) {
        std::unique_ptr<Port> holder;
        if (c.busy) holder = sys.Open("FAKE");  // someone else holds it
        form->ErrLabel->SetText("ErrLabel");
        form->PortCombo->SetText(c.name);
        form->CheckBox1->click();
        EXPECT_EQ(ErrText(), "serial port cannot open") << c.name;
        EXPECT_EQ(form->ErrLabel->toolTip().toStdString(), c.tip);
        EXPECT_EQ(ErrColor(), Fuchsia());
        EXPECT_FALSE(form->CheckBox1->isChecked());
        EXPECT_FALSE(form->OpenPort->Checked());
        EXPECT_EQ(form->CommHandle, nullptr);
    }
}

// The core's log reaches Qt's categories once a rule turns them on: the
// reason of a failed open, the frames of an exchange as hex.
TEST_F(WindowTest, TheLogGoesToQtsCategoriesWhenTurnedOn) {
    static QStringList lines;
    lines.clear();
    QtLogSink sink;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
            lines << QString::fromUtf8(context.category) + ": " + text;
        });
    form->PortCombo->SetText("COM7");
    form->CheckBox1->click();
    EXPECT_TRUE(lines.isEmpty()) << "off by default";

    QLoggingCategory::setFilterRules(QStringLiteral("zm4.*=true"));
    form->CheckBox1->click();
    OpenFake();
    Answer([](const std::vector<uint8_t>&) { return Bytes(MakeReply(0x10, 0x00, 0x00)); });
    form->Measure1Button->click();
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);

    EXPECT_TRUE(lines.contains("zm4.serial: COM7: cannot open: does not exist")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("zm4.protocol: sent 02 4D 3F 03 71")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("zm4.protocol: received 02 10 00 00 03 13")) << lines.join('\n').toStdString();
}

TEST_F(WindowTest, UpperCaseKCountsInTheRateBoxButNotWhenOpening) {
    OpenFake("115.2K");
    EXPECT_EQ(sys.line.settings.baudRate, 115u);
    form->BaudComboClick(nullptr);
    EXPECT_EQ(sys.line.settings.baudRate, 115200u);
    EXPECT_EQ(sys.line.settings.length, 28u);
    EXPECT_EQ(sys.line.purges, std::vector<uint32_t>{PurgeAll});
}

TEST_F(WindowTest, SelectingARateAppliesItAtOnce) {
    OpenFake();
    form->BaudCombo->setCurrentIndex(4);
    EXPECT_EQ(sys.line.settings.baudRate, 921600u) << "setting the index from code runs no handler";
    emit form->BaudCombo->activated(4);  // the user's pick
    EXPECT_EQ(sys.line.settings.baudRate, 115200u);
}

TEST_F(WindowTest, TypingARateIsNotPickingIt) {
    // The end of editing (focus leaving the box, Return) must neither run the
    // rate box's handler nor rewrite the typed text into a list item.
    OpenFake();
    struct Case {
        const char* typed;
        uint32_t atOpen;
    };
    for (const Case c : {Case{"115.2K", 115}, Case{"9600", 9600}}) {
        SCOPED_TRACE(c.typed);
        form->BaudCombo->lineEdit()->setText(c.typed);
        emit form->BaudCombo->lineEdit()->editingFinished();
        EXPECT_EQ(form->BaudCombo->Text(), c.typed);
        EXPECT_TRUE(sys.line.purges.empty()) << "no purge without a pick";
        EXPECT_EQ(sys.line.settings.baudRate, 921600u);
        // The typed text takes effect at the next opening.
        form->CheckBox1->click();
        form->CheckBox1->click();
        EXPECT_EQ(sys.line.settings.baudRate, c.atOpen);
        sys.line.settings.baudRate = 921600;
        sys.line.purges.clear();
    }
}

TEST_F(WindowTest, RateBoxAndPurgeAreHarmlessWhileClosed) {
    form->BaudComboClick(nullptr);
    form->PurgeButton->click();
    EXPECT_EQ(ErrText(), "ErrLabel");
    EXPECT_TRUE(sys.line.purges.empty());
}

TEST_F(WindowTest, PurgeClearsOnlyTheReceiveSide) {
    OpenFake();
    sys.line.Feed({1, 2, 3});
    form->PurgeButton->click();
    EXPECT_EQ(sys.line.purges, std::vector<uint32_t>{PurgeRxAbort | PurgeRxClear});
    EXPECT_TRUE(sys.line.rx.empty());
}

TEST_F(WindowTest, DropDownRefreshesTheListAndKeepsTheTypedText) {
    sys.listed = {"/dev/ttyS0", "/tmp/ttyZM4SIM0"};
    form->PortCombo->SetText("COM7");
    form->PortCombo->showPopup();
    form->PortCombo->hidePopup();
    ASSERT_EQ(form->PortCombo->count(), 2);
    EXPECT_EQ(form->PortCombo->itemText(1), "/tmp/ttyZM4SIM0");
    EXPECT_EQ(form->PortCombo->Text(), "COM7");

    // What the system tells of a device goes into its item's tooltip; the
    // items stay the device paths.
    sys.listedInfo = {{"/dev/ttyUSB0", "/dev/serial/by-id/usb-Maker_Cable_A1-if00-port0", "Maker Cable", "0403:6001"},
                      {"/dev/ttyS0", "", "", ""}};
    form->PortCombo->showPopup();
    form->PortCombo->hidePopup();
    ASSERT_EQ(form->PortCombo->count(), 2);
    EXPECT_EQ(form->PortCombo->itemText(0), "/dev/ttyUSB0");
    EXPECT_EQ(form->PortCombo->itemData(0, Qt::ToolTipRole).toString(),
              "/dev/serial/by-id/usb-Maker_Cable_A1-if00-port0\nMaker Cable\n0403:6001");
    EXPECT_FALSE(form->PortCombo->itemData(1, Qt::ToolTipRole).isValid());
}

TEST_F(WindowTest, DisabledActionDoesNothing) {
    bool ran = false;
    form->GetType->onExecute = [&](vcl::Action*) { ran = true; };
    EXPECT_FALSE(form->GetType->Execute());
    EXPECT_FALSE(ran);
    form->BatchButton->click();  // disabled button
    EXPECT_TRUE(sys.line.writes.empty());
}

TEST_F(WindowTest, UpdateRunsBeforeExecute) {
    OpenFake();
    form->ActionList1->UpdateAll();
    ASSERT_TRUE(form->GetType->Enabled());
    // The port goes away behind the stale enabled state: update catches it.
    form->CommHandle.reset();
    bool ran = false;
    form->GetType->onExecute = [&](vcl::Action*) { ran = true; };
    EXPECT_FALSE(form->GetType->Execute());
    EXPECT_FALSE(ran);
}

TEST_F(WindowTest, ExceptionsFromHandlersLandInTheErrorLine) {
    struct Case {
        std::function<void()> raise;
        const char* shown;
    };
    const Case cases[] = {
        {[] { throw Exception("some failure"); }, "some failure"},
        {[] { throw EZM4Comm("read timeout"); }, "read timeout"},
        {[] { throw 42; }, ""},
    };
    for (const Case& c : cases) {
        form->ErrLabel->SetColor(Qt::black);
        form->Abort->onExecute = [&](vcl::Action*) { c.raise(); };
        form->AbortButton->click();
        EXPECT_EQ(ErrText(), c.shown);
        EXPECT_EQ(ErrColor(), Fuchsia());
    }
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no message box";
}

TEST_F(WindowTest, ErrorLineGrowsWithItsText) {
    const int left = form->ErrLabel->x();
    const int before = form->ErrLabel->width();
    form->ShowResult("a much longer message than the design text", vcl::clNavy);
    EXPECT_EQ(form->ErrLabel->x(), left);
    EXPECT_GT(form->ErrLabel->width(), before);
    EXPECT_EQ(ErrColor(), Navy());
}

TEST_F(WindowTest, ClosingWithThePortOpenReleasesIt) {
    OpenFake();
    form.reset();
    EXPECT_FALSE(sys.line.open);
}

// Counts the paint events of the widgets it watches.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The hunt changes the rate box's item ten times a second: the box repaints
// itself alone, on a kept copy of its ground, from the looks it kept of the
// texts it showed before, and looks exactly as Qt's own box that has its
// parents drawn beneath it and draws every text anew. Editable (the rate
// box) and not (the sensor's rate box).
TEST(Toolkit, ANewItemRepaintsTheComboAloneAndItLooksAsBefore) {
    // Two windows alike but for the box. Neither takes the focus (a cursor blinks).
    auto makeWindow = [](QWidget& window, const std::function<QComboBox*(QWidget*)>& make) {
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, QColor(0x30, 0x60, 0x90));
        window.setPalette(palette);
        auto* group = new QGroupBox(QStringLiteral("PC comm port:"), &window);
        group->setGeometry(10, 10, 143, 80);
        QComboBox* combo = make(group);
        combo->setGeometry(53, 30, 65, 21);
        combo->setFocusPolicy(Qt::NoFocus);
        if (combo->lineEdit() != nullptr) combo->lineEdit()->setFocusPolicy(Qt::NoFocus);
        for (const char* rate : {"9600", "115.2K", "1843.2K"}) combo->addItem(QString::fromLatin1(rate));
        window.resize(170, 100);
        window.show();
        return combo;
    };
    for (bool editable : {true, false}) {
        SCOPED_TRACE(editable ? "editable" : "not editable");
        QWidget window, plain;
        auto* combo = static_cast<vcl::Combo*>(
            makeWindow(window, [editable](QWidget* parent) { return new vcl::Combo(editable, parent); }));
        QComboBox* reference = makeWindow(plain, [editable](QWidget* parent) {
            auto* box = new QComboBox(parent);
            box->setEditable(editable);
            return box;
        });
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
        QApplication::processEvents();

        PaintCounter beneath, box;
        combo->parentWidget()->installEventFilter(&beneath);
        window.installEventFilter(&beneath);
        combo->installEventFilter(&box);
        const QRect at(combo->mapTo(&window, QPoint(0, 0)), combo->size());
        // Each text twice: its look taken as the item changes, then the
        // same look again.
        for (int index : {1, 2, 0, 1, 2, 0}) {
            combo->SetItemIndex(index);
            reference->setCurrentIndex(index);
            QApplication::processEvents();
            QApplication::processEvents();  // the look is kept after the paint
            EXPECT_TRUE(window.grab(at).toImage() == plain.grab(at).toImage()) << "item " << index;
        }
        EXPECT_EQ(combo->KeptLooks(), 3u);
        EXPECT_TRUE(combo->EditDrawn()) << "the last paint came from a kept look";
        EXPECT_GT(box.paints, 0);
        EXPECT_EQ(beneath.paints, 0);
        // Another ground: the looks kept on the old one are not drawn again.
        for (QWidget* w : {&window, &plain}) {
            QPalette palette = w->palette();
            palette.setColor(QPalette::Window, QColor(0x90, 0x60, 0x30));
            w->setPalette(palette);
        }
        QApplication::processEvents();
        QApplication::processEvents();
        EXPECT_TRUE(window.grab(at).toImage() == plain.grab(at).toImage()) << "on another ground";
    }
}

#ifndef _WIN32
// A wait that watches a descriptor leaves it watched for the next wait, but
// a descriptor that is forgotten and closed is watched no more (Qt warns of
// an invalid socket otherwise).
TEST(Toolkit, AWaitsDescriptorIsWatchedUntilForgotten) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(vcl::WaitForMessages(fd, 5));
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(vcl::WaitForMessages(fd, 10000));
    // Still readable: the next wait is woken by it again.
    EXPECT_TRUE(vcl::WaitForMessages(fd, 10000));
    uint64_t count = 0;
    ASSERT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_FALSE(vcl::WaitForMessages(fd, 5));

    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg) warnings << text;
        });
    vcl::ForgetDescriptor(fd);
    close(fd);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QStringLiteral("; ")).toStdString();
}
#endif

}  // namespace
}  // namespace zm4::test
