// Recording and charting during the reception loop, on the real POSIX port
// layer against the simulated sensor streaming back to back at 921600 bit/s.
#include <QAction>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/readings.h"
#include "app/readings_window.h"
#include "protocol/readout.h"
#include "serial/port.h"
#include "tests/sim_process.h"

namespace zm4::test {
namespace {

constexpr uint64_t kTwoSeconds = 2 * 921600 / 60;  // readings in 2 s back to back at 921600 bit/s

TEST(E2eRecording, RowsEqualTheReadingsCountedDuringTwoSecondsOfStream) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("e2e.csv");

    SimProcess sim;
    // Not streaming at first: the loop's M1 at 921.6k starts the output.
    ASSERT_TRUE(sim.start({"--type", "3", "--rate", "921600", "--period-us", "0"})) << sim.error();
    std::unique_ptr<SerialSystem> system = MakeSystem();
    auto form = std::make_unique<TForm1>(*system);
    form->PortCombo->SetText(QString::fromStdString(sim.path()));
    form->CheckBox1->click();
    ASSERT_TRUE(form->CommHandle) << form->ErrLabel->text().toStdString();
    form->ActionList1->UpdateAll();
    ASSERT_TRUE(sim.waitFor([](std::map<std::string, std::string>& m) { return m["openers"] == "1"; }));
    // What a type query for type 3 sets.
    form->SensorCenter = 350;
    form->SensorHalfRange = 100;

    TReadings& readings = *form->Readings;
    readings.AskFileName = [&](const QString&, std::function<void(const QString&)> answer) { answer(path); };
    readings.ChartAction->trigger();
    const uint64_t atChart = form->TotalDispl;

    enum class Phase { Hunting, Recording, Done } phase = Phase::Hunting;
    uint64_t atStart = 0, atStop = 0;
    std::string shownAtStop;
    bool timedOut = false;
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (clock.elapsed() > 60000) {
            timedOut = true;
            form->AbortButton->click();
            return;
        }
        switch (phase) {
            case Phase::Hunting:
                if (form->BaudCombo->Text() == "921.6k" && form->TotalDispl >= 10) {
                    readings.RecordAction->trigger();
                    atStart = form->TotalDispl;
                    phase = Phase::Recording;
                }
                break;
            case Phase::Recording:
                if (form->TotalDispl >= atStart + kTwoSeconds) {
                    readings.StopRecordAction->trigger();
                    atStop = form->TotalDispl;
                    shownAtStop = form->DisplEdit->text().toStdString();
                    phase = Phase::Done;
                    form->AbortButton->click();
                }
                break;
            case Phase::Done:
                break;
        }
    });
    timer.start();
    form->BatchButton->click();  // returns once Abort is seen
    timer.stop();
    readings.WaitForWriter();

    ASSERT_FALSE(timedOut) << "phase " << static_cast<int>(phase) << " BaudCombo "
                           << form->BaudCombo->Text().toStdString() << " TotalDispl " << form->TotalDispl;
    EXPECT_FALSE(readings.Recording());
    EXPECT_TRUE(readings.RecordError().isEmpty()) << readings.RecordError().toStdString();

    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string whole = text.str();
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back(), '\n');
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "t_s,reading,mm");
    EXPECT_EQ(lines.size() - 1, atStop - atStart) << "a row for every reading counted while recording";
    EXPECT_EQ(readings.RecordRows(), atStop - atStart);
    // The last row: a reading as six hex digits and its millimetres for type
    // 3 (350 mm ± 100 mm), as the window's readout computes them. (The
    // reading field follows the loop up to 50 ms behind, so it need not
    // show this very reading at the stop.)
    const std::string& last = lines.back();
    const size_t comma = last.find(',');
    ASSERT_NE(comma, std::string::npos);
    const std::string reading = last.substr(comma + 1, 6);
    const std::string mm = last.substr(comma + 8);
    const uint32_t value = static_cast<uint32_t>(std::stoul(reading, nullptr, 16));
    const std::string shown = DisplacementText(value, 350, 100);  // "1AAAAA,  350.000mm"
    EXPECT_EQ(shown.substr(shown.size() - mm.size() - 2), mm + "mm") << last;
    EXPECT_EQ(shownAtStop.size(), shown.size()) << shownAtStop;

    // The chart's store took every reading since it was opened.
    ASSERT_NE(readings.Series(), nullptr);
    EXPECT_EQ(readings.Series()->Readings().Appended(), form->TotalDispl - atChart);
    form.reset();  // closes the port before the simulator goes
    sim.stop();
}

}  // namespace
}  // namespace zm4::test
