// zm4ctl without the measurement library (a build without KissFFT): no stats
// and no spectrum.
#include "cli/measure_commands.h"

namespace zm4::cli {

void AddMeasureCommands(CLI::App&, Invocation&) {}

}  // namespace zm4::cli
