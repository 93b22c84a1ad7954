// Port names: what the port list offers and how a name becomes a device path.
#pragma once

#include <string>
#include <vector>

#include "serial/port.h"

namespace zm4 {

// Where the simulator links its pseudo-terminals (it is started with
// --link /tmp/ttyZM4SIM0).
inline constexpr const char* SimulatorPortPattern = "/tmp/ttyZM4SIM*";

// The device path that opening name means: "COMn" (n >= 1, any letter case)
// is /dev/ttyS<n-1>; every other name is a path, returned unchanged.
std::string PortPath(const std::string& name);

// The entries matching pattern (a glob) that lead to a character device;
// links to nowhere are left out. Sorted with numbers in names compared by
// value (ttyZM4SIM2 before ttyZM4SIM10).
std::vector<std::string> ListSimulatorPorts(const char* pattern = SimulatorPortPattern);

// The system's serial ports: terminal devices with a device behind them
// (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*; not virtual consoles or
// pseudo-terminals, nor UART slots with no UART), sorted as
// ListSimulatorPorts sorts; then the simulator's ports.
std::vector<PortInfo> ListPortInfo();

// The paths of ListPortInfo.
std::vector<std::string> ListSerialPorts();

}  // namespace zm4
