#include "cli/acquire.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/platform.h"
#include "protocol/exception.h"
#include "protocol/link.h"
#include "protocol/rates.h"
#include "protocol/readout.h"
#include "protocol/stream.h"
#include "serial/clock.h"

namespace zm4::cli {

namespace {

// The sensor's output has ended when the line stays quiet this long: the
// silence after which the hunt takes a rate for wrong.
constexpr uint64_t kQuietNs = uint64_t{RateHunt::SilenceMs} * 1'000'000;
// A sensor that keeps sending after M0 is not waited for longer than this.
constexpr uint64_t kQuietLimitNs = 2'000'000'000;
// Rounds through the twelve rates without a reading before the hunt gives up.
constexpr int kHuntRounds = 2;
// Bytes without a reading for this long: the sensor is likely at another rate.
constexpr uint64_t kWrongRateHintNs = 1'000'000'000;
// No reading at all for this long: say that nothing comes.
constexpr uint64_t kSilenceHintNs = 2'000'000'000;

double Seconds(uint64_t ns) { return static_cast<double>(ns) * 1e-9; }

}  // namespace

void AcquireSink::Notice(const std::string& text) { std::fputs(("zm4ctl: " + text + "\n").c_str(), stderr); }

class Acquisition::Impl {
public:
    Impl(Session& session, const AcquireOptions& options)
        : s_(session), o_(options), pending_(RecordReading.bufferBytes) {
        if (o_.seconds <= 0 && o_.count == 0) o_.seconds = o_.defaultSeconds;
        readings_.reserve(RecordReading.bufferBytes / ReplyFrameSize + 1);
        tickNs_ = uint64_t{std::max<uint32_t>(o_.tickMs, 1)} * 1'000'000;
    }

    AcquireResult Run(AcquireSink& sink) {
        sink_ = &sink;
        CatchStopSignals();
        lastTickNs_ = MonotonicNs();
        try {
            result_.end = Prepare() ? Watch() : stopAsked_ ? AcquireEnd::Stopped : AcquireEnd::Signal;
        } catch (const Failure& f) {
            Failed(f);
        } catch (const Exception& e) {
            Failed(Failure{ExitFailed, FailureText(s_.path(), e)});
        }
        stopNs_ = MonotonicNs();
        try {
            End();
        } catch (const Failure& f) {
            Failed(f);
        } catch (const Exception& e) {
            Failed(Failure{ExitFailed, FailureText(s_.path(), e)});
        }
        result_.started = started_;
        result_.seconds = started_ ? Seconds(stopNs_ - startNs_) : 0.0;
        result_.bytes = bytes_;
        result_.lineErrors = lineErrors_;
        result_.rate = rate_;
        result_.type = type_;
        if (result_.end == AcquireEnd::Stopped) result_.status = stopStatus_;
        return result_;
    }

    void Stop(int status) {
        stopAsked_ = true;
        stopStatus_ = status;
    }

private:
    void Failed(const Failure& f) {
        // The first failure is the cause; what fails after it (M0 on a lost
        // line) follows from it.
        if (result_.failure) return;
        result_.failure = f;
        result_.end = AcquireEnd::Failed;
    }

    // Until the recording starts: the rate, the type, M1. False when a stop
    // signal or Stop came first.
    bool Prepare() {
        type_ = o_.type;
        const bool ask = type_ < 0 && o_.askType;
        if (!o_.hunt) {
            s_.SetRate(o_.rate);
            rate_ = o_.rate;
            if (ask) type_ = AskType();
            s_.link().PurgeAll();
            StartStream();
        } else {
            hunt_ = std::make_unique<RateHunt>();
            if (ask) {
                // The type has to be asked at the sensor's rate: find it first.
                if (!Hunt()) return false;
                type_ = AskType();
                s_.link().PurgeAll();
                StartStream();
                hunt_->Readings(s_.system().TickCount());
            }
        }
        startNs_ = lastReadingNs_ = MonotonicNs();
        started_ = true;
        sink_->Started(State(startNs_));
        return true;
    }

    // A streaming sensor would answer the type query in the middle of its
    // output: stop it and let the line fall quiet first.
    int AskType() {
        s_.link().Write(FrameStopContinuous);
        streaming_ = false;
        WaitForQuiet();
        pending_.length = 0;
        s_.link().PurgeAll();
        return s_.QueryType();
    }

    void StartStream() {
        s_.link().Write(FrameStartContinuous);
        streaming_ = true;
    }

