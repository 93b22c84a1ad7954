#include "app/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/eventfd.h>

namespace {

// Rows gather in memory and go out in pieces of this size, and at least
// once a second while readings come.
constexpr size_t kWriteOutBytes = 64 * 1024;
constexpr auto kWriteOutEvery = std::chrono::seconds(1);

}  // namespace

TRecorder::TRecorder(const std::string& path, zm4::RecordFormat format, size_t queueReadings,
                     std::function<void()> ended)
    : format_(format), limit_(queueReadings), onEnded_(std::move(ended)) {
    // Non-blocking: opening a pipe that nobody reads would otherwise wait
    // for a reader, and its writes for room; the thread waits for room
    // with poll, where giving up can wake it.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        failed_ = true;
        ended_ = true;
        return;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] {
        std::string header = zm4::RecordHeader(format_);
        if (header.empty() || WriteOut(header)) {
            rowsWritten_ = 0;  // the header's line is no row
            Run();
        }
        ended_ = true;
        if (onEnded_) onEnded_();
    });
}

TRecorder::~TRecorder() {
    LetGo();
    if (fd_ >= 0) close(fd_);
    if (wake_ >= 0) close(wake_);
}

void TRecorder::Wake() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

bool TRecorder::Add(double seconds, const uint32_t* readings, size_t count, double center, double halfRange) {
    if (failed_ || count == 0) return !failed_;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (finishing_) return false;
        if (queued_ + count > limit_) {
            error_ = "writing does not keep up: " + std::to_string(queued_) + " readings waiting";
            failed_ = true;
            queue_.clear();
            queued_ = 0;
        } else {
            queue_.push_back({seconds, center, halfRange, std::vector<uint32_t>(readings, readings + count)});
            queued_ += count;
        }
    }
    changed_.notify_one();
    if (failed_) GiveUp();
    return !failed_;
}

void TRecorder::Finish() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        finishing_ = true;
    }
    changed_.notify_one();
}

void TRecorder::GiveUp() {
    givenUp_ = true;
    Finish();
    Wake();
}

void TRecorder::LetGo() {
    Finish();
    noWaiting_ = true;
    Wake();
    Wait();
}

void TRecorder::Wait() {
    if (thread_.joinable()) thread_.join();
}

std::string TRecorder::Error() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return error_;
}

void TRecorder::Fail(const std::string& reason) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (error_.empty()) error_ = reason;
        queue_.clear();
        queued_ = 0;
    }
    failed_ = true;
}

void TRecorder::Run() {
    std::string buffer;
    buffer.reserve(kWriteOutBytes + 256);
    auto lastOut = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait_for(hold, kWriteOutEvery, [this] { return !queue_.empty() || finishing_; });
        if (givenUp_ || failed_) break;
        std::deque<Batch> taken;
        taken.swap(queue_);
        queued_ = 0;
        const bool last = finishing_ && taken.empty();
        hold.unlock();
        for (const Batch& b : taken) {
            for (const uint32_t r : b.readings)
                zm4::AppendReadingRow(buffer, format_, b.seconds, r, b.center, b.halfRange);
            if (buffer.size() >= kWriteOutBytes) {
                if (!WriteOut(buffer)) break;
                lastOut = std::chrono::steady_clock::now();
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (!failed_ && !buffer.empty() && (last || now - lastOut >= kWriteOutEvery)) {
            WriteOut(buffer);
            lastOut = now;
        }
        hold.lock();
        if (last || failed_) break;
    }
}

// Writes the whole buffer, waiting for room as long as it takes, unless the
// recording is given up meanwhile. Clears the buffer when it went out.
bool TRecorder::WriteOut(std::string& buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = write(fd_, buffer.data() + done, buffer.size() - done);
        if (n > 0) {
            // Rows count as written once their line feed is.
            rowsWritten_ +=
                static_cast<uint64_t>(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(done),
                                                 buffer.begin() + static_cast<std::ptrdiff_t>(done) + n, '\n'));
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(std::strerror(errno));
            return false;
        }
        // A pipe without room: wait for it, unless the recording was given
        // up or its owner goes.
        if (givenUp_ || noWaiting_) {
            Fail("given up with rows unwritten");
            return false;
        }
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            Fail(std::strerror(errno));
            return false;
        }
    }
    buffer.clear();
    return true;
}
