// The monotonic clock on Linux. A file of its own, apart from the port
// backend, so that the simulator links it without the port list.
#include <time.h>

#include "serial/clock.h"

namespace zm4 {

uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace zm4
