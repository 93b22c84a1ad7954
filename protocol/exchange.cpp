#include "protocol/exchange.h"

#include "protocol/exception.h"

namespace zm4 {

void WriteFrame(Port* port, const CommandFrame& frame) {
    size_t written = 0;
    if (port == nullptr || !port->Write(frame.data(), frame.size(), written))
        throw Exception("WriteFile() error");
}

ReplyData ReplyExchange(Port* port, SerialSystem& system, const CommandFrame& frame,
                        const ExchangeOptions& options, uint32_t timeoutMs, uint32_t& commErrors,
                        PortStatus& commStat, const std::function<void(uint32_t errors)>& showStatus) {
    WriteFrame(port, frame);
    const uint32_t start = system.TickCount();
    for (;;) {
        if (!port->ClearError(commErrors, commStat)) throw Exception("ClearCommError()");
        if (options.refreshStatus && showStatus) showStatus(commErrors);
        if (commStat.inQueue >= ReplyFrameSize) break;
        if (static_cast<uint32_t>(system.TickCount() - start) > timeoutMs) {
            if (options.timeoutIsEZM4Comm) throw EZM4Comm("read timeout");
            throw Exception("reply timeout");
        }
    }
    uint8_t reply[ReplyFrameSize] = {};
    size_t got = 0;
    // A short read would leave stale bytes in the frame: treat it as failed.
    if (!port->Read(reply, ReplyFrameSize, got) || got != ReplyFrameSize)
        throw Exception("read error");
    switch (CheckReply(reply)) {
        case ReplyCheck::NoStx: throw Exception("no STX");
        case ReplyCheck::NoEtx: throw Exception("no ETX");
        case ReplyCheck::BadBcc: throw Exception("check sum missmatched");
        case ReplyCheck::Ok: break;
    }
    return {reply[1], reply[2], reply[3]};
}

}  // namespace zm4
