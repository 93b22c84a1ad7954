// The context menu, its shortcuts, the readings window and the recording, on
// the fake port and the fake clock. The reception loop runs as in
// test_reception.cpp: each poll of the line moves the clock by 1 ms.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "app/readings.h"
#include "app/readings_window.h"
#include "record/recorder.h"
#include "protocol/readout.h"
#include "tests/form_fixture.h"

namespace zm4::test {
namespace {

using Frame = std::vector<uint8_t>;

std::vector<std::string> Lines(const std::string& path, std::string* whole = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (whole) *whole = text.str();
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(text, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, ',')) fields.push_back(f);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

class ReadingsTest : public FormTest {
protected:
    QTemporaryDir dir;
    TReadings* readings = nullptr;
    std::vector<QString> asked;  // what the file question suggested
    QString answer;              // what it answers

    void SetUp() override {
        FormTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        Wire();
    }
    void Wire() {
        readings = form->Readings.get();
        readings->AskFileName = [this](const QString& suggested, std::function<void(const QString&)> done) {
            asked.push_back(suggested);
            done(answer);
        };
    }
    QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    void ShowActive() {
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    // A key as the keyboard sends it, through the main window.
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(form->windowHandle(), key, modifiers);
    }

    // The reception loop until t = abortAt; onTick(t) at every poll.
    std::function<void(uint32_t t)> onTick;
    void Run(uint32_t abortAt) {
        const uint32_t t0 = sys.now;
        sys.line.onPoll = [this, t0, abortAt] {
            const uint32_t t = sys.now - t0;
            if (onTick) onTick(t);
            if (t >= abortAt) form->AbortExecute(nullptr);
        };
        form->BatchButton->click();
        sys.line.onPoll = nullptr;
    }
    // A sensor at 1250000 bit/s (the loop's first rate) sending `perMs`
    // frames every millisecond, reading i being first + i.
    uint32_t sent = 0;
    void Stream(uint32_t perMs, uint32_t first = 0x100000) {
        auto stream = [this, perMs, first](uint32_t) {
            if (sys.line.settings.baudRate != 1250000) return;
            for (uint32_t k = 0; k < perMs; ++k, ++sent) {
                const uint32_t r = (first + sent) & 0xFFFFFF;
                sys.line.Feed(Bytes(
                    MakeReply(static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r))));
            }
        };
        auto before = onTick;
        onTick = [stream, before](uint32_t t) {
            stream(t);
            if (before) before(t);
        };
    }
};

TEST_F(ReadingsTest, TheMenuHasItsThreeItemsAndComesAnywhereOnTheWindow) {
    const QList<QAction*> items = readings->ContextMenu->actions();
    ASSERT_EQ(items.size(), 3);
    struct Item {
        const char* text;
        QKeySequence keys;
        bool enabled;
    };
    const Item want[] = {{"Readings chart", QKeySequence(Qt::CTRL | Qt::Key_G), true},
                         {"Record readings...", QKeySequence(Qt::CTRL | Qt::Key_R), true},
                         {"Stop recording", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), false}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].text);
        EXPECT_EQ(items[i]->text().toStdString(), want[i].text);
        EXPECT_EQ(items[i]->shortcut(), want[i].keys);
        EXPECT_EQ(items[i]->isEnabled(), want[i].enabled);
    }

    ShowActive();
    // The right button on the window itself, a label, a disabled button, a
    // group box, the reading's edit field and an editable combo.
    struct Spot {
        const char* name;
        QWidget* widget;
    };
    const Spot spots[] = {
        {"window", form.get()},         {"ErrLabel", form->ErrLabel},   {"GetTypeButton", form->GetTypeButton},
        {"GroupBox2", form->GroupBox2}, {"DisplEdit", form->DisplEdit}, {"PortCombo", form->PortCombo}};
    for (const Spot& s : spots) {
        SCOPED_TRACE(s.name);
        const QPoint at =
            s.widget->mapTo(form.get(), QPoint(4, 4)) + (s.widget == form.get() ? QPoint(280, 260) : QPoint());
        QTest::mouseClick(form->windowHandle(), Qt::RightButton, Qt::NoModifier, at);
        ASSERT_TRUE(QTest::qWaitFor([&] { return readings->ContextMenu->isVisible(); }));
        readings->ContextMenu->hide();
        ASSERT_TRUE(form->isActiveWindow() || QTest::qWaitForWindowActive(form.get()));
    }
    // The Menu key, with the focus in the port box as at start: the
    // platform turns the key into a keyboard context-menu event for the
    // focused widget (the offscreen platform does not, so the test sends it).
    form->PortCombo->setFocus();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(2, 2), focused->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(focused, &menuKey);
    EXPECT_TRUE(QTest::qWaitFor([&] { return readings->ContextMenu->isVisible(); }));
    readings->ContextMenu->hide();

    // Not a control moved or changed.
    EXPECT_EQ(form->size(), QSize(588, 291));
    EXPECT_EQ(form->BatchButton->geometry(), QRect(40, 164, 99, 25));
    EXPECT_EQ(form->ErrLabel->text(), "ErrLabel");
}

