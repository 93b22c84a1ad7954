// The steps of receiving the continuous output that the window's reception
// loop and zm4ctl record share: the hunt's move to the next rate, and taking
// the frames out of the pending bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/hunt.h"
#include "protocol/scanner.h"
#include "serial/port.h"

namespace zm4 {

// Move the line to the hunt's next rate: a rate the port does not take is
// skipped at once; at the first one it takes, purge both directions' queues,
// tell atRate (the window shows the rate before M1 goes out), write M1
// (throws "WriteFile() error") and tell the hunt it switched at now.
// Returns the BaudTable index switched to, or -1 when the port took none of
// the twelve (the caller tries again on its next pass).
int SwitchToNextRate(RateHunt& hunt, Port* port, uint32_t now, const std::function<void(int index)>& atRate = {});

// Scan the length pending bytes at the start of buffer (ScanFrames) and drop
// those that can go, moving the rest to the start; length becomes what
// stays (at most six bytes). With ended, nothing more will follow these bytes
// (the sensor has stopped): a frame that ends them is taken too, and nothing
// stays.
ScanResult TakeFrames(uint8_t* buffer, size_t& length, std::vector<uint32_t>* readings, bool ended = false);

}  // namespace zm4
