// The continuous reception loop with rate hunting, Abort, and the passive
// rate detection, on the fake port and the fake clock. Each poll of the line
// moves the clock by 1 ms, so "t" below is fake milliseconds since the start.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <string>

#include "protocol/rates.h"
#include "tests/form_fixture.h"

namespace zm4::test {
namespace {

using Frame = std::vector<uint8_t>;

Frame Reply(uint8_t d1, uint8_t d2 = 0, uint8_t d3 = 0) { return Bytes(MakeReply(d1, d2, d3)); }

const std::vector<uint32_t> kHuntOrder = {1250000, 625000, 312500, 1843200, 921600, 460800,
                                          230400,  115200, 57600,  38400,   19200,  9600};
const std::vector<std::string> kHuntTexts = {"1250k",  "625k",   "312.5k", "1843.2k", "921.6k", "460.8k",
                                             "230.4k", "115.2k", "57.6k",  "38.4k",   "19200",  "9600"};

std::vector<uint32_t> FirstRates(size_t n) { return {kHuntOrder.begin(), kHuntOrder.begin() + n}; }

class ReceptionTest : public FormTest {
protected:
    uint32_t t0 = 0;
    // Runs at every poll with the time since the start of the run.
    std::function<void(uint32_t t)> onTick;
    int aborts = 0;

    void Open(const char* rateText = "921.6k") {
        OpenFake(rateText);
        form->ActionList1->UpdateAll();
    }

    // A fresh window on a fresh line.
    void Renew() {
        form.reset();  // closes the port
        sys.line = FakeLine{};
        onTick = nullptr;
        aborts = 0;
        form = std::make_unique<TForm1>(sys);
        Open();
    }

    // Press the Execute button; Abort comes at t = abortAt.
    void Run(uint32_t abortAt) {
        t0 = sys.now;
        sys.line.onPoll = [this, abortAt] {
            const uint32_t t = sys.now - t0;
            if (onTick) onTick(t);
            if (t >= abortAt && !form->AbortRequested) {
                ++aborts;
                form->AbortExecute(nullptr);
            }
        };
        form->BatchButton->click();
    }

    // A sensor streaming `frame` every `everyMs` while the port is at `rate`.
    void StreamAt(uint32_t rate, uint32_t everyMs, const Frame& frame) {
        auto sent = std::make_shared<int>(0);
        onTick = [this, rate, everyMs, frame, sent](uint32_t t) {
            if (t % everyMs == 0 && sys.line.settings.baudRate == rate) {
                sys.line.Feed(frame);
                ++*sent;
            }
        };
        sent_ = sent;
    }
    int Sent() const { return sent_ ? *sent_ : 0; }

