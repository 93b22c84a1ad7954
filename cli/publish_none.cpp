// zm4ctl publish where libmosquitto is not to be had (the Windows build):
// the command is there and says so.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/publish.h"
#include "cli/session.h"

namespace zm4::cli {

void AddPublish(CLI::App& app, Invocation& call) {
    CLI::App* sub =
        app.add_subcommand("publish", "Publish the continuous output to an MQTT broker (not built in here)");
    sub->allow_extras();
    sub->prefix_command();
    sub->callback([&call] {
        call.run = [](SerialSystem&) {
            std::fputs("zm4ctl: publish is not built in: this zm4ctl was built without libmosquitto\n", stderr);
            return int{ExitUsage};
        };
    });
}

}  // namespace zm4::cli
