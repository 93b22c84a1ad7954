// zm4ctl stats and zm4ctl spectrum: the measurement library on readings from
// a port (as record takes them) or from a recording (--input FILE).
#pragma once

#include <memory>
#include <optional>

#include "serial/port.h"

namespace CLI {
class App;
}

namespace zm4::cli {

// Exit status of stats when --limits is given and a value lies outside.
inline constexpr int ExitOutsideLimits = 4;

class MeasureCommands {
public:
    // Adds stats and spectrum to app (nothing where the measurement library
    // is not built).
    explicit MeasureCommands(CLI::App& app);
    ~MeasureCommands();
    MeasureCommands(const MeasureCommands&) = delete;
    MeasureCommands& operator=(const MeasureCommands&) = delete;

    // After parsing: the exit status of the command run, or none when
    // neither was asked for. Failures go to stderr here.
    std::optional<int> Run(SerialSystem& system);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zm4::cli