    std::string Text(vcl::Label* label) const { return label->text().toStdString(); }

private:
    std::shared_ptr<int> sent_;
};

TEST_F(ReceptionTest, ASilentPortHuntsThroughTheRatesEvery100ms) {
    // The first pass switches even when the tick count is small, and the
    // intervals hold across the counter's wrap.
    for (uint32_t start : {100000u, 0u, 50u, 0xFFFFFF00u}) {
        SCOPED_TRACE(start);
        Renew();
        sys.now = start;
        std::vector<uint32_t> writeTimes;
        std::vector<std::string> textAtWrite;
        sys.line.onWrite = [&](const Frame& frame) {
            EXPECT_EQ(frame, Bytes(FrameStartContinuous));
            writeTimes.push_back(sys.now - t0);
            textAtWrite.push_back(form->BaudCombo->Text().toStdString());
        };
        Run(1350);

        std::vector<std::string> texts = kHuntTexts;
        texts.insert(texts.end(), {"1250k", "625k"});  // wrapped from 9600
        EXPECT_EQ(textAtWrite, texts);
        std::vector<uint32_t> rates = kHuntOrder;
        rates.insert(rates.end(), {1250000, 625000});
        EXPECT_EQ(sys.line.rates, rates);
        ASSERT_EQ(writeTimes.size(), 14u);
        for (size_t i = 0; i < writeTimes.size(); ++i) EXPECT_EQ(writeTimes[i], 100 * i);
        EXPECT_EQ(sys.line.purges, std::vector<uint32_t>(14, PurgeTxClear | PurgeRxClear));
        EXPECT_EQ(sys.line.settings.byteSize, 8);
        EXPECT_EQ(form->ReceptionDepth(), 0);
        EXPECT_EQ(ErrText(), "ErrLabel");
    }
}

TEST_F(ReceptionTest, FramesEvery10msLockTheRate) {
    Open();
    StreamAt(921600, 10, Reply(0x12, 0x34, 0x56));
    std::string countAt1500, countAt3000;
    auto stream = onTick;
    onTick = [&](uint32_t t) {
        stream(t);
        if (t == 1500) countAt1500 = Text(form->TotalDisplLabel);
        if (t == 3000) countAt3000 = Text(form->TotalDisplLabel);
    };
    Run(3500);

    EXPECT_EQ(sys.line.rates, FirstRates(5)) << "no switch once frames arrive";
    EXPECT_EQ(form->BaudCombo->Text(), "921.6k");
    EXPECT_EQ(sys.line.writes.size(), 5u);
    // Every frame once; the last one waits for the byte after it.
    EXPECT_EQ(form->TotalDispl, static_cast<uint64_t>(Sent() - 1));
    EXPECT_EQ(form->TotalRead, static_cast<uint64_t>(6 * Sent()));
    EXPECT_EQ(form->RxLength, 6u);
    EXPECT_EQ(Text(form->TotalDisplLabel), std::to_string(form->TotalDispl));
    EXPECT_EQ(Text(form->TotalReadLabel), std::to_string(form->TotalRead));
    const int count = std::stoi(Text(form->CountSecLabel));
    EXPECT_GE(count, 95);
    EXPECT_LE(count, 105);
    const int bytes = std::stoi(Text(form->BytesSecLabel));
    EXPECT_GE(bytes, 6 * 95);
    EXPECT_LE(bytes, 6 * 105);
    const int grown = std::stoi(countAt3000) - std::stoi(countAt1500);
    EXPECT_GE(grown, 140);
    EXPECT_LE(grown, 160);
    EXPECT_EQ(form->DisplEdit->text(), "123456");
    EXPECT_EQ(Text(form->CommStatLabel), "-----");
    EXPECT_EQ(ErrText(), "ErrLabel");
}

TEST_F(ReceptionTest, APassHeldUpKeepsTheRateAndTheReadingsQueuedMeanwhile) {
    // A slow repaint or a nested action holds the loop up for longer than the
    // silence interval while the sensor goes on sending: its readings wait in
    // the queue, so they count and the rate stays.
    Open();
    StreamAt(921600, 10, Reply(0x12, 0x34, 0x56));
    auto stream = onTick;
    bool heldUp = false;
    onTick = [&](uint32_t t) {
        stream(t);
        if (t == 2000 && !heldUp) {
            heldUp = true;
            // The hold-up comes from a message that the loop pumps.
            QMetaObject::invokeMethod(
                form.get(),
                [&] {
                    for (uint32_t late = 2010; late <= 2150; late += 10) stream(late);
                    sys.now += 150;
                },
                Qt::QueuedConnection);
        }
    };
    Run(3000);

    ASSERT_TRUE(heldUp);
    EXPECT_EQ(sys.line.rates, FirstRates(5)) << "no switch after the held-up pass";
    EXPECT_EQ(form->TotalDispl, static_cast<uint64_t>(Sent() - 1));
}

TEST_F(ReceptionTest, ASilenceAfterAHeldUpPassStillMovesTheRate) {
    // Only a pass that watched the port may decide the sensor fell silent:
    // after a long pass with nothing queued, the next pass switches.
    Open();
    StreamAt(921600, 10, Reply(0x12, 0x34, 0x56));
    auto stream = onTick;
    onTick = [&](uint32_t t) {
        if (t < 2000) stream(t);
        if (t == 2000)
            QMetaObject::invokeMethod(
                form.get(), [&] { sys.now += 150; }, Qt::QueuedConnection);
    };
    std::vector<uint32_t> switchTimes;
    sys.line.onWrite = [&](const Frame&) { switchTimes.push_back(sys.now - t0); };
    Run(2300);

    ASSERT_GE(switchTimes.size(), 6u);
    EXPECT_LE(switchTimes[5], 2153u) << "one pass after the held-up one";
}

// The hunt skips a rate that the port refuses and goes on to the next one at
// once; the rate box never shows a rate the line is not at.
TEST_F(ReceptionTest, TheHuntSkipsTheRatesThePortRefuses) {
    sys.line.maxRate = 115200;
    Open("115.2k");
    StreamAt(115200, 10, Reply(0x12, 0x34, 0x56));
    std::vector<std::string> textAtWrite;
    sys.line.onWrite = [&](const Frame&) { textAtWrite.push_back(form->BaudCombo->Text().toStdString()); };
    Run(500);

    EXPECT_EQ(sys.line.refused, (std::vector<uint32_t>{1250000, 625000, 312500, 1843200, 921600, 460800, 230400}));
    EXPECT_EQ(sys.line.rates, std::vector<uint32_t>{115200}) << "locked at the first rate taken";
    EXPECT_EQ(textAtWrite, std::vector<std::string>{"115.2k"});
    EXPECT_GT(form->TotalDispl, 40u);

    // A silent sensor: the hunt goes round the rates the port takes.
    Renew();
    sys.line.maxRate = 115200;
    textAtWrite.clear();
    sys.line.onWrite = [&](const Frame&) { textAtWrite.push_back(form->BaudCombo->Text().toStdString()); };
    Run(650);
    EXPECT_EQ(textAtWrite, (std::vector<std::string>{"115.2k", "57.6k", "38.4k", "19200", "9600", "115.2k", "57.6k"}));
}

// A silent port: the loop waits for input rather than polling, also when
// polling alone never moves the clock on.
TEST_F(ReceptionTest, ASilentPortIsWaitedOnNotPolled) {
    Open();
    sys.pollStepMs = 0;
    Run(1000);
    const uint64_t polls = sys.line.polls;
    EXPECT_GE(sys.line.waits, 900u);
    EXPECT_LE(polls, 2 * 1000u + 10) << "at most a poll or two for every millisecond waited";
    EXPECT_EQ(sys.line.writes.size(), 10u) << "the hunt still steps every 100 ms";
}

// Bytes that arrive while the loop waits are read in the same pass: no
// further pass (and no further look at the clock) comes between.
TEST_F(ReceptionTest, BytesDueDuringAWaitAreReadInTheSamePass) {
    Open();
    sys.pollStepMs = 0;
    const Frame frame = Reply(0x12, 0x34, 0x56);
    Frame bytes = frame;
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    sys.line.FeedAt(sys.now + 40, bytes);
    uint64_t ticksAtArrival = 0, ticksAtRead = 0;
    onTick = [&](uint32_t) {
        if (ticksAtArrival == 0 && !sys.line.rx.empty()) ticksAtArrival = sys.ticks;
    };
    sys.line.onRead = [&] {
        if (ticksAtRead == 0) ticksAtRead = sys.ticks;
    };
    Run(60);
    ASSERT_NE(ticksAtArrival, 0u);
    EXPECT_EQ(ticksAtRead, ticksAtArrival);
    EXPECT_EQ(form->TotalDispl, 1u);
}

TEST_F(ReceptionTest, TotalsGoPast32Bits) {
    Open();
    const uint64_t read0 = (uint64_t{1} << 32) - 4;
    const uint64_t displ0 = (uint64_t{1} << 31) - 1;
    form->TotalRead = read0;
    form->TotalDispl = displ0;
    StreamAt(1250000, 10, Reply(0x10, 0x00, 0x00));
    Run(100);
    ASSERT_GE(Sent(), 3);
    EXPECT_EQ(Text(form->TotalReadLabel), std::to_string(read0 + 6 * static_cast<uint64_t>(Sent())));
    EXPECT_EQ(Text(form->TotalDisplLabel), std::to_string(displ0 + static_cast<uint64_t>(Sent() - 1)));
    EXPECT_GT(form->TotalRead, uint64_t{0xFFFFFFFF});
    EXPECT_GT(form->TotalDispl, uint64_t{0x7FFFFFFF});
}

// 02 02 00 02 03 03 holds a second valid frame one byte in (02 00 02 03 03
// and the next STX); streamed three bytes at a time, each frame sent must
// still count once, and the readings keep the rate.
TEST_F(ReceptionTest, PhantomReadingCountsOncePerFrame) {
    Open();
    const Frame phantom = Reply(0x02, 0x00, 0x02);
    ASSERT_EQ(phantom, (Frame{0x02, 0x02, 0x00, 0x02, 0x03, 0x03}));
    size_t position = 0;
    onTick = [&](uint32_t t) {
        if (t % 2 != 0 || sys.line.settings.baudRate != 921600) return;
        for (int i = 0; i < 3; ++i) sys.line.Feed({phantom[position++ % 6]});
    };
    Run(1000);

    const uint64_t complete = position / 6;
    // A frame that ends the stream waits for one more byte.
    EXPECT_EQ(form->TotalDispl, complete - (position % 6 == 0 ? 1 : 0));
    EXPECT_EQ(sys.line.rates, FirstRates(5));
    EXPECT_EQ(form->DisplEdit->text(), "020002");
}

TEST_F(ReceptionTest, LineErrorsAndGarbageEmptyThePendingBytes) {
    Open();
    size_t afterGarbage = 99, beforeError = 99;
    onTick = [&](uint32_t t) {
        if (t == 5) sys.line.Feed({0x00, 0x41, 0x03, 0xFF, 0x4E});
        if (t == 8) afterGarbage = form->RxLength;
        if (t == 10) sys.line.Feed({0x02, 0x4D, 0x4D});
        if (t == 19) beforeError = form->RxLength;
        if (t == 20) sys.line.pendingErrors = LineFrame;
    };
    Run(20);
    EXPECT_EQ(afterGarbage, 0u) << "garbage without STX goes at once";
    EXPECT_EQ(beforeError, 3u) << "a frame begun is kept";
    EXPECT_EQ(form->RxLength, 0u);
    EXPECT_EQ(Text(form->CommStatLabel), "-f---");
    EXPECT_EQ(form->TotalRead, 8u);
    EXPECT_EQ(ErrText(), "ErrLabel");
}

// More than the receive buffer holds arrives at once: it is read in pieces
// that fit the room left, and frames across the pieces all count.
TEST_F(ReceptionTest, AFloodIsReadInPiecesThatFit) {
    Open();
    Frame flood;
    for (int i = 0; i < 1700; ++i) {
        const Frame f = Reply(0x10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
        flood.insert(flood.end(), f.begin(), f.end());
    }
    flood.push_back(0x00);
    onTick = [&](uint32_t t) {
        if (t == 5) sys.line.Feed(flood);
    };
    Run(50);
    EXPECT_EQ(form->TotalRead, flood.size());
    EXPECT_EQ(form->TotalDispl, 1700u);
    EXPECT_EQ(form->DisplEdit->text(), "1006A3");  // reading of frame 1699
    EXPECT_EQ(form->RxLength, 0u);
}

TEST_F(ReceptionTest, FailuresEndTheLoop) {
    struct Row {
        const char* message;
        std::function<void(FakeLine&, uint32_t t)> fault;
    };
    const Row rows[] = {
        {"WriteFile() error", [](FakeLine& l, uint32_t) { l.failWrite = true; }},
        // A later switch writes too.
        {"WriteFile() error", [](FakeLine& l, uint32_t t) { l.failWrite = t >= 150; }},
        {"ClearCommError()", [](FakeLine& l, uint32_t t) { l.failClearError = t >= 30; }},
        {"ReadFile()",
         [](FakeLine& l, uint32_t t) {
             l.failRead = true;
             if (t == 40) l.Feed({0x55});
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        Renew();
        r.fault(sys.line, 0);
        onTick = [&](uint32_t t) { r.fault(sys.line, t); };
        Run(5000);
        EXPECT_EQ(ErrText(), r.message);
        EXPECT_EQ(ErrColor(), Fuchsia());
        EXPECT_EQ(aborts, 0) << "ended by the failure, not by Abort";
        EXPECT_EQ(form->ReceptionDepth(), 0);
    }
}

// A line that hangs up during the run: the fixed text in the error line,
// the port's reason beside it.
TEST_F(ReceptionTest, AHungUpLineEndsTheLoopWithItsReasonInTheTooltip) {
    Open();
    StreamAt(921600, 10, Reply(0x12, 0x34, 0x56));
    auto stream = onTick;
    onTick = [&](uint32_t t) {
        stream(t);
        if (t == 1200) sys.line.HangUp();
    };
    Run(5000);
    EXPECT_EQ(aborts, 0) << "ended by the failure";
    EXPECT_EQ(ErrText(), "ClearCommError()");
    EXPECT_EQ(ErrColor(), Fuchsia());
    EXPECT_EQ(form->ErrLabel->toolTip().toStdString(), "FAKE: Input/output error");
    EXPECT_EQ(form->ReceptionDepth(), 0);
}

TEST_F(ReceptionTest, AnAbortBeforeTheRunIsForgotten) {
    Open();
    form->AbortButton->click();
    EXPECT_TRUE(form->AbortRequested);
    Run(50);
    EXPECT_EQ(sys.line.writes, std::vector<Frame>{Bytes(FrameStartContinuous)});
    EXPECT_EQ(form->BaudCombo->Text(), "1250k");
    EXPECT_EQ(aborts, 1);
}

TEST_F(ReceptionTest, ClosingThePortInsideTheLoopIsHarmlessUntilAbort) {
    Open();
    int passesWithoutPort = 0;
    uint32_t clockAtClose = 0;
    std::function<void()> withoutPort = [&] {
        EXPECT_EQ(form->ReceptionDepth(), 1);
        if (++passesWithoutPort < 20)
            QMetaObject::invokeMethod(form.get(), withoutPort, Qt::QueuedConnection);
        else
            form->AbortButton->click();
    };
    onTick = [&](uint32_t t) {
        if (t != 30) return;
        QMetaObject::invokeMethod(
            form.get(),
            [&] {
                form->CheckBox1->click();  // the user unchecks Open
                clockAtClose = sys.now;
                QMetaObject::invokeMethod(form.get(), withoutPort, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    };
    Run(100000);  // only the queued Abort ends this

    EXPECT_EQ(passesWithoutPort, 20);
    EXPECT_EQ(form->ReceptionDepth(), 0);
    EXPECT_EQ(form->CommHandle, nullptr);
    EXPECT_FALSE(sys.line.open);
    EXPECT_FALSE(form->CheckBox1->isChecked());
    EXPECT_EQ(sys.now, clockAtClose) << "nothing polled the closed port";
    EXPECT_EQ(ErrText(), "ErrLabel");
}

TEST_F(ReceptionTest, ANestedRunEndsWithTheSameAbort) {
    Open();
    int deepest = 0;
    int depthAtAbort = 0;
    onTick = [&](uint32_t t) {
        deepest = std::max(deepest, form->ReceptionDepth());
        if (t == 250)  // F5 again while the loop runs
            QMetaObject::invokeMethod(
                form.get(), [&] { vcl::Invoke(form->Batch, [&] { form->Batch->Execute(); }); }, Qt::QueuedConnection);
        if (t == 600) depthAtAbort = form->ReceptionDepth();
    };
    Run(600);
    EXPECT_EQ(deepest, 2);
    EXPECT_EQ(depthAtAbort, 2);
    EXPECT_EQ(aborts, 1);
    EXPECT_EQ(form->ReceptionDepth(), 0);
    // The nested run hunts from the top again.
    ASSERT_GE(sys.line.rates.size(), 5u);
    EXPECT_EQ(std::vector<uint32_t>(sys.line.rates.begin(), sys.line.rates.begin() + 4),
              (std::vector<uint32_t>{1250000, 625000, 312500, 1250000}));
    EXPECT_EQ(ErrText(), "ErrLabel");
}

TEST_F(ReceptionTest, ACloseRequestWaitsForTheLoopToEnd) {
    Open();
    form->show();
    QCoreApplication::processEvents();
    bool visibleInside = false, deferredInside = false;
    onTick = [&](uint32_t t) {
        if (t == 30)
            QMetaObject::invokeMethod(
                form.get(), [&] { form->close(); }, Qt::QueuedConnection);
        if (t == 60) {
            visibleInside = form->isVisible();
            deferredInside = form->CloseDeferred();
        }
    };
    Run(100);
    EXPECT_TRUE(visibleInside);
    EXPECT_TRUE(deferredInside);
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->CloseDeferred());
}

// --- Passive detection ---

class ReceptionPassiveTest : public ReceptionTest {
protected:
    // The sensor repeats `unit` while the port is at `rate`, six bytes a
    // poll; at any other rate the line carries garbage (or nothing).
    void Sensor(uint32_t rate, Frame unit, bool garbageElsewhere = true) {
        auto position = std::make_shared<size_t>(0);
        sys.line.onPoll = [this, rate, unit, garbageElsewhere, position] {
            const QCursor* c = QGuiApplication::overrideCursor();
            if (c == nullptr || c->shape() != Qt::WaitCursor) noHourglass = true;
            if (sys.line.settings.baudRate == rate && !unit.empty()) {
                for (int i = 0; i < 6; ++i) sys.line.Feed({unit[(*position)++ % unit.size()]});
            } else if (garbageElsewhere) {
                sys.line.Feed(Frame(6, 0xF0));
            }
        };
    }
    void Detect() {
        vcl::Invoke(form.get(), [this] { form->PassiveSweepButtonClick(nullptr); });
    }
    bool noHourglass = false;
};

Frame Repeat(std::initializer_list<Frame> parts) {
    Frame out;
    for (const Frame& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(ReceptionPassiveTest, ListensAtEachRateForThreeFramesInARow) {
    const Frame f = Reply(0x12, 0x34, 0x56);
    const Frame g = {0x55};
    struct Row {
        const char* name;
        Frame unit;
        bool garbageElsewhere;
        bool found;
    };
    const Row rows[] = {
        {"frames only", f, true, true},
        {"three frames, a stray byte", Repeat({f, f, f, g}), true, true},
        {"two frames, a stray byte", Repeat({f, f, g}), true, false},
        {"silence everywhere", {}, false, false},
        {"garbage everywhere", {}, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Renew();
        form->BaudCombo->SetText("19200");
        form->ShowResult("earlier", vcl::clFuchsia);
        noHourglass = false;
        Sensor(230400, r.unit, r.garbageElsewhere);

        Detect();

        EXPECT_TRUE(sys.line.writes.empty()) << "listening only";
        ASSERT_FALSE(sys.line.purges.empty());
        EXPECT_EQ(sys.line.purges.front(), PurgeTxClear | PurgeRxClear);
        for (size_t i = 1; i < sys.line.purges.size(); ++i) EXPECT_EQ(sys.line.purges[i], PurgeAll);
        EXPECT_FALSE(noHourglass);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(sys.line.settings.byteSize, 8);
        if (r.found) {
            EXPECT_EQ(sys.line.rates, FirstRates(7));
            EXPECT_EQ(form->BaudCombo->Text(), "230.4k");
            EXPECT_EQ(ErrText(), "SUCCEED");
            EXPECT_EQ(ErrColor(), Navy());
        } else {
            EXPECT_EQ(sys.line.rates, kHuntOrder);
            EXPECT_EQ(sys.line.settings.baudRate, 9600u);
            EXPECT_EQ(form->BaudCombo->Text(), "19200");
            EXPECT_EQ(ErrText(), "earlier");
            EXPECT_EQ(ErrColor(), Fuchsia());
        }
        EXPECT_EQ(form->ZM4BaudCombo->ItemIndex(), 7);
        EXPECT_EQ(form->RxLength, 0u) << "the receive buffer of the loop is not used";
    }
}

TEST_F(ReceptionPassiveTest, ALineInErrorOnEveryPollEnds) {
    Open();
    form->ShowResult("earlier", vcl::clNavy);
    sys.line.pendingErrors = LineBreak;
    sys.line.errorsEveryPoll = true;
    int polls = 0;
    bool runaway = false;
    sys.line.onPoll = [&] {
        sys.line.Feed(Frame(6, 0xF0));
        if (++polls > 1000000) {  // let a runaway loop end, and say so
            sys.line.errorsEveryPoll = false;
            runaway = true;
        }
    };
    Detect();
    EXPECT_FALSE(runaway);
    EXPECT_EQ(sys.line.rates, kHuntOrder);
    EXPECT_EQ(Text(form->CommStatLabel), "b----");
    EXPECT_EQ(ErrText(), "earlier");
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(ReceptionPassiveTest, FailuresEndTheDetection) {
    struct Row {
        const char* message;
        std::function<void(FakeLine&)> fault;
    };
    const Row rows[] = {
        {"SetCommState", [](FakeLine& l) { l.failSetState = true; }},
        {"read error", [](FakeLine& l) { l.failRead = true; }},
        {"ClearCommError()", [](FakeLine& l) { l.failClearError = true; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        Renew();
        Sensor(1250000, Reply(0x10, 0x00, 0x00));
        r.fault(sys.line);
        Detect();
        EXPECT_EQ(ErrText(), r.message);
        EXPECT_EQ(ErrColor(), Fuchsia());
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_LE(sys.line.rates.size(), 1u) << "no second rate is tried";
    }
}

}  // namespace
}  // namespace zm4::test