    // The hunt until the first readings; false when a stop signal or Stop
    // came first.
    bool Hunt() {
        while (StopRequests() == 0 && !stopAsked_) {
            SwitchWhenDue();
            if (Pass() > 0 && !readings_.empty()) {
                hunt_->Readings(s_.system().TickCount());
                return true;
            }
            TickWhenDue(MonotonicNs());
        }
        return false;
    }

    void SwitchWhenDue() {
        const uint32_t now = s_.system().TickCount();
        if (!hunt_->SwitchDue(now)) return;
        if (!found_ && ++switches_ > kHuntRounds * BaudCount)
            throw Failure{ExitFailed, s_.path() + ": no continuous output at any rate"};
        const int index = s_.link().SwitchToNextRate(*hunt_, now);
        if (index >= 0) {
            rate_ = BaudTable[index].rate;
            streaming_ = true;
        }
    }

    // The recording proper, until its end.
    AcquireEnd Watch() {
        const uint64_t limitNs = o_.seconds > 0 ? static_cast<uint64_t>(o_.seconds * 1e9) : 0;
        for (;;) {
            if (StopRequests() > 0) return AcquireEnd::Signal;
            if (stopAsked_) return AcquireEnd::Stopped;
            if (hunt_) SwitchWhenDue();
            const size_t got = Pass();
            if (got > 0 && !readings_.empty()) {
                if (hunt_) hunt_->Readings(s_.system().TickCount());
                if (Take()) return AcquireEnd::Count;
                if (stopAsked_) return AcquireEnd::Stopped;
            }
            const uint64_t now = MonotonicNs();
            if (limitNs != 0 && now - startNs_ >= limitNs) return AcquireEnd::Duration;
            Hints(now);
            TickWhenDue(now);
        }
    }

    // Tell the user once when bytes come but no reading (the sensor is at
    // another rate) and once when nothing comes at all.
    void Hints(uint64_t now) {
        const uint64_t quiet = now - lastReadingNs_;
        if (!hunt_ && !wrongRateHinted_ && bytesSinceReading_ > 0 && quiet >= kWrongRateHintNs) {
            wrongRateHinted_ = true;
            sink_->Notice(s_.path() + ": " + std::to_string(bytesSinceReading_) + " bytes in " +
                          Fixed(Seconds(quiet), 1) + " s but no reading: the sensor may be at another rate than " +
                          std::to_string(rate_) + " bit/s (--hunt finds it)");
        }
        if (!silenceHinted_ && !wrongRateHinted_ && quiet >= kSilenceHintNs) {
            silenceHinted_ = true;
            sink_->Notice(
                s_.path() + ": no reading for " + Fixed(Seconds(quiet), 0) + " s; " +
                (hunt_ ? std::string("still hunting") : "still waiting at " + std::to_string(rate_) + " bit/s"));
        }
    }

    // One read pass (the shared one, with zm4ctl's tuning): the frames
    // into readings_. Returns the bytes read.
    size_t Pass() {
        if (gatherDue_) s_.link().Gather(last_, RecordReading);
        last_ = s_.link().Read(pending_, RecordReading, &readings_);
        // The next pass first lets a short read's rest gather, once what
        // this pass took is handed on.
        gatherDue_ = last_.got > 0;
        if (last_.errors != 0) ++lineErrors_;
        if (last_.got == 0) return 0;
        readNs_ = last_.readNs;
        bytes_ += last_.got;
        bytesSinceReading_ += last_.got;
        if (last_.scan.frames > 0) found_ = true;
        return last_.got;
    }

    // Hand readings_ to the sink with the time of the read that brought
    // them. True once the count asked for is reached (what follows is left
    // out).
    bool Take() {
        if (!started_ || readings_.empty()) return false;
        std::span<const uint32_t> batch(readings_);
        bool reached = false;
        if (o_.count != 0 && result_.readings + batch.size() >= o_.count) {
            batch = batch.first(o_.count - result_.readings);
            reached = true;
        }
        lastReadingNs_ = readNs_;
        bytesSinceReading_ = 0;
        if (batch.empty()) return reached;
        const double t = Seconds(readNs_ - startNs_);
        if (result_.readings == 0) result_.firstS = t;
        result_.lastS = t;
        result_.readings += batch.size();
        sink_->Batch(batch, State(readNs_));
        return reached;
    }

