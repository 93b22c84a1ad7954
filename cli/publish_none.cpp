// zm4ctl publish where libmosquitto is not to be had (the Windows build):
// the command is there and says so.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/acquire.h"
#include "cli/publish.h"
#include "cli/session.h"

namespace zm4::cli {

void AddPublish(CLI::App& app, Invocation& call) {
    CLI::App* sub =
        app.add_subcommand("publish", "Publish the continuous output to an MQTT broker (not built in here)");
    // The options of the command, taken and left unused, so that a call
    // written for Linux gets the answer rather than a usage error.
    auto args = std::make_shared<AcquireArgs>();
    AddAcquireOptions(sub, *args);
    const char* const names[] = {"--broker",    "--topic",    "--every",         "--qos",    "--client-id",
                                 "--keepalive", "--username", "--password-file", "--cafile", "--buffer"};
    auto unused = std::make_shared<std::vector<std::string>>(std::size(names));
    size_t k = 0;
    for (const char* name : names) sub->add_option(name, (*unused)[k++]);
    sub->callback([&call, args, unused] {
        call.path = args->path;
        call.run = [](SerialSystem&) {
            std::fputs("zm4ctl: publish is not built in: this zm4ctl was built without libmosquitto\n", stderr);
            return int{ExitUsage};
        };
    });
}

}  // namespace zm4::cli
