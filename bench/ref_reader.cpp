// The reference for the reception loop's processor time: a plain reader of
// the same stream. It sets the line raw at the rate, then for S seconds
// waits with poll() and reads what came, counting frames, nothing else.
//
//   ref_reader PATH RATE SECONDS
//
// Prints one line: frames=N bytes=B cpu_s=C wall_s=W
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <vector>

#include "protocol/scanner.h"
#include "serial/clock.h"
#include "serial/termios2.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ref_reader PATH RATE SECONDS\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || !zm4::SetRawRate(fd, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)))) {
        std::fprintf(stderr, "ref_reader: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const uint64_t wallNs = static_cast<uint64_t>(std::strtod(argv[3], nullptr) * 1e9);
    std::vector<uint8_t> buffer(4096);
    size_t length = 0;
    uint64_t frames = 0, bytes = 0;
    const uint64_t start = zm4::MonotonicNs();
    while (zm4::MonotonicNs() - start < wallNs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, buffer.data() + length, buffer.size() - length);
        if (n <= 0) continue;
        length += static_cast<size_t>(n);
        bytes += static_cast<uint64_t>(n);
        const zm4::ScanResult scan = zm4::ScanFrames(buffer.data(), length);
        frames += scan.frames;
        std::memmove(buffer.data(), buffer.data() + scan.drop, length - scan.drop);
        length -= scan.drop;
    }
    const double wall = static_cast<double>(zm4::MonotonicNs() - start) * 1e-9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::printf("frames=%llu bytes=%llu cpu_s=%.6f wall_s=%.6f\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(bytes), cpu, wall);
    close(fd);
    return 0;
}
