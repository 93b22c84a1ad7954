// The short commands: one exchange or one frame each, and the two searches
// for the sensor's rate.
#include "cli/commands.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cli/platform.h"
#include "cli/session.h"
#include "protocol/detect.h"
#include "protocol/exception.h"
#include "protocol/readout.h"
#include "protocol/sweep.h"
#include "serial/clock.h"
#include "serial/log.h"

namespace zm4::cli {

int Type(SerialSystem& system, const std::string& path, uint32_t rate) {
    Session s(system, path);
    s.SetRateAndPurge(rate);
    int index = -1;
    {
        QuietQuery quiet(s);
        index = s.QueryType();
    }
    Print(std::to_string(index) + " " + TypeTable[index].caption + "\n");
    return ExitOk;
}

int Measure(SerialSystem& system, const std::string& path, const MeasureOptions& options) {
    Session s(system, path);
    s.SetRateAndPurge(options.rate);
    QuietQuery quiet(s);
    const int type = options.type >= 0 ? options.type : s.QueryType();
    const double center = TypeTable[type].center;
    const double halfRange = TypeTable[type].halfRange;
    const RecordFormat rows = options.format == MeasureFormat::Jsonl ? RecordFormat::Jsonl : RecordFormat::Csv;
    if (options.format != MeasureFormat::Text) Print(RecordHeader(rows));

    const uint64_t startNs = MonotonicNs();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t k = 0; k < options.count; ++k) {
        if (options.intervalMs > 0 && k > 0)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(uint64_t{options.intervalMs} * k));
        // Each reading as the window's button takes it: both directions purged first.
        s.link().PurgeAll();
        const uint32_t reading = s.link().Measure();
        const double seconds = static_cast<double>(MonotonicNs() - startNs) * 1e-9;
        std::string line;
        if (options.format == MeasureFormat::Text)
            line = DisplacementText(reading, center, halfRange) + "\n";
        else
            AppendReadingRow(line, rows, seconds, reading, center, halfRange);
        if (!Print(line)) throw Failure{ExitFailed, "stdout: write failed"};
    }
    return ExitOk;
}

int Continuous(SerialSystem& system, const std::string& path, uint32_t rate, bool on) {
    Session s(system, path);
    // Also discards the output queued so far.
    s.SetRateAndPurge(rate);
    s.link().Write(on ? FrameStartContinuous : FrameStopContinuous);
    return ExitOk;
}

int SetSensorRate(SerialSystem& system, const std::string& path, uint32_t rate, int newRateIndex) {
    Session s(system, path);
    s.SetRateAndPurge(rate);
    QuietQuery quiet(s);
    const RateAnswer answer = s.link().SetSensorRate(newRateIndex);
    // The port stays at its rate: following the sensor is the user's move.
    if (answer == RateAnswer::Accepted) {
        // An M1 now would go out at the old rate, which the sensor left.
        if (quiet.stopped()) {
            log::Write(log::Channel::Protocol, log::Level::Info,
                       path + ": the output stays off: the sensor is at its new rate");
            quiet.KeepStopped();
        }
        Print("ACK\n");
        return ExitOk;
    }
    if (answer == RateAnswer::Refused) {
        Print("NAK\n");
        return ExitFailed;
    }
    throw Failure{ExitFailed, path + ": unknown reply"};
}

int Sweep(SerialSystem& system, const std::string& path) {
    Session s(system, path);
    std::string last;
    // A sensor streaming at the rate tried is stopped for the query and
    // started again before the sweep moves on or ends.
    std::unique_ptr<QuietQuery> quiet;
    SweepCallbacks callbacks;
    callbacks.beforeQuery = [&quiet, &s](int) { quiet = std::make_unique<QuietQuery>(s); };
    callbacks.failed = [&last, &quiet](int index, const Exception& failure) {
        quiet.reset();
        const std::string message = last =
            failure.HasReason() ? std::string(failure.what()) + ": " + ReasonWords(failure.Reason()) : failure.what();
        log::Write(log::Channel::Protocol, log::Level::Info,
                   std::string("sweep: ") + BaudTable[index].text + ": " + message);
    };
    const int index = ActiveSweep(s.port(), system, ReplyTimeoutMs, s.link().commErrors, s.link().commStat, callbacks);
    quiet.reset();
    if (index < 0) throw Failure{ExitFailed, path + ": no answer at any rate (the last: " + last + ")"};
    Print(std::to_string(BaudTable[index].rate) + "\n");
    return ExitOk;
}

int Detect(SerialSystem& system, const std::string& path) {
    Session s(system, path);
    const int index = PassiveDetect(s.port(), system, ReplyTimeoutMs, s.link().commErrors, s.link().commStat, nullptr);
    if (index < 0) throw Failure{ExitFailed, path + ": no continuous output at any rate"};
    Print(std::to_string(BaudTable[index].rate) + "\n");
    return ExitOk;
}

}  // namespace zm4::cli
