// zm4ctl record: the sensor's continuous output into a file, every reading a
// row, at a given rate or hunting for it as the window's reception loop does.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/platform.h"
#include "cli/session.h"
#include "protocol/exception.h"
#include "protocol/readout.h"
#include "protocol/stream.h"
#include "serial/clock.h"

namespace zm4::cli {

namespace {

// Bytes read at once: the driver's whole queue even after a long hold-up.
constexpr size_t kBufferSize = 64 * 1024;
// Nothing queued: wait this long for input, then look at the signals and the
// clock again. Bounds how late a stop is seen, costs nothing while waiting.
constexpr uint32_t kIdleWaitMs = 5;
// Once input comes, let this much more gather before reading it: a read every
// few milliseconds instead of one for every few bytes the driver hands on
// (at 1843200 bit/s 4 ms are 737 bytes; a pseudo-terminal holds 20 KiB, a
// serial driver more).
constexpr std::chrono::milliseconds kGather{4};
// The sensor's output has ended when the line stays quiet this long: the
// silence after which the hunt takes a rate for wrong.
constexpr uint64_t kQuietNs = uint64_t{RateHunt::SilenceMs} * 1'000'000;
// A sensor that keeps sending after M0 is not waited for longer than this.
constexpr uint64_t kQuietLimitNs = 2'000'000'000;
constexpr uint64_t kProgressNs = 500'000'000;
// Rounds through the twelve rates without a reading before the hunt gives up.
constexpr int kHuntRounds = 2;

enum class Stop { Time, Count, Signal };

class Recorder {
public:
    Recorder(Session& session, const RecordOptions& options, ReadingWriter& writer)
        : s_(session), o_(options), writer_(writer), buffer_(std::make_unique<uint8_t[]>(kBufferSize)) {
        readings_.reserve(kBufferSize / ReplyFrameSize + 1);
        progress_ = !o_.quiet && StderrIsTerminal();
    }

    int Run() {
        Stop stop = Stop::Signal;
        try {
            stop = Prepare() ? Watch() : Stop::Signal;
            stopNs_ = MonotonicNs();
        } catch (...) {
            // Leave the sensor quiet where that still works.
            if (streaming_ && !o_.keepStreaming) {
                size_t written = 0;
                s_.port()->Write(FrameStopContinuous.data(), FrameStopContinuous.size(), written);
            }
            EndProgress();
            throw;
        }
        return Finish(stop);
    }

private:
    // Until the recording starts: the rate, the type, M1. False when a stop
    // signal came first.
    bool Prepare() {
        int type = o_.type;
        if (!o_.hunt) {
            s_.SetRate(o_.rate);
            rate_ = o_.rate;
            if (type < 0) type = AskType();
            s_.port()->Purge(PurgeAll);
            StartStream();
        } else {
            hunt_ = std::make_unique<RateHunt>();
            if (type < 0) {
                // The type has to be asked at the sensor's rate: find it first.
                if (!Hunt()) return false;
                type = AskType();
                s_.port()->Purge(PurgeAll);
                StartStream();
                hunt_->Readings(s_.system().TickCount());
            }
        }
        writer_.SetRange(TypeTable[type].center, TypeTable[type].halfRange);
        if (!writer_.WriteHeader()) WriteFailed();
        startNs_ = lastProgressNs_ = MonotonicNs();
        recording_ = true;
        return true;
    }

    // A streaming sensor would answer the type query in the middle of its
    // output: stop it and let the line fall quiet first.
    int AskType() {
        WriteFrame(s_.port(), FrameStopContinuous);
        streaming_ = false;
        WaitForQuiet();
        length_ = 0;
        s_.port()->Purge(PurgeAll);
        return s_.QueryType();
    }

    void StartStream() {
        WriteFrame(s_.port(), FrameStartContinuous);
        streaming_ = true;
    }

    // The hunt until the first readings; false when a stop signal came first.
    bool Hunt() {
        while (StopRequests() == 0) {
            SwitchWhenDue();
            if (Pass() > 0 && !readings_.empty()) {
                hunt_->Readings(s_.system().TickCount());
                return true;
            }
        }
        return false;
    }

