// The system's words for an error number, whatever the platform.
#pragma once

#include <string>

namespace zm4 {

// In English whatever the user's language, without a trailing line break:
// errno through strerror in the C locale on Linux ("Input/output error"),
// GetLastError's code through FormatMessage on Windows.
std::string SystemMessage(int error);

}  // namespace zm4
