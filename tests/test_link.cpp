// The link both front ends drive, on the fake port: the type query, the
// sensor's rate change, the read pass, and failures that keep the port's
// reason beside their fixed text.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "protocol/detect.h"
#include "protocol/exception.h"
#include "protocol/link.h"
#include "protocol/readout.h"
#include "protocol/sweep.h"
#include "tests/fake_port.h"

namespace zm4 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const ReplyFrame& f) { return Bytes(f.begin(), f.end()); }

class LinkTest : public testing::Test {
protected:
    test::FakeSystem sys;
    std::unique_ptr<Port> port = sys.Open("FAKE");
    Link link{sys, port.get()};
    std::vector<uint32_t> shown;  // what onStatus got

    void SetUp() override {
        link.onStatus = [this](uint32_t errors) { shown.push_back(errors); };
    }
    // The scripted sensor answers every frame written with reply.
    void AnswerWith(Bytes reply) {
        sys.line.onWrite = [this, reply](const Bytes&) { sys.line.Feed(reply); };
    }
};

TEST_F(LinkTest, TypeQueryTakesTheFirstDataByte) {
    struct Row {
        uint8_t code;
        int index;  // -1: "unknown type"
    };
    const Row rows[] = {{'0', 0}, {'1', 1}, {'3', 3}, {'5', 5}, {'6', -1}, {'/', -1}, {'p', -1}, {0x00, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        sys.line.writes.clear();
        // The other two data bytes count only in the check byte.
        AnswerWith(ToBytes(MakeReply(r.code, 0x55, 0xAA)));
        if (r.index >= 0) {
            EXPECT_EQ(link.QueryType(), r.index);
        } else {
            try {
                link.QueryType();
                FAIL() << "no failure";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), "unknown type");
                EXPECT_FALSE(e.HasReason());
            }
        }
        ASSERT_EQ(sys.line.writes.size(), 1u);
        EXPECT_EQ(sys.line.writes[0], Bytes(FrameGetType.begin(), FrameGetType.end()));
    }
    EXPECT_EQ(TypeCount, static_cast<int>(TypeTable.size()));
    EXPECT_FALSE(shown.empty()) << "the type query shows the line status while it waits";
}

TEST_F(LinkTest, TypeQueryWithoutAnswerIsAReadTimeoutAfterTheReplyTime) {
    const uint32_t t0 = sys.now;
    EXPECT_THROW(link.QueryType(), EZM4Comm);
    EXPECT_GT(sys.now - t0, 150u);
    EXPECT_LE(sys.now - t0, 160u);
    EXPECT_FALSE(link.LastError());
}

TEST_F(LinkTest, MeasureReadsTheThreeDataBytes) {
    AnswerWith(ToBytes(MakeReply(0x12, 0x34, 0x56)));
    EXPECT_EQ(link.Measure(), 0x123456u);
    EXPECT_EQ(sys.line.writes.back(), Bytes(FrameMeasure.begin(), FrameMeasure.end()));
}

TEST_F(LinkTest, RateChangeComparesTheNamedAnswers) {
    struct Row {
        int index;
        uint8_t answer;
        RateAnswer expected;
    };
    const Row rows[] = {
        {7, '>', RateAnswer::Accepted},
        {11, '?', RateAnswer::Refused},
        {10, 'A', RateAnswer::Unknown},
        {0, '>', RateAnswer::Accepted},
        {3, 0x00, RateAnswer::Unknown},
        // An index outside the table is held to its ends.
        {-1, '>', RateAnswer::Accepted},
        {12, '?', RateAnswer::Refused},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        AnswerWith(ToBytes(MakeReply(r.answer, 0, 0)));
        EXPECT_EQ(link.SetSensorRate(r.index), r.expected);
        const int sent = r.index < 0 ? 0 : r.index > 11 ? 11 : r.index;
        // The rate code as the sensor reads it: '0'..'9', 'A', 'B'.
        const uint8_t code = static_cast<uint8_t>(sent < 10 ? '0' + sent : 'A' + sent - 10);
        EXPECT_EQ(sys.line.writes.back(), (Bytes{STX, 'B', code, ETX, static_cast<uint8_t>('B' ^ code ^ ETX)}));
    }
    EXPECT_TRUE(shown.empty()) << "the rate change does not show the line status";
    EXPECT_EQ(sys.line.settings.baudRate, 9600u) << "the line stays at its rate";

    // No answer: a plain "reply timeout", not the query's EZM4Comm.
    sys.line.onWrite = nullptr;
    try {
        link.SetSensorRate(7);
        FAIL() << "no failure";
    } catch (const EZM4Comm&) {
        FAIL() << "an EZM4Comm";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "reply timeout");
    }
}

