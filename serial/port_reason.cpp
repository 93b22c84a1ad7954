/*
 * Turns the errno of a failed port call into a PortError with an English reason. OpenFailure picks
 * the kind; for a refused or busy device it goes on to gather facts from the node, the group
 * database and /proc. NoPermission and Busy do that gathering, then hand plain values to
 * NoPermissionReason, LockHolder and BusyReason, which touch no system state. A lookup that fails
 * along the way only makes the text less specific; the kind and the code stay as they were.
 */
#include "serial/port_reason.h"

#include <dirent.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "serial/text.h"

namespace zm4 {

namespace {

// Reads to the end of the stream instead of asking for a size, since /proc files report a size of
// 0. A file that cannot be opened gives an empty string, which callers take as nothing found.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A decimal process number, or 0 for anything else (".", "self", "12x").
pid_t ParsePid(std::string_view text) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

// A number in the given base, the whole text; false otherwise.
template <typename T>
bool ParseWhole(std::string_view text, T& value, int base) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string GroupName(gid_t gid) {
    std::vector<char> buf(4096);
    group entry{};
    group* found = nullptr;
    // ERANGE means the buffer is too small for the entry. It doubles from 4096 bytes and stops
    // growing at 1 MiB; if nothing was found by then, the number stands in for the name.
    while (getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found != nullptr ? std::string(found->gr_name) : std::to_string(gid);
}

bool ProcessHasGroup(gid_t gid) {
    // The effective group is checked by itself because POSIX leaves open whether getgroups
    // includes it.
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The groups the user's account has in the group database: what a fresh
// login would give.
bool AccountHasGroup(gid_t gid) {
    std::vector<char> buf(4096);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found == nullptr) return false;
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    // When the array is too small, getgrouplist returns -1 and puts the needed count in n, so the
    // next call has room. With 80 groups the first call fails at 64 and the second fits.
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0 && n > static_cast<int>(groups.size()))
        groups.resize(static_cast<size_t>(n));
    n = std::clamp(n, 0, static_cast<int>(groups.size()));
    return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

std::string NoPermission(const std::string& path) {
    struct stat st {};
    // Without the node's data there is no group to name, so the short text has to do.
    if (stat(path.c_str(), &st) != 0) return "no permission";
    GroupFacts facts;
    facts.group = GroupName(st.st_gid);
    facts.groupMayReadWrite = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    facts.inProcess = ProcessHasGroup(st.st_gid);
    // Membership in the process settles it, which saves the database lookup.
    facts.inAccount = facts.inProcess || AccountHasGroup(st.st_gid);
    return NoPermissionReason(facts);
}

// A process that has the device open: the lowest pid among those whose
// open files include the same character device, under any node name.
pid_t OpenedBy(dev_t rdev) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t holder = 0;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = ParsePid(entry->d_name);
        // The order of readdir is not relied on: with holder 900, pid 1200 is skipped but 300 is
        // still examined and may replace it.
        if (pid == 0 || (holder != 0 && pid > holder)) continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());  // fails for other users' processes unless root
        if (fds == nullptr) continue;
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            struct stat st {};
            // stat follows the /proc link to the open file itself, and comparing device numbers
            // instead of paths finds it under another node name too.
            if (stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
                holder = pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return holder;
}

std::string Busy(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return BusyReason(0, {});
    pid_t pid = LockHolder(ReadFile("/proc/locks"), st.st_dev, st.st_ino);
    // The holder may have ended since; then look for whoever has it open.
    if (pid != 0 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) pid = 0;
    // A device can be busy with no lock listed, so the slower walk through /proc runs only when
    // the lock table gives no living holder.
    if (pid == 0 && S_ISCHR(st.st_mode)) pid = OpenedBy(st.st_rdev);
    if (pid == 0) return BusyReason(0, {});
    // If the process ends before this read, the name is empty and BusyReason gives the pid alone.
    std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return BusyReason(pid, name);
}

}  // namespace

std::string SystemMessage(int error) {
    // Made once and kept for the life of the process, so that strerror_l ignores the locale the
    // program has set.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c == static_cast<locale_t>(0)) return "error " + std::to_string(error);
    return strerror_l(error, c);
}

PortError SystemFailure(int error) { return {PortFailure::Other, error, SystemMessage(error)}; }

PortError HungUpFailure() { return {PortFailure::Other, EIO, "the line was hung up"}; }

PortError OpenFailure(const std::string& path, int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return {PortFailure::Missing, error, "does not exist"};
        case ENXIO:
        case ENODEV:
            return {PortFailure::Missing, error, SystemMessage(error)};
        case EACCES:
        case EPERM:
            return {PortFailure::NoPermission, error, NoPermission(path)};
        case EBUSY:
        case EWOULDBLOCK:
            return {PortFailure::Busy, error, Busy(path)};
        case ENOTTY:
        case EISDIR:
            return {PortFailure::NotSerial, error, "not a serial device"};
        default:
            return SystemFailure(error);
    }
}

std::string NoPermissionReason(const GroupFacts& facts) {
    std::string text = "no permission (group " + facts.group + "; ";
    // The mode bits come first: when they deny the group, being a member would not help. A process
    // lacking a group that its account has gets "log in again".
    if (!facts.groupMayReadWrite)
        text += "the group may not read and write";
    else if (facts.inProcess)
        text += "you are in it";
    else if (facts.inAccount)
        text += "you are in it, log in again";
    else
        text += "you are not in it";
    return text + ")";
}

pid_t LockHolder(std::string_view procLocks, dev_t dev, ino_t ino) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:4 0 EOF": the device's major and
    // minor number in hex, the inode in decimal.
    pid_t other = 0;
    size_t start = 0;
    while (start < procLocks.size()) {
        size_t end = procLocks.find('\n', start);
        if (end == std::string_view::npos) end = procLocks.size();
        const auto words = text::Words(procLocks.substr(start, end - start));
        start = end + 1;
        // In the sample line words[4] is the pid 1234 and words[5] is 00:19:4, read as major 0,
        // minor 25 (hex 19) and inode 4. Shorter lines are skipped.
        if (words.size() < 6 || words[1] == "->") continue;
        const std::string_view file = words[5];
        const size_t c1 = file.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : file.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (!ParseWhole(file.substr(0, c1), major, 16) || !ParseWhole(file.substr(c1 + 1, c2 - c1 - 1), minor, 16) ||
            !ParseWhole(file.substr(c2 + 1), inode, 10))
            continue;
        if (makedev(major, minor) != dev || inode != ino) continue;
        const pid_t pid = ParsePid(words[4]);  // open file description locks show -1
        if (pid == 0) continue;
        // A flock entry ends the search, while the first holder of another kind is only
        // remembered: a POSIX lock by 500 followed by a FLOCK by 700 gives 700.
        if (words[1] == "FLOCK") return pid;
        if (other == 0) other = pid;
    }
    return other;
}

std::string BusyReason(pid_t pid, std::string_view name) {
    if (pid <= 0) return "busy";
    std::string text = "busy (pid " + std::to_string(pid);
    if (!name.empty()) {
        text += ' ';
        text += name;
    }
    return text + ")";
}

}  // namespace zm4