TEST_F(ReadingsTest, ShortcutsOpenTheChartAndRecordAlsoInsideTheReceptionLoop) {
    ShowActive();
    OpenFake();
    answer = Path("keys.csv");
    uint64_t countAtRecord = 0, countAtStop = 0;
    bool chartShown = false;
    Stream(3);
    auto stream = onTick;
    onTick = [&](uint32_t t) {
        stream(t);
        // Keys pressed while the loop runs: it pumps them on its next pass.
        if (t == 200) {
            Press(Qt::Key_G, Qt::ControlModifier);
            chartShown = readings->Window() != nullptr && readings->Window()->isVisible();
            form->activateWindow();
            QApplication::setActiveWindow(form.get());
        }
        if (t == 300) {
            Press(Qt::Key_R, Qt::ControlModifier);
            countAtRecord = form->TotalDispl;
        }
        if (t == 700) {
            Press(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
            countAtStop = form->TotalDispl;
        }
    };
    Run(900);
    readings->WaitForWriter();

    EXPECT_TRUE(chartShown) << "Ctrl+G inside the loop";
    ASSERT_NE(readings->Window(), nullptr);
    EXPECT_EQ(readings->Window()->windowTitle(), "zm4comm readings");
    ASSERT_EQ(asked.size(), 1u) << "Ctrl+R inside the loop";
    EXPECT_TRUE(asked[0].endsWith(".csv"));
    EXPECT_FALSE(readings->Recording()) << "Ctrl+Shift+R inside the loop";
    EXPECT_GT(countAtStop, countAtRecord);
    EXPECT_EQ(readings->RecordRows(), countAtStop - countAtRecord);
    EXPECT_EQ(Lines(answer.toStdString()).size(), 1 + countAtStop - countAtRecord);
    EXPECT_EQ(form->ReceptionDepth(), 0);
}

TEST_F(ReadingsTest, CtrlGShowsTheReadingsWindowOnceAndRaisesIt) {
    ShowActive();
    EXPECT_EQ(readings->Window(), nullptr) << "nothing until asked";
    EXPECT_FALSE(form->OnReadings) << "the loop pays nothing until then";
    Press(Qt::Key_G, Qt::ControlModifier);
    TReadingsWindow* window = readings->Window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "zm4comm readings");
    EXPECT_EQ(window->SpanCombo->currentText(), "10 s");
    EXPECT_TRUE(form->OnReadings);
    window->hide();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    Press(Qt::Key_G, Qt::ControlModifier);
    EXPECT_EQ(readings->Window(), window);
    EXPECT_TRUE(window->isVisible());
    // The default file name: the documents folder, the time in digits.
    const QString path = TReadings::DefaultPath(QDateTime(QDate(2024, 3, 9), QTime(7, 5, 2)));
    EXPECT_TRUE(path.endsWith("/zm4-readings-20240309-070502.csv")) << path.toStdString();
}

