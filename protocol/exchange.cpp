#include "protocol/exchange.h"

#include <string>

#include "protocol/exception.h"
#include "serial/log.h"

namespace zm4 {

namespace {

void LogFrame(const char* direction, const uint8_t* bytes, size_t count) {
    if (!log::Enabled(log::Channel::Protocol, log::Level::Debug)) return;
    log::Write(log::Channel::Protocol, log::Level::Debug, std::string(direction) + log::Hex(bytes, count));
}

void LogFailure(const std::string& what, const PortError* reason) {
    if (!log::Enabled(log::Channel::Protocol, log::Level::Info)) return;
    std::string text = what;
    if (reason != nullptr) text += ": " + reason->reason;
    log::Write(log::Channel::Protocol, log::Level::Info, text);
}

// A port call failed: the fixed text, and the port's error as its reason.
[[noreturn]] void FailCall(const char* message, const Port* port) {
    const PortError reason = FailureOf(port);
    LogFailure(message, &reason);
    throw Exception(message, reason);
}

// The reply is at fault, not the port.
[[noreturn]] void Fail(const char* message) {
    LogFailure(message, nullptr);
    throw Exception(message);
}

}  // namespace

void WriteFrame(Port* port, const CommandFrame& frame) {
    size_t written = 0;
    if (port == nullptr || !port->Write(frame.data(), frame.size(), written)) FailCall("WriteFile() error", port);
    LogFrame("sent ", frame.data(), frame.size());
}

ReplyData ReplyExchange(Port* port, SerialSystem& system, const CommandFrame& frame, const ExchangeOptions& options,
                        uint32_t timeoutMs, uint32_t& commErrors, PortStatus& commStat,
                        const std::function<void(uint32_t errors)>& showStatus) {
    WriteFrame(port, frame);
    const uint32_t start = system.TickCount();
    for (;;) {
        if (!port->ClearError(commErrors, commStat)) FailCall("ClearCommError()", port);
        if (options.refreshStatus && showStatus) showStatus(commErrors);
        if (commStat.inQueue >= ReplyFrameSize) break;
        const uint32_t waited = Elapsed(start, system.TickCount());
        if (waited > timeoutMs) {
            LogFailure("no reply within " + std::to_string(timeoutMs) + " ms", nullptr);
            if (options.timeout == TimeoutKind::ReadTimeout) throw EZM4Comm("read timeout");
            throw Exception("reply timeout");
        }
        // Rest until input comes or the time-out is due, instead of spinning.
        port->WaitForInput(timeoutMs + 1 - waited, ReplyFrameSize);
    }
    uint8_t reply[ReplyFrameSize] = {};
    size_t got = 0;
    if (!port->Read(reply, ReplyFrameSize, got)) FailCall("read error", port);
    // A short read would leave stale bytes in the frame: treat it as failed.
    if (got != ReplyFrameSize) Fail("read error");
    LogFrame("received ", reply, ReplyFrameSize);
    switch (CheckReply(reply)) {
        case ReplyCheck::NoStx:
            Fail("no STX");
        case ReplyCheck::NoEtx:
            Fail("no ETX");
        // The misspelling is the system's own text.
        case ReplyCheck::BadBcc:
            Fail("check sum missmatched");
        case ReplyCheck::Ok:
            break;
    }
    return {reply[1], reply[2], reply[3]};
}

}  // namespace zm4
