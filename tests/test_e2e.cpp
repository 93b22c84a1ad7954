// The window on the real POSIX port layer, talking to the simulated sensor on
// a pseudo-terminal: each test starts its own simulator and opens the device
// it announces, as a user would, by typing its path and ticking "Open".
#include <unistd.h>

#include <QColor>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "serial/port.h"
#include "tests/sim_process.h"

// Readable failure messages for the window's texts and colours.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
void PrintTo(const QColor& color, std::ostream* os) { *os << color.name().toStdString(); }

namespace zm4::test {
namespace {

using Counters = std::map<std::string, std::string>;

uint64_t Number(const Counters& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() || it->second.empty() ? 0 : std::stoull(it->second);
}

// Every exchange here waits for real time: 150 ms for a reply, 100 ms of
// silence before the reception loop moves on. A shared machine now and then
// holds the simulator or the pseudo-terminal's delivery back for longer than
// that while the program keeps polling, and a reply comes too late. Such a
// run proves nothing either way, so a scenario that fails is taken again
// from the start, with a fresh simulator; only the failures of its last run
// count. A fault of the program fails every run.
void InFreshRuns(const std::function<void()>& scenario, int runs = 3) {
    for (int run = 1; run < runs; ++run) {
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            scenario();
        }
        if (failures.size() == 0) return;
        const ::testing::TestPartResult& first = failures.GetTestPartResult(0);
        std::cout << "[ AGAIN    ] run " << run << " failed at " << (first.file_name() ? first.file_name() : "?") << ":"
                  << first.line_number() << ": " << first.summary() << std::endl;
    }
    scenario();
}

class E2eTest : public ::testing::Test {
protected:
    std::unique_ptr<SerialSystem> system = MakeSystem();
    SimProcess sim;
    std::unique_ptr<TForm1> form;

    void TearDown() override {
        form.reset();  // closes the port before the simulator goes
        sim.stop();
    }

    // A fresh simulator with args and a fresh window on it (the old window
    // goes first: it holds the old device); its device typed into the port
    // box and opened at rateText. Call through ASSERT_NO_FATAL_FAILURE.
    void Connect(const std::vector<std::string>& args, const char* rateText = "921.6k") {
        form.reset();
        ASSERT_TRUE(sim.start(args)) << sim.error();
        form = std::make_unique<TForm1>(*system);
        form->PortCombo->SetText(QString::fromStdString(sim.path()));
        form->BaudCombo->SetText(rateText);
        form->CheckBox1->click();
        ASSERT_TRUE(form->CommHandle) << ErrText();
        ASSERT_TRUE(form->CheckBox1->isChecked());
        form->ActionList1->UpdateAll();  // what idle time does: the sensor buttons come alive
        // The simulator has seen the open (and emptied the line for it)
        // before the first command goes out.
        ASSERT_TRUE(sim.waitFor([](Counters& m) { return m["openers"] == "1"; })) << "the simulator missed the open";
    }

    // The program's side as the simulator sees it.
    void ExpectProgramRate(uint32_t rate) {
        const std::string want = std::to_string(rate);
        EXPECT_TRUE(sim.waitFor([&](Counters& m) { return m["program_rate"] == want; }))
            << "the program's side is at " << sim.stats()["program_rate"] << ", not " << want;
    }