    AcquireState State(uint64_t atNs) const {
        AcquireState state;
        state.started = started_;
        state.t_s = started_ ? Seconds(atNs - startNs_) : 0.0;
        state.type = type_;
        state.rate = rate_;
        state.readings = result_.readings;
        state.bytes = bytes_;
        state.lineErrors = lineErrors_;
        state.draining = draining_;
        return state;
    }

    void TickWhenDue(uint64_t now) {
        if (now - lastTickNs_ < tickNs_) return;
        lastTickNs_ = now;
        sink_->Tick(State(now));
    }

    // Read until the line has been quiet for a while, handing on what comes
    // once the recording runs; the frame that ends the bytes is taken too. A
    // second stop signal ends the wait.
    void WaitForQuiet() {
        const uint64_t begin = MonotonicNs();
        uint64_t lastBytes = begin;
        while (StopRequests() < 2) {
            const size_t got = Pass();
            if (got > 0 && Take()) return;
            const uint64_t now = MonotonicNs();
            if (got > 0) lastBytes = now;
            if (now - lastBytes >= kQuietNs || now - begin >= kQuietLimitNs) break;
            TickWhenDue(now);
        }
        readings_.clear();
        TakeFrames(pending_.data.get(), pending_.length, &readings_, true);
        Take();
    }

    // M0 unless the output is to go on, then the readings on their way.
    void End() {
        if (!streaming_ || o_.keepStreaming) return;
        streaming_ = false;
        if (result_.failure) {
            // Leave the sensor quiet where the line still works.
            size_t written = 0;
            s_.port()->Write(FrameStopContinuous.data(), FrameStopContinuous.size(), written);
            return;
        }
        s_.link().Write(FrameStopContinuous);
        // The readings already on their way belong to the recording.
        if (result_.end != AcquireEnd::Count) {
            draining_ = true;
            WaitForQuiet();
        }
    }

    Session& s_;
    AcquireOptions o_;
    AcquireSink* sink_ = nullptr;
    AcquireResult result_;
    PendingBytes pending_;
    ReadPass last_;
    bool gatherDue_ = false;
    std::vector<uint32_t> readings_;
    std::unique_ptr<RateHunt> hunt_;
    uint32_t rate_ = 0;
    int type_ = -1;
    bool streaming_ = false;  // M1 went out and no M0 since
    bool started_ = false;
    bool draining_ = false;
    bool found_ = false;  // a reading came at some rate
    bool stopAsked_ = false;
    int stopStatus_ = ExitOk;
    bool wrongRateHinted_ = false, silenceHinted_ = false;
    int switches_ = 0;
    uint64_t startNs_ = 0, stopNs_ = 0, readNs_ = 0, lastTickNs_ = 0, tickNs_ = 0, lastReadingNs_ = 0;
    uint64_t bytes_ = 0, lineErrors_ = 0, bytesSinceReading_ = 0;
};

Acquisition::Acquisition(Session& session, const AcquireOptions& options)
    : session_(session), impl_(std::make_unique<Impl>(session, options)) {}

Acquisition::~Acquisition() = default;

AcquireResult Acquisition::Run(AcquireSink& sink) { return impl_->Run(sink); }

void Acquisition::Stop(int status) { impl_->Stop(status); }

std::string SummaryText(const std::string& path, const AcquireResult& result, const std::string& extra) {
    const double perSecond = result.seconds > 0 ? static_cast<double>(result.readings) / result.seconds : 0.0;
    return path + ": " + std::to_string(result.readings) + " readings in " + Fixed(result.seconds, 3) + " s (" +
           Fixed(perSecond, 1) + " readings/s), " + std::to_string(result.bytes) + " bytes read" + extra + ", " +
           std::to_string(result.lineErrors) + " line errors, " + std::to_string(result.rate) + " bit/s";
}

int Conclude(const std::string& path, const AcquireResult& result, const std::string& extra, bool quiet) {
    std::string text;
    if (result.failure) text += "zm4ctl: " + result.failure->message + "\n";
    if (result.started && !quiet) text += "zm4ctl: " + SummaryText(path, result, extra) + "\n";
    int status = result.status;
    if (result.failure) {
        status = result.failure->status;
    } else if (result.end == AcquireEnd::Stopped && result.status != ExitOk) {
        // The sink ended it for a reason of its own and has said so.
    } else if (result.readings == 0) {
        text += "zm4ctl: " + path + ": no readings\n";
        status = ExitFailed;
    }
    std::fputs(text.c_str(), stderr);
    return status;
}

}  // namespace zm4::cli
