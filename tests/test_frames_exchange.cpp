// Command frames, the reply check, and the reply exchange on the fake port.
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/exception.h"
#include "protocol/exchange.h"
#include "protocol/frames.h"
#include "tests/fake_port.h"

namespace zm4 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const CommandFrame& f) { return Bytes(f.begin(), f.end()); }

TEST(CommandFrames, Bytes) {
    struct Row {
        const char* name;
        CommandFrame frame;
        Bytes bytes;
    };
    const Row rows[] = {
        {"p?", FrameGetType, {0x02, 0x70, 0x3F, 0x03, 0x4C}},
        {"M?", FrameMeasure, {0x02, 0x4D, 0x3F, 0x03, 0x71}},
        {"M1", FrameStartContinuous, {0x02, 0x4D, 0x31, 0x03, 0x7F}},
        {"M0", FrameStopContinuous, {0x02, 0x4D, 0x30, 0x03, 0x7E}},
    };
    for (const Row& r : rows) EXPECT_EQ(ToBytes(r.frame), r.bytes) << r.name;

    // Rate code and check byte for each index of the rate table.
    const uint8_t code[12] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B'};
    const uint8_t check[12] = {0x71, 0x70, 0x73, 0x72, 0x75, 0x74, 0x77, 0x76, 0x79, 0x78, 0x00, 0x03};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(ToBytes(RateFrame(i)), (Bytes{0x02, 0x42, code[i], 0x03, check[i]})) << i;
        EXPECT_EQ(RateIndexFromCode(code[i]), i);
    }
    for (uint8_t other : {'/', ':', '@', 'C', 'a', '>', '?'}) EXPECT_EQ(RateIndexFromCode(other), -1);
}

TEST(ReplyCheck, ReportsTheFirstFault) {
    struct Row {
        Bytes bytes;
        ReplyCheck result;
    };
    const Row rows[] = {
        {{0x02, 0x30, 0x00, 0x00, 0x03, 0x33}, ReplyCheck::Ok},
        {{0x02, 0x3E, 0x00, 0x00, 0x03, 0x3D}, ReplyCheck::Ok},
        {{0x02, 0x30, 0x00, 0x00, 0x03, 0x32}, ReplyCheck::BadBcc},
        {{0x02, 0x30, 0x00, 0x00, 0x03, 0xB3}, ReplyCheck::BadBcc},
        {{0x02, 0x31, 0x00, 0x00, 0x03, 0x33}, ReplyCheck::BadBcc},  // data changed
        // The check byte is right, the STX is not.
        {{0x82, 0x30, 0x00, 0x00, 0x03, 0x33}, ReplyCheck::NoStx},
        {{0x03, 0x30, 0x00, 0x00, 0x03, 0x33}, ReplyCheck::NoStx},
        // Everything wrong: STX first.
        {{0x00, 0x30, 0x00, 0x00, 0x02, 0x00}, ReplyCheck::NoStx},
        // ETX and check byte both wrong: ETX first, even where the check byte
        // would fit the wrong ETX.
        {{0x02, 0x30, 0x00, 0x00, 0x04, 0x00}, ReplyCheck::NoEtx},
        {{0x02, 0x30, 0x00, 0x00, 0x04, 0x34}, ReplyCheck::NoEtx},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(r.bytes.size(), ReplyFrameSize);
        EXPECT_EQ(CheckReply(r.bytes.data()), r.result) << testing::PrintToString(r.bytes);
    }
    const auto reply = MakeReply(0x12, 0x34, 0x56);
    EXPECT_EQ(CheckReply(reply.data()), ReplyCheck::Ok);
    EXPECT_EQ(Reading(reply.data() + 1), 0x123456u);
    // A reading's reply carries its low 24 bits.
    EXPECT_EQ(MakeReadingReply(0x123456), reply);
    EXPECT_EQ(MakeReadingReply(0xAB123456), reply);
}

