// The window on the Windows port layer, talking to the simulated sensor on
// a COM port (ZM4_SIM_PORT), which the test sets up through the simulator's
// control line (ZM4_SIM_CONTROL): open at a rate, the type query, a reading
// in mm, the reception loop counting readings until Abort. Under Wine
// scripts/test-windows.sh serves both.
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "app/Unit1.h"
#include "serial/port.h"
#include "tests/windows/sim_control.h"

namespace zm4::test {
namespace {

class WindowE2eTest : public ::testing::Test {
protected:
    SimControl sim;
    std::unique_ptr<SerialSystem> system = MakeSystem();
    std::unique_ptr<TForm1> form;

    void SetUp() override {
        if (SimPortName().empty())
            GTEST_SKIP() << "no simulator on a COM port: scripts/test-windows.sh serves one under Wine";
        ASSERT_TRUE(sim.Connect()) << sim.Error();
    }
    void TearDown() override { form.reset(); }

    std::map<std::string, std::string> Stats() {
        std::map<std::string, std::string> m;
        std::istringstream in(sim.Command("stats"));
        for (std::string word; in >> word;) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return m;
    }
    std::string ErrText() const { return form->ErrLabel->text().toStdString(); }
};

TEST_F(WindowE2eTest, OpenTypeReadingAndTheLoopCountingUntilAbort) {
    ASSERT_EQ(sim.Command("start --rate 921600 --type 1 --reading 1AAAAA --period-us 1000"), "ok");
    form = std::make_unique<TForm1>(*system);
    form->PortCombo->SetText(QString::fromStdString(SimPortName()));
    form->BaudCombo->SetText("921.6k");
    form->CheckBox1->click();
    ASSERT_TRUE(form->CommHandle) << ErrText() << " / " << form->ErrLabel->toolTip().toStdString();
    form->ActionList1->UpdateAll();

    form->GetTypeButton->click();
    EXPECT_EQ(form->TypeCombo->Text(), "25-35mm") << ErrText();
    form->Measure1Button->click();
    EXPECT_EQ(form->DisplEdit->text().toStdString(), "1AAAAA,  35.000mm") << ErrText();

    // The sensor streams; the loop (F5) counts until Abort.
    ASSERT_EQ(sim.Command("stream on"), "ok");
    bool timedOut = false;
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (form->TotalDispl >= 200 || clock.elapsed() > 30000) {
            timedOut = form->TotalDispl < 200;
            timer.stop();
            form->AbortButton->click();
        }
    });
    timer.start();
    form->BatchButton->click();  // returns once Abort is seen
    ASSERT_FALSE(timedOut) << "counted " << form->TotalDispl << "; " << ErrText() << "; " << sim.Command("stats");
    EXPECT_EQ(form->ReceptionDepth(), 0);
    EXPECT_EQ(form->TotalDisplLabel->text().toStdString(), std::to_string(form->TotalDispl));
    EXPECT_EQ(form->DisplEdit->text().toStdString().substr(0, 6), "1AAAAA");
    EXPECT_EQ(Stats()["p?"], "1");
}

}  // namespace
}  // namespace zm4::test
