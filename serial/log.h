// The core's log: a small sink that a front end installs (the window routes
// it into Qt's logging categories, zm4ctl to stderr with -v). Without a sink
// nothing is formatted: callers ask Enabled() before building a message, so
// the hot paths pay one load and a compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zm4::log {

enum class Channel { Serial, Protocol, Reception };
enum class Level { Debug, Info, Warning };

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool Enabled(Channel channel, Level level) const = 0;
    virtual void Write(Channel channel, Level level, std::string_view message) = 0;
};

// Install the sink (nullptr: log nothing). The caller keeps it alive.
void SetSink(Sink* sink);

bool Enabled(Channel channel, Level level);
void Write(Channel channel, Level level, std::string_view message);

// "02 4D 3F 03 71"
std::string Hex(const uint8_t* bytes, size_t count);

// The channel's name: "serial", "protocol", "reception".
const char* ChannelName(Channel channel);

}  // namespace zm4::log
