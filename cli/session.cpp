#include "cli/session.h"

#include <algorithm>
#include <cstdio>

#include "cli/platform.h"
#include "protocol/exception.h"
#include "protocol/hunt.h"
#include "protocol/readout.h"
#include "serial/log.h"

namespace zm4::cli {

Session::Session(SerialSystem& system, const std::string& path) : path_(path), link_(system) {
    PortError why;
    port_ = system.Open(path, why);
    if (!port_) throw Failure{ExitCannotOpen, path + ": cannot open: " + why.reason};
    link_.SetPort(port_.get());
}

void Session::SetRate(uint32_t rate) {
    // The window looks at no result here; a script needs to know.
    if (!link_.SetRate(rate, 28))
        throw Failure{ExitFailed, path_ + ": rate " + std::to_string(rate) + " not taken: " + link_.LastError().reason};
}

void Session::SetRateAndPurge(uint32_t rate) {
    SetRate(rate);
    // As the window does, without looking: a port that fails here fails
    // the next call, which tells why.
    link_.PurgeAll();
}

namespace {

// Longer than the gap between two readings of the continuous output.
constexpr uint32_t kListenMs = 50;
// The output has ended when the line stays quiet this long (the hunt's
// silence), but a sensor that goes on is not waited for longer than the limit.
constexpr uint32_t kQuietMs = RateHunt::SilenceMs;
constexpr uint32_t kQuietLimitMs = 2000;

// One read pass that waits up to waitMs for input.
ReadTuning Listening(uint32_t waitMs, size_t bytes) { return ReadTuning{bytes, waitMs, 0, 0}; }

}  // namespace

bool Session::QuietLine() {
    uint8_t buffer[512];
    size_t length = 0;
    size_t frames = 0;
    SerialSystem& clock = link_.system();
    const uint32_t begin = clock.TickCount();
    for (uint32_t elapsed = 0; frames == 0 && elapsed < kListenMs; elapsed = Elapsed(begin, clock.TickCount())) {
        // At most six bytes stay after each pass.
        frames = link_.Read(buffer, sizeof buffer, length, Listening(kListenMs - elapsed, sizeof buffer), nullptr)
                     .scan.frames;
    }
    if (frames == 0) {
        port_->Purge(PurgeRxAbort | PurgeRxClear);
        return false;
    }
    LineSettings settings;
    const std::string rate = port_->GetState(settings) ? std::to_string(settings.baudRate) + " bit/s" : "this rate";
    log::Write(log::Channel::Protocol, log::Level::Info,
               path_ + ": the sensor sends its output at " + rate + ": M0, and the query once the line is quiet");
    link_.Write(FrameStopContinuous);
    const uint32_t start = clock.TickCount();
    uint32_t lastBytes = start;
    for (;;) {
        const uint32_t now = clock.TickCount();
        if (Elapsed(lastBytes, now) >= kQuietMs) break;
        if (Elapsed(start, now) >= kQuietLimitMs) {
            log::Write(log::Channel::Protocol, log::Level::Info,
                       path_ + ": the line is not quiet; asking all the same");
            break;
        }
        length = 0;
        if (link_
                .Read(buffer, sizeof buffer, length, Listening(kQuietMs - Elapsed(lastBytes, now), sizeof buffer),
                      nullptr)
                .got > 0)
            lastBytes = clock.TickCount();
    }
    link_.PurgeAll();
    return true;
}

void Session::RestartStream() {
    log::Write(log::Channel::Protocol, log::Level::Info, path_ + ": M1: the output on again");
    link_.Write(FrameStartContinuous);
}

QuietQuery::~QuietQuery() {
    if (!stopped_) return;
    try {
        session_.RestartStream();
    } catch (const Exception&) {
        // The query's own failure, if any, is what the user hears of.
    }
}

std::string FailureText(const std::string& path, const Exception& failure) {
    std::string text = path + ": " + failure.what();
    if (failure.HasReason()) text += ": " + ReasonWords(failure.Reason());
    return text;
}

bool Print(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace zm4::cli
