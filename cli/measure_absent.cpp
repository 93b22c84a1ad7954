// zm4ctl without the measurement library (a build without KissFFT): no stats
// and no spectrum.
#include "cli/measure_commands.h"

namespace zm4::cli {

struct MeasureCommands::Impl {};

MeasureCommands::MeasureCommands(CLI::App&) {}
MeasureCommands::~MeasureCommands() = default;
std::optional<int> MeasureCommands::Run(SerialSystem&) { return std::nullopt; }

}  // namespace zm4::cli
