/*
 * Binds the command line's options straight to the fields of an AcquireArgs, so parsing fills them
 * with no copying step afterwards.
 */
#include "cli/acquire_options.h"

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "serial/text.h"

namespace zm4::cli {

// args must outlive the parse: the options and the -r callback keep references into it and write
// there only when the command line is parsed.
void AddAcquireOptions(CLI::App* sub, AcquireArgs& args, double defaultSeconds) {
    AcquireOptions& o = args.options;
    // Kept apart from seconds so that -n alone is not cut short: with a default of 5 and -n 100,
    // seconds stays 0 and no time limit applies.
    o.defaultSeconds = defaultSeconds;
    sub->add_option("PORT", args.path, "Device path")->type_name("")->required();
    CLI::Option* rate = sub->add_option_function<std::string>(
                               "-r,--rate", [&o](const std::string& text) { o.rate = RateOption(text); },
                               "The PC's line rate (default 921.6k)")
                            ->type_name("RATE")
                            ->check(RateCheck());
    // Needs the -r option created above; giving both is a usage error.
    sub->add_flag("--hunt", o.hunt, "Find the rate as the window's reception loop does")->excludes(rate);
    const std::string seconds = defaultSeconds > 0
                                    ? "Seconds to take readings (default " + text::Fixed(defaultSeconds, 0) + ")"
                                    : "Seconds to take readings";
    sub->add_option("-d,--duration", o.seconds, seconds)->type_name("SECONDS")->check(AboveZero());
    sub->add_option("-n,--count", o.count, "Readings to take")->type_name("COUNT")->check(AboveZero());
    // Without it type stays -1, which the range refuses as input.
    sub->add_option("--type", o.type, "The sensor's type code 0..5 instead of asking for it")
        ->type_name("N")
        ->check(CLI::Range(0, 5).description(""));
    sub->add_flag("--keep-streaming", o.keepStreaming, "Leave the continuous output on at the end");
}

}  // namespace zm4::cli