// The proposed name is a whole path: in the documents folder where there is
// one, else in the home folder.
TEST_F(ReadingsTest, TheDefaultNameIsAWholePathInDocumentsOrElseHome) {
    const QByteArray home = qgetenv("HOME"), config = qgetenv("XDG_CONFIG_HOME");
    QTemporaryDir fakeHome;
    ASSERT_TRUE(fakeHome.isValid());
    qputenv("HOME", fakeHome.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", fakeHome.filePath(".config").toLocal8Bit());  // no user-dirs.dirs there
    const QDateTime when(QDate(2024, 3, 9), QTime(7, 5, 2));
    const QString name = "zm4-readings-20240309-070502.csv";
    const QString withoutDocuments = TReadings::DefaultPath(when);
    ASSERT_TRUE(QDir(fakeHome.path()).mkdir("Documents"));
    const QString withDocuments = TReadings::DefaultPath(when);
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", config);
    if (config.isEmpty()) qunsetenv("XDG_CONFIG_HOME");

    EXPECT_EQ(withoutDocuments, QDir(fakeHome.path()).canonicalPath() + "/" + name);
    EXPECT_EQ(withDocuments, QDir(fakeHome.path()).canonicalPath() + "/Documents/" + name);

    // Enter on the proposed name records there.
    OpenFake();
    answer = withoutDocuments;
    readings->RecordAction->trigger();
    EXPECT_TRUE(readings->Recording()) << readings->RecordError().toStdString();
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(QDir::isAbsolutePath(asked.back())) << asked.back().toStdString();
    readings->WaitForWriter();
    EXPECT_TRUE(QFileInfo::exists(withoutDocuments));
}

TEST_F(ReadingsTest, RecordingHasARowForEveryReadingTheLoopCounts) {
    OpenFake();
    // A known type: the mm column as DisplEdit shows it.
    form->SensorCenter = 350;
    form->SensorHalfRange = 100;
    answer = Path("rec.csv");
    uint64_t atStart = 0, atStop = 0;
    Stream(4, 0x0FFFF0);
    auto stream = onTick;
    onTick = [&](uint32_t t) {
        stream(t);
        if (t == 150) {
            readings->RecordAction->trigger();
            atStart = form->TotalDispl;
            EXPECT_TRUE(readings->Recording());
            EXPECT_FALSE(readings->RecordAction->isEnabled());
            EXPECT_TRUE(readings->StopRecordAction->isEnabled());
        }
        if (t == 1650) {
            readings->StopRecordAction->trigger();
            atStop = form->TotalDispl;
        }
    };
    Run(1800);
    readings->WaitForWriter();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(readings->StopRecordAction->isEnabled());
    EXPECT_TRUE(readings->RecordAction->isEnabled());

    std::string whole;
    const std::vector<std::string> lines = Lines(answer.toStdString(), &whole);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back(), '\n') << "the last line whole";
    ASSERT_EQ(lines.size(), 1 + atStop - atStart);
    EXPECT_EQ(lines[0], "t_s,reading,mm");
    EXPECT_EQ(readings->RecordRows(), atStop - atStart);
    // In stream order: reading k of the recording is the stream's reading
    // atStart + k (every frame sent before is counted by then but the last,
    // which waits for the byte after it).
    double previous = -1;
    for (size_t k = 1; k < lines.size(); ++k) {
        const std::vector<std::string> f = Fields(lines[k]);
        ASSERT_EQ(f.size(), 3u) << lines[k];
        const uint32_t r = static_cast<uint32_t>(std::stoul(f[1], nullptr, 16));
        ASSERT_EQ(r, 0x0FFFF0 + atStart + k - 1) << "row " << k;
        // DisplEdit's "0FFFF0, 349.999mm" without the padding and the unit.
        std::string shown = DisplacementText(r, 350, 100);
        shown = shown.substr(shown.find_first_not_of(' ', shown.find(',') + 1));
        EXPECT_EQ(f[2] + "mm", shown);
        const double s = std::stod(f[0]);
        EXPECT_GE(s, previous);
        previous = s;
    }
    EXPECT_EQ(readings->Window(), nullptr) << "a recording that went well opens no window";
}

