#include "cli/session.h"

#include <charconv>
#include <cstdio>

#include "protocol/exception.h"
#include "protocol/line.h"
#include "protocol/readout.h"

namespace zm4::cli {

Session::Session(SerialSystem& system, const std::string& path) : system_(system), path_(path) {
    PortError why;
    port_ = system_.Open(path, why);
    if (!port_) throw Failure{ExitCannotOpen, path + ": cannot open: " + why.reason};
}

void Session::SetRate(uint32_t rate) {
    // The window looks at no result here; a script needs to know.
    if (!SetLineRate(port_.get(), rate, 28))
        throw Failure{ExitFailed, path_ + ": rate " + std::to_string(rate) + " not taken: " + port_->Error().reason};
}

void Session::SetRateAndPurge(uint32_t rate) {
    SetRate(rate);
    port_->Purge(PurgeAll);
}

ReplyData Session::Exchange(const CommandFrame& frame, TimeoutKind timeout, bool refreshStatus) {
    return ReplyExchange(port_.get(), system_, frame, {.timeout = timeout, .refreshStatus = refreshStatus},
                         ReplyTimeoutMs, commErrors, commStat, nullptr);
}

int Session::QueryType() {
    const ReplyData reply = Exchange(FrameGetType, TimeoutKind::ReadTimeout);
    // Only the first data byte carries the type.
    const int index = TypeIndexFromCode(reply[0]);
    if (index < 0) throw Exception("unknown type");
    return index;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

std::string JsonString(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

bool Print(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace zm4::cli
