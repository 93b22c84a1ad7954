/*
 * Declares the options that cut readings into parts and converts their texts to
 * measure::PartSettings. The cycle, hold and limits texts are parsed twice by the same measure
 * functions: during option parsing for the error alone, and in Settings for the value.
 */
#include "cli/part_options.h"

#include <CLI/CLI.hpp>

#include "measure/values.h"

namespace zm4::cli {

namespace {

CLI::Validator Check(std::string (*error)(const std::string&)) {
    return CLI::Validator([error](std::string& text) { return error(text); }, "");
}

std::string CycleTextError(const std::string& text) {
    measure::Cycle cycle;
    std::string error;
    return measure::ParseCycle(text, cycle, error) ? std::string() : error;
}

std::string HoldTextError(const std::string& text) {
    measure::Hold hold;
    std::string error;
    return measure::ParseHold(text, hold, error) ? std::string() : error;
}

std::string TrimTextError(const std::string& text) {
    double ms = 0;
    // A nan would fail here too, as nan >= 0 is false; 0 passes, -1 does not.
    if (measure::ParseDouble(text, ms) && ms >= 0) return {};
    return "--trim must be 0 ms or more: " + text;
}

}  // namespace

std::string LimitsTextError(const std::string& text) {
    measure::Limits limits;
    std::string error;
    return measure::ParseLimits(text, limits, error) ? std::string() : error;
}

measure::PartSettings PartOptions::Settings() const {
    measure::PartSettings s;
    std::string error;
    // The results go unchecked because the option checks have accepted these texts already. An
    // empty cycle has not been through a check, so callers test for it first.
    measure::ParseCycle(cycle, s.cycle, error);
    measure::ParseHold(hold, s.hold, error);
    s.trimMs = trimMs;
    // Without --limits, s.limits stays as PartSettings initialises it.
    if (!limits.empty()) {
        measure::Limits l;
        measure::ParseLimits(limits, l, error);
        s.limits = l;
    }
    return s;
}

CLI::Option* AddPartOptions(CLI::App* sub, PartOptions& o, const std::string& limitsHelp) {
    // CLI11 keeps references to the members of o, so o must outlive the parsing.
    CLI::Option* cycle =
        sub->add_option("--cycle", o.cycle, "time:MS, count:N, above:ENTER[:LEAVE] or below:ENTER[:LEAVE]")
            ->type_name("CYCLE")
            ->check(Check(CycleTextError));
    sub->add_option("--hold", o.hold, "The part's value: average (default), peak, bottom, pp or sample")
        ->type_name("HOLD")
        ->check(Check(HoldTextError));
    sub->add_option("--trim", o.trimMs, "Milliseconds left out at each end of a part (default 0)")
        ->type_name("MS")
        ->check(Check(TrimTextError));
    sub->add_option("--limits", o.limits, limitsHelp)->type_name("LOW,HIGH")->check(Check(LimitsTextError));
    return cycle;
}

}  // namespace zm4::cli
