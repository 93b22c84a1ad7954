// The checks of option values that zm4ctl's commands share. A value that
// fails one is a usage error: zm4ctl exits 2 before it opens any port.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace zm4::cli {

// One of the sensor's twelve rates in any spelling the rate lists and bit/s
// take ("921600", "921.6k", "921.6K"); else the message lists the twelve.
CLI::Validator RateCheck();

// The rate in bit/s of a text that passed RateCheck.
uint32_t RateOption(const std::string& text);

// A finite number above 0.
CLI::Validator AboveZero();

// A finite number (not nan, not inf).
CLI::Validator Finite();

// A finite number of at least least.
CLI::Validator AtLeast(double least);

}  // namespace zm4::cli