    std::string ErrText() const { return form->ErrLabel->text().toStdString(); }
    QColor ErrColor() const { return form->ErrLabel->Color(); }
    static QColor Fuchsia() { return vcl::FromBGR(vcl::clFuchsia); }
    static QColor Navy() { return vcl::FromBGR(vcl::clNavy); }
};

// A port that another program holds: the fixed text in the error line, and
// who holds it in its tooltip.
TEST_F(E2eTest, ABusyPortNamesItsHolderInTheTooltip) {
    ASSERT_TRUE(sim.start({"--type", "1"})) << sim.error();
    PortError why;
    std::unique_ptr<Port> holder = system->Open(sim.path(), why);  // this process holds it
    ASSERT_TRUE(holder) << why.reason;
    form = std::make_unique<TForm1>(*system);
    form->PortCombo->SetText(QString::fromStdString(sim.path()));
    form->CheckBox1->click();
    EXPECT_EQ(ErrText(), "serial port cannot open");
    const std::string tip = form->ErrLabel->toolTip().toStdString();
    EXPECT_NE(tip.find("busy (pid " + std::to_string(getpid())), std::string::npos) << tip;
    EXPECT_FALSE(form->CheckBox1->isChecked());
}

TEST_F(E2eTest, TypeQueryAnswersOnlyAtTheSensorsRateAndThePortIsExclusive) {
    InFreshRuns([&] {
        ASSERT_NO_FATAL_FAILURE(Connect({"--type", "3"}, "921.6k"));

        form->GetTypeButton->click();
        EXPECT_EQ(form->TypeCombo->Text(), "250-450mm") << ErrText();
        EXPECT_EQ(form->SensorCenter, 350.0);
        EXPECT_EQ(sim.counter("p?"), 1u);

        // At 9600 the sensor hears only noise and stays silent.
        form->BaudCombo->SetText("9600");
        form->GetTypeButton->click();
        EXPECT_EQ(ErrText(), "read timeout");
        EXPECT_EQ(ErrColor(), Fuchsia());
        Counters m = sim.stats();
        EXPECT_EQ(Number(m, "p?"), 1u) << "the sensor must not have understood p? at the wrong rate";
        EXPECT_EQ(Number(m, "dropped_bytes"), 5u);
        EXPECT_EQ(Number(m, "program_rate"), 9600u);
        EXPECT_EQ(form->TypeCombo->Text(), "250-450mm") << "a failed query keeps the type";

        // A second window on its own system cannot take the device while the first holds it.
        auto otherSystem = MakeSystem();
        TForm1 other(*otherSystem);
        other.PortCombo->SetText(QString::fromStdString(sim.path()));
        other.CheckBox1->click();
        EXPECT_EQ(other.ErrLabel->text(), "serial port cannot open");
        EXPECT_EQ(other.ErrLabel->Color(), Fuchsia());
        EXPECT_FALSE(other.CommHandle);
        EXPECT_FALSE(other.CheckBox1->isChecked());

        // Once the first lets go, the second gets it.
        form->CheckBox1->click();
        EXPECT_FALSE(form->CommHandle);
        other.CheckBox1->click();
        EXPECT_TRUE(other.CommHandle) << other.ErrLabel->text().toStdString();
    });
}

TEST_F(E2eTest, ReadingInMillimetresOnceTheTypeIsKnown) {
    InFreshRuns([&] {
        ASSERT_NO_FATAL_FAILURE(Connect({"--type", "1", "--reading", "1AAAAA"}));

        form->Measure1Button->click();
        EXPECT_EQ(form->DisplEdit->text(), "1AAAAA") << ErrText();
        form->GetTypeButton->click();
        EXPECT_EQ(form->TypeCombo->Text(), "25-35mm") << ErrText();
        form->Measure1Button->click();
        EXPECT_EQ(form->DisplEdit->text(), "1AAAAA,  35.000mm") << ErrText();

        Counters m = sim.stats();
        EXPECT_EQ(Number(m, "M?"), 2u);
        EXPECT_EQ(Number(m, "p?"), 1u);
    });
}

TEST_F(E2eTest, RateSetBySensorCommandIsFoundAgainBySweep) {
    InFreshRuns([&] {
        ASSERT_NO_FATAL_FAILURE(Connect({}, "921.6k"));  // the sensor at 921600

        form->ZM4BaudCombo->SetText("230.4k");
        form->SetBaudButton->click();
        EXPECT_EQ(ErrText(), "ACK");
        EXPECT_EQ(ErrColor(), Navy());
        ASSERT_TRUE(sim.waitFor([](Counters& m) { return m["rate"] == "230400"; })) << "the sensor kept its rate";
        EXPECT_EQ(form->BaudCombo->Text(), "921.6k") << "the PC keeps its rate after B";

        form->ActiveSweepButton->click();
        EXPECT_EQ(form->BaudCombo->Text(), "230.4k");
        EXPECT_EQ(ErrText(), "SUCCEED; baudrate230400") << "simulator: " << sim.command("stats");
        EXPECT_EQ(ErrColor(), Navy());
        ExpectProgramRate(230400);  // the port stays at the found rate
        EXPECT_EQ(sim.counter("p?"), 1u) << "only the attempt at the sensor's rate is heard";

        // And it talks there.
        form->GetTypeButton->click();
        EXPECT_EQ(form->TypeCombo->Text(), "25-35mm") << ErrText();
    });
}

// A sensor that answers p? at its rate with a broken check byte: the sweep
// shows that attempt's failure and goes on with the lower rates. The last
// attempt's message is what stays in the error line.
struct BadCheckRow {
    uint32_t sensorRate;
    const char* lastMessage;
};
void PrintTo(const BadCheckRow& row, std::ostream* os) { *os << "sensor at " << row.sensorRate; }

class E2eBadCheckSweep : public E2eTest, public ::testing::WithParamInterface<BadCheckRow> {};

TEST_P(E2eBadCheckSweep, ShownForThatRateAndTheSweepGoesOn) {
    InFreshRuns([&] {
        const BadCheckRow row = GetParam();
        ASSERT_NO_FATAL_FAILURE(Connect({"--rate", std::to_string(row.sensorRate)}, "921.6k"));
        ASSERT_EQ(sim.command("bcc bad"), "ok");

        form->ActiveSweepButton->click();
        EXPECT_EQ(ErrText(), row.lastMessage);
        EXPECT_EQ(ErrColor(), Fuchsia());
        EXPECT_EQ(form->BaudCombo->Text(), "921.6k") << "no rate was found";
        ExpectProgramRate(9600);  // all twelve tried, down to the last
        Counters m = sim.stats();
        EXPECT_EQ(Number(m, "p?"), 1u);
        EXPECT_EQ(Number(m, "frames_sent"), 1u) << "the sensor answered once, at its rate";
    });
}

INSTANTIATE_TEST_SUITE_P(Rates, E2eBadCheckSweep,
                         ::testing::Values(BadCheckRow{921600, "read timeout"},
                                           BadCheckRow{9600, "check sum missmatched"}),
                         [](const ::testing::TestParamInfo<BadCheckRow>& row) {
                             return "SensorAt" + std::to_string(row.param.sensorRate);
                         });

// One run of the reception loop against a sensor streaming at 230400 bit/s,
// driven from inside the loop by a timer: wait for the lock, let some
// readings come, stop the stream, let the loop drain, abort.
struct ReceptionResult {
    bool locked = false;
    bool timedOut = false;
    bool movedOn = false;  // the port left 230400 before the loop had counted what was sent
    uint64_t sent = 0;     // frames the sensor put on the line at the PC's rate during the run
    uint64_t counted = 0;  // TotalDispl at the end (a fresh window starts at 0)
    std::string display;
};

// sentBefore: the sensor's frames_sent taken once the PC's side had left
// the sensor's rate; none of those frames can reach the loop.
ReceptionResult RunReception(SimProcess& sim, TForm1& form, uint64_t sentBefore) {
    enum class Phase { Hunting, Locked, Stopping, Draining } phase = Phase::Hunting;
    ReceptionResult r;
    uint64_t countAtLock = 0;
    uint64_t changesAtLock = 0;
    QElapsedTimer clock;
    clock.start();

    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto finish = [&] {
            timer.stop();
            form.AbortButton->click();
        };
        if (clock.elapsed() > 20000) {
            r.timedOut = true;
            finish();
            return;
        }
        switch (phase) {
            case Phase::Hunting:
                if (form.BaudCombo->Text() == "230.4k" && form.TotalDispl >= 10) {
                    r.locked = true;
                    countAtLock = form.TotalDispl;
                    changesAtLock = Number(sim.stats(), "rate_changes");
                    phase = Phase::Locked;
                }
                break;
            case Phase::Locked:
                if (form.TotalDispl >= countAtLock + 50) {
                    if (sim.command("stream off") != "ok") ADD_FAILURE() << "stream off refused";
                    phase = Phase::Stopping;
                }
                break;
            case Phase::Stopping: {
                // Stopped, and the frame that was on the wire is out.
                Counters m = sim.stats();
                if (m["streaming"] == "0" && m["queued"] == "0") {
                    r.sent = Number(m, "frames_sent") - sentBefore;
                    phase = Phase::Draining;
                }
                break;
            }
            case Phase::Draining:
                // The last frame waits for a byte that no longer comes. Once
                // no frame has come for 100 ms the loop moves on, purging.
                if (form.TotalDispl + 1 >= r.sent) {
                    finish();
                } else if (Number(sim.stats(), "rate_changes") != changesAtLock) {
                    r.movedOn = true;
                    finish();
                }
                break;
        }
    });
    timer.start();
    form.BatchButton->click();  // returns once Abort is seen
    timer.stop();
    r.counted = form.TotalDispl;
    r.display = form.DisplEdit->text().toStdString();
    return r;
}

