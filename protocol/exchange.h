// The reply exchange: write one command frame, wait for one reply frame.
#pragma once

#include <cstdint>
#include <functional>

#include "protocol/frames.h"
#include "serial/port.h"

namespace zm4 {

// How a reply that does not come is reported: the type query and the
// measurement raise EZM4Comm "read timeout", the rate setting a plain
// Exception "reply timeout".
enum class TimeoutKind { ReadTimeout, ReplyTimeout };

struct ExchangeOptions {
    TimeoutKind timeout = TimeoutKind::ReadTimeout;
    bool refreshStatus = true;  // show the line status while waiting
};

// Write the frame, wait until six bytes are queued or more than timeoutMs
// have passed, read six bytes and check them. Returns the three
// data bytes; throws Exception (or EZM4Comm for "read timeout") on failure.
// The texts are the system's own, the spelling of "check sum missmatched"
// included: scripts and users match them. commErrors and commStat get the
// port's error state on every poll.
// A null port fails like a closed handle. showStatus, when set and the options
// ask for it, gets the error mask on every poll. Bytes beyond the six stay
// queued; nothing is purged.
ReplyData ReplyExchange(Port* port, SerialSystem& system, const CommandFrame& frame, const ExchangeOptions& options,
                        uint32_t timeoutMs, uint32_t& commErrors, PortStatus& commStat,
                        const std::function<void(uint32_t errors)>& showStatus);

// Write one frame; throws "WriteFile() error" when the write fails.
void WriteFrame(Port* port, const CommandFrame& frame);

}  // namespace zm4
