#include "serial/open_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sys/file.h>
#include <sys/ioctl.h>

#include "serial/port_reason.h"
#include "serial/termios2.h"

namespace zm4 {

namespace {

// Close keeping errno for the reason.
void CloseKeepingErrno(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

}  // namespace

bool RawLine(int fd) { return MakeRaw(fd); }

int OpenExclusive(const std::string& path, PortError& why, LineSetup setup) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = OpenFailure(path, errno);
        return -1;
    }
    if (!isatty(fd)) {
        close(fd);
        why = OpenFailure(path, ENOTTY);
        return -1;
    }
    // flock binds tools that honour it (and root, whom TIOCEXCL lets
    // through). The holder is looked up after our descriptor is closed, so a
    // holder within this process is found too.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        CloseKeepingErrno(fd);
        why = OpenFailure(path, errno);
        return -1;
    }
    // TIOCEXCL turns away later opens by programs that do not use flock.
    // Drivers that do not know it answer EINVAL or ENOTTY; flock suffices.
    if (ioctl(fd, TIOCEXCL) != 0 && errno != EINVAL && errno != ENOTTY) {
        CloseKeepingErrno(fd);
        why = OpenFailure(path, errno);
        return -1;
    }
    // From here on the port is taken: every failure gives it back as a
    // normal close does.
    if (!setup(fd)) {
        const int error = errno;
        ReleaseExclusive(fd);
        why = OpenFailure(path, error);
        return -1;
    }
    why = {};
    return fd;
}

void ReleaseExclusive(int fd) {
    ioctl(fd, TIOCNXCL);
    close(fd);
}

}  // namespace zm4
