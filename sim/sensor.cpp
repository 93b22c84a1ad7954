/*
 * Parses command frames out of the received bytes, queues the answers they call for, and works out
 * the readings that answers and continuous output carry. Received bytes gather in rx_ until a
 * whole frame is there; each good frame either queues a reply in out_ or starts or stops the
 * stream. Fault switches alter a frame as it is queued, whereas a change of the program's rate
 * garbles bytes already taken for the line. ObserveProgramRate has to run before Receive, because
 * bytes are accepted only when the program's last observed rate equals the sensor's.
 */
#include "sim/sensor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "protocol/frames.h"
#include "protocol/rates.h"
#include "protocol/readout.h"
#include "serial/text.h"
#include "sim/number.h"

namespace zm4::sim {

namespace {

constexpr size_t RateLogLimit = 64;

void Append(std::string& s, std::string_view key, uint64_t value) {
    // The largest 64-bit value has 20 decimal digits, so the conversion cannot run out of room and
    // its error code can be ignored.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    if (!s.empty()) s += ' ';
    s += key;
    s += '=';
    s.append(buf, end);
}

}  // namespace

Sensor::Sensor(const SensorOptions& options, uint64_t startNs)
    : type_(options.type),
      rate_(options.rate),
      periodNs_(options.periodNs),
      reading_(options.reading),
      replay_(options.replay),
      startNs_(startNs),
      anchorNs_(startNs),
      lineFreeNs_(startNs) {
    if (options.signal) signal_.emplace(*options.signal);
    if (options.stream) StartStream(startNs);
}

void Sensor::ObserveProgramRate(uint32_t rate, uint64_t nowNs) {
    // The first call only records the rate: nothing is logged, counted or garbled until a later
    // call brings a different one.
    if (programRateKnown_ && rate == programRate_) return;
    if (programRateKnown_) {
        ++programRateChanges_;
        rateLog_.emplace_back((nowNs - startNs_) / 1'000'000, rate);
        if (rateLog_.size() > RateLogLimit) rateLog_.pop_front();
        // A frame begun at the old rate cannot be finished at the new one.
        rx_.clear();
        // Taken at the old rate, not yet out: they arrive at the new one.
        for (Message& m : out_) {
            if (m.dropped || m.written >= m.taken) continue;
            // Only bytes past their wire time but not yet accepted by the writer are replaced.
            // With taken 4 and written 1, bytes 1 to 3 become garbage and the counter grows by 3.
            for (size_t i = m.written; i < m.taken; ++i) m.bytes[i] = GarbageByte();
            garbledInFlight_ += m.taken - m.written;
            m.garbled = m.frame;
        }
    }
    programRate_ = rate;
    programRateKnown_ = true;
}

void Sensor::Receive(const uint8_t* data, size_t count, uint64_t nowNs) {
    if (programRate_ != rate_) {
        droppedBytes_ += count;
        rx_.clear();
        return;
    }
    rx_.insert(rx_.end(), data, data + count);
    size_t i = 0;
    while (true) {
        while (i < rx_.size() && rx_[i] != STX) ++i;
        // An incomplete frame stays in rx_, so a command split over several calls is still
        // recognised.
        if (rx_.size() - i < CommandFrameSize) break;
        const ParsedCommand c = ParseCommand(rx_.data() + i);
        if (c.check == CommandCheck::NoEtx) {
            // Not a frame: look for the next STX after this one.
            ++i;
            continue;
        }
        if (c.check == CommandCheck::BadBcc)
            ++badChecks_;  // ignored, as the sensor does
        else
            Command(c.letter, c.parameter, nowNs);
        // A frame with a wrong check is skipped whole, so an STX value inside it does not start
        // another search.
        i += CommandFrameSize;
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Sensor::Command(uint8_t letter, uint8_t parameter, uint64_t nowNs) {
    // Rebuilding the frame lets letter and parameter be compared together. A known letter with an
    // unexpected parameter therefore counts as unknown, except for the rate letter, which is
    // matched alone.
    const CommandFrame frame = MakeCommand(letter, parameter);
    // Every command is counted; a silent sensor hears nothing and says nothing.
    const auto heard = [this](uint64_t& counter) {
        ++counter;
        return !silent_;
    };
    const uint64_t replyAt = nowNs + lateNs_;
    if (frame == FrameGetType) {
        if (heard(typeQueries_)) QueueFrame(MakeReply(TypeCode(type_), 0, 0), replyAt, false);
    } else if (frame == FrameMeasure) {
        // The reading is taken when the command arrives, so a late reply still carries the value
        // of that moment.
        if (heard(measures_)) QueueFrame(MakeReadingReply(ReadingAt(nowNs)), replyAt, false);
    } else if (frame == FrameStartContinuous) {
        // heard comes first so that a repeated start is counted, yet it leaves the running
        // stream's schedule alone.
        if (heard(starts_) && !streaming_) StartStream(nowNs);
    } else if (frame == FrameStopContinuous) {
        if (heard(stops_)) StopStream();
    } else if (letter == RateLetter) {
        if (heard(rateCommands_)) AnswerRate(parameter, replyAt);
    } else {
        ++unknownCommands_;
    }
}

void Sensor::AnswerRate(uint8_t parameter, uint64_t replyAt) {
    const int index = RateIndexFromCode(parameter);
    // A parameter without a rate index is refused whatever answer the fault switch selects.
    if (index < 0 || rateAnswer_ == RateAnswer::Refuse) {
        QueueFrame(MakeReply(RateReplyRefused, 0, 0), replyAt, false);
    } else if (rateAnswer_ == RateAnswer::Unknown) {
        QueueFrame(MakeReply(UnknownRateAnswer, 0, 0), replyAt, false);
    } else {
        // The new rate takes effect once the answer is on the wire.
        const uint32_t rate = BaudTable[static_cast<size_t>(index)].rate;
        QueueFrame(MakeReply(RateReplyAccepted, 0, 0), replyAt, false, rate);
    }
}

void Sensor::QueueFrame(const ReplyFrame& f, uint64_t notBefore, bool stream, uint32_t switchTo) {
    Message m;
    m.bytes.assign(f.begin(), f.end());
    if (badStx_) m.bytes[0] = BadStxByte;
    if (badEtx_) m.bytes[4] = BadEtxByte;  // the check byte stays that of a right ETX
    if (badBcc_) m.bytes[5] ^= 0x01;
    // Cutting comes after the other changes and removes the check byte. With the extra byte also
    // on, the frame keeps its length but ends in 0x00.
    if (cut_) m.bytes.pop_back();
    if (extra_) m.bytes.push_back(ExtraByte);
    m.notBefore = notBefore;
    m.frame = true;
    m.stream = stream;
    m.switchTo = switchTo;
    out_.push_back(std::move(m));
}

void Sensor::QueueGarbage(size_t count, uint64_t notBefore) {
    Message m;
    m.bytes.resize(count);
    for (auto& b : m.bytes) b = GarbageByte();
    m.notBefore = notBefore;
    out_.push_back(std::move(m));
}

void Sensor::StartStream(uint64_t nowNs) {
    streaming_ = true;
    nextStreamNs_ = nowNs;
}

void Sensor::StopStream() {
    streaming_ = false;
    // Frames not yet begun are not sent; one already on the wire is finished.
    std::erase_if(out_, [](const Message& m) { return m.stream && m.taken == 0; });
}

// Wire times are counted from the anchor at one rate. Moving the anchor to the moment the line is
// free and restarting the byte count keeps the new rate from retiming bytes sent at the old one.
void Sensor::SwitchRate(uint32_t rate) {
    if (rate != rate_) ++sensorRateSwitches_;
    rate_ = rate;
    anchorNs_ = lineFreeNs_;
    anchorBytes_ = 0;
    rx_.clear();
}

// A fixed reading wins over a replay, a replay over a signal, and the sine is used when none is
// set. A replay is only looked at here, without advancing the index, so single measurements take
// no readings from the stream.
uint32_t Sensor::ReadingAt(uint64_t nowNs) {
    if (reading_) return *reading_;
    const double t = static_cast<double>(nowNs - startNs_) * 1e-9;
    if (!replay_.empty()) return replay_[streamIndex_ % replay_.size()];
    if (signal_) return SignalReading(t);
    // A slow sine around the centre of the range, three quarters of the
    // half range wide, once every four seconds.
    constexpr double Pi = 3.14159265358979323846;
    double v = zm4::ReadingCentre + 0.75 * zm4::CountsPerHalfRange * std::sin(2.0 * Pi * t / 4.0);
    return static_cast<uint32_t>(std::lround(v)) & 0xFFFFFFu;
}

uint32_t Sensor::NextStreamReading(uint64_t startNs) {
    // The index advances even with a fixed reading. In a replay of three readings, index 3 wraps
    // to the first.
    const uint64_t n = streamIndex_++;
    if (reading_) return *reading_;
    if (!replay_.empty()) return replay_[n % replay_.size()];
    // The signal at n output periods, so a sine's frequency is exact against
    // the period whenever the frames go out.
    if (signal_) return SignalReading(static_cast<double>(n) * OutputPeriodS());
    return ReadingAt(startNs);
}

double Sensor::OutputPeriodS() const {
    // Ten bit times per byte; at 9600 bit/s a byte takes about 1.04 ms. A period of 0 always
    // yields to this frame time.
    const double frameS = static_cast<double>(ReplyFrameSize) * 10.0 / rate_;
    return std::max(static_cast<double>(periodNs_) * 1e-9, frameS);
}

// Needs signal_ to be set, which both callers check, and a type that is a valid index into
// TypeTable.
uint32_t Sensor::SignalReading(double t) {
    return ReadingOfMm(signal_->At(t), TypeTable[static_cast<size_t>(type_)].halfRange);
}

std::string Sensor::Stats() const {
    std::string s;
    Append(s, "p?", typeQueries_);
    Append(s, "M?", measures_);
    Append(s, "M1", starts_);
    Append(s, "M0", stops_);
    Append(s, "B", rateCommands_);
    Append(s, "unknown", unknownCommands_);
    Append(s, "badcheck", badChecks_);
    Append(s, "dropped_bytes", droppedBytes_);
    Append(s, "frames_sent", framesSent_);
    Append(s, "bytes_sent", bytesSent_);
    Append(s, "garbled_frames", garbledFrames_);
    Append(s, "dropped_frames", droppedFrames_);
    Append(s, "garbled_in_flight", garbledInFlight_);
    uint64_t queued = 0;
    // Includes bytes whose wire time has not come yet, not just those the writer is holding back.
    for (const auto& m : out_)
        if (!m.dropped) queued += m.bytes.size() - m.written;
    Append(s, "queued", queued);
    Append(s, "streaming", streaming_ ? 1 : 0);
    Append(s, "rate", rate_);
    Append(s, "rate_switches", sensorRateSwitches_);
    Append(s, "program_rate", programRate_);
    Append(s, "rate_changes", programRateChanges_);
    // Written by hand because Append takes only numbers. Entries run oldest first as
    // rate@milliseconds, for example 19200@1500,9600@2300, and the value is empty before any
    // change.
    s += " rate_log=";
    bool first = true;
    for (const auto& [ms, rate] : rateLog_) {
        if (!first) s += ',';
        s += std::to_string(rate);
        s += '@';
        s += std::to_string(ms);
        first = false;
    }
    // A negative count is shown as 0; cast directly, it would turn into a huge unsigned number.
    Append(s, "openers", static_cast<uint64_t>(openers_ < 0 ? 0 : openers_));
    return s;
}

}  // namespace zm4::sim
