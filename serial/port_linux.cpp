// The serial port over a Linux terminal device. How a device is taken and
// given back is in open_linux.cpp, the reasons of failures in
// port_reason.cpp, the termios2 calls in termios2.cpp.
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <linux/serial.h>
#include <string>
#include <sys/ioctl.h>
#include <utility>

#include "serial/clock.h"
#include "serial/log.h"
#include "serial/open_linux.h"
#include "serial/port.h"
#include "serial/port_list.h"
#include "serial/port_reason.h"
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

void Log(const std::string& message) { log::Write(log::Channel::Serial, log::Level::Info, message); }

bool LogOn() { return log::Enabled(log::Channel::Serial, log::Level::Info); }

class LinuxPort : public Port {
public:
    LinuxPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
        // Drivers without line counters (pseudo-terminals, some USB
        // adapters) refuse TIOCGICOUNT; their error mask is always 0.
        hasCounters_ = ioctl(fd_, TIOCGICOUNT, &counts_) == 0;
        ReadTermiosRate(fd_, rate_);
    }
    ~LinuxPort() override {
        ReleaseExclusive(fd_);
        if (LogOn()) Log("close " + path_);
    }
    LinuxPort(const LinuxPort&) = delete;
    LinuxPort& operator=(const LinuxPort&) = delete;

    bool GetState(LineSettings& settings) override {
        TermiosLine line;
        if (!ReadTermiosLine(fd_, line)) return FailErrno("reading the line settings");
        settings.baudRate = line.rate;
        settings.byteSize = line.byteSize;
        settings.parity = line.parity;
        settings.stopBits = line.stopBits;
        return true;
    }

    bool SetState(const LineSettings& settings) override {
        const TermiosLine line{settings.baudRate, settings.byteSize, settings.parity, settings.stopBits};
        uint32_t rateSet = 0;
        if (!WriteTermiosLine(fd_, line, rateSet)) return FailErrno("setting the line");
        if (LogOn())
            Log(path_ + ": rate " + std::to_string(line.rate) + " bit/s asked, " + std::to_string(rateSet) + " set");
        rate_ = rateSet;
        const uint32_t diff = rateSet > line.rate ? rateSet - line.rate : line.rate - rateSet;
        if (diff <= line.rate / RateToleranceDivisor) return true;
        return Fail("setting the line",
                    {PortFailure::RateRefused, 0, "the driver kept " + std::to_string(rateSet) + " bit/s"});
    }

    bool Purge(uint32_t flags) override {
        const bool tx = flags & (PurgeTxAbort | PurgeTxClear);
        const bool rx = flags & (PurgeRxAbort | PurgeRxClear);
        if (!tx && !rx) return true;
        if (tcflush(fd_, tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH) == 0) return true;
        return FailErrno("purging");
    }

    bool ClearError(uint32_t& errors, PortStatus& status) override {
        errors = 0;
        if (hasCounters_) {
            serial_icounter_struct now{};
            if (ioctl(fd_, TIOCGICOUNT, &now) == 0) {
                errors = ErrorsSince(now);
                counts_ = now;
            } else if (Gone(errno)) {
                return FailErrno("reading the line errors");
            } else {
                hasCounters_ = false;
            }
        }
        int queued = 0;
        if (ioctl(fd_, FIONREAD, &queued) != 0) return FailErrno("reading the input queue");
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
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno("writing");
            const uint64_t now = MonotonicMs();
            if (now >= deadline)
                return Fail("writing", {PortFailure::Other, EAGAIN,
                                        "the line took nothing for " + std::to_string(WriteWaitMs) + " ms"});
            pollfd p{fd_, POLLOUT, 0};
            const int r = poll(&p, 1, static_cast<int>(deadline - now));
            if (r < 0 && errno != EINTR) return FailErrno("writing");
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Fail("writing", HungUpFailure());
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
                return got > 0 || Fail("reading", HungUpFailure());
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            } else if (errno != EINTR) {
                return FailErrno("reading");
            }
        }
        return true;
    }

    int Descriptor() const override { return fd_; }

    bool WaitForInput(uint32_t timeoutMs, size_t minBytes = 1) override {
        const uint64_t deadline = MonotonicNs() + uint64_t{timeoutMs} * 1000000u;
        for (;;) {
            int queued = 0;
            if (ioctl(fd_, FIONREAD, &queued) != 0) return true;  // the next call tells
            if (queued > 0 && static_cast<size_t>(queued) >= minBytes) return true;
            const uint64_t now = MonotonicNs();
            if (now >= deadline) return false;
            const uint64_t left = deadline - now;
            if (queued == 0) {
                // Nothing yet: the driver wakes us at the first byte.
                pollfd p{fd_, POLLIN, 0};
                const int r = poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
                if (r == 0) return false;
                if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
                continue;
            }
            // Part of it is here: poll would answer at once while the rest
            // is on its way, so rest for as long as the rest takes on the
            // line (ten bits a byte), or what is left of the wait.
            const uint64_t rest = std::min<uint64_t>(left, (minBytes - static_cast<size_t>(queued)) * ByteNs());
            const timespec pause{static_cast<time_t>(rest / 1000000000u), static_cast<long>(rest % 1000000000u)};
            nanosleep(&pause, nullptr);
        }
    }

