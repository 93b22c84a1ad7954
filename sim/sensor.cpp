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

constexpr uint64_t TenSecondsNs = 10'000'000'000ull;  // 10 bits a byte
constexpr size_t RateLogLimit = 64;

// Rebase the wire-time anchor well before n * 10 s overflows 64 bits.
constexpr uint64_t AnchorRebaseBytes = 100'000'000;

bool ParseSwitch(std::string_view word, std::string_view on, std::string_view off, bool& value) {
    if (word == on)
        value = true;
    else if (word == off)
        value = false;
    else
        return false;
    return true;
}

void Append(std::string& s, std::string_view key, uint64_t value) {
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
        i += CommandFrameSize;
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Sensor::Command(uint8_t letter, uint8_t parameter, uint64_t nowNs) {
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
        if (heard(measures_)) QueueFrame(MakeReadingReply(ReadingAt(nowNs)), replyAt, false);
    } else if (frame == FrameStartContinuous) {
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

std::vector<uint8_t> Sensor::Garbage(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = GarbageByte();
    garbledInFlight_ += count;
    return bytes;
}

uint8_t Sensor::GarbageByte() {
    // 255 values: everything but STX.
    auto v = static_cast<uint8_t>(random_() % 255);
    return v >= STX ? static_cast<uint8_t>(v + 1) : v;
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

void Sensor::SwitchRate(uint32_t rate) {
    if (rate != rate_) ++sensorRateSwitches_;
    rate_ = rate;
    anchorNs_ = lineFreeNs_;
    anchorBytes_ = 0;
    rx_.clear();
}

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
    const uint64_t n = streamIndex_++;
    if (reading_) return *reading_;
    if (!replay_.empty()) return replay_[n % replay_.size()];
    // The signal at n output periods, so a sine's frequency is exact against
    // the period whenever the frames go out.
    if (signal_) return SignalReading(static_cast<double>(n) * OutputPeriodS());
    return ReadingAt(startNs);
}

double Sensor::OutputPeriodS() const {
    const double frameS = static_cast<double>(ReplyFrameSize) * 10.0 / rate_;
    return std::max(static_cast<double>(periodNs_) * 1e-9, frameS);
}

uint32_t Sensor::SignalReading(double t) {
    return ReadingOfMm(signal_->At(t), TypeTable[static_cast<size_t>(type_)].halfRange);
}

Sensor::Message* Sensor::FirstUntaken() {
    for (auto& m : out_)
        if (m.taken < m.bytes.size()) return &m;
    return nullptr;
}

const Sensor::Message* Sensor::FirstUntaken() const {
    for (const auto& m : out_)
        if (m.taken < m.bytes.size()) return &m;
    return nullptr;
}

uint64_t Sensor::StartOf(const Message& m) const {
    return m.taken == 0 ? std::max(m.notBefore, lineFreeNs_) : lineFreeNs_;
}

uint64_t Sensor::ByteDoneAt(uint64_t start) const {
    // An idle line starts afresh at start; a busy one continues its count.
    if (start > lineFreeNs_) return start + (TenSecondsNs + rate_ - 1) / rate_;
    uint64_t n = anchorBytes_ + 1;
    return anchorNs_ + (n * TenSecondsNs + rate_ - 1) / rate_;
}

void Sensor::Take(uint64_t nowNs) {
    // Messages are taken in order: those before `from` are complete, so the
    // search for the next one never starts over (a long catch-up stays linear).
    size_t from = 0;
    while (true) {
        while (from < out_.size() && out_[from].taken == out_[from].bytes.size()) ++from;
        Message* m = from < out_.size() ? &out_[from] : nullptr;
        if (!m) {
            if (!StreamActive()) break;
            uint64_t start = std::max(nextStreamNs_, lineFreeNs_);
            if (ByteDoneAt(start) > nowNs) break;
            QueueFrame(MakeReadingReply(NextStreamReading(start)), start, true);
            // Not faster than the period; when the line is the slower, back to back.
            nextStreamNs_ = std::max(nextStreamNs_ + periodNs_, start);
            m = &out_.back();
        }
        uint64_t start = StartOf(*m);
        uint64_t done = ByteDoneAt(start);
        if (done > nowNs) break;
        if (start > lineFreeNs_) {
            anchorNs_ = start;
            anchorBytes_ = 0;
        }
        // Each byte is read at the program's rate of the moment it arrives.
        if (programRate_ != rate_) {
            m->bytes[m->taken] = GarbageByte();
            m->garbled = m->frame;
        }
        ++m->taken;
        ++anchorBytes_;
        lineFreeNs_ = done;
        if (anchorBytes_ >= AnchorRebaseBytes) {
            anchorNs_ = lineFreeNs_;
            anchorBytes_ = 0;
        }
        if (m->taken == m->bytes.size() && m->switchTo != 0) SwitchRate(m->switchTo);
    }
}

void Sensor::Drop(Message& m) {
    m.dropped = true;
    if (m.frame) ++droppedFrames_;
}

void Sensor::Write(const LineWriter& write) {
    std::vector<uint8_t> batch;
    for (const auto& m : out_)
        if (!m.dropped && m.written < m.taken)
            batch.insert(batch.end(), m.bytes.begin() + static_cast<std::ptrdiff_t>(m.written),
                         m.bytes.begin() + static_cast<std::ptrdiff_t>(m.taken));
    if (batch.empty()) return;
    long n = write(batch.data(), batch.size());
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    bytesSent_ += left;
    bool blocked = false;
    for (auto& m : out_) {
        if (m.dropped || m.written >= m.taken) continue;
        size_t pending = m.taken - m.written;
        if (!blocked) {
            size_t c = std::min(pending, left);
            m.written += c;
            left -= c;
            if (c == pending) continue;
            blocked = true;
        }
        // A frame the line would not take at all is lost; one begun is kept
        // whole and finished first.
        if (m.written == 0) Drop(m);
    }
}

void Sensor::Retire() {
    // Finished messages leave wherever they are: while a frame begun waits for
    // a writer that would block, those dropped behind it must not pile up.
    std::deque<Message> kept;
    for (auto& m : out_) {
        bool finished = m.taken == m.bytes.size() && (m.dropped || m.written == m.bytes.size());
        if (!finished) {
            kept.push_back(std::move(m));
        } else if (!m.dropped && m.frame) {
            if (m.garbled)
                ++garbledFrames_;
            else
                ++framesSent_;
        }
    }
    out_.swap(kept);
}

void Sensor::Pump(uint64_t nowNs, const LineWriter& write) {
    Take(nowNs);
    Write(write);
    Retire();
}

std::optional<uint64_t> Sensor::NextDueNs() const {
    if (const Message* m = FirstUntaken()) return ByteDoneAt(StartOf(*m));
    if (StreamActive()) return ByteDoneAt(std::max(nextStreamNs_, lineFreeNs_));
    return std::nullopt;
}

bool Sensor::Backlogged() const {
    return std::any_of(out_.begin(), out_.end(), [](const Message& m) { return !m.dropped && m.written < m.taken; });
}

std::string Sensor::Control(std::string_view line, uint64_t nowNs) {
    auto w = text::Words(line);
    if (w.empty()) return "error empty command";
    const std::string_view cmd = w[0];
    const bool one = w.size() == 2;
    const std::string_view arg = one ? w[1] : std::string_view{};

    if (cmd == "stats" && w.size() == 1) return Stats();
    if (!one) return "error usage: " + std::string(cmd) + " needs one argument";

    bool flag = false;
    if (cmd == "silent") {
        if (!ParseSwitch(arg, "on", "off", flag)) return "error silent on|off";
        if (silent_ && !flag) nextStreamNs_ = nowNs;
        silent_ = flag;
    } else if (cmd == "late") {
        uint64_t ms = 0;
        if (!ParseNumber(arg, ms) || ms > 3'600'000) return "error late MS";
        lateNs_ = ms * 1'000'000;
    } else if (cmd == "stx") {
        if (!ParseSwitch(arg, "bad", "ok", badStx_)) return "error stx bad|ok";
    } else if (cmd == "etx") {
        if (!ParseSwitch(arg, "bad", "ok", badEtx_)) return "error etx bad|ok";
    } else if (cmd == "bcc") {
        if (!ParseSwitch(arg, "bad", "ok", badBcc_)) return "error bcc bad|ok";
    } else if (cmd == "cut") {
        if (!ParseSwitch(arg, "on", "off", cut_)) return "error cut on|off";
    } else if (cmd == "extra") {
        if (!ParseSwitch(arg, "on", "off", extra_)) return "error extra on|off";
    } else if (cmd == "garbage") {
        size_t n = 0;
        if (!ParseNumber(arg, n) || n > 1'000'000) return "error garbage N";
        if (n > 0) QueueGarbage(n, nowNs);
    } else if (cmd == "b-reply") {
        if (arg == "ok")
            rateAnswer_ = RateAnswer::Accept;
        else if (arg == "nak")
            rateAnswer_ = RateAnswer::Refuse;
        else if (arg == "unknown")
            rateAnswer_ = RateAnswer::Unknown;
        else
            return "error b-reply ok|nak|unknown";
    } else if (cmd == "reading") {
        uint32_t r = 0;
        if (arg == "moving") {
            reading_.reset();
            signal_.reset();
        } else if (ParseNumber(arg, r, 16) && r <= 0xFFFFFF) {
            reading_ = r;
        } else {
            return "error reading HEX|moving";
        }
    } else if (cmd == "signal") {
        // A signal takes the place of a fixed reading and of a replay.
        SignalSpec terms;
        std::string error;
        if (arg == "off") {
            signal_.reset();
        } else if (ParseSignal(arg, terms, error)) {
            signal_.emplace(terms);
            reading_.reset();
            replay_.clear();
        } else {
            return "error " + error;
        }
    } else if (cmd == "type") {
        int t = 0;
        if (!ParseNumber(arg, t) || t < 0 || t > 5) return "error type 0..5";
        type_ = t;
    } else if (cmd == "rate") {
        uint32_t r = 0;
        if (!ParseNumber(arg, r) || BaudIndex(r) < 0) return "error rate must be one of the twelve line rates";
        SwitchRate(r);
    } else if (cmd == "stream") {
        if (!ParseSwitch(arg, "on", "off", flag)) return "error stream on|off";
        if (flag && !streaming_) StartStream(nowNs);
        if (!flag) StopStream();
    } else if (cmd == "period") {
        uint64_t us = 0;
        if (!ParseNumber(arg, us) || us > 3'600'000'000ull) return "error period US";
        periodNs_ = us * 1000;
        nextStreamNs_ = std::min(nextStreamNs_, nowNs + periodNs_);
    } else {
        return "error unknown command " + std::string(cmd);
    }
    return "ok";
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
    for (const auto& m : out_)
        if (!m.dropped) queued += m.bytes.size() - m.written;
    Append(s, "queued", queued);
    Append(s, "streaming", streaming_ ? 1 : 0);
    Append(s, "rate", rate_);
    Append(s, "rate_switches", sensorRateSwitches_);
    Append(s, "program_rate", programRate_);
    Append(s, "rate_changes", programRateChanges_);
    s += " rate_log=";
    bool first = true;
    for (const auto& [ms, rate] : rateLog_) {
        if (!first) s += ',';
        s += std::to_string(rate);
        s += '@';
        s += std::to_string(ms);
        first = false;
    }
    Append(s, "openers", static_cast<uint64_t>(openers_ < 0 ? 0 : openers_));
    return s;
}

}  // namespace zm4::sim
