// The reception loop with the port's reader thread, on the real port layer
// against the simulated sensor streaming back to back at 1843200 bit/s: a
// window thread held up for seconds loses nothing and keeps the rate, a
// hang-up during the hold comes with its reason, and no reader thread
// outlives the loop, the port or the window. Built a second time with
// ThreadSanitizer (scripts/test.sh).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "protocol/rows.h"
#include "serial/clock.h"
#include "serial/port.h"
#include "tests/reader_threads.h"
#include "tests/sim_process.h"

namespace zm4::test {
namespace {

using Counters = std::map<std::string, std::string>;

// What a desktop does to the window's thread: holds it for ms, here on
// purpose. Whatever runs meanwhile runs on other threads.
void HoldThread(uint64_t ms) {
    const uint64_t end = MonotonicNs() + ms * 1000000u;
    while (MonotonicNs() < end) {
        const timespec step{0, 1000000};
        nanosleep(&step, nullptr);
    }
}

constexpr int kLimitMs = 60000;  // only a broken loop gets near it

class ReaderLoopTest : public ::testing::Test {
protected:
    std::unique_ptr<SerialSystem> system = MakeSystem();
    SimProcess sim;
    std::unique_ptr<TForm1> form;
    int threadsBefore = 0;

    void TearDown() override {
        form.reset();
        sim.stop();
    }

    // The sensor streaming back to back at 1843200 bit/s; the window opened
    // at the default rate (where the stream is noise).
    void Connect(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--rate", "1843200", "--stream", "--period-us", "0"});
        ASSERT_TRUE(sim.start(args)) << sim.error();
        form = std::make_unique<TForm1>(*system);
        form->PortCombo->SetText(QString::fromStdString(sim.path()));
        form->CheckBox1->click();
        ASSERT_TRUE(form->CommHandle) << ErrText();
        form->ActionList1->UpdateAll();
        ASSERT_TRUE(sim.waitFor([](Counters& m) { return m["openers"] == "1"; }));
        threadsBefore = ReaderThreads();
    }

    // Run F5; step runs every 5 ms inside the loop until it returns true,
    // then Abort. False when the limit came first.
    bool Run(const std::function<bool()>& step) {
        displAtRun_ = form->TotalDispl;
        QElapsedTimer clock;
        clock.start();
        bool timedOut = false;
        QTimer timer;
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const bool limit = clock.elapsed() > kLimitMs;
            if (!limit && !step()) return;
            timedOut = limit;
            timer.stop();
            form->AbortButton->click();
        });
        timer.start();
        form->BatchButton->click();  // returns once the loop has ended
        timer.stop();
        return !timedOut;
    }

    bool Locked() const { return form->BaudCombo->Text() == "1843.2k" && form->TotalDispl >= displAtRun_ + 3000; }
    std::string ErrText() const { return form->ErrLabel->text().toStdString(); }

private:
    uint64_t displAtRun_ = 0;
};

TEST_F(ReaderLoopTest, AThreadHeldUpForTwoSecondsLosesNothingAndKeepsTheRate) {
    // The sensor replays the readings 0, 1, 2, ... in turn: a reading lost
    // anywhere (by the loop, or by the sensor facing a full line) is a gap.
    char folder[] = "/tmp/test_reception_reader_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string replay = std::string(folder) + "/count.csv";
    constexpr uint32_t kCount = 1u << 20;
    {
        ReadingWriter writer(replay, RecordFormat::Csv);
        ASSERT_TRUE(writer.WriteHeader());
        for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(writer.Add(0.0, i));
    }
    ASSERT_NO_FATAL_FAILURE(Connect({"--replay", replay}));
    std::remove(replay.c_str());
    rmdir(folder);

    struct Batch {
        uint64_t ns;
        size_t count;
    };
    std::vector<Batch> batches;
    uint64_t gaps = 0, inOrder = 0;
    std::optional<uint32_t> previous;
    bool locked = false;
    form->OnReadings = [&](const uint32_t* readings, size_t count, uint64_t readNs) {
        if (!locked) return;
        batches.push_back({readNs, count});
        for (size_t i = 0; i < count; ++i) {
            if (previous && readings[i] != (*previous + 1) % kCount)
                gaps += (readings[i] + kCount - *previous - 1) % kCount;
            else if (previous)
                ++inOrder;
            previous = readings[i];
        }
    };
    int switches = 0;
    QObject::connect(form->BaudCombo, &QComboBox::currentTextChanged, [&] {
        if (locked) ++switches;
    });
    uint64_t holdStart = 0, holdEnd = 0;
    const bool done = Run([&] {
        if (!locked) {
            if (!Locked()) return false;
            locked = true;
            holdStart = MonotonicNs();
            HoldThread(2000);
            holdEnd = MonotonicNs();
            return false;
        }
        // Until readings that came half a second after the hold are in.
        return !batches.empty() && batches.back().ns > holdEnd + 500000000u;
    });
    ASSERT_TRUE(done) << ErrText();
    EXPECT_EQ(ErrText(), "ErrLabel");
    EXPECT_EQ(switches, 0) << "no rate switch after the lock";
    // A frame the sensor could not put on a full line (the machine held the
    // reader back for longer than the line's buffer lasts) was never sent.
    const uint64_t refused = sim.counter("dropped_frames");
    EXPECT_LE(gaps, refused) << "every frame the sensor sent after the lock was counted";
    // The hold and the half second after it at the line's 30720 frames a
    // second.
    EXPECT_GT(inOrder, uint64_t{2 * 30720}) << "the sensor streamed through the hold";

    // The readings of the hold carry the times they arrived, spread over
    // it, not the time the loop took them after it: every quarter of the
    // hold has readings of its own.
    std::vector<size_t> quarters(4, 0);
    for (const Batch& b : batches) {
        if (b.ns < holdStart || b.ns >= holdEnd) continue;
        ++quarters[(b.ns - holdStart) * 4 / (holdEnd - holdStart)];
    }
    for (size_t q = 0; q < quarters.size(); ++q) EXPECT_GT(quarters[q], 0u) << "quarter " << q;
    EXPECT_EQ(ReaderThreads(), threadsBefore) << "the reader stopped with the loop";
}

