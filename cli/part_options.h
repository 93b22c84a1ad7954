// The options that cut readings into parts, shared by zm4ctl parts and
// zm4ctl publish: --cycle, --hold, --trim, --limits.
#pragma once

#include <string>

#include "measure/parts.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zm4::cli {

struct PartOptions {
    std::string cycle;  // empty: not given
    std::string hold = "average";
    double trimMs = 0;
    std::string limits;  // empty: none

    // The settings of the texts (each checked while parsing).
    measure::PartSettings Settings() const;
};

// Adds the four options to sub; the texts are checked as they are parsed
// (usage errors). Returns --cycle, for a command to make it required or to
// make the others need it. limitsHelp: the help of --limits.
CLI::Option* AddPartOptions(CLI::App* sub, PartOptions& options, const std::string& limitsHelp);

// The check of a LOW,HIGH option.
std::string LimitsTextError(const std::string& text);

}  // namespace zm4::cli
