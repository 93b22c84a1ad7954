// The simulated sensor without its device: command parsing, replies, the
// continuous output, the fault switches, the counters, and the pacing of the
// line. Time comes in as nanoseconds on one monotonic clock, so the whole
// behaviour can be driven without a pseudo-terminal.
//
// The line model: a byte is on the wire for 10 bit times at the sensor's
// rate and is handed to the writer only once its stop bit is over, so the
// program never receives bytes faster than the line could carry them. When
// the program's side is set to another rate than the sensor's, what the
// sensor receives is dropped and what it sends is replaced by as many
// garbage bytes, none of them 0x02, so no frame can appear in them. A byte
// is readable as sent only when the program's rate at its arrival is the
// rate it was sent at: bytes on their way when the program's side changes
// rate come out garbled too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/frames.h"
#include "protocol/rates.h"
#include "sim/signal.h"

namespace zm4::sim {

struct SensorOptions {
    int type = 1;                      // type code 0..5
    uint32_t rate = zm4::DefaultRate;  // bit/s, one of BaudTable
    bool stream = false;               // continuous output from the start
    uint64_t periodNs = 10'000'000;    // continuous output period; 0 = back to back
    std::optional<uint32_t> reading;   // fixed reading; moving when empty
    std::optional<SignalSpec> signal;  // what the readings measure (sim/signal.h)
    std::vector<uint32_t> replay;      // readings streamed in a loop, one an output period
};

// Takes up to count bytes for the line without waiting: returns how many it
// took, 0 when it would block, a negative value when it failed.
using LineWriter = std::function<long(const uint8_t* data, size_t count)>;

// The bytes that the fault switches put in place of the right ones.
inline constexpr uint8_t BadStxByte = 0x12;
inline constexpr uint8_t BadEtxByte = 0x13;
inline constexpr uint8_t ExtraByte = 0x00;
inline constexpr uint8_t UnknownRateAnswer = 0x21;  // neither '>' nor '?'

class Sensor {
public:
    Sensor(const SensorOptions& options, uint64_t startNs);

    // The rate the program's side is set to now; changes are logged. A
    // change reaches the bytes still on their way: those taken for the line
    // but not yet handed to the writer arrive at the new rate and come out
    // garbled (the device's own queue is the caller's, see Garbage).
    void ObserveProgramRate(uint32_t rate, uint64_t nowNs);
    // count bytes as they come out of a line read at another rate than they
    // were sent at (none of them 0x02); counted as garbled bytes.
    std::vector<uint8_t> Garbage(size_t count);
    // Bytes the program wrote, as they arrive.
    void Receive(const uint8_t* data, size_t count, uint64_t nowNs);
    // Hand the writer every byte whose wire time is over by now. A frame that
    // the writer cannot take at all is dropped (counted); a frame it took in
    // part is finished before anything else.
    void Pump(uint64_t nowNs, const LineWriter& write);
    // When the next byte's wire time is over, or nothing when nothing is
    // waiting. Bytes held back by a writer that would block are not included.
    std::optional<uint64_t> NextDueNs() const;
    // Bytes taken for the line that the writer has not accepted yet.
    bool Backlogged() const;

    // One control line (without its newline) -> one reply line (without).
    std::string Control(std::string_view line, uint64_t nowNs);
    // The counters as one line of key=value pairs.
    std::string Stats() const;

    // Openers of the device other than the simulator itself (for the counters).
    void SetOpeners(int openers) { openers_ = openers; }

    uint32_t Rate() const { return rate_; }
    uint32_t ProgramRate() const { return programRate_; }
    bool Streaming() const { return streaming_; }

private:
    enum class RateAnswer { Accept, Refuse, Unknown };
    struct Message {
        std::vector<uint8_t> bytes;
        uint64_t notBefore = 0;
        bool frame = false;     // counts as a frame (replies, continuous output)
        bool stream = false;    // continuous output
        size_t taken = 0;       // bytes whose wire time is over
        size_t written = 0;     // bytes the writer accepted
        bool dropped = false;   // the writer would not take it
        bool garbled = false;   // some byte went out while the rates differed
        uint32_t switchTo = 0;  // sensor rate after the last byte, 0 = none
    };

    void Command(uint8_t letter, uint8_t parameter, uint64_t nowNs);
    void AnswerRate(uint8_t parameter, uint64_t replyAt);
    void QueueFrame(const ReplyFrame& frame, uint64_t notBefore, bool stream, uint32_t switchTo = 0);
    void QueueGarbage(size_t count, uint64_t notBefore);
    void StartStream(uint64_t nowNs);
    void StopStream();
    void SwitchRate(uint32_t rate);
    // The reading of a single measurement at nowNs.
    uint32_t ReadingAt(uint64_t nowNs);
    // The next reading of the continuous output: reading n of a signal is
    // its value at n output periods, of a replay the recording's reading n.
    uint32_t NextStreamReading(uint64_t startNs);
    // Seconds from one reading of the continuous output to the next: the
    // period, or the frame's time on the line when that is longer.
    double OutputPeriodS() const;
    uint32_t SignalReading(double t);
    uint8_t GarbageByte();
    bool StreamActive() const { return streaming_ && !silent_; }
    Message* FirstUntaken();
    const Message* FirstUntaken() const;
    uint64_t StartOf(const Message& m) const;
    uint64_t ByteDoneAt(uint64_t start) const;
    void Take(uint64_t nowNs);
    void Write(const LineWriter& write);
    void Retire();
    void Drop(Message& m);

    // Settings.
    int type_;
    uint32_t rate_;
    uint64_t periodNs_;
    std::optional<uint32_t> reading_;
    std::optional<Signal> signal_;
    std::vector<uint32_t> replay_;
    uint64_t streamIndex_ = 0;  // readings of the continuous output so far
    uint64_t startNs_;

    // Fault switches.
    bool silent_ = false;
    uint64_t lateNs_ = 0;
    bool badStx_ = false, badEtx_ = false, badBcc_ = false;
    bool cut_ = false, extra_ = false;
    RateAnswer rateAnswer_ = RateAnswer::Accept;

    // State.
    bool streaming_ = false;
    uint64_t nextStreamNs_ = 0;
    uint32_t programRate_ = 0;
    bool programRateKnown_ = false;
    std::vector<uint8_t> rx_;
    std::deque<Message> out_;
    // Wire time: byte n after the anchor is over at anchor + ceil(n * 10 s / rate).
    uint64_t anchorNs_;
    uint64_t anchorBytes_ = 0;
    uint64_t lineFreeNs_;
    std::minstd_rand random_{20240611u};
    int openers_ = 0;

    // Counters.
    uint64_t typeQueries_ = 0, measures_ = 0, starts_ = 0, stops_ = 0, rateCommands_ = 0;
    uint64_t unknownCommands_ = 0, badChecks_ = 0, droppedBytes_ = 0;
    uint64_t framesSent_ = 0, bytesSent_ = 0, garbledFrames_ = 0, droppedFrames_ = 0, garbledInFlight_ = 0;
    uint64_t sensorRateSwitches_ = 0;
    uint64_t programRateChanges_ = 0;
    std::deque<std::pair<uint64_t, uint32_t>> rateLog_;  // ms since start, rate
};

}  // namespace zm4::sim
