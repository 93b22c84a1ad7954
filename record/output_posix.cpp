// The recorder's output on Linux: a non-blocking descriptor, so a pipe
// without room answers at once and the thread waits in poll, where an
// eventfd wakes it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>

#include "record/output.h"

namespace zm4 {
namespace {

class PosixOutput final : public RecordOutput {
public:
    PosixOutput(int fd, int wake) : fd_(fd), wake_(wake) {}
    ~PosixOutput() override {
        close(fd_);
        close(wake_);
    }

    long Write(const char* data, size_t size, std::string& error) override {
        for (;;) {
            const ssize_t n = write(fd_, data, size);
            if (n > 0) return static_cast<long>(n);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            error = n < 0 ? std::strerror(errno) : "nothing written";
            return -1;
        }
    }

    bool WaitForRoom(std::string& error) override {
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }

    void Wake() override {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
    }

private:
    int fd_;
    int wake_;
};

}  // namespace

std::unique_ptr<RecordOutput> RecordOutput::Open(const std::string& path, std::string& error) {
    // Non-blocking: opening a pipe that nobody reads would otherwise wait
    // for a reader (here it fails with ENXIO), and its writes for room.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        error = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<PosixOutput>(fd, wake);
}

}  // namespace zm4
