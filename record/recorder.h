// Writes the rows of a recording on a thread of its own, so a slow disk (a
// network share, a USB stick) or a pipe that nobody reads never holds up the
// reception loop. The loop hands each read's readings over through a bounded
// queue; when the queue is full, the recording fails with its reason and the
// loop goes on. The system's side of writing is one file per platform
// (record/output.h). No Qt.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/rows.h"

namespace zm4 {
class RecordOutput;
}

class TRecorder {
public:
    // Readings queued and not yet written that make the recording fail:
    // about 34 s of the fastest line (30720 readings a second).
    static constexpr size_t DefaultQueueReadings = size_t{1} << 20;

    // Opens path (UTF-8 on Windows, the bytes as given elsewhere) for
    // writing (truncated) with the header line; a pipe that has no reader
    // fails at once rather than waiting for one. Check
    // Failed(). queueReadings: the bound of the queue. ended runs on the
    // writer thread once it has stopped: everything written, or the
    // recording failed or was given up.
    TRecorder(const std::string& path, zm4::RecordFormat format, size_t queueReadings, std::function<void()> ended);
    ~TRecorder();  // LetGo
    TRecorder(const TRecorder&) = delete;
    TRecorder& operator=(const TRecorder&) = delete;

    // The readings of one read, seconds after the start, with the sensor's
    // range for the mm column (center 0: not known). False once the
    // recording has failed, also when this would overfill the queue.
    bool Add(double seconds, const uint32_t* readings, size_t count, double center, double halfRange);
    // No more readings: the thread writes out what is queued and ends.
    void Finish();
    // Stop writing: what is queued is dropped; a write that waits for a
    // pipe ends at once.
    void GiveUp();
    // Waits until the thread has ended.
    void Wait();
    // Finish, and wait for the rows bound for a file; a pipe that holds them
    // back is not waited for (they are given up).
    void LetGo();

    bool Failed() const { return failed_.load(); }
    std::string Error() const;
    bool Ended() const { return ended_.load(); }
    // Rows whose line is in the file (or the pipe) whole.
    uint64_t RowsWritten() const { return rowsWritten_.load(); }

private:
    struct Batch {
        double seconds;
        double center;
        double halfRange;
        std::vector<uint32_t> readings;
    };
    void Run();
    bool WriteOut(std::string& buffer);
    void Fail(const std::string& reason);
    void Wake();

    std::unique_ptr<zm4::RecordOutput> out_;
    zm4::RecordFormat format_;
    size_t limit_;
    std::function<void()> onEnded_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;
    size_t queued_ = 0;  // readings in queue_
    bool finishing_ = false;
    std::string error_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> givenUp_{false};
    std::atomic<bool> noWaiting_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> rowsWritten_{0};
    std::thread thread_;
};
