#include "cli/options.h"

#include "protocol/rates.h"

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
    return index >= 0 ? BaudTable[index].rate : 0;
}

CLI::Validator AboveZero() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            return CLI::detail::lexical_cast(text, value) && value > 0 ? std::string() : "must be above 0: " + text;
        },
        "");
}

}  // namespace zm4::cli
