#include "protocol/hunt.h"

#include "serial/port.h"

namespace zm4 {

bool RateHunt::SwitchDue(uint32_t now) {
    const bool heldUp = !first_ && Elapsed(lastPass_, now) >= SilenceMs;
    first_ = false;
    lastPass_ = now;
    if (!heldUp && Elapsed(lastReading_, now) >= SilenceMs) pending_ = true;
    return pending_;
}

bool RateHunt::SwitchDueHeard(uint32_t heardUntil) {
    first_ = false;
    lastPass_ = heardUntil;
    // Readings taken may carry a later stamp than the oldest bytes still
    // waiting (a piece taken in parts): that is no silence.
    const uint32_t silent = Elapsed(lastReading_, heardUntil);
    if (silent < 0x80000000u && silent >= SilenceMs) pending_ = true;
    return pending_;
}

int RateHunt::NextRate() {
    rateIndex_ = rateIndex_ > 0 ? rateIndex_ - 1 : BaudCount - 1;
    return rateIndex_;
}

void RateHunt::Switched(uint32_t now) {
    pending_ = false;
    lastReading_ = now;
}

void RateHunt::Readings(uint32_t now) { lastReading_ = now; }

void RateHunt::Unwatched(uint32_t now) { lastReading_ = now; }

}  // namespace zm4
