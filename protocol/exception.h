// Failures are exceptions carrying a short message; the window shows the
// message in its error line.
#pragma once

#include <stdexcept>
#include <string>

namespace zm4 {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// Raised only for the "read timeout" of the reply exchange.
class EZM4Comm : public Exception {
public:
    using Exception::Exception;
};

}  // namespace zm4
