#include "protocol/detect.h"

#include <algorithm>

#include "protocol/exception.h"
#include "protocol/line.h"
#include "protocol/rates.h"
#include "protocol/scanner.h"

namespace zm4 {

namespace {

constexpr size_t kListenBytes = 66;  // eleven frames' worth
constexpr int kFramesInARow = 3;

}  // namespace

int PassiveDetect(Port* port, SerialSystem& system, uint32_t timeoutMs, uint32_t& commErrors, PortStatus& commStat,
                  const std::function<void(uint32_t errors)>& lineError) {
    if (port != nullptr) port->Purge(PurgeTxClear | PurgeRxClear);

    for (int i = BaudCount - 1; i >= 0; --i) {
        if (!SetLineRate(port, BaudTable[i].rate)) throw Exception("SetCommState", FailureOf(port));

        // Start clean. A line that reports an error on every read (a held
        // break) would keep this going for ever: give it the reply time-out.
        uint32_t start = system.TickCount();
        do {
            port->Purge(PurgeAll);
            // A failing look would leave the last mask standing and the
            // line for broken: it is the failure it reports.
            if (!port->ClearError(commErrors, commStat)) throw Exception("ClearCommError()", FailureOf(port));
        } while (commErrors != 0 && Elapsed(start, system.TickCount()) <= timeoutMs);
        if (commStat.inQueue != 0 && !port->ClearError(commErrors, commStat))
            throw Exception("ClearCommError()", FailureOf(port));

        bool found = false;
        start = system.TickCount();
        for (;;) {
            const uint32_t waited = Elapsed(start, system.TickCount());
            if (waited > timeoutMs) break;
            if (!port->ClearError(commErrors, commStat)) throw Exception("ClearCommError()", FailureOf(port));
            if (commErrors != 0) {
                if (lineError) lineError(commErrors);
                port->Purge(PurgeAll);
                continue;
            }
            if (commStat.inQueue < kListenBytes) {
                // Wait for the rest instead of spinning, no longer than the
                // listening time allows.
                port->WaitForInput(timeoutMs + 1 - waited, kListenBytes);
                continue;
            }
            uint8_t bytes[kListenBytes];
            size_t got = 0;
            if (!port->Read(bytes, kListenBytes, got)) throw Exception("read error", FailureOf(port));
            // One look only: no three frames in a row gives this rate up at once.
            found = HasFrameRun(bytes, std::min(got, kListenBytes), kFramesInARow);
            break;
        }
        if (found) return i;
    }
    return -1;
}

}  // namespace zm4
