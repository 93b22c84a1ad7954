#include "protocol/line.h"

namespace zm4 {

bool SetLineRate(Port* port, uint32_t rate, uint32_t recordLength) {
    if (port == nullptr) return false;
    LineSettings settings;
    if (!port->GetState(settings)) return false;
    if (recordLength != 0) settings.length = recordLength;
    Set8N1(settings);
    settings.baudRate = rate;
    // The backend logs the rate asked and the rate set.
    return port->SetState(settings);
}

}  // namespace zm4