TEST_F(ReaderLoopTest, ReadingsAfterAGapFoundAfterAHoldKeepTheRate) {
    // While the window's thread is held up, the line falls quiet for longer
    // than the hunt's silence interval and then goes on at the same rate (a
    // busy machine held the sender or the driver's hand-over back). The
    // readings after the gap show the rate is right: the loop keeps it.
    ASSERT_NO_FATAL_FAILURE(Connect());
    bool locked = false;
    int switches = 0;
    uint64_t displAfterGap = 0;
    QObject::connect(form->BaudCombo, &QComboBox::currentTextChanged, [&] {
        if (locked) ++switches;
    });
    const bool done = Run([&] {
        if (!locked) {
            if (!Locked()) return false;
            locked = true;
            EXPECT_EQ(sim.command("stream off"), "ok");
            HoldThread(300);
            EXPECT_EQ(sim.command("stream on"), "ok");
            // Still held: until the sensor has sent a tenth of a second more.
            const uint64_t sent = sim.counter("frames_sent");
            EXPECT_TRUE(sim.waitFor([&](Counters& m) { return std::stoull(m["frames_sent"]) >= sent + 3000; }));
            displAfterGap = form->TotalDispl + 3000;
            return false;
        }
        return form->TotalDispl >= displAfterGap;
    });
    ASSERT_TRUE(done) << ErrText();
    EXPECT_EQ(ErrText(), "ErrLabel");
    EXPECT_EQ(switches, 0) << "no rate switch for a gap with readings after it";
    EXPECT_EQ(ReaderThreads(), threadsBefore);
}

TEST_F(ReaderLoopTest, AHangUpDuringAHoldComesWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::string path = sim.path();
    bool gone = false;
    uint64_t heldUntil = 0;
    const bool ended = Run([&] {
        if (gone || !Locked()) return false;
        gone = true;
        // The sensor goes away in the middle of a hold of 2 s.
        heldUntil = form->TotalDispl;
        HoldThread(1000);
        sim.stop();
        HoldThread(1000);
        return false;  // the failure ends the loop
    });
    ASSERT_TRUE(ended) << ErrText();
    ASSERT_TRUE(gone);
    const std::string text = ErrText();
    EXPECT_TRUE(text == "ReadFile()" || text == "ClearCommError()") << text;
    const std::string tip = form->ErrLabel->toolTip().toStdString();
    ASSERT_GT(tip.size(), path.size() + 2) << tip;
    EXPECT_EQ(tip.substr(0, path.size() + 2), path + ": ") << tip;
    EXPECT_GT(form->TotalDispl, heldUntil + 30720 / 2) << "the readings before the hang-up were taken first";
    EXPECT_EQ(form->ReceptionDepth(), 0);
    EXPECT_EQ(ReaderThreads(), threadsBefore);
}

TEST_F(ReaderLoopTest, ClosingThePortOrTheWindowDuringTheLoopLeavesNoThread) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    int threadsLocked = 0;
    bool closed = false;
    ASSERT_TRUE(Run([&] {
        if (!Locked()) return false;
        threadsLocked = ReaderThreads();
        form->CheckBox1->click();  // the user unchecks Open inside the loop
        closed = true;
        return true;
    }));
    EXPECT_TRUE(closed);
    EXPECT_EQ(threadsLocked, threadsBefore + 1) << "one reader while the loop runs";
    EXPECT_FALSE(form->CommHandle);
    EXPECT_EQ(ReaderThreads(), threadsBefore);
    EXPECT_EQ(ErrText(), "ErrLabel");

    // Open again and close the window during the loop: the close waits for
    // the loop, and the reader ends with it.
    form->CheckBox1->click();
    ASSERT_TRUE(form->CommHandle) << ErrText();
    form->ActionList1->UpdateAll();
    form->show();
    ASSERT_TRUE(Run([&] {
        if (!Locked()) return false;
        threadsLocked = ReaderThreads();
        form->close();
        return form->CloseDeferred();
    }));
    EXPECT_EQ(threadsLocked, threadsBefore + 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(ReaderThreads(), threadsBefore);
    form.reset();
    EXPECT_EQ(ReaderThreads(), threadsBefore);
}

}  // namespace
}  // namespace zm4::test
