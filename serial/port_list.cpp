#include "serial/port_list.h"

#include <glob.h>
#include <sys/stat.h>

#include <QList>
#include <QSerialPortInfo>
#include <algorithm>
#include <charconv>
#include <cstdint>

namespace zm4 {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Order names as a person reads them: runs of digits compare by value, so
// ttyS2 comes before ttyS10. Equal values with different zero padding fall
// back to plain order, which keeps the order total.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && IsDigit(a[ie])) ++ie;
            while (je < b.size() && IsDigit(b[je])) ++je;
            size_t iz = i, jz = j;  // skip leading zeros
            while (iz + 1 < ie && a[iz] == '0') ++iz;
            while (jz + 1 < je && b[jz] == '0') ++jz;
            const size_t ilen = ie - iz, jlen = je - jz;
            if (ilen != jlen) return ilen < jlen;
            const int c = a.compare(iz, ilen, b, jz, jlen);
            if (c != 0) return c < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    if (i < a.size() || j < b.size()) return j < b.size();
    return a < b;
}

void SortNatural(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), NaturalLess);
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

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
