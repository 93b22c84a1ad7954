// The request-and-answer operations on the fake port: type query, single
// measurement, continuous output on and off, the sensor rate setting, and the
// active rate sweep.
#include <QGuiApplication>
#include <QPalette>
#include <string>

#include "protocol/rates.h"
#include "tests/form_fixture.h"

namespace zm4::test {
namespace {

using Frame = std::vector<uint8_t>;

Frame Reply(uint8_t d1, uint8_t d2 = 0, uint8_t d3 = 0) { return Bytes(MakeReply(d1, d2, d3)); }

// A reply whose check byte is off by one bit.
Frame Broken(uint8_t d1) {
    Frame f = Reply(d1);
    f[5] ^= 0x01;
    return f;
}

// The port opened as a user would, and the buttons enabled as idle time
// leaves them.
class OperationsTest : public FormTest {
protected:
    void Open(const char* rateText = "921.6k") {
        OpenFake(rateText);
        form->ActionList1->UpdateAll();
    }
};

// Every operation but the sweep starts from the rate of the rate box with
// both directions purged, then writes its one frame.
TEST_F(OperationsTest, ApplyTheRateBoxPurgeThenWriteTheirFrame) {
    struct Row {
        const char* name;
        vcl::ActionButton* TForm1::*button;
        const char* rateText;
        uint32_t rate;
        Frame frame;
    };
    const Row rows[] = {
        {"GetType", &TForm1::GetTypeButton, "115.2K", 115200, {0x02, 0x70, 0x3F, 0x03, 0x4C}},
        {"Measure1", &TForm1::Measure1Button, "38.4k", 38400, {0x02, 0x4D, 0x3F, 0x03, 0x71}},
        {"StartContinuous", &TForm1::StartContinuousButton, "1250k", 1250000, {0x02, 0x4D, 0x31, 0x03, 0x7F}},
        {"StopContinuous", &TForm1::StopContinuousButton, "9600", 9600, {0x02, 0x4D, 0x30, 0x03, 0x7E}},
        {"SetBaud", &TForm1::SetBaudButton, "625k", 625000, {0x02, 0x42, 0x37, 0x03, 0x76}},
    };
    Open();
    std::vector<uint32_t> purgesBeforeWrite;
    Answer([&](const Frame& frame) -> Frame {
        purgesBeforeWrite = sys.line.purges;
        if (frame[1] == 'p') return Reply('3');
        if (frame[1] == 'M' && frame[2] == '?') return Reply(0x10, 0x00, 0x00);
        if (frame[1] == 'B') return Reply('>');
        return {};  // M1 and M0 are not answered
    });
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sys.line.purges.clear();
        sys.line.rates.clear();
        sys.line.writes.clear();
        sys.line.settings.byteSize = 7;
        sys.line.settings.parity = 2;
        sys.line.settings.stopBits = 2;
        purgesBeforeWrite.clear();
        form->ShowResult("earlier", vcl::clFuchsia);
        form->BaudCombo->SetText(r.rateText);

        (form.get()->*r.button)->click();

        EXPECT_EQ(sys.line.writes, std::vector<Frame>{r.frame});
        EXPECT_EQ(purgesBeforeWrite, std::vector<uint32_t>{PurgeAll});
        EXPECT_EQ(sys.line.purges, std::vector<uint32_t>{PurgeAll});
        EXPECT_EQ(sys.line.rates, std::vector<uint32_t>{r.rate});
        EXPECT_EQ(sys.line.settings.baudRate, r.rate);
        EXPECT_EQ(sys.line.settings.length, 28u);
        EXPECT_EQ(sys.line.settings.byteSize, 8);
        EXPECT_EQ(sys.line.settings.parity, 0);
        EXPECT_EQ(sys.line.settings.stopBits, 0);
        // Only the rate setting announces its result.
        EXPECT_EQ(ErrText(), r.button == &TForm1::SetBaudButton ? "ACK" : "earlier");
    }
}

// A sequence of type queries: a good code takes the type, an unknown one
// leaves the earlier type in force; a success never clears the error line.
TEST_F(OperationsTest, TypeQueryTakesKnownCodesOnly) {
    struct Step {
        uint8_t code;
        const char* caption;
        double center, halfRange;
        const char* err;
    };
    const Step steps[] = {
        {'3', "250-450mm", 350, 100, "ErrLabel"},        {'6', "250-450mm", 350, 100, "unknown type"},
        {'5', "1500-2500mm", 2000, 500, "unknown type"}, {'A', "1500-2500mm", 2000, 500, "unknown type"},
        {'0', "24-26mm", 25, 1, "unknown type"},         {'/', "24-26mm", 25, 1, "unknown type"},
    };
    Open();
    const QColor normal = ErrColor();
    uint8_t code = 0;
    // Data bytes 2 and 3 count only in the check byte.
    Answer([&](const Frame&) { return Reply(code, 0x55, 0xAA); });
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(1, static_cast<char>(s.code)));
        code = s.code;
        form->GetTypeButton->click();
        EXPECT_EQ(form->TypeCombo->currentText().toStdString(), s.caption);
        EXPECT_EQ(form->SensorCenter, s.center);
        EXPECT_EQ(form->SensorHalfRange, s.halfRange);
        EXPECT_EQ(ErrText(), s.err);
        EXPECT_EQ(ErrColor(), std::string(s.err) == "ErrLabel" ? normal : Fuchsia());
    }
}