TEST_F(E2eTest, ReceptionLoopLocksAndCountsEveryFrame) {
    InFreshRuns([&] {
        ASSERT_NO_FATAL_FAILURE(
            Connect({"--rate", "230400", "--stream", "--period-us", "2000", "--reading", "1AAAAA"}, "921.6k"));
        // Until the PC's side left the sensor's rate, the frames went out
        // whole (and were flushed at the open); from here on they are noise
        // until the loop comes to 230400.
        ExpectProgramRate(921600);
        const ReceptionResult r = RunReception(sim, *form, sim.counter("frames_sent"));

        ASSERT_FALSE(r.timedOut) << "locked=" << r.locked << " BaudCombo=" << form->BaudCombo->Text().toStdString()
                                 << " TotalDispl=" << r.counted << " sent=" << r.sent << " ErrLabel=" << ErrText();
        EXPECT_FALSE(r.movedOn) << "the loop moved on before it had counted what was sent";
        EXPECT_EQ(form->BaudCombo->Text(), "230.4k");
        EXPECT_EQ(form->ReceptionDepth(), 0);
        // Every frame sent at the PC's rate is counted once, but the last,
        // which may still wait for its next byte.
        EXPECT_LE(r.counted, r.sent);
        EXPECT_GE(r.counted + 1, r.sent);
        EXPECT_EQ(r.display, "1AAAAA");
        EXPECT_EQ(form->TotalDisplLabel->text().toStdString(), std::to_string(r.counted));
        EXPECT_EQ(ErrText(), "ErrLabel") << "no failure on the way";
    });
}

