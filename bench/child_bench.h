// What the benches of zm4ctl share (no window): the simulator and zm4ctl as
// child processes, the clock, another process's processor time, the load
// average, and the rows of the figures table.
//
// The simulator is the one built with the benches unless ZM4SIM names
// another binary.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#ifndef ZM4SIM_BUILT
#error "ZM4SIM_BUILT must name the simulator built with the benches"
#endif
#ifndef ZM4CTL_BUILT
#error "ZM4CTL_BUILT must name zm4ctl"
#endif

namespace bench {

inline std::string FromEnv(const char* name, const char* built) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : built;
}

inline std::string SimPath() { return FromEnv("ZM4SIM", ZM4SIM_BUILT); }

}  // namespace bench

#define ZM4SIM_PATH bench::SimPath()
#include "tests/sim_process.h"

namespace bench {

inline double NowSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor time of another process from /proc/<pid>/stat (utime + stime).
inline double OtherCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1.0;
    // The command name in parentheses may hold spaces: count from its end.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A counter of the simulator's stats line, 0 when it is missing.
inline uint64_t Number(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() || it->second.empty() ? 0 : std::stoull(it->second);
}

inline void Row(const char* what, const std::string& measured, const std::string& reference, double ratio) {
    std::printf("%-40s %18s %22s %12.6f\n", what, measured.c_str(), reference.c_str(), ratio);
}

inline std::string Text(double value, const char* unit, int decimals = 3) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
    return text;
}

}  // namespace bench