TEST_F(OperationsTest, MeasurementShowsHexThenMillimetresAndSurvivesATimeout) {
    Open();
    Frame measureReply, typeReply;
    Answer([&](const Frame& frame) { return frame[1] == 'p' ? typeReply : measureReply; });

    measureReply = Reply(0x12, 0x34, 0x56);
    form->Measure1Button->click();
    EXPECT_EQ(form->DisplEdit->text().toStdString(), "123456") << "no type known: hex only";

    typeReply = Reply('3');
    form->GetTypeButton->click();
    ASSERT_EQ(form->SensorCenter, 350.0);
    measureReply = Reply(0x10, 0x00, 0x00);
    form->Measure1Button->click();
    EXPECT_EQ(form->DisplEdit->text().toStdString(), "100000, 350.000mm");
    measureReply = Reply(0x1A, 0xAA, 0xAA);
    form->Measure1Button->click();
    EXPECT_EQ(form->DisplEdit->text().toStdString(), "1AAAAA, 450.000mm");
    EXPECT_EQ(ErrText(), "ErrLabel");

    // A type chosen by hand does not change the readout.
    form->TypeCombo->SetItemIndex(5);
    form->Measure1Button->click();
    EXPECT_EQ(form->DisplEdit->text().toStdString(), "1AAAAA, 450.000mm");

    measureReply = {};
    form->Measure1Button->click();
    EXPECT_EQ(ErrText(), "read timeout");
    EXPECT_EQ(ErrColor(), Fuchsia());
    EXPECT_EQ(form->DisplEdit->text().toStdString(), "1AAAAA, 450.000mm");

    // A broken reply is no reading either.
    measureReply = Broken(0x00);
    form->Measure1Button->click();
    EXPECT_EQ(ErrText(), "check sum missmatched");
    EXPECT_EQ(form->DisplEdit->text().toStdString(), "1AAAAA, 450.000mm");
}

TEST_F(OperationsTest, SetBaudSendsTheRateCodeAndShowsTheAnswer) {
    struct Row {
        int index;
        Frame frame;
        uint8_t answer;
        const char* text;
        uint32_t color;
    };
    const Row rows[] = {
        {7, {0x02, 0x42, 0x37, 0x03, 0x76}, '>', "ACK", vcl::clNavy},
        {11, {0x02, 0x42, 0x42, 0x03, 0x03}, '?', "NAK", vcl::clFuchsia},
        {10, {0x02, 0x42, 0x41, 0x03, 0x00}, 'A', "unknown reply", vcl::clFuchsia},
        {0, {0x02, 0x42, 0x30, 0x03, 0x71}, '>', "ACK", vcl::clNavy},
    };
    Open("921.6k");
    uint8_t answer = 0;
    Answer([&](const Frame&) { return Reply(answer); });
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        sys.line.writes.clear();
        sys.line.rates.clear();
        form->ShowResult("earlier", r.color == vcl::clNavy ? vcl::clFuchsia : vcl::clNavy);
        form->ZM4BaudCombo->SetItemIndex(r.index);
        answer = r.answer;
        form->SetBaudButton->click();
        EXPECT_EQ(sys.line.writes, std::vector<Frame>{r.frame});
        EXPECT_EQ(ErrText(), r.text);
        EXPECT_EQ(ErrColor(), vcl::FromBGR(r.color));
        // The PC keeps its own rate.
        EXPECT_EQ(sys.line.rates, std::vector<uint32_t>{921600});
        EXPECT_EQ(form->BaudCombo->Text(), "921.6k");
    }
}

