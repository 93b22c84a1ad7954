// The serial port over a Linux terminal device.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "serial/clock.h"
#include "serial/port.h"
#include "serial/port_list.h"
#include "serial/termios2.h"

namespace zm4 {

namespace {

// How long one Write may wait for room in the driver's output buffer. A
// frame is a few bytes, so only a stalled line (flow control, a peer that
// does not read) takes that long, and then the write fails.
constexpr int WriteWaitMs = 100;

// A rate read back within this fraction of the one asked for is taken as
// set: some drivers report the rate their divisor gives. Further away, the
// driver substituted another rate and the two ends would not meet.
constexpr uint32_t RateToleranceDivisor = 40;  // 2.5 %

class PosixPort : public Port {
public:
    explicit PosixPort(int fd) : fd_(fd) {
        // Drivers without line counters (pseudo-terminals, some USB
        // adapters) refuse TIOCGICOUNT; their error mask is always 0.
        hasCounters_ = ioctl(fd_, TIOCGICOUNT, &counts_) == 0;
    }
    ~PosixPort() override {
        // The exclusive flag outlives our descriptor on a terminal that stays
        // alive (a pseudo-terminal whose master is open): clear it, or the
        // next non-root open is refused.
        ioctl(fd_, TIOCNXCL);
        close(fd_);  // also releases the flock
    }
    PosixPort(const PosixPort&) = delete;
    PosixPort& operator=(const PosixPort&) = delete;

    bool GetState(LineSettings& settings) override {
        TermiosLine line;
        if (!ReadTermiosLine(fd_, line)) return false;
        settings.baudRate = line.rate;
        settings.byteSize = line.byteSize;
        settings.parity = line.parity;
        settings.stopBits = line.stopBits;
        return true;
    }

    bool SetState(const LineSettings& settings) override {
        const TermiosLine line{settings.baudRate, settings.byteSize, settings.parity, settings.stopBits};
        uint32_t rateSet = 0;
        if (!WriteTermiosLine(fd_, line, rateSet)) return false;
        const uint32_t diff = rateSet > line.rate ? rateSet - line.rate : line.rate - rateSet;
        return diff <= line.rate / RateToleranceDivisor;
    }

    bool Purge(uint32_t flags) override {
        const bool tx = flags & (PurgeTxAbort | PurgeTxClear);
        const bool rx = flags & (PurgeRxAbort | PurgeRxClear);
        if (!tx && !rx) return true;
        return tcflush(fd_, tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH) == 0;
    }

    bool ClearError(uint32_t& errors, PortStatus& status) override {
        errors = 0;
        if (hasCounters_) {
            serial_icounter_struct now{};
            if (ioctl(fd_, TIOCGICOUNT, &now) == 0) {
                errors = ErrorsSince(now);
                counts_ = now;
            } else if (Gone(errno)) {
                return false;
            } else {
                hasCounters_ = false;
            }
        }
        int queued = 0;
        if (ioctl(fd_, FIONREAD, &queued) != 0) return false;
        status.inQueue = queued > 0 ? static_cast<uint32_t>(queued) : 0;
        return true;
    }

    bool Write(const uint8_t* data, size_t count, size_t& written) override {
        written = 0;
        const uint64_t deadline = MonotonicMs() + WriteWaitMs;
        while (written < count) {
            const ssize_t n = write(fd_, data + written, count - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            const uint64_t now = MonotonicMs();
            if (now >= deadline) return false;
            pollfd p{fd_, POLLOUT, 0};
            const int r = poll(&p, 1, static_cast<int>(deadline - now));
            if (r < 0 && errno != EINTR) return false;
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        }
        return true;
    }

    bool Read(uint8_t* data, size_t count, size_t& got) override {
        got = 0;
        while (got < count) {
            const ssize_t n = read(fd_, data + got, count - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n == 0) {
                // End of file on a terminal in this mode: the line was hung
                // up (device unplugged, pseudo-terminal master closed).
                return got > 0;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            } else if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    bool WaitForInput(uint32_t timeoutMs) override {
        int queued = 0;
        if (ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) {
            // poll would answer at once while the rest of a frame is on
            // its way: rest instead.
            if (timeoutMs > 0) poll(nullptr, 0, 1);
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<uint32_t>(timeoutMs, 1u << 30)));
        return r != 0;  // input, a hang-up or an error; a signal wakes it too
    }

private:
    static bool Gone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

    uint32_t ErrorsSince(const serial_icounter_struct& now) const {
        // The counters only grow (and may wrap), so any difference is news.
        auto moved = [](int before, int after) { return static_cast<unsigned>(after) != static_cast<unsigned>(before); };
        uint32_t errors = 0;
        if (moved(counts_.brk, now.brk)) errors |= LineBreak;
        if (moved(counts_.frame, now.frame)) errors |= LineFrame;
        if (moved(counts_.parity, now.parity)) errors |= LineParity;
        if (moved(counts_.overrun, now.overrun)) errors |= LineOverrun;
        if (moved(counts_.buf_overrun, now.buf_overrun)) errors |= LineBufferOverrun;
        return errors;
    }

    int fd_;
    bool hasCounters_ = false;
    serial_icounter_struct counts_{};
};

class PosixSystem : public SerialSystem {
public:
    std::unique_ptr<Port> Open(const std::string& name, PortError& why) override {
        why = {};
        const std::string path = PortPath(name);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            why = {PortFailure::Other, errno, std::strerror(errno)};
            return nullptr;
        }
        if (!isatty(fd) || !TakeExclusive(fd) || !MakeRaw(fd)) {
            why = {PortFailure::Other, errno, std::strerror(errno)};
            close(fd);
            return nullptr;
        }
        return std::make_unique<PosixPort>(fd);
    }

    std::vector<std::string> ListPorts() override { return ListSerialPorts(); }

    uint32_t TickCount() override { return static_cast<uint32_t>(MonotonicMs()); }

private:
    static bool TakeExclusive(int fd) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        // TIOCEXCL turns away later opens by other programs that do not use
        // flock, but not root's, hence the flock above. Pseudo-terminals and
        // some drivers do not know it: EINVAL or ENOTTY, and flock suffices.
        if (ioctl(fd, TIOCEXCL) != 0 && errno != EINVAL && errno != ENOTTY) return false;
        return true;
    }
};

}  // namespace

uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::unique_ptr<SerialSystem> MakeSystem() { return std::make_unique<PosixSystem>(); }

}  // namespace zm4