TEST_F(LinkTest, SetRateTellsWhyThePortRefused) {
    EXPECT_TRUE(link.SetRate(921600, 28));
    EXPECT_EQ(sys.line.settings.baudRate, 921600u);
    EXPECT_EQ(sys.line.settings.length, 28u);
    sys.line.maxRate = 921600;
    EXPECT_FALSE(link.SetRate(1843200));
    EXPECT_EQ(link.LastError().kind, PortFailure::RateRefused);
    EXPECT_EQ(link.LastError().reason, "the driver kept 921600");
    Link closed(sys);
    EXPECT_FALSE(closed.SetRate(9600));
    EXPECT_EQ(closed.LastError().reason, "the port is not open");
}

// The readings of a stream of frames with garbage between some of them,
// built here from the readings, not from the scanner.
struct Stream {
    Bytes bytes;
    std::vector<uint32_t> readings;
    void Frame(uint32_t reading) {
        const ReplyFrame f = MakeReadingReply(reading);
        bytes.insert(bytes.end(), f.begin(), f.end());
        readings.push_back(reading & 0xFFFFFF);
    }
};

TEST_F(LinkTest, ReadPassTakesEveryReadingOnceWhateverTheChunks) {
    Stream s;
    for (uint32_t k = 0; k < 400; ++k) {
        s.Frame(0x100000 + k * 977);
        if (k % 37 == 0) s.bytes.insert(s.bytes.end(), {0x02, 0x99, 0x03});  // a broken start
    }
    s.Frame(0xABCDEF);  // the one that stays: no byte follows it
    for (size_t chunk : {1u, 5u, 6u, 7u, 100u, 4096u, 100000u}) {
        SCOPED_TRACE(chunk);
        const ReadTuning tuning{64, 0, 0, 0};  // a small buffer: reads are bounded by the room left
        PendingBytes pending(tuning.bufferBytes);
        std::vector<uint32_t> all, taken;
        uint64_t bytes = 0, frames = 0;
        for (size_t at = 0; at < s.bytes.size() || !sys.line.rx.empty();) {
            if (sys.line.rx.size() < chunk && at < s.bytes.size()) {
                const size_t n = std::min(chunk, s.bytes.size() - at);
                sys.line.Feed(Bytes(s.bytes.begin() + at, s.bytes.begin() + at + n));
                at += n;
            }
            const ReadPass pass = link.Read(pending, tuning, &taken);
            EXPECT_LE(pass.got, tuning.bufferBytes);
            EXPECT_LE(pending.length, ReplyFrameSize);
            bytes += pass.got;
            frames += pass.scan.frames;
            all.insert(all.end(), taken.begin(), taken.end());
            if (pass.scan.frames > 0) {
                EXPECT_EQ(pass.scan.lastReading, taken.back());
            }
            if (pass.got > 0) {
                EXPECT_NE(pass.readNs, 0u);
            }
        }
        EXPECT_EQ(bytes, s.bytes.size());
        const std::vector<uint32_t> expected(s.readings.begin(), s.readings.end() - 1);
        EXPECT_EQ(all, expected);
        EXPECT_EQ(frames, expected.size());
        EXPECT_EQ(pending.length, ReplyFrameSize) << "the last frame waits for a byte after it";
    }
}

TEST_F(LinkTest, ReadPassDropsThePendingBytesOnALineError) {
    PendingBytes pending(WindowReading.bufferBytes);
    std::vector<uint32_t> taken;
    sys.line.Feed({0x02, 0x10, 0x00});  // the start of a frame
    ReadPass pass = link.Read(pending, WindowReading, &taken);
    EXPECT_EQ(pass.got, 3u);
    EXPECT_EQ(pending.length, 3u);
    sys.line.pendingErrors = LineFrame;
    sys.line.Feed({0x00, 0x03, 0x13, 0x77});
    pass = link.Read(pending, WindowReading, &taken);
    EXPECT_EQ(pass.errors, uint32_t{LineFrame});
    EXPECT_EQ(pass.got, 0u);
    EXPECT_EQ(pending.length, 0u);
    EXPECT_EQ(shown.back(), uint32_t{LineFrame});
    EXPECT_EQ(sys.line.rx.size(), 4u) << "what came with the error is read by the next pass";
}

