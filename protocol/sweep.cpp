/*
 * Tries the table's rates in turn, last entry first, and stops at the first whose type query gets
 * through; a failure is reported and the loop goes on.
 */
#include "protocol/sweep.h"

#include "protocol/exception.h"
#include "protocol/frames.h"
#include "protocol/line.h"

namespace zm4 {

int ActiveSweep(Port* port, SerialSystem& system, uint32_t timeoutMs, uint32_t& commErrors, PortStatus& commStat,
                const SweepCallbacks& callbacks) {
    // The table is not in the order of speed.
    for (int i = BaudCount - 1; i >= 0; --i) {
        try {
            // Thrown inside the try so that a refused rate skips the query and reaches
            // callbacks.failed like a failed exchange.
            if (!SetLineRate(port, BaudTable[i].rate)) throw Exception("SetCommState", FailureOf(port));
            if (callbacks.beforeQuery) callbacks.beforeQuery(i);
            ReplyExchange(port, system, FrameGetType, {.timeout = TimeoutKind::ReadTimeout, .refreshStatus = true},
                          timeoutMs, commErrors, commStat, callbacks.showStatus);
            return i;
        } catch (const Exception& e) {
            if (callbacks.failed) callbacks.failed(i, e);
        }
    }
    return -1;
}

}  // namespace zm4
