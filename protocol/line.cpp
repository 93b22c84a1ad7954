#include "protocol/line.h"

#include <string>

#include "serial/log.h"

namespace zm4 {

bool SetLineRate(Port* port, uint32_t rate, uint32_t recordLength) {
    if (port == nullptr) return false;
    LineSettings settings;
    if (!port->GetState(settings)) return false;
    if (recordLength != 0) settings.length = recordLength;
    Set8N1(settings);
    settings.baudRate = rate;
    const bool ok = port->SetState(settings);
    if (log::Enabled(log::Channel::Serial, log::Level::Info)) {
        std::string text = "rate " + std::to_string(rate);
        text += ok ? " set" : " not set: " + port->Error().reason;
        log::Write(log::Channel::Serial, log::Level::Info, text);
    }
    return ok;
}

}  // namespace zm4
