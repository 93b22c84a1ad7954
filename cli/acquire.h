// Taking the sensor's continuous output: what zm4ctl record, stats, spectrum
// and publish share. An Acquisition opens nothing itself; on an open Session
// it puts the line at the rate (or hunts for it), asks for the type unless
// it is given, starts the output (M1), reads until the end asked for, stops
// the output (M0) and takes the readings still on their way. A sink gets
// every batch of readings as it is read, a tick at a steady pace, and the
// messages meant for the user.
//
// A command built on it:
//
//     AcquireArgs args;                       // at set-up
//     AddAcquireOptions(sub, args, 5.0);      // PORT -r --hunt -d -n --type --keep-streaming
//     ...after parsing:
//     Session session(system, args.path);
//     MySink sink;                            // an AcquireSink
//     Acquisition acquisition(session, args.options);
//     AcquireResult result = acquisition.Run(sink);
//     ...the sink's own end (close a file, print figures)...
//     return Conclude(session.path(), result, "", quiet);
//
// Run never throws for what goes wrong with the port, the sensor or the sink
// (Failure or Exception): it stops the output where the line still works and
// returns the failure in the result, so the summary comes out on every end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/acquire_options.h"
#include "cli/session.h"

namespace zm4::cli {

// What a sink sees of the acquisition at each call.
struct AcquireState {
    bool started = false;     // M1 went out and t_s runs; no batch comes before
    double t_s = 0;           // seconds since the start: of the read (Batch), of now (Tick); 0 before the start
    int type = -1;            // TypeTable index, -1 when unknown
    uint32_t rate = 0;        // the line's rate in bit/s; 0 while a hunt has none yet
    uint64_t readings = 0;    // readings handed to the sink so far, this batch included
    uint64_t bytes = 0;       // bytes read
    uint64_t lineErrors = 0;  // passes that found a line error (their bytes are dropped)
    bool draining = false;    // after M0: the readings that were still on their way
};

class AcquireSink {
public:
    virtual ~AcquireSink() = default;
    // The recording starts: the rate and the type are known (the type may be
    // -1), M1 went out, t_s is 0 here. Called once, before the first Batch.
    virtual void Started(const AcquireState& /*state*/) {}
    // Readings taken by one read, in order: raw 24-bit values; state.t_s is
    // the time of that read. Never empty; with a count, the batch that
    // reaches it is cut there. Called as soon as they are read.
    virtual void Batch(std::span<const uint32_t> readings, const AcquireState& state) = 0;
    // At least every tickMs from the start of Run to its end, readings or
    // not (also while hunting and draining); not during the type query,
    // which holds the line for up to a few seconds.
    virtual void Tick(const AcquireState& /*state*/) {}
    // A message for the user, without "zm4ctl: " and the line feed: the
    // hints (bytes but no reading, nothing at all for a while) and, under
    // -v, the steps around the type query. The default writes
    // "zm4ctl: TEXT\n" to stderr.
    virtual void Notice(const std::string& text);
};

enum class AcquireEnd {
    Duration,  // the seconds asked for were over
    Count,     // the count asked for was reached
    Signal,    // SIGINT, SIGTERM (Windows: also Ctrl+Break)
    Stopped,   // the sink called Stop
    Failed,    // failure below
};

struct AcquireResult {
    AcquireEnd end = AcquireEnd::Failed;
    int status = ExitOk;             // the status given to Stop
    std::optional<Failure> failure;  // what ended it, message with the port's path in front
    bool started = false;            // see AcquireState::started
    double seconds = 0;              // from the start to the end asked for (drain left out)
    double firstS = 0, lastS = 0;    // t_s of the first and the last batch
    uint64_t readings = 0;           // handed to the sink
    uint64_t bytes = 0;
    uint64_t lineErrors = 0;
    uint32_t rate = 0;
    int type = -1;
};

class Acquisition {
public:
    // session stays open for the acquisition's life; options are copied.
    Acquisition(Session& session, const AcquireOptions& options);
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Runs to the end; stop signals are caught from here on (CatchStopSignals).
    // Call once.
    AcquireResult Run(AcquireSink& sink);

    // From a sink's call: end after this call, with status as the exit
    // status (AcquireEnd::Stopped). M0 and the drain follow as at a signal.
    // To end with a message instead, throw Failure from the sink.
    void Stop(int status);

    const Session& session() const { return session_; }

private:
    class Impl;
    Session& session_;
    std::unique_ptr<Impl> impl_;
};

// The summary of the acquisition as it goes to stderr, without "zm4ctl: " and
// the line feed: "PATH: N readings in S s (R readings/s), B bytes read,
// E line errors, RATE bit/s"; extra (", 1234 bytes written") follows the
// bytes read. S is the time asked for (result.seconds).
std::string SummaryText(const std::string& path, const AcquireResult& result, const std::string& extra = {});

// What every acquiring command does at its end, on stderr: the failure's
// message, the summary unless quiet (when the recording started), and "PATH:
// no readings" for a run that took none. Returns the exit status: the
// failure's; the status a sink gave Stop when not 0; 1 for no readings
// (however else the run ended); else result.status.
int Conclude(const std::string& path, const AcquireResult& result, const std::string& extra = {}, bool quiet = false);

}  // namespace zm4::cli
