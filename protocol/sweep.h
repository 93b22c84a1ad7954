// The active sweep: asking the sensor for its type at each of the twelve
// rates until one answer arrives intact. The window's "baudrate sweep" and
// zm4ctl sweep both run it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/exception.h"
#include "protocol/exchange.h"
#include "serial/port.h"

namespace zm4 {

struct SweepCallbacks {
    // The line status on every poll of an exchange.
    std::function<void(uint32_t errors)> showStatus;
    // An attempt failed: the fixed text in failure.what(), the port's error
    // (when the port failed) in failure.Reason(); the sweep goes on.
    std::function<void(int index, const Exception& failure)> failed;
    // The line is at the rate of index and the query not yet written: the
    // caller may prepare the line (zm4ctl quiets a streaming sensor). An
    // exception fails the attempt.
    std::function<void(int index)> beforeQuery;
};

// Try the BaudTable indices from the end of the table (1250k) to its start
// (9600); each attempt puts the line at that rate and runs the type query
// with the "read timeout" time-out. Any intact reply is a find. A rate the
// port refuses fails its attempt with "SetCommState" (the port stays at its
// old rate, where a reply would be a false find). Nothing is purged before
// or between attempts. Returns the index found, or -1 after twelve failures;
// the port stays at the rate of the last attempt.
int ActiveSweep(Port* port, SerialSystem& system, uint32_t timeoutMs, uint32_t& commErrors, PortStatus& commStat,
                const SweepCallbacks& callbacks);

}  // namespace zm4
