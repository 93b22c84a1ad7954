// zm4ctl ports: the system's serial ports and whether each can be opened.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/session.h"

namespace zm4::cli {

namespace {

// The system's ports with their by-id names, descriptions and USB ids.
std::vector<PortInfo> SystemPorts(SerialSystem& system) { return system.ListPortInfo(); }

// "ok", or why the port cannot be opened now: busy and by whom, no
// permission, the system's reason.
std::string Status(SerialSystem& system, const std::string& path) {
    PortError why;
    return system.Open(path, why) ? std::string("ok") : why.reason;
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

int Ports(SerialSystem& system, bool json) {
    const std::vector<PortInfo> ports = SystemPorts(system);
    std::vector<std::string> status;
    for (const PortInfo& p : ports) status.push_back(Status(system, p.path));

    std::string out;
    if (json) {
        out = "[";
        for (size_t i = 0; i < ports.size(); ++i) {
            const PortInfo& p = ports[i];
            out += i == 0 ? "\n  " : ",\n  ";
            out += "{\"path\": " + JsonString(p.path) + ", \"byId\": " + JsonString(p.byId) +
                   ", \"description\": " + JsonString(p.description) + ", \"usbId\": " + JsonString(p.usbId) +
                   ", \"status\": " + JsonString(status[i]) + "}";
        }
        out += ports.empty() ? "]\n" : "\n]\n";
    } else {
        // Columns as wide as their longest entry; the status last, whole.
        size_t w[3] = {0, 0, 0};
        for (const PortInfo& p : ports) {
            w[0] = std::max(w[0], p.path.size());
            w[1] = std::max(w[1], OrDash(p.byId).size());
            w[2] = std::max(w[2], OrDash(p.description).size());
        }
        for (size_t i = 0; i < ports.size(); ++i) {
            const std::string cells[3] = {ports[i].path, OrDash(ports[i].byId), OrDash(ports[i].description)};
            for (int c = 0; c < 3; ++c) {
                out += cells[c];
                out.append(w[c] - cells[c].size() + 2, ' ');
            }
            out += status[i] + "\n";
        }
    }
    if (!Print(out)) throw Failure{ExitFailed, "stdout: write failed"};
    return ExitOk;
}

}  // namespace zm4::cli