TEST(CommandParse, ReportsTheFirstFaultAndTheBytesAsTheyStand) {
    struct Row {
        Bytes bytes;
        CommandCheck result;
        uint8_t letter, parameter;
    };
    const Row rows[] = {
        {{0x02, 0x70, 0x3F, 0x03, 0x4C}, CommandCheck::Ok, 'p', '?'},
        {{0x02, 0x42, 0x41, 0x03, 0x00}, CommandCheck::Ok, 'B', 'A'},
        {{0x02, 0x00, 0x00, 0x03, 0x03}, CommandCheck::Ok, 0x00, 0x00},  // unknown, but a frame
        {{0x02, 0x4D, 0x31, 0x03, 0x7E}, CommandCheck::BadBcc, 'M', '1'},
        {{0x02, 0x4D, 0x31, 0x03, 0xFF}, CommandCheck::BadBcc, 'M', '1'},
        // ETX before the check byte, even where the check byte fits the wrong ETX.
        {{0x02, 0x70, 0x3F, 0x04, 0x4C}, CommandCheck::NoEtx, 'p', '?'},
        {{0x02, 0x70, 0x3F, 0x04, 0x4B}, CommandCheck::NoEtx, 'p', '?'},
        // STX before everything.
        {{0x12, 0x70, 0x3F, 0x03, 0x4C}, CommandCheck::NoStx, 'p', '?'},
        {{0x03, 0x02, 0x03, 0x02, 0x00}, CommandCheck::NoStx, 0x02, 0x03},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(r.bytes.size(), CommandFrameSize);
        const ParsedCommand c = ParseCommand(r.bytes.data());
        EXPECT_EQ(c.check, r.result) << testing::PrintToString(r.bytes);
        EXPECT_EQ(c.letter, r.letter) << testing::PrintToString(r.bytes);
        EXPECT_EQ(c.parameter, r.parameter) << testing::PrintToString(r.bytes);
    }
    // Every frame the program sends reads back as what it was built from.
    for (const CommandFrame& f : {FrameGetType, FrameMeasure, FrameStartContinuous, FrameStopContinuous}) {
        const ParsedCommand c = ParseCommand(f.data());
        EXPECT_EQ(c.check, CommandCheck::Ok);
        EXPECT_EQ(MakeCommand(c.letter, c.parameter), f);
    }
    for (int i = 0; i < BaudCount; ++i) {
        const ParsedCommand c = ParseCommand(RateFrame(i).data());
        EXPECT_EQ(c.check, CommandCheck::Ok) << i;
        EXPECT_EQ(c.letter, RateLetter) << i;
        EXPECT_EQ(RateIndexFromCode(c.parameter), i);
    }
}

// The exchange as the window runs it, on a fake port whose clock moves by
// pollStepMs on every poll of the error state.
class Exchange : public testing::Test {
protected:
    static constexpr uint32_t Timeout = 150;
    test::FakeSystem sys;
    std::unique_ptr<Port> port = sys.Open("FAKE");
    uint32_t commErrors = 0;
    PortStatus commStat;
    std::vector<uint32_t> shown;  // what the status callback got
    uint32_t start = 0;           // the clock when the exchange began

    ReplyData Run(ExchangeOptions options = {}, const CommandFrame& frame = FrameMeasure) {
        start = sys.now;
        return ReplyExchange(port.get(), sys, frame, options, Timeout, commErrors, commStat,
                             [this](uint32_t errors) { shown.push_back(errors); });
    }
    // The reply the scripted sensor sends as soon as a frame is written.
    void AnswerWith(Bytes bytes) {
        sys.line.onWrite = [this, bytes](const Bytes&) { sys.line.Feed(bytes); };
    }
    uint32_t Elapsed() const { return sys.now - start; }
};

TEST_F(Exchange, ReturnsTheDataOfTheReply) {
    AnswerWith({0x02, 0x12, 0x34, 0x56, 0x03, 0x12 ^ 0x34 ^ 0x56 ^ 0x03});
    EXPECT_EQ(Run(), (ReplyData{0x12, 0x34, 0x56}));
    ASSERT_EQ(sys.line.writes.size(), 1u);
    EXPECT_EQ(sys.line.writes[0], ToBytes(FrameMeasure));  // one frame, one write
    EXPECT_TRUE(sys.line.rx.empty());
    EXPECT_EQ(commStat.inQueue, 6u);
}