    void SwitchWhenDue() {
        const uint32_t now = s_.system().TickCount();
        if (!hunt_->SwitchDue(now)) return;
        if (!found_ && ++switches_ > kHuntRounds * BaudCount)
            throw Failure{ExitFailed, s_.path() + ": no continuous output at any rate"};
        const int index = SwitchToNextRate(*hunt_, s_.port(), now);
        if (index >= 0) {
            rate_ = BaudTable[index].rate;
            streaming_ = true;
        }
    }

    // The recording proper, until its end.
    Stop Watch() {
        const uint64_t limitNs = o_.seconds > 0 ? static_cast<uint64_t>(o_.seconds * 1e9) : 0;
        for (;;) {
            if (StopRequests() > 0) return Stop::Signal;
            if (hunt_) SwitchWhenDue();
            if (Pass() > 0 && !readings_.empty()) {
                if (hunt_) hunt_->Readings(s_.system().TickCount());
                if (Take()) return Stop::Count;
            }
            const uint64_t now = MonotonicNs();
            if (limitNs != 0 && now - startNs_ >= limitNs) return Stop::Time;
            if (now - lastProgressNs_ >= kProgressNs) Tick(now);
        }
    }

    // One look at the port: wait a little when nothing is queued, read what
    // is, take the frames into readings_. Returns the bytes read.
    size_t Pass() {
        Port* port = s_.port();
        uint32_t errors = 0;
        PortStatus status;
        if (!port->ClearError(errors, status)) throw Exception("ClearCommError()");
        if (errors == 0 && status.inQueue == 0) {
            if (port->WaitForInput(kIdleWaitMs)) {
                std::this_thread::sleep_for(kGather);
                if (!port->ClearError(errors, status)) throw Exception("ClearCommError()");
            }
        }
        if (errors != 0) {
            ++lineErrors_;
            length_ = 0;  // bytes around a line error cannot be trusted
            return 0;
        }
        if (status.inQueue == 0) return 0;
        const size_t want = std::min<size_t>(status.inQueue, kBufferSize - length_);
        size_t got = 0;
        if (!port->Read(buffer_.get() + length_, want, got)) throw Exception("ReadFile()");
        got = std::min(got, want);
        readNs_ = MonotonicNs();
        length_ += got;
        bytes_ += got;
        readings_.clear();
        const ScanResult scan = TakeFrames(buffer_.get(), length_, &readings_);
        if (scan.frames > 0) found_ = true;
        return got;
    }

    // Record readings_ with the time of the read that brought them. True
    // once the count asked for is reached (what follows is left out).
    bool Take() {
        if (!recording_) return false;
        const double seconds = static_cast<double>(readNs_ - startNs_) * 1e-9;
        for (const uint32_t reading : readings_) {
            if (!writer_.Add(seconds, reading)) WriteFailed();
            if (o_.count != 0 && writer_.rows() >= o_.count) return true;
        }
        return false;
    }

    // Read until the line has been quiet for a while, recording what comes
    // while recording; the frame that ends the bytes is taken too. A second
    // stop signal ends the wait.
    void WaitForQuiet() {
        const uint64_t begin = MonotonicNs();
        uint64_t lastBytes = begin;
        while (StopRequests() < 2) {
            const size_t got = Pass();
            if (got > 0 && Take()) return;
            const uint64_t now = MonotonicNs();
            if (got > 0) lastBytes = now;
            if (now - lastBytes >= kQuietNs || now - begin >= kQuietLimitNs) break;
        }
        readings_.clear();
        TakeFrames(buffer_.get(), length_, &readings_, true);
        Take();
    }

