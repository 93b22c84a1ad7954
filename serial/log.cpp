#include "serial/log.h"

namespace zm4::log {

namespace {
Sink* g_sink = nullptr;
}

void SetSink(Sink* sink) { g_sink = sink; }

bool Enabled(Channel channel, Level level) { return g_sink != nullptr && g_sink->Enabled(channel, level); }

void Write(Channel channel, Level level, std::string_view message) {
    if (Enabled(channel, level)) g_sink->Write(channel, level, message);
}

std::string Hex(const uint8_t* bytes, size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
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