TEST_F(Exchange, SeventhByteStaysQueued) {
    AnswerWith({0x02, 0x30, 0x00, 0x00, 0x03, 0x33, 0x99});
    EXPECT_EQ(Run(), (ReplyData{0x30, 0x00, 0x00}));
    EXPECT_EQ(sys.line.rx, (std::deque<uint8_t>{0x99}));
}

TEST_F(Exchange, BytesQueuedBeforeAreReadFirst) {
    // Nothing is purged: a stale frame left in the queue is the answer.
    sys.line.Feed({0x02, 0x3F, 0x00, 0x00, 0x03, 0x3C});
    AnswerWith({0x02, 0x3E, 0x00, 0x00, 0x03, 0x3D});
    EXPECT_EQ(Run({}, RateFrame(7)), (ReplyData{0x3F, 0x00, 0x00}));
    EXPECT_EQ(sys.line.rx.size(), 6u);
}

TEST_F(Exchange, LateSixthByteWithinTheTimeIsTaken) {
    // The sixth byte turns up when exactly 150 ms have passed.
    AnswerWith({0x02, 0x30, 0x00, 0x00, 0x03});
    sys.line.onPoll = [this] {
        if (Elapsed() == Timeout) sys.line.Feed({0x33});
    };
    EXPECT_EQ(Run(), (ReplyData{0x30, 0x00, 0x00}));
    EXPECT_EQ(Elapsed(), Timeout);
}

// Five bytes and then silence: the time-out, by the fake clock, on the first
// poll after more than 150 ms, also when the tick count wraps during the wait.
struct TimeoutCase {
    uint32_t startClock;
    uint32_t pollStepMs;
    bool ezm4;
    const char* message;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << "start " << c.startClock << ", step " << c.pollStepMs << ", " << c.message;
}

class ExchangeTimeout : public Exchange, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(ExchangeTimeout, AfterMoreThan150ms) {
    const TimeoutCase& c = GetParam();
    sys.now = c.startClock;
    sys.pollStepMs = c.pollStepMs;
    AnswerWith({0x02, 0x30, 0x00, 0x00, 0x03});
    std::vector<uint32_t> polls;  // elapsed time at each poll
    sys.line.onPoll = [&] {
        polls.push_back(Elapsed());
        if (polls.size() > 100000) throw std::logic_error("never gives up");
    };
    ExchangeOptions options;
    options.timeout = c.ezm4 ? TimeoutKind::ReadTimeout : TimeoutKind::ReplyTimeout;
    try {
        Run(options);
        FAIL() << "no time-out";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_EQ(dynamic_cast<const EZM4Comm*>(&e) != nullptr, c.ezm4);
    }
    ASSERT_FALSE(polls.empty());
    EXPECT_GT(polls.back(), Timeout);
    for (size_t i = 0; i + 1 < polls.size(); ++i) EXPECT_LE(polls[i], Timeout) << "gave up late";
    EXPECT_EQ(sys.line.rx.size(), 5u);  // nothing was read
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ExchangeTimeout,
    testing::Values(TimeoutCase{0, 1, true, "read timeout"}, TimeoutCase{0, 1, false, "reply timeout"},
                    TimeoutCase{1000, 7, true, "read timeout"}, TimeoutCase{0, 151, false, "reply timeout"},
                    TimeoutCase{0xFFFFFF00u, 1, true, "read timeout"},
                    TimeoutCase{0xFFFFFFA0u, 1, true, "read timeout"},    // wraps after 96 ms
                    TimeoutCase{0xFFFFFFFFu, 1, false, "reply timeout"},  // wraps on the first poll
                    TimeoutCase{0xFFFFFFF0u, 40, true, "read timeout"}));

