// zm4ctl stats and zm4ctl spectrum: the measurement library on readings from
// a port (as record takes them) or from a recording (--input FILE).
#pragma once

#include "cli/commands.h"

namespace CLI {
class App;
}

namespace zm4::cli {

// Exit status of stats when --limits is given and a value lies outside.
inline constexpr int ExitOutsideLimits = 4;

// Adds stats and spectrum to app (nothing where the measurement library is
// not built); the one parsed fills in call.
void AddMeasureCommands(CLI::App& app, Invocation& call);

}  // namespace zm4::cli
