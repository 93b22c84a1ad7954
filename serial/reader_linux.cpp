// The port's reader thread on Linux: poll on the port's descriptor and on an
// eventfd that Stop and Pause write, so the thread sleeps while the line is
// quiet and ends, or rests off the port, at once when asked.
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>

#include "serial/clock.h"
#include "serial/log.h"
#include "serial/port_reason.h"
#include "serial/reader.h"

namespace zm4 {

namespace {

void Drain(int fd) {
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void Signal(int fd) {
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

class LinuxReader : public PortReader {
public:
    LinuxReader(Port& port, ReaderTuning tuning)
        : port_(port),
          tuning_(tuning),
          fd_(port.Descriptor()),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~LinuxReader() override {
        Stop();
        if (wake_ >= 0) close(wake_);
        if (ready_ >= 0) close(ready_);
    }
    LinuxReader(const LinuxReader&) = delete;
    LinuxReader& operator=(const LinuxReader&) = delete;

    bool Usable() const { return fd_ >= 0 && wake_ >= 0 && ready_ >= 0; }

    void Start() override {
        if (thread_.joinable()) {
            // A paused thread goes on where it rested, or never stopped
            // looking (it did not wake meanwhile).
            {
                std::lock_guard lock(mutex_);
                if (!hold_.load()) return;
                hold_.store(false);
            }
            parked_.notify_all();
            return;
        }
        ring_.ForgetFailure();
        stop_.store(false);
        hold_.store(false);
        phase_.store(Phase::Waiting);
        ended_ = false;
        thread_ = std::thread([this] { Run(); });
        pthread_setname_np(thread_.native_handle(), "zm4 reader");
    }

    void Stop() override {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stop_.store(true);
        }
        parked_.notify_all();
        Signal(wake_);
        thread_.join();
        Drain(wake_);
    }

    void Pause() override {
        if (!thread_.joinable() || hold_.load()) return;
        // The thread marks that it takes the port before it looks at the
        // hold: either it sees the hold and stays off the port, or this
        // sees it on the port and waits until it rests. A thread asleep on a
        // quiet line costs no hand-over (the hunt pauses it ten times a
        // second); it rests as soon as it wakes.
        hold_.store(true);
        if (phase_.load() == Phase::Waiting) return;
        bool ended = false;
        {
            std::unique_lock lock(mutex_);
            Signal(wake_);
            parked_.wait(lock, [this] { return phase_.load() == Phase::Resting || ended_; });
            ended = ended_;
        }
        // A thread that ended on a failure is joined, so that the next Start
        // begins a new one that finds the port as it is then (a switch or a
        // purge forgets the failure in the ring).
        if (ended) Stop();
    }
    bool Running() const override { return thread_.joinable() && !hold_.load(); }

    int ReadyDescriptor() const override { return ready_; }

    bool Settle() override {
        Drain(ready_);
        return ring_.Empty();
    }

    bool Behind() const override {
        int queued = 0;
        return ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0;
    }

private:
    void Run() {
        Loop();
        {
            std::lock_guard lock(mutex_);
            phase_.store(Phase::Ended);
            ended_ = true;
        }
        parked_.notify_all();
    }

    void Loop() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int r = poll(fds, 2, -1);
            if (stop_.load()) return;
            // On the port from here, unless paused (see Pause).
            phase_.store(Phase::Reading);
            if (hold_.load()) {
                if (!Rest()) return;
                continue;
            }
            if (r < 0) {
                if (errno == EINTR) {
                    phase_.store(Phase::Waiting);
                    continue;
                }
                return Failed(ReaderFailure::Status, SystemFailure(errno));
            }
            const bool broken = (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            size_t got = 0;
            if (!Look(broken, got)) return;
            phase_.store(Phase::Waiting);
            // A short piece: let more of the stream gather, but wake for Stop
            // and Pause.
            if (got > 0 && got < tuning_.pieceBytes && tuning_.gatherMs > 0) {
                pollfd wake{wake_, POLLIN, 0};
                const timespec rest{0, static_cast<long>(tuning_.gatherMs) * 1000000L};
                ppoll(&wake, 1, &rest, nullptr);
                if (stop_.load()) return;
            }
        }
    }

    // Paused: off the port until Start or Stop. False when stopped.
    bool Rest() {
        std::unique_lock lock(mutex_);
        Drain(wake_);
        phase_.store(Phase::Resting);
        lock.unlock();
        parked_.notify_all();
        lock.lock();
        parked_.wait(lock, [this] { return !hold_.load() || stop_.load(); });
        phase_.store(Phase::Waiting);
        return !stop_.load();
    }

    // Read the error state and everything queued. False when the port
    // failed (the failure is in the ring).
    bool Look(bool broken, size_t& got) {
        uint32_t errors = 0;
        PortStatus status;
        if (!port_.ClearError(errors, status)) {
            Failed(ReaderFailure::Status, port_.Error());
            return false;
        }
        for (;;) {
            const std::span<uint8_t> room = ring_.Room();
            uint8_t* into = room.empty() ? scratch_ : room.data();
            const size_t want = room.empty() ? sizeof scratch_ : room.size();
            size_t n = 0;
            const bool ok = port_.Read(into, want, n);
            const uint64_t now = MonotonicNs();
            if (room.empty()) {
                ring_.Dropped(n);
                if (n > 0 && LogOn()) log::Write(log::Channel::Serial, log::Level::Info, "reader: ring full, dropped");
            } else if (n > 0 || errors != 0) {
                if (ring_.Put(n, now, errors)) Signal(ready_);
                errors = 0;
            }
            got += n;
            if (!ok) {
                Failed(ReaderFailure::Read, port_.Error());
                return false;
            }
            if (n < want) break;  // the driver has nothing more
        }
        if (errors != 0 && ring_.Put(0, MonotonicNs(), errors)) Signal(ready_);
        // Woken for a hang-up and yet the read took nothing and failed not:
        // the read would not tell, so say it here rather than wake again.
        if (broken && got == 0) {
            Failed(ReaderFailure::Read, HungUpFailure());
            return false;
        }
        return true;
    }

    void Failed(ReaderFailure failure, PortError error) {
        if (ring_.Fail(failure, std::move(error), MonotonicNs())) Signal(ready_);
    }

    static bool LogOn() { return log::Enabled(log::Channel::Serial, log::Level::Info); }

    Port& port_;
    const ReaderTuning tuning_;
    const int fd_;
    const int wake_;
    const int ready_;
    // Where the thread is: asleep on the port or about to look at the hold
    // (Waiting), on the port (Reading), off it until Start (Resting), or
    // returned (Ended).
    enum class Phase { Waiting, Reading, Resting, Ended };
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};  // paused: stay off the port (set under mutex_ when cleared)
    std::atomic<Phase> phase_{Phase::Waiting};
    std::mutex mutex_;
    std::condition_variable parked_;
    bool ended_ = false;  // the thread returned (under mutex_)
    std::thread thread_;
    uint8_t scratch_[64 * 1024];
};

}  // namespace

std::unique_ptr<PortReader> MakeReader(Port& port, ReaderTuning tuning) {
    if (port.Descriptor() < 0) return nullptr;
    auto reader = std::make_unique<LinuxReader>(port, tuning);
    if (!reader->Usable()) return nullptr;
    return reader;
}

}  // namespace zm4
