// The port list's reading of udev's records, apart from libudev itself so
// that tests can feed it records of devices this machine does not have.
// Internal to serial/ and its tests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "serial/port_list.h"

namespace zm4 {

// What udev tells about one device of the tty subsystem.
struct UdevRecord {
    std::string devnode;                            // /dev/ttyUSB0; empty when it has no node
    std::map<std::string, std::string> properties;  // ID_MODEL, ID_VENDOR_ID, DEVLINKS, ...
    bool hasParent = false;  // a device behind it (virtual consoles, ptmx and the like have none)
    std::string uartType;    // the "type" attribute of a UART slot ("0": no UART there); empty if none
};

// The port list entry of a record; none for a terminal that is not a serial
// port (no node, no device behind it, a UART slot with no UART).
// description: the vendor and the model, each taken from the hardware
// database, else from the device's own strings (ID_*_ENC, ID_*). usbId:
// ID_VENDOR_ID:ID_MODEL_ID when both are known. byId: the DEVLINKS entry
// under /dev/serial/by-id/.
std::optional<PortInfo> PortInfoFromUdev(const UdevRecord& record);

}  // namespace zm4
