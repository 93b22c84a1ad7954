// The system's monotonic clock, for the front ends and the simulator. The
// backend of the platform defines it; a port's tick count is this clock in
// milliseconds truncated to 32 bits.
#pragma once

#include <cstdint>

namespace zm4 {

uint64_t MonotonicNs();
inline uint64_t MonotonicMs() { return MonotonicNs() / 1000000u; }

}  // namespace zm4
