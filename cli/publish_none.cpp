// zm4ctl publish where libmosquitto is not to be had (the Windows build):
// the command is there and says so.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/publish.h"
#include "cli/session.h"

namespace zm4::cli {

struct PublishCommand::Args {};

PublishCommand::PublishCommand(CLI::App& app) {
    sub_ = app.add_subcommand("publish", "Publish the continuous output to an MQTT broker (not built in here)");
    sub_->allow_extras();
    sub_->prefix_command();
}

PublishCommand::~PublishCommand() = default;

bool PublishCommand::parsed() const { return sub_->parsed(); }

int PublishCommand::Run(SerialSystem&) {
    std::fputs("zm4ctl: publish is not built in: this zm4ctl was built without libmosquitto\n", stderr);
    return ExitUsage;
}

}  // namespace zm4::cli