// No answer while the line reports a framing error on every poll: the type
// query and the measurement show the line status as they wait, the rate
// setting does not and times out with its own text.
class OperationsTimeout : public OperationsTest,
                          public ::testing::WithParamInterface<std::tuple<const char*, const char*, const char*>> {};

TEST_P(OperationsTimeout, ShowsItsTextAndItsStatus) {
    const auto [which, message, status] = GetParam();
    Open();
    sys.line.pendingErrors = LineFrame;
    sys.line.errorsEveryPoll = true;
    const std::string name = which;
    vcl::ActionButton* button = name == "GetType"    ? form->GetTypeButton
                                : name == "Measure1" ? form->Measure1Button
                                                     : form->SetBaudButton;
    button->click();
    EXPECT_EQ(ErrText(), message);
    EXPECT_EQ(ErrColor(), Fuchsia());
    EXPECT_EQ(form->CommStatLabel->text().toStdString(), status);
    EXPECT_EQ(form->TypeCombo->ItemIndex(), -1);
    EXPECT_TRUE(form->DisplEdit->text().isEmpty());
    EXPECT_EQ(form->SensorCenter, 0.0);
    // The wait polled the line until the reply time-out had passed.
    EXPECT_GT(sys.now - 100000u, 150u);
}

INSTANTIATE_TEST_SUITE_P(, OperationsTimeout,
                         ::testing::Values(std::make_tuple("GetType", "read timeout", "-f---"),
                                           std::make_tuple("Measure1", "read timeout", "-f---"),
                                           std::make_tuple("SetBaud", "reply timeout", "stat")),
                         [](const auto& row) { return std::string(std::get<0>(row.param)); });

TEST_F(OperationsTest, ContinuousTwiceWritesTwiceAndPurgesTheOutputBetween) {
    Open();
    form->DisplEdit->setText("kept");
    std::vector<size_t> queuedAtWrite;
    sys.line.onWrite = [&](const Frame&) { queuedAtWrite.push_back(sys.line.rx.size()); };

    form->StartContinuousButton->click();
    // The sensor streams; then the user presses again.
    for (int i = 0; i < 5; ++i) sys.line.Feed(Reply(0x10, 0x00, static_cast<uint8_t>(i)));
    form->StartContinuousButton->click();

    const Frame m1 = Bytes(FrameStartContinuous);
    EXPECT_EQ(sys.line.writes, (std::vector<Frame>{m1, m1}));
    EXPECT_EQ(sys.line.purges, (std::vector<uint32_t>{PurgeAll, PurgeAll}));
    EXPECT_EQ(queuedAtWrite, (std::vector<size_t>{0, 0})) << "the second press discards the output";
    EXPECT_EQ(ErrText(), "ErrLabel");
    EXPECT_EQ(form->DisplEdit->text().toStdString(), "kept");
    EXPECT_EQ(form->CommStatLabel->text(), "stat");
    EXPECT_EQ(form->TotalDispl, 0u);
    EXPECT_EQ(form->RxLength, 0u);

    // Stop first discards what came, then writes M0.
    sys.line.Feed(Reply(0x10, 0x00, 0x00));
    form->StopContinuousButton->click();
    EXPECT_EQ(sys.line.writes.back(), Bytes(FrameStopContinuous));
    EXPECT_EQ(queuedAtWrite.back(), 0u);
}

TEST_F(OperationsTest, AFailingWriteIsReported) {
    Open();
    sys.line.failWrite = true;
    for (vcl::ActionButton* b : {form->GetTypeButton, form->Measure1Button, form->StartContinuousButton,
                                 form->StopContinuousButton, form->SetBaudButton}) {
        SCOPED_TRACE(b->text().toStdString());
        form->ShowResult("earlier", vcl::clNavy);
        b->click();
        EXPECT_EQ(ErrText(), "WriteFile() error");
        EXPECT_EQ(ErrColor(), Fuchsia());
    }
}

