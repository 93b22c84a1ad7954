/*
 * Builds the CLI11 validators for zm4ctl's option values and turns a checked rate text into bit/s.
 * A validator accepts with an empty string and refuses with a message; the numeric ones go through
 * FiniteError first and then test their own bound.
 */
#include "cli/options.h"

#include <cmath>

#include "protocol/rates.h"
#include "serial/text.h"

namespace zm4::cli {

CLI::Validator RateCheck() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (BaudIndexFromText(text) >= 0) return {};
            return "not one of the sensor's rates (" + BaudChoicesText() + "): " + text;
        },
        "");
}

uint32_t RateOption(const std::string& text) {
    const int index = BaudIndexFromText(text);
    // 0 stands for a text outside the table; after RateCheck it cannot occur, since both use
    // BaudIndexFromText.
    return index >= 0 ? BaudTable[index].rate : 0;
}

namespace {

// The text as a number, or why not: empty when it is one and finite.
std::string FiniteError(const std::string& text, double& value) {
    if (!CLI::detail::lexical_cast(text, value)) return "not a number: " + text;
    // A text such as "inf" can convert and still be no usable value.
    if (!std::isfinite(value)) return "must be a finite number: " + text;
    return {};
}

}  // namespace

CLI::Validator AboveZero() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            std::string error = FiniteError(text, value);
            if (error.empty() && !(value > 0)) error = "must be above 0: " + text;
            return error;
        },
        "");
}

CLI::Validator Finite() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            return FiniteError(text, value);
        },
        "");
}

CLI::Validator AtLeast(double least) {
    return CLI::Validator(
        [least](std::string& text) -> std::string {
            double value = 0;
            std::string error = FiniteError(text, value);
            // The parameter text does not hide the namespace here: a name before :: is looked up
            // among namespaces and types only. With least 5, "5" passes and "4.9" is refused.
            if (error.empty() && !(value >= least)) error = "must be at least " + text::Fixed(least, 3) + ": " + text;
            return error;
        },
        "");
}

}  // namespace zm4::cli
