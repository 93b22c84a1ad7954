// The simulated sensor's line: each byte on the wire for 10 bit times at the
// sensor's rate, handed to the writer once its stop bit is over, garbled
// while the program's side is at another rate (sim/sensor.h).
#include <algorithm>

#include "protocol/frames.h"
#include "sim/sensor.h"

namespace zm4::sim {

namespace {

constexpr uint64_t TenSecondsNs = 10'000'000'000ull;  // 10 bits a byte

// Rebase the wire-time anchor well before n * 10 s overflows 64 bits.
constexpr uint64_t AnchorRebaseBytes = 100'000'000;

}  // namespace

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

}  // namespace zm4::sim
