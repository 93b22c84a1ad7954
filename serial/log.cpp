/*
 * Passes messages to the sink held in one atomic pointer, and turns bytes and channels into text.
 */
#include "serial/log.h"

#include <atomic>

namespace zm4::log {

namespace {
// The port's reader thread logs too.
std::atomic<Sink*> g_sink = nullptr;
}  // namespace

void SetSink(Sink* sink) { g_sink.store(sink); }

bool Enabled(Channel channel, Level level) {
    Sink* sink = g_sink.load();
    return sink != nullptr && sink->Enabled(channel, level);
}

void Write(Channel channel, Level level, std::string_view message) {
    // One load serves the null test and both calls, so a concurrent SetSink(nullptr) cannot put a
    // null between them.
    Sink* sink = g_sink.load();
    if (sink != nullptr && sink->Enabled(channel, level)) sink->Write(channel, level, message);
}

std::string Hex(const uint8_t* bytes, size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Two digits and a blank per byte, one character over: 3 bytes give 8. Count 0 gives an empty
    // text.
    text.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

const char* ChannelName(Channel channel) {
    switch (channel) {
        case Channel::Serial:
            return "serial";
        case Channel::Protocol:
            return "protocol";
        case Channel::Reception:
            return "reception";
    }
    return "?";
}

}  // namespace zm4::log