TEST_F(ReadingsTest, AFailingWriteStopsTheRecordingWithItsReasonAndTheLoopGoesOn) {
    OpenFake();
    answer = QStringLiteral("/dev/full");
    uint64_t atFailure = 0;
    Stream(8);
    auto stream = onTick;
    onTick = [&](uint32_t t) {
        stream(t);
        if (t == 150) readings->RecordAction->trigger();
        // The writer fails on its own thread and tells the window, which
        // learns of it as it handles its messages.
        if (t == 1000) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !readings->Recording(); }));
        }
        if (t > 150 && atFailure == 0 && !readings->Recording()) atFailure = form->TotalDispl;
    };
    Run(2500);

    EXPECT_FALSE(readings->Recording());
    ASSERT_NE(atFailure, 0u) << "the write to a full disk failed within the run";
    EXPECT_GT(form->TotalDispl, atFailure + 1000) << "the loop went on counting";
    // Frames that arrived while the last pass waited, after Abort, stay queued.
    const uint64_t unread = sys.line.rx.size() / ReplyFrameSize;
    EXPECT_EQ(form->TotalDispl + 1 + unread, sent) << "every reading read was counted, but the last that waits";
    EXPECT_EQ(readings->RecordError().toStdString(), std::strerror(ENOSPC));
    ASSERT_NE(readings->Window(), nullptr) << "the reason is shown";
    EXPECT_TRUE(readings->Window()->isVisible());
    EXPECT_TRUE(readings->Window()->RecordLabel->text().contains(readings->RecordError()))
        << readings->Window()->RecordLabel->text().toStdString();
    EXPECT_EQ(ErrText(), "ErrLabel") << "the error line is the sensor's";
    EXPECT_EQ(form->ReceptionDepth(), 0);
    EXPECT_TRUE(readings->RecordAction->isEnabled());

    // A file that cannot be opened: the reason, and no recording.
    answer = Path("no/such/folder/x.csv");
    readings->RecordAction->trigger();
    EXPECT_FALSE(readings->Recording());
    EXPECT_EQ(readings->RecordError().toStdString(), std::strerror(ENOENT));
    EXPECT_TRUE(readings->Window()->RecordLabel->text().contains(readings->RecordError()));
}

// A recording to a pipe that nobody reads: the rows wait in the writer's
// queue and the loop counts on. Once the queue is full the recording stops
// with its reason; what the pipe took is whole rows, as many as it says.
TEST_F(ReadingsTest, AStalledRecorderLeavesReceptionCounting) {
    struct Row {
        const char* name;
        size_t queue;  // readings the writer may hold
        bool stops;
    };
    for (const Row r : {Row{"the queue holds it all", TRecorder::DefaultQueueReadings, false},
                        Row{"the queue overflows", 100, true}}) {
        SCOPED_TRACE(r.name);
        TearDown();
        sys.line = FakeLine{};
        SetUp();
        sent = 0;
        onTick = nullptr;
        const QString fifo = Path(r.stops ? "stall2.fifo" : "stall1.fifo");
        ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
        // A reader that takes nothing until the run is over.
        const int reader = open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        OpenFake();
        readings->RecordQueueReadings = r.queue;
        answer = fifo;
        uint64_t atStart = 0, atStop = 0;
        Stream(8);
        auto stream = onTick;
        onTick = [&](uint32_t t) {
            stream(t);
            if (t == 150) {
                readings->RecordAction->trigger();
                atStart = form->TotalDispl;
            }
            if (t == 1650) {
                if (r.stops) {
                    EXPECT_TRUE(QTest::qWaitFor([&] { return !readings->Recording(); }));
                }
                readings->StopRecordAction->trigger();
                atStop = form->TotalDispl;
            }
        };
        Run(1800);

        const uint64_t unread = sys.line.rx.size() / ReplyFrameSize;
        EXPECT_EQ(form->TotalDispl + 1 + unread, sent) << "every reading read was counted, but the last that waits";
        EXPECT_GT(atStop - atStart, 8000u) << "far more than the pipe takes";
        // The reader drains the pipe now, while the writer ends.
        std::string drained;
        std::thread drain([&] {
            pollfd p{reader, POLLIN, 0};
            char buffer[65536];
            for (;;) {
                const ssize_t n = read(reader, buffer, sizeof buffer);
                if (n > 0) {
                    drained.append(buffer, static_cast<size_t>(n));
                } else if (n == 0) {
                    break;  // the writer closed its end
                } else if (errno == EAGAIN) {
                    poll(&p, 1, -1);
                } else if (errno != EINTR) {
                    break;
                }
            }
        });
        readings->WaitForWriter();
        drain.join();
        close(reader);
        const uint64_t lines = static_cast<uint64_t>(std::count(drained.begin(), drained.end(), '\n'));
        ASSERT_GE(lines, 1u);
        EXPECT_EQ(drained.substr(0, 15), "t_s,reading,mm\n");
        EXPECT_EQ(readings->RecordRows(), lines - 1) << "whole rows, as many as it says";
        if (r.stops) {
            EXPECT_TRUE(readings->RecordError().startsWith("writing does not keep up"))
                << readings->RecordError().toStdString();
            ASSERT_NE(readings->Window(), nullptr) << "the reason is shown";
            EXPECT_TRUE(readings->Window()->RecordLabel->text().contains(readings->RecordError()));
            EXPECT_LT(readings->RecordRows(), atStop - atStart);
        } else {
            EXPECT_TRUE(readings->RecordError().isEmpty()) << readings->RecordError().toStdString();
            EXPECT_EQ(readings->RecordRows(), atStop - atStart) << "every reading of the recording";
        }
        EXPECT_EQ(ErrText(), "ErrLabel");
    }
}

