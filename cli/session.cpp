#include "cli/session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "protocol/exception.h"
#include "protocol/line.h"
#include "protocol/readout.h"
#include "protocol/stream.h"
#include "serial/log.h"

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

namespace {

// Longer than the gap between two readings of the continuous output.
constexpr uint32_t kListenMs = 30;
// The output has ended when the line stays quiet this long (the hunt's
// silence), but a sensor that goes on is not waited for longer than the limit.
constexpr uint32_t kQuietMs = RateHunt::SilenceMs;
constexpr uint32_t kQuietLimitMs = 2000;

}  // namespace

size_t Session::ReadQueued(uint32_t waitMs, uint8_t* buffer, size_t capacity) {
    uint32_t errors = 0;
    PortStatus status;
    if (!port_->ClearError(errors, status)) throw Exception("ClearCommError()");
    if (status.inQueue == 0) {
        if (!port_->WaitForInput(waitMs)) return 0;
        if (!port_->ClearError(errors, status)) throw Exception("ClearCommError()");
    }
    const size_t want = std::min<size_t>(status.inQueue, capacity);
    size_t got = 0;
    if (want > 0 && !port_->Read(buffer, want, got)) throw Exception("ReadFile()");
    return std::min(got, want);
}

bool Session::QuietLine() {
    uint8_t buffer[512];
    size_t length = 0;
    size_t frames = 0;
    const uint32_t begin = system_.TickCount();
    for (uint32_t elapsed = 0; frames == 0 && elapsed < kListenMs; elapsed = Elapsed(begin, system_.TickCount())) {
        // At most six bytes stay after each scan.
        length += ReadQueued(kListenMs - elapsed, buffer + length, sizeof buffer - length);
        frames = TakeFrames(buffer, length, nullptr).frames;
    }
    if (frames == 0) {
        port_->Purge(PurgeRxAbort | PurgeRxClear);
        return false;
    }
    LineSettings settings;
    const std::string rate = port_->GetState(settings) ? std::to_string(settings.baudRate) + " bit/s" : "this rate";
    log::Write(log::Channel::Protocol, log::Level::Info,
               path_ + ": the sensor sends its output at " + rate + ": M0, and the query once the line is quiet");
    WriteFrame(port_.get(), FrameStopContinuous);
    const uint32_t start = system_.TickCount();
    uint32_t lastBytes = start;
    for (;;) {
        const uint32_t now = system_.TickCount();
        if (Elapsed(lastBytes, now) >= kQuietMs) break;
        if (Elapsed(start, now) >= kQuietLimitMs) {
            log::Write(log::Channel::Protocol, log::Level::Info,
                       path_ + ": the line is not quiet; asking all the same");
            break;
        }
        if (ReadQueued(kQuietMs - Elapsed(lastBytes, now), buffer, sizeof buffer) > 0) lastBytes = system_.TickCount();
    }
    port_->Purge(PurgeAll);
    return true;
}

void Session::RestartStream() {
    log::Write(log::Channel::Protocol, log::Level::Info, path_ + ": M1: the output on again");
    WriteFrame(port_.get(), FrameStartContinuous);
}

QuietQuery::~QuietQuery() {
    if (!stopped_) return;
    try {
        session_.RestartStream();
    } catch (const Exception&) {
        // The query's own failure, if any, is what the user hears of.
    }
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
