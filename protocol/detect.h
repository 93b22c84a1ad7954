// The passive detection: listening at each of the twelve rates for three
// reply frames in a row, for a sensor that streams already. Nothing is sent.
// The window's PassiveSweepButtonClick and zm4ctl detect both run it.
#pragma once

#include <cstdint>
#include <functional>

#include "serial/port.h"

namespace zm4 {

// Purge both directions' queues, then try the BaudTable indices from the end
// of the table to its start. At each rate: purge until the line reports no
// error (for at most timeoutMs), then listen for up to timeoutMs until 66
// bytes are queued and look once for three frames in a row among them.
// lineError, when set, gets the error mask of every poll that found one
// (the line is purged and listened to again). Returns the index found or -1;
// throws "SetCommState" when the port refuses a rate, "ClearCommError()" and
// "read error" when those calls fail, each with the port's error as reason.
int PassiveDetect(Port* port, SerialSystem& system, uint32_t timeoutMs, uint32_t& commErrors, PortStatus& commStat,
                  const std::function<void(uint32_t errors)>& lineError);

}  // namespace zm4
