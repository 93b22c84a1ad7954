// The hunt's decisions without a port: when a pass switches, the order of
// the rates, and the held-up-pass rule, across the tick count's wrap.
#include <gtest/gtest.h>
#include <vector>

#include "protocol/hunt.h"

namespace zm4 {
namespace {

TEST(RateHunt, GoesFromTheEndOfTheTableDownAndRoundAgain) {
    RateHunt hunt;
    EXPECT_EQ(hunt.Rate(), -1);
    std::vector<int> order;
    for (int i = 0; i < 14; ++i) order.push_back(hunt.NextRate());
    EXPECT_EQ(order, (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 10}));
    EXPECT_EQ(hunt.Rate(), 10);
}

// A sequence of passes (tick, readings seen in that pass) and whether each
// pass was told to switch.
struct Pass {
    uint32_t tick;
    bool readings;
    bool switches;
};

TEST(RateHunt, SwitchesOnSilenceButNotAfterAHeldUpPass) {
    for (uint32_t start : {0u, 50u, 100000u, 0xFFFFFFC0u}) {
        SCOPED_TRACE(start);
        const std::vector<Pass> passes = {
            {0, false, true},  // the first pass always switches, even at a small tick
            {1, false, false},   {99, false, false},  {100, false, true},  // 100 ms of silence
            {150, true, false},                                            // a reading locks the rate
            {249, false, false}, {250, false, true},  {260, true, false},
            {400, false, false},  // held up for 140 ms: what came meanwhile is read first
            {401, false, true},   // still nothing: the sensor fell silent
            {402, true, false},  {402, false, false},
        };
        RateHunt hunt;
        for (const Pass& p : passes) {
            const uint32_t now = start + p.tick;
            const bool due = hunt.SwitchDue(now);
            EXPECT_EQ(due, p.switches) << "at " << p.tick;
            if (due) {
                hunt.NextRate();
                hunt.Switched(now);
            }
            if (p.readings) hunt.Readings(now);
        }
    }
}

// With a reader thread: each pass tells how far the line was heard (the
// oldest piece not taken yet, or now), the pieces it took carry their
// arrival times, and a stretch nobody watched is no silence.
struct HeardPass {
    uint32_t heard;
    uint32_t readingAt;  // 0: no reading taken in the pass
    bool switches;
    bool unwatched = false;  // the reader was started again before the pass
};

TEST(RateHunt, JudgesSilenceByArrivalTimes) {
    for (uint32_t start : {0u, 100000u, 0xFFFFFF00u}) {
        SCOPED_TRACE(start);
        const std::vector<HeardPass> passes = {
            {0, 0, true},  // the first pass switches
            {99, 0, false},
            {100, 0, true},  // 100 ms heard without a reading
            {150, 150, false},
            // The loop was held up: the pieces of that time wait in the
            // ring and are taken one a pass, each with its arrival time.
            {160, 160, false},
            {240, 240, false},
            {330, 330, false},
            {420, 420, false},
            {500, 500, false},
            // All taken, nothing more arrives: silence from the last reading.
            {560, 0, false},
            {599, 0, false},
            {600, 0, true},
            // A gap of 100 ms in the arrivals is silence, however fast the
            // loop looks.
            {650, 650, false},
            {750, 0, true},
            // Another action had the port for a second: nobody watched, so
            // the silence counts from the restart.
            {1850, 0, false, true},
            {1949, 0, false},
            {1950, 0, true},
        };
        RateHunt hunt;
        for (const HeardPass& p : passes) {
            if (p.unwatched) hunt.Unwatched(start + p.heard);
            const bool due = hunt.SwitchDueHeard(start + p.heard);
            EXPECT_EQ(due, p.switches) << "heard until " << p.heard;
            if (due) {
                hunt.NextRate();
                hunt.Switched(start + p.heard);
            }
            if (p.readingAt != 0) hunt.Readings(start + p.readingAt);
        }
    }
}

TEST(RateHunt, AnUnansweredSwitchStaysDueUntilARateIsTaken) {
    // A port that refuses rates: the loop calls NextRate until one is taken;
    // until then the switch stays due on every pass.
    RateHunt hunt;
    EXPECT_TRUE(hunt.SwitchDue(1000));
    hunt.NextRate();
    EXPECT_TRUE(hunt.SwitchDue(1001));
    hunt.NextRate();
    hunt.Switched(1001);
    EXPECT_FALSE(hunt.SwitchDue(1002));
    EXPECT_EQ(hunt.Rate(), 10);
}

}  // namespace
}  // namespace zm4