private:
    // The time a byte takes on the line; a millisecond when the rate is not known.
    uint64_t ByteNs() const { return rate_ > 0 ? 10000000000u / rate_ : 1000000u; }

    static bool Gone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

    // Keep the reason of a failed call and log it; false, for returning.
    bool Fail(const char* what, PortError error) {
        error_ = std::move(error);
        if (LogOn()) Log(path_ + ": " + what + " failed: " + error_.reason);
        return false;
    }
    bool FailErrno(const char* what) { return Fail(what, SystemFailure(errno)); }

    uint32_t ErrorsSince(const serial_icounter_struct& now) const {
        // The counters only grow (and may wrap), so any difference is news.
        auto moved = [](int before, int after) {
            return static_cast<unsigned>(after) != static_cast<unsigned>(before);
        };
        uint32_t errors = 0;
        if (moved(counts_.brk, now.brk)) errors |= LineBreak;
        if (moved(counts_.frame, now.frame)) errors |= LineFrame;
        if (moved(counts_.parity, now.parity)) errors |= LineParity;
        if (moved(counts_.overrun, now.overrun)) errors |= LineOverrun;
        if (moved(counts_.buf_overrun, now.buf_overrun)) errors |= LineBufferOverrun;
        return errors;
    }

    int fd_;
    std::string path_;
    bool hasCounters_ = false;
    serial_icounter_struct counts_{};
    uint32_t rate_ = 0;  // the rate the line is at, as read back
};

class LinuxSystem : public SerialSystem {
public:
    std::unique_ptr<Port> Open(const std::string& name, PortError& why) override {
        const std::string path = PortPath(name);
        const int fd = OpenExclusive(path, why);
        if (fd < 0) {
            if (LogOn()) Log(path + ": cannot open: " + why.reason);
            return nullptr;
        }
        if (LogOn()) {
            uint32_t rate = 0;
            const bool known = ReadTermiosRate(fd, rate);
            Log("open " + path + (known ? " at " + std::to_string(rate) + " bit/s" : std::string()));
        }
        return std::make_unique<LinuxPort>(fd, path);
    }

    std::vector<std::string> ListPorts() override { return ListSerialPorts(); }
    std::vector<PortInfo> ListPortInfo() override { return zm4::ListPortInfo(); }

    uint32_t TickCount() override { return static_cast<uint32_t>(MonotonicMs()); }
};

}  // namespace

std::unique_ptr<SerialSystem> MakeSystem() { return std::make_unique<LinuxSystem>(); }

}  // namespace zm4
