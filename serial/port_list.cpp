#include "serial/port_list.h"

#include <glob.h>
#include <sys/stat.h>

#include <QList>
#include <QSerialPortInfo>
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "serial/port_names.h"

namespace zm4 {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string PortPath(const std::string& name) {
    if (name.size() < 4 || Upper(name[0]) != 'C' || Upper(name[1]) != 'O' || Upper(name[2]) != 'M')
        return name;
    const char* first = name.data() + 3;
    const char* last = name.data() + name.size();
    if (!std::all_of(first, last, IsDigit)) return name;
    uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || ptr != last || n == 0) return name;
    return "/dev/ttyS" + std::to_string(n - 1);
}

std::vector<std::string> ListSimulatorPorts(const char* pattern) {
    std::vector<std::string> names;
    glob_t found{};
    if (glob(pattern, 0, nullptr, &found) == 0) {
        for (size_t k = 0; k < found.gl_pathc; ++k) {
            struct stat st{};
            if (stat(found.gl_pathv[k], &st) == 0 && S_ISCHR(st.st_mode)) names.emplace_back(found.gl_pathv[k]);
        }
    }
    globfree(&found);
    SortNatural(names);
    return names;
}

std::vector<std::string> ListSerialPorts() {
    std::vector<std::string> names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        const std::string path = info.systemLocation().toStdString();
        if (!path.empty()) names.push_back(path);
    }
    SortNatural(names);
    for (std::string& sim : ListSimulatorPorts())
        if (std::find(names.begin(), names.end(), sim) == names.end()) names.push_back(std::move(sim));
    return names;
}

}  // namespace zm4