TEST_F(ReadingsTest, ARecordingIsWholeWhenTheProgramEnds) {
    OpenFake();
    answer = Path("end.csv");
    uint64_t atStart = 0;
    Stream(2);
    auto stream = onTick;
    onTick = [&](uint32_t t) {
        stream(t);
        if (t == 150) {
            readings->RecordAction->trigger();
            atStart = form->TotalDispl;
        }
    };
    Run(600);
    const uint64_t atEnd = form->TotalDispl;
    ASSERT_TRUE(readings->Recording());
    form.reset();  // the window goes without a stop
    std::string whole;
    EXPECT_EQ(Lines(answer.toStdString(), &whole).size(), 1 + atEnd - atStart);
    EXPECT_EQ(whole.back(), '\n');
}

TEST_F(ReadingsTest, TheChartDrawsTheSpanAndPauseFreezesIt) {
    OpenFake();
    form->Readings->ShowChart();
    TReadingsWindow* window = readings->Window();
    ASSERT_NE(window, nullptr);
    window->resize(900, 400);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    uint64_t atOpen = form->TotalDispl;
    uint64_t shownAtPause = 0, appendedAtPause = 0;
    Stream(5, 0x100000);
    auto stream = onTick;
    onTick = [&](uint32_t t) {
        stream(t);
        if (t == 400) {
            window->Redraw();
            window->SetPaused(true);
            shownAtPause = window->Shown().stats.count;
            appendedAtPause = readings->Series()->Readings().Appended();
        }
    };
    Run(800);
    // Paused: the trace keeps what it had while the store takes the rest.
    window->Redraw();
    EXPECT_EQ(window->Shown().stats.count, shownAtPause);
    EXPECT_GT(readings->Series()->Readings().Appended(), appendedAtPause);
    EXPECT_EQ(readings->Series()->Readings().Appended(), form->TotalDispl - atOpen);
    EXPECT_TRUE(window->PauseButton->text().contains("Resume"));

    window->SetPaused(false);
    window->SpanCombo->setCurrentIndex(2);  // 60 s: the whole run, however slow the machine
    window->Redraw();
    const zm4::chart::SpanStats& s = window->Shown().stats;
    EXPECT_EQ(s.count, form->TotalDispl - atOpen);
    EXPECT_EQ(s.latest, 0x100000 + form->TotalDispl - 1);
    EXPECT_EQ(s.min, 0x100000u);
    // A column for each pixel of the plot, all within the readings, every
    // reading in one.
    const std::vector<PlotColumn>& columns = window->Plot->ColumnsSet();
    ASSERT_EQ(columns.size(), static_cast<size_t>(window->Plot->Columns()));
    uint64_t counted = 0;
    for (const PlotColumn& c : columns) {
        counted += c.count;
        if (c.count == 0) continue;
        EXPECT_GE(c.min, 0x100000);
        EXPECT_LE(c.max, s.max);
    }
    EXPECT_EQ(counted, s.count);
    // Counts before a type is known, millimetres after.
    EXPECT_EQ(window->Plot->YTitle(), "reading (counts)");
    EXPECT_TRUE(window->FiguresLabel->text().startsWith("latest " + QString::number(s.latest)))
        << window->FiguresLabel->text().toStdString();
    form->SensorCenter = 25;
    form->SensorHalfRange = 1;
    window->ScaleCombo->setCurrentIndex(1);  // the measuring range
    EXPECT_EQ(window->Plot->YTitle(), "displacement (mm)");
    EXPECT_LE(window->Plot->YLow(), 24.0);
    EXPECT_GE(window->Plot->YHigh(), 26.0);
    EXPECT_TRUE(window->FiguresLabel->text().contains(" mm")) << window->FiguresLabel->text().toStdString();
    EXPECT_FALSE(window->FiguresLabel->text().contains(',')) << "no locale's decimal comma";
    window->SpanCombo->setCurrentIndex(0);
    EXPECT_EQ(window->Plot->XLow(), -1.0);
}

}  // namespace
}  // namespace zm4::test
