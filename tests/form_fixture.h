// The window on the fake port: a fixture for the window and operation tests.
#pragma once

#include <QApplication>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "app/Unit1.h"
#include "protocol/frames.h"
#include "tests/fake_port.h"

namespace zm4::test {

inline std::vector<uint8_t> Bytes(const CommandFrame& f) { return {f.begin(), f.end()}; }
inline std::vector<uint8_t> Bytes(const std::array<uint8_t, ReplyFrameSize>& f) { return {f.begin(), f.end()}; }

class FormTest : public ::testing::Test {
protected:
    FakeSystem sys;
    std::unique_ptr<TForm1> form;

    void SetUp() override {
        sys.now = 100000;  // well past the first intervals
        form = std::make_unique<TForm1>(sys);
    }
    void TearDown() override { form.reset(); }

    // Open the fake port through the check box, as a user would.
    void OpenFake(const char* rateText = "921.6k") {
        form->PortCombo->SetText("FAKE");
        form->BaudCombo->SetText(rateText);
        form->CheckBox1->click();
        ASSERT_TRUE(form->CommHandle) << form->ErrLabel->text().toStdString();
        form->ActionList1->UpdateAll();  // what idle time does: the buttons come alive
        sys.line.purges.clear();
        sys.line.rates.clear();
    }

    // A sensor that answers each command frame written with reply(frame);
    // an empty answer means silence.
    void Answer(std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> reply) {
        sys.line.onWrite = [this, reply](const std::vector<uint8_t>& frame) { sys.line.Feed(reply(frame)); };
    }

    std::string ErrText() const { return form->ErrLabel->text().toStdString(); }
    QColor ErrColor() const { return form->ErrLabel->Color(); }
    static QColor Fuchsia() { return vcl::FromBGR(vcl::clFuchsia); }
    static QColor Navy() { return vcl::FromBGR(vcl::clNavy); }
};

}  // namespace zm4::test
