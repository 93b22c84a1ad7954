// What an acquisition is asked for, and the options of the command line
// that every acquiring command (record, stats, spectrum, publish) takes for
// it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/rates.h"

namespace CLI {
class App;
}

namespace zm4::cli {

struct AcquireOptions {
    uint32_t rate = DefaultRate;  // the PC's line rate; not used with hunt
    bool hunt = false;            // find the rate as the window's reception loop does
    double seconds = 0;           // the end after this many seconds; 0: none
    uint64_t count = 0;           // the end after this many readings; 0: none
    // Used as seconds when neither seconds nor count is set (stats: 1,
    // spectrum: 5); 0: run until a signal or Stop.
    double defaultSeconds = 0;
    int type = -1;               // TypeTable index; -1: ask the sensor (its output stops for that)
    bool askType = true;         // false with type -1: leave the type unknown (-1), ask nothing
    bool keepStreaming = false;  // no M0 at the end
    uint32_t tickMs = 500;       // how often AcquireSink::Tick runs
};

// The options every acquiring command takes, as CLI11 fills them in.
struct AcquireArgs {
    std::string path;
    AcquireOptions options;
};

// Adds PORT [-r RATE | --hunt] [-d SECONDS] [-n COUNT] [--type N]
// [--keep-streaming] to sub, filling args while it parses. -r takes only the
// sensor's twelve rates (usage error otherwise). defaultSeconds becomes
// options.defaultSeconds and shows in the help of -d.
void AddAcquireOptions(CLI::App* sub, AcquireArgs& args, double defaultSeconds = 0);

}  // namespace zm4::cli