// Every other failure is a plain Exception with its own message.
struct FailureCase {
    const char* name;
    std::function<void(test::FakeLine&)> setup;
    Bytes reply;
    const char* message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ExchangeFailure : public Exchange, public testing::WithParamInterface<FailureCase> {};

TEST_P(ExchangeFailure, Raises) {
    const FailureCase& c = GetParam();
    if (c.setup) c.setup(sys.line);
    AnswerWith(c.reply);
    try {
        Run();
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_EQ(dynamic_cast<const EZM4Comm*>(&e), nullptr);
        // A failed port call carries the port's error; a bad reply none.
        const bool portFailed = c.setup != nullptr;
        EXPECT_EQ(e.HasReason(), portFailed);
        EXPECT_EQ(e.Reason().code, portFailed ? 5 : 0);
        EXPECT_EQ(e.Detail("FAKE"), portFailed ? "FAKE: Input/output error" : "");
    }
}

const Bytes GoodReply = {0x02, 0x30, 0x00, 0x00, 0x03, 0x33};

INSTANTIATE_TEST_SUITE_P(
    Faults, ExchangeFailure,
    testing::Values(FailureCase{"NoStxWithRightCheck", nullptr, {0x01, 0x30, 0x00, 0x00, 0x03, 0x33}, "no STX"},
                    FailureCase{"NoStxBeforeCheck", nullptr, {0x01, 0x30, 0x00, 0x00, 0x03, 0x00}, "no STX"},
                    FailureCase{"NoEtxBeforeCheck", nullptr, {0x02, 0x30, 0x00, 0x00, 0x04, 0x00}, "no ETX"},
                    FailureCase{"BadCheck", nullptr, {0x02, 0x30, 0x00, 0x00, 0x03, 0x34}, "check sum missmatched"},
                    FailureCase{"WriteFails", [](test::FakeLine& l) { l.failWrite = true; }, GoodReply,
                                "WriteFile() error"},
                    FailureCase{"ErrorStateFails", [](test::FakeLine& l) { l.failClearError = true; }, GoodReply,
                                "ClearCommError()"},
                    FailureCase{"ReadFails", [](test::FakeLine& l) { l.failRead = true; }, GoodReply, "read error"}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

TEST_F(Exchange, ClosedPortFailsTheWrite) {
    port.reset();
    try {
        Run();
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "WriteFile() error");
        EXPECT_EQ(e.Detail("FAKE"), "FAKE: the port is not open");
    }
}

TEST_F(Exchange, StatusShownOnEveryPollOnlyWhenAsked) {
    // A framing error while the exchange waits, the reply a little later:
    // each ends the wait, line errors do not end the exchange, and the
    // status is shown at each of the three polls.
    for (bool refresh : {true, false}) {
        SCOPED_TRACE(refresh);
        shown.clear();
        const uint32_t t0 = sys.now;
        const uint64_t polls0 = sys.line.polls;
        sys.line.onPoll = [&] {
            if (sys.now - t0 == 2) sys.line.pendingErrors = LineFrame;
        };
        sys.line.FeedAt(t0 + 5, GoodReply);
        ExchangeOptions options;
        options.refreshStatus = refresh;
        EXPECT_EQ(Run(options), (ReplyData{0x30, 0x00, 0x00}));
        EXPECT_EQ(sys.line.polls - polls0, 3u);
        EXPECT_EQ(shown, refresh ? (std::vector<uint32_t>{0, LineFrame, 0}) : std::vector<uint32_t>{});
        EXPECT_EQ(commErrors, 0u);  // the last poll's state is kept
        EXPECT_EQ(commStat.inQueue, 6u);
    }
}

// Waiting, not spinning: the exchange polls the port a handful of times
// while it waits for a reply, also when the clock moves only while it
// waits; a reply due at 149 ms is taken, none at all times out at 150.
TEST_F(Exchange, WaitsForTheReplyInsteadOfPolling) {
    sys.pollStepMs = 0;  // polling alone never moves time on
    for (uint32_t due : {1u, 149u, 150u}) {
        SCOPED_TRACE(due);
        sys.line.rx.clear();
        const uint64_t polls0 = sys.line.polls;
        sys.line.FeedAt(sys.now + due, GoodReply);
        EXPECT_EQ(Run(), (ReplyData{0x30, 0x00, 0x00}));
        EXPECT_EQ(Elapsed(), due);
        EXPECT_LE(sys.line.polls - polls0, 3u);
    }
    sys.line.rx.clear();
    const uint64_t polls0 = sys.line.polls;
    EXPECT_THROW(Run(), EZM4Comm);
    EXPECT_EQ(Elapsed(), Timeout + 1);
    EXPECT_LE(sys.line.polls - polls0, 3u);
}

}  // namespace
}  // namespace zm4