// The active sweep: a scripted sensor that answers p? according to the rate
// the port is at when the frame goes out.
TEST_F(OperationsTest, ActiveSweepTriesTheRatesFromTheEndOfTheTableUntilAnAnswer) {
    const std::vector<uint32_t> order = {1250000, 625000, 312500, 1843200, 921600, 460800,
                                         230400,  115200, 57600,  38400,   19200,  9600};
    auto first = [&](size_t n) { return std::vector<uint32_t>(order.begin(), order.begin() + n); };
    struct Row {
        const char* name;
        std::function<Frame(uint32_t rate)> sensor;
        Frame queuedBefore;  // bytes waiting when the sweep starts
        size_t tried;
        const char* err;
        uint32_t color;
        const char* baudText;  // BaudCombo afterwards
    };
    const Row rows[] = {
        {"sensor at 921600",
         [](uint32_t r) { return r == 921600 ? Reply('1') : Frame{}; },
         {},
         5,
         "SUCCEED; baudrate921600",
         vcl::clNavy,
         "921.6k"},
        {"broken answer at 1843200, good at 230400",
         [](uint32_t r) { return r == 1843200  ? Broken('1')
                                 : r == 230400 ? Reply('1')
                                               : Frame{}; },
         {},
         7,
         "SUCCEED; baudrate230400",
         vcl::clNavy,
         "230.4k"},
        {"no sensor", [](uint32_t) { return Frame{}; }, {}, 12, "read timeout", vcl::clFuchsia, "19200"},
        {"broken answer at the last rate",
         [](uint32_t r) { return r == 9600 ? Broken('1') : Frame{}; },
         {},
         12,
         "check sum missmatched",
         vcl::clFuchsia,
         "19200"},
        // Nothing is purged: a reply already queued answers the first attempt.
        {"stale reply queued", [](uint32_t) { return Frame{}; }, Reply('?'), 1, "SUCCEED; baudrate1250000", vcl::clNavy,
         "1250k"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        form.reset();  // closes the port
        sys.line = FakeLine{};
        form = std::make_unique<TForm1>(sys);
        Open("19200");
        sys.line.writes.clear();
        sys.line.Feed(r.queuedBefore);
        int waitCursorAtWrite = 0;
        Answer([&](const Frame&) {
            const QCursor* c = QGuiApplication::overrideCursor();
            if (c != nullptr && c->shape() == Qt::WaitCursor) ++waitCursorAtWrite;
            return r.sensor(sys.line.settings.baudRate);
        });

        form->ActiveSweepButton->click();

        EXPECT_EQ(sys.line.rates, first(r.tried));
        EXPECT_EQ(sys.line.writes, std::vector<Frame>(r.tried, Bytes(FrameGetType)));
        EXPECT_TRUE(sys.line.purges.empty());
        EXPECT_EQ(sys.line.settings.baudRate, order[r.tried - 1]) << "the port stays at the last rate tried";
        EXPECT_EQ(form->BaudCombo->Text().toStdString(), r.baudText);
        EXPECT_EQ(ErrText(), r.err);
        EXPECT_EQ(ErrColor(), vcl::FromBGR(r.color));
        EXPECT_EQ(form->ZM4BaudCombo->ItemIndex(), 7);
        EXPECT_EQ(waitCursorAtWrite, static_cast<int>(r.tried));
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
}

// An on-board UART that stops at 115200 bit/s keeps its old rate when asked
// for a higher one. Each refused rate is that attempt's failure, nothing is
// sent at the old rate, and the sensor is found at the rate it talks at.
TEST_F(OperationsTest, ActiveSweepSkipsTheRatesThePortRefuses) {
    sys.line.maxRate = 115200;
    Open("115.2k");
    sys.line.writes.clear();
    std::vector<std::string> shown;
    Answer([&](const Frame&) {
        shown.push_back(ErrText());
        return sys.line.settings.baudRate == 115200 ? Reply('1') : Frame{};
    });

    form->ActiveSweepButton->click();

    EXPECT_EQ(sys.line.refused, (std::vector<uint32_t>{1250000, 625000, 312500, 1843200, 921600, 460800, 230400}));
    EXPECT_EQ(sys.line.writes, std::vector<Frame>{Bytes(FrameGetType)}) << "one query, at 115200";
    EXPECT_EQ(shown, std::vector<std::string>{"SetCommState"}) << "the last refusal was shown";
    EXPECT_EQ(ErrText(), "SUCCEED; baudrate115200");
    EXPECT_EQ(form->BaudCombo->Text(), "115.2k");
    EXPECT_EQ(sys.line.settings.baudRate, 115200u);
}

}  // namespace
}  // namespace zm4::test
