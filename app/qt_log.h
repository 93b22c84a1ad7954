// The core's log in Qt's logging categories zm4.serial, zm4.protocol and
// zm4.reception, all off by default; QT_LOGGING_RULES="zm4.*=true" turns
// them on (frames as hex at debug level, the rest at info and warning).
#pragma once

#include "serial/log.h"

class QtLogSink : public zm4::log::Sink {
public:
    QtLogSink();
    ~QtLogSink() override;
    bool Enabled(zm4::log::Channel channel, zm4::log::Level level) const override;
    void Write(zm4::log::Channel channel, zm4::log::Level level, std::string_view message) override;
};
