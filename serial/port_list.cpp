/*
 * Lists the tty devices udev knows and turns COM names into device paths. SystemPorts copies each
 * udev device into a plain UdevRecord; PortInfoFromUdev, which makes no udev calls itself, rejects
 * the record or builds a PortInfo from it. ListPortInfo sorts these, drops repeated paths and
 * appends the simulator ports. ListSerialPorts keeps just the paths of that result, so it follows
 * the same filter and order.
 */
#include "serial/port_list.h"

#include <glob.h>
#include <libudev.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <sys/stat.h>

#include "serial/port_list_udev.h"
#include "serial/port_names.h"
#include "serial/text.h"

namespace zm4 {

namespace {

using text::IsDigit;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The value 0 to 15, or -1 for any other character, which Unescape tests before it combines two
// digits.
int HexDigit(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strips blanks only, not tabs or line ends. A text of nothing but blanks must return early, since
// substr throws when it starts at npos.
std::string Trim(std::string text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// udev's escaped form of a device string: "\x20" for a blank and so on.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure both digits exist before they are read. "a\x20b" becomes "a b",
        // while a cut-off "\x2" is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
            HexDigit(text[i + 3]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            // Three here and one from the loop step over the four characters of the escape.
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Property(const UdevRecord& record, const std::string& key) {
    const auto found = record.properties.find(key);
    return found == record.properties.end() ? std::string() : found->second;
}

// The vendor or model text (what "VENDOR" or "MODEL"): the hardware
// database's name, else the device's own string, unescaped, else its
// underscored form with blanks back.
std::string NameOf(const UdevRecord& record, const std::string& what) {
    // Trimming comes before the empty test, so a property of blanks alone also falls through to
    // the next source.
    std::string name = Trim(Property(record, "ID_" + what + "_FROM_DATABASE"));
    if (name.empty()) name = Trim(Unescape(Property(record, "ID_" + what + "_ENC")));
    if (name.empty()) {
        name = Property(record, "ID_" + what);
        std::replace(name.begin(), name.end(), '_', ' ');
        name = Trim(name);
    }
    return name;
}

// When udev cannot be set up or the scan fails, the result is an empty list, not an error.
std::vector<PortInfo> SystemPorts() {
    std::vector<PortInfo> ports;
    udev* u = udev_new();
    if (u == nullptr) return ports;
    udev_enumerate* e = udev_enumerate_new(u);
    if (e != nullptr && udev_enumerate_add_match_subsystem(e, "tty") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* device = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            // A device can vanish between the scan and this lookup; it is left out and the others
            // still count.
            if (device == nullptr) continue;
            UdevRecord record;
            if (const char* node = udev_device_get_devnode(device)) record.devnode = node;
            udev_list_entry* p = nullptr;
            udev_list_entry_foreach(p, udev_device_get_properties_list_entry(device)) {
                const char* value = udev_list_entry_get_value(p);
                // The map holds its own copies, because udev's strings go away with the device
                // released below.
                record.properties[udev_list_entry_get_name(p)] = value != nullptr ? value : "";
            }
            // The parent belongs to its child device in libudev, so it gets no unref of its own.
            record.hasParent = udev_device_get_parent(device) != nullptr;
            if (const char* type = udev_device_get_sysattr_value(device, "type")) record.uartType = type;
            if (auto info = PortInfoFromUdev(record)) ports.push_back(std::move(*info));
            udev_device_unref(device);
        }
    }
    if (e != nullptr) udev_enumerate_unref(e);
    udev_unref(u);
    return ports;
}

}  // namespace

// COM numbers start at 1 and ttyS numbers at 0: "com3" gives "/dev/ttyS2". Any other name comes
// back unchanged.
std::string PortPath(const std::string& name) {
    if (name.size() < 4 || Upper(name[0]) != 'C' || Upper(name[1]) != 'O' || Upper(name[2]) != 'M') return name;
    const char* first = name.data() + 3;
    const char* last = name.data() + name.size();
    if (!std::all_of(first, last, IsDigit)) return name;
    uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(first, last, n);
    // A number beyond 32 bits, such as COM4294967296, sets ec and the name is kept. Zero is
    // refused because n - 1 would wrap to 4294967295.
    if (ec != std::errc() || ptr != last || n == 0) return name;
    return "/dev/ttyS" + std::to_string(n - 1);
}

std::vector<std::string> ListSimulatorPorts(const char* pattern) {
    std::vector<std::string> names;
    glob_t found{};
    if (glob(pattern, 0, nullptr, &found) == 0) {
        for (size_t k = 0; k < found.gl_pathc; ++k) {
            struct stat st {};
            // stat follows symbolic links, so a link to a character device is listed under the
            // link's name, and a dangling link is skipped.
            if (stat(found.gl_pathv[k], &st) == 0 && S_ISCHR(st.st_mode)) names.emplace_back(found.gl_pathv[k]);
        }
    }
    globfree(&found);
    SortNatural(names);
    return names;
}

std::optional<PortInfo> PortInfoFromUdev(const UdevRecord& record) {
    // A UART slot that the kernel reserves whether or not a UART answers
    // there reports type 0 (PORT_UNKNOWN); opening it fails.
    if (record.devnode.empty() || !record.hasParent || Trim(record.uartType) == "0") return std::nullopt;
    PortInfo info;
    info.path = record.devnode;
    const std::string links = Property(record, "DEVLINKS");
    // Walks the blank-separated links and stops at the first by-id one; doubled blanks give an
    // empty link that matches nothing.
    for (size_t start = 0; start < links.size();) {
        size_t end = links.find(' ', start);
        if (end == std::string::npos) end = links.size();
        const std::string link = links.substr(start, end - start);
        if (link.rfind("/dev/serial/by-id/", 0) == 0) {
            info.byId = link;
            break;
        }
        start = end + 1;
    }
    const std::string vendor = NameOf(record, "VENDOR");
    const std::string model = NameOf(record, "MODEL");
    info.description = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
    const std::string vendorId = Property(record, "ID_VENDOR_ID");
    const std::string modelId = Property(record, "ID_MODEL_ID");
    // Both halves are needed, so the id is either complete or empty.
    if (!vendorId.empty() && !modelId.empty()) info.usbId = vendorId + ":" + modelId;
    return info;
}

std::vector<PortInfo> ListPortInfo() {
    std::vector<PortInfo> ports = SystemPorts();
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return NaturalLess(a.path, b.path); });
    // unique compares neighbours only, so it relies on the sort above to bring equal paths
    // together.
    ports.erase(
        std::unique(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.path == b.path; }),
        ports.end());
    for (std::string& sim : ListSimulatorPorts()) {
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.path == sim; });
        // sim is moved from only after the comparison has read it. Simulator ports follow the
        // system's ports and are not sorted in among them.
        if (!listed) ports.push_back(PortInfo{std::move(sim), {}, "simulated sensor", {}});
    }
    return ports;
}

std::vector<std::string> ListSerialPorts() {
    std::vector<std::string> names;
    for (PortInfo& info : ListPortInfo()) names.push_back(std::move(info.path));
    return names;
}

}  // namespace zm4
