// The rate hunt of the continuous reception: which rate comes next and when
// the silence on the line calls for the next one. Pure: the caller passes the
// tick count of each pass and says what it saw; the window's reception loop
// and zm4ctl's record --hunt both drive it.
#pragma once

#include <cstdint>

#include "protocol/rates.h"

namespace zm4 {

class RateHunt {
public:
    // No reading for this long while the loop watches: try the next rate.
    static constexpr uint32_t SilenceMs = 100;

    // Called at the start of every pass with its tick count. True when the
    // loop must move to the next rate now: always on the first pass, then
    // after SilenceMs without a reading. A pass held up for SilenceMs or more
    // (a slow repaint, a nested action, a busy machine) never switches: the
    // readings that arrived meanwhile are queued and are read first. A
    // sensor that really fell silent moves the line on one pass later.
    bool SwitchDue(uint32_t now);

    // The same, where a reader thread watched the line and stamped what
    // arrived: heardUntil is when a piece that brought no reading arrived,
    // or now when nothing waits (the window's loop scans what waits before
    // it asks). The line was silent only if no reading arrived for SilenceMs
    // up to then; how late the loop itself looks does not matter, so a loop
    // held up for seconds finds the readings of that time and keeps the
    // rate.
    bool SwitchDueHeard(uint32_t heardUntil);

    // The BaudTable index to try next: from the end of the table down to 0,
    // then round again. Call it until the port takes a rate (a rate it
    // refuses is skipped at once), then Switched.
    int NextRate();

    // The line is at the rate NextRate gave last, since now.
    void Switched(uint32_t now);

    // Readings arrived at now.
    void Readings(uint32_t now);

    // Nobody watched the line until now (its reader was stopped while
    // another action used the port): the silence counts from now.
    void Unwatched(uint32_t now);

    // The BaudTable index of the rate the line is at, -1 before the first.
    int Rate() const { return rateIndex_ < BaudCount ? rateIndex_ : -1; }

private:
    int rateIndex_ = BaudCount;  // the first NextRate makes it the last entry
    uint32_t lastReading_ = 0;
    uint32_t lastPass_ = 0;
    bool first_ = true;  // the first pass switches even when the tick is
                         // below SilenceMs (just after boot or the wrap)
    bool pending_ = true;
};

}  // namespace zm4