TEST_F(LinkTest, IdlePassWaitsForInputThenReadsIt) {
    PendingBytes pending(WindowReading.bufferBytes);
    std::vector<uint32_t> taken;
    const Bytes frames = [] {
        Stream s;
        s.Frame(1);
        s.Frame(2);
        return s.bytes;
    }();
    // Nothing for the first pass within its wait; then bytes due mid-wait.
    ReadPass pass = link.Read(pending, RecordReading, &taken);
    EXPECT_EQ(pass.got, 0u);
    EXPECT_LE(sys.line.waits, 1u);
    sys.line.FeedAt(sys.now + 3, frames);
    pass = link.Read(pending, RecordReading, &taken);
    EXPECT_EQ(pass.got, frames.size());
    EXPECT_EQ(taken, (std::vector<uint32_t>{1}));
    // A tuning without an idle wait never waits.
    const uint64_t waits = sys.line.waits;
    ReadTuning noWait = WindowReading;
    noWait.idleWaitMs = 0;
    pass = link.Read(pending, noWait, &taken);
    EXPECT_EQ(pass.got, 0u);
    EXPECT_EQ(sys.line.waits, waits);
}

TEST_F(LinkTest, GatherWaitsOnlyAfterAShortRead) {
    PendingBytes pending(WindowReading.bufferBytes);
    struct Row {
        size_t queued;
        uint32_t errors;
        bool waits;
    };
    const Row rows[] = {
        {1, 0, true},           {WindowReading.pieceBytes - 1, 0, true}, {WindowReading.pieceBytes, 0, false},
        {0, 0, false},           // nothing read: the next pass's idle wait does it
        {10, LineBreak, false},  // a line error ends the pass
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.queued);
        sys.line.rx.clear();
        sys.line.Feed(Bytes(r.queued, 0x55));
        sys.line.pendingErrors = r.errors;
        ReadTuning noIdle = WindowReading;
        noIdle.idleWaitMs = 0;
        const ReadPass pass = link.Read(pending, noIdle, nullptr);
        const uint64_t waits = sys.line.waits;
        link.Gather(pass, WindowReading);
        EXPECT_EQ(sys.line.waits - waits, r.waits ? 1u : 0u);
    }
}

// A line that hangs up (the adapter pulled, the other end of a pty closed):
// every operation fails with its fixed text, and the port's error rides
// along for the tooltip, the log and stderr.
TEST_F(LinkTest, HungUpLineGivesTheFixedTextWithTheReason) {
    struct Row {
        const char* name;
        std::function<void(Link&)> run;
        const char* message;
    };
    uint32_t errors = 0;
    PortStatus status;
    const Row rows[] = {
        {"type query", [](Link& l) { l.QueryType(); }, "WriteFile() error"},
        {"rate change", [](Link& l) { l.SetSensorRate(7); }, "WriteFile() error"},
        {"M1", [](Link& l) { l.Write(FrameStartContinuous); }, "WriteFile() error"},
        {"read pass",
         [](Link& l) {
             PendingBytes pending(64);
             l.Read(pending, WindowReading, nullptr);
         },
         "ClearCommError()"},
        {"detection", [&](Link& l) { PassiveDetect(l.port(), l.system(), 150, errors, status, nullptr); },
         "SetCommState"},
    };
    for (const PortError& why : {PortError{PortFailure::Other, 5, "Input/output error"},
                                 PortError{PortFailure::Missing, 6, "No such device or address"}}) {
        sys.line.HangUp(why);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + ", " + why.reason);
            try {
                r.run(link);
                FAIL() << "no failure";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), r.message);
                EXPECT_EQ(e.Reason().code, why.code);
                EXPECT_EQ(e.Detail("/dev/ttyUSB0"), "/dev/ttyUSB0: " + why.reason);
            }
        }
        EXPECT_EQ(link.LastError().code, why.code) << "the link keeps the reason of its last failure";
    }
}

// Only the error-state call fails: the read pass and the detection say so
// with the reason; a failing read says "ReadFile()".
TEST_F(LinkTest, EachFailedCallNamesItself) {
    PendingBytes pending(64);
    sys.line.failClearError = true;
    uint32_t errors = 0;
    PortStatus status;
    try {
        PassiveDetect(port.get(), sys, 150, errors, status, nullptr);
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "ClearCommError()");
        EXPECT_EQ(e.Reason().code, 5);
    }
    sys.line.failClearError = false;
    sys.line.failRead = true;
    sys.line.Feed({1, 2, 3});
    try {
        link.Read(pending, WindowReading, nullptr);
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "ReadFile()");
        EXPECT_EQ(e.Reason().reason, "Input/output error");
    }
    // The active sweep goes on past each failure, every one with its reason.
    sys.line.failRead = false;
    sys.line.failWrite = true;
    std::vector<std::string> reasons;
    SweepCallbacks callbacks;
    callbacks.failed = [&](int, const Exception& e) { reasons.push_back(e.Detail("FAKE")); };
    EXPECT_EQ(ActiveSweep(port.get(), sys, 150, errors, status, callbacks), -1);
    EXPECT_EQ(reasons, std::vector<std::string>(BaudCount, "FAKE: Input/output error"));
}

}  // namespace
}  // namespace zm4
