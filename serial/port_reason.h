// Why a port call failed, in words for a person. Part of the Linux backend.
//
// Messages are the system's own, always in English: nothing a user sees
// follows the locale. A failed open says what stands in the way (the device
// missing, the group that may open it, the process holding it). The pure
// parts take plain facts, so tests can feed them cases no machine here has.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "serial/port.h"
#include "serial/system_message.h"

namespace zm4 {

// A call that failed with error (errno): kind Other, the number, its message.
PortError SystemFailure(int error);

// The line was hung up (device unplugged, pseudo-terminal's other end closed).
PortError HungUpFailure();

// Why opening path failed with error (errno). Looks at the device node, the
// user's groups and /proc:
//   ENOENT, ENOTDIR         Missing     "does not exist"
//   EACCES, EPERM           NoPermission "no permission (group G; ...)", see
//                                        NoPermissionReason
//   EBUSY, EWOULDBLOCK      Busy        "busy (pid N NAME)", see BusyReason
//   ENOTTY, EISDIR          NotSerial   "not a serial device"
//   ENXIO, ENODEV           Missing     the system's message
//   anything else           Other       the system's message
// The code is always error.
PortError OpenFailure(const std::string& path, int error);

// What decides a refused open: the device's group and the user's place in it.
struct GroupFacts {
    std::string group;               // the device's group, by name (its number if it has none)
    bool groupMayReadWrite = false;  // the group's mode bits grant read and write
    bool inProcess = false;          // this process has the group
    bool inAccount = false;          // the user's account has it (from the next login)
};

// "no permission (group G; the group may not read and write)"
// "no permission (group G; you are in it)"            (something else refuses)
// "no permission (group G; you are in it, log in again)"
// "no permission (group G; you are not in it)"
std::string NoPermissionReason(const GroupFacts& facts);

// The process holding a lock on the file (st_dev dev, st_ino ino) according
// to the text of /proc/locks; flock holders win over other lock kinds. 0 when
// none is listed. Waiters (the "->" lines) hold nothing.
pid_t LockHolder(std::string_view procLocks, dev_t dev, ino_t ino);

// "busy (pid 1234 picocom)"; "busy (pid 1234)" without a name; "busy"
// without a pid.
std::string BusyReason(pid_t pid, std::string_view name);

}  // namespace zm4