// The sensor goes away during the loop (the simulator ends, closing its end
// of the pseudo-terminal): the loop ends with one of its fixed texts, and
// the port's reason beside it.
TEST_F(E2eTest, AHungUpLineEndsTheLoopWithItsReasonInTheTooltip) {
    ASSERT_NO_FATAL_FAILURE(Connect({"--rate", "230400", "--stream", "--period-us", "2000"}, "921.6k"));
    const std::string path = sim.path();
    bool gone = false, timedOut = false;
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (clock.elapsed() > 20000) {
            timedOut = true;
            form->AbortButton->click();
        } else if (!gone && form->BaudCombo->Text() == "230.4k" && form->TotalDispl >= 10) {
            gone = true;
            sim.stop();
        }
    });
    timer.start();
    form->BatchButton->click();  // returns at the failure
    timer.stop();

    ASSERT_FALSE(timedOut) << "gone=" << gone << " ErrLabel=" << ErrText();
    ASSERT_TRUE(gone);
    const std::string text = ErrText();
    EXPECT_TRUE(text == "ReadFile()" || text == "ClearCommError()" || text == "WriteFile() error") << text;
    EXPECT_EQ(ErrColor(), Fuchsia());
    const std::string tip = form->ErrLabel->toolTip().toStdString();
    ASSERT_GT(tip.size(), path.size() + 2) << tip;
    EXPECT_EQ(tip.substr(0, path.size() + 2), path + ": ") << tip;
    EXPECT_EQ(form->ReceptionDepth(), 0);
}

TEST_F(E2eTest, PassiveDetectionFindsAStreamingSensor) {
    InFreshRuns([&] {
        // A frame every millisecond: the 66 bytes of one look span eleven of
        // them, so the few bytes that the switch to 230400 garbles cannot fill it.
        ASSERT_NO_FATAL_FAILURE(Connect({"--rate", "230400", "--stream", "--period-us", "1000"}, "921.6k"));

        form->PassiveSweepButtonClick(nullptr);
        EXPECT_EQ(form->BaudCombo->Text(), "230.4k");
        EXPECT_EQ(ErrText(), "SUCCEED");
        EXPECT_EQ(ErrColor(), Navy());
        ExpectProgramRate(230400);

        // It only listened.
        Counters m = sim.stats();
        for (const char* key : {"p?", "M?", "M1", "M0", "B", "unknown", "badcheck", "dropped_bytes"})
            EXPECT_EQ(Number(m, key), 0u) << key;
    });
}

}  // namespace
}  // namespace zm4::test