    int Finish(Stop stop) {
        if (streaming_ && !o_.keepStreaming) {
            WriteFrame(s_.port(), FrameStopContinuous);
            streaming_ = false;
            // The readings already on their way belong to the recording.
            if (stop != Stop::Count) WaitForQuiet();
        }
        EndProgress();
        if (!writer_.Close()) WriteFailed();
        const uint64_t rows = writer_.rows();
        if (recording_ && !o_.quiet) {
            // Up to the end asked for; the readings still on their way then count in.
            const double seconds = static_cast<double>(stopNs_ - startNs_) * 1e-9;
            const double perSecond = seconds > 0 ? static_cast<double>(rows) / seconds : 0.0;
            std::string text = "zm4ctl: " + s_.path() + ": " + std::to_string(rows) + " readings in " +
                               Fixed(seconds, 3) + " s (" + Fixed(perSecond, 1) + " readings/s), " +
                               std::to_string(bytes_) + " bytes read, " + std::to_string(writer_.bytes()) +
                               " bytes written, " + std::to_string(lineErrors_) + " line errors, " +
                               std::to_string(rate_) + " bit/s\n";
            std::fputs(text.c_str(), stderr);
        }
        if (rows == 0 && stop != Stop::Signal) throw Failure{ExitFailed, s_.path() + ": no readings"};
        return ExitOk;
    }

    // Twice a second: what is recorded goes out to the file (a reader of a
    // pipe sees it while the recording runs), and the progress line.
    void Tick(uint64_t now) {
        if (!writer_.Flush()) WriteFailed();
        if (progress_) ShowProgress(now);
        lastProgressNs_ = now;
        lastRows_ = writer_.rows();
    }

    void ShowProgress(uint64_t now) {
        const double seconds = static_cast<double>(now - startNs_) * 1e-9;
        const double interval = static_cast<double>(now - lastProgressNs_) * 1e-9;
        const double perSecond = static_cast<double>(writer_.rows() - lastRows_) / interval;
        std::string text(1, '\r');
        text += Fixed(seconds, 1) + " s  " + std::to_string(writer_.rows()) + " readings  " + Fixed(perSecond, 0) +
                " readings/s  " + std::to_string(lineErrors_) + " line errors  " + std::to_string(rate_) + " bit/s";
        const size_t width = text.size();
        // Cover what a longer line before left.
        if (width < progressWidth_) text.append(progressWidth_ - width, ' ');
        progressWidth_ = width;
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }

    void EndProgress() {
        if (progressWidth_ == 0) return;
        std::string blank(progressWidth_ + 2, ' ');
        blank.front() = blank.back() = '\r';
        std::fputs(blank.c_str(), stderr);
        progressWidth_ = 0;
    }

    [[noreturn]] void WriteFailed() {
        throw Failure{ExitFailed, (o_.output.empty() ? std::string("stdout") : o_.output) + ": " + writer_.error()};
    }

    Session& s_;
    const RecordOptions& o_;
    ReadingWriter& writer_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t length_ = 0;
    std::vector<uint32_t> readings_;
    std::unique_ptr<RateHunt> hunt_;
    uint32_t rate_ = 0;
    bool streaming_ = false;  // M1 went out and no M0 since
    bool recording_ = false;
    bool found_ = false;  // a reading came at some rate
    int switches_ = 0;
    uint64_t startNs_ = 0, stopNs_ = 0, readNs_ = 0, lastProgressNs_ = 0;
    uint64_t bytes_ = 0, lineErrors_ = 0, lastRows_ = 0;
    bool progress_ = false;
    size_t progressWidth_ = 0;
};

}  // namespace

int Record(SerialSystem& system, const std::string& path, const RecordOptions& options) {
    // The port first: a busy port leaves the file as it was.
    Session session(system, path);
    std::unique_ptr<ReadingWriter> writer = options.output.empty()
                                                ? std::make_unique<ReadingWriter>(stdout, options.format)
                                                : std::make_unique<ReadingWriter>(options.output, options.format);
    if (!writer->ok()) throw Failure{ExitFailed, options.output + ": cannot write: " + writer->error()};
    CatchStopSignals();
    Recorder recorder(session, options, *writer);
    return recorder.Run();
}

}  // namespace zm4::cli
