// Failures are exceptions carrying a short message; the window shows the
// message in its error line. A failure of a port call also carries the
// port's error (kind, errno, words): the message stays the fixed text users
// and scripts match, the reason goes beside it (a tooltip, the log, stderr).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "serial/port.h"

namespace zm4 {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    // A failed port call: reason is the port's Error() at the time.
    Exception(const std::string& message, PortError reason)
        : std::runtime_error(message),
          reason_(reason ? std::make_shared<const PortError>(std::move(reason)) : nullptr) {}

    std::string Message() const { return what(); }
    // Why the port call failed; kind None when the failure is not the
    // port's (a time-out, a bad frame, an unknown answer).
    const PortError& Reason() const {
        static const PortError none;
        return reason_ ? *reason_ : none;
    }
    bool HasReason() const { return reason_ != nullptr; }
    // "PATH: reason" for a tooltip, a log line or stderr; empty without a
    // reason.
    std::string Detail(const std::string& path) const {
        return reason_ ? path + ": " + reason_->reason : std::string();
    }

private:
    // Shared so that copying the exception cannot throw.
    std::shared_ptr<const PortError> reason_;
};

// The reason of a failed call on port; no port fails as a closed handle.
inline PortError FailureOf(const Port* port) {
    if (port == nullptr) return {PortFailure::Other, 0, "the port is not open"};
    if (!port->Error()) return {PortFailure::Other, 0, "the port gave no reason"};
    return port->Error();
}

// Raised only for the "read timeout" of the reply exchange.
class EZM4Comm : public Exception {
public:
    using Exception::Exception;
};

}  // namespace zm4
