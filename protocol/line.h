// Putting the line at a rate: the one way every front end changes the rate.
#pragma once

#include <cstdint>

#include "serial/port.h"

namespace zm4 {

// Read the port's settings, make them 8 data bits, no parity, one stop bit at
// rate and apply them; recordLength, when not 0, goes into the record's
// length field (the rate box writes 28 there). False when there is no port,
// the settings cannot be read or applied, or the driver kept another rate
// (the port's Error() says which).
bool SetLineRate(Port* port, uint32_t rate, uint32_t recordLength = 0);

}  // namespace zm4
