// The recorder's writer thread, the same on every platform; the system's
// side of writing is in output_posix.cpp and output_windows.cpp.
#include "record/recorder.h"

#include <algorithm>
#include <chrono>

#include "record/output.h"

namespace {

// Rows gather in memory and go out in pieces of this size, and at least
// once a second while readings come.
constexpr size_t kWriteOutBytes = 64 * 1024;
constexpr auto kWriteOutEvery = std::chrono::seconds(1);

}  // namespace

TRecorder::TRecorder(const std::string& path, zm4::RecordFormat format, size_t queueReadings,
                     std::function<void()> ended)
    : format_(format), limit_(queueReadings), onEnded_(std::move(ended)) {
    out_ = zm4::RecordOutput::Open(path, error_);
    if (!out_) {
        failed_ = true;
        ended_ = true;
        return;
    }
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

TRecorder::~TRecorder() { LetGo(); }

void TRecorder::Wake() {
    if (out_) out_->Wake();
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
    std::string reason;
    while (done < buffer.size()) {
        const long n = out_->Write(buffer.data() + done, buffer.size() - done, reason);
        if (n > 0) {
            // Rows count as written once their line feed is.
            const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(done);
            rowsWritten_ += static_cast<uint64_t>(std::count(from, from + n, '\n'));
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0) {
            Fail(reason);
            return false;
        }
        // A pipe without room: wait for it, unless the recording was given
        // up or its owner goes.
        if (givenUp_ || noWaiting_) {
            Fail("given up with rows unwritten");
            return false;
        }
        if (!out_->WaitForRoom(reason)) {
            Fail(reason);
            return false;
        }
    }
    buffer.clear();
    return true;
}
