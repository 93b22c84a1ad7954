// An in-memory serial port and clock for tests. Every poll of the error
// state advances the clock by pollStepMs, and a wait for input by the time
// waited (a millisecond at a time, ending when bytes are due), so no wait
// costs real time; onPoll lets a test feed bytes or act at a given moment.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "serial/port.h"

namespace zm4::test {

struct FakeLine {
    // What the port holds and what the program did to it.
    std::deque<uint8_t> rx;                    // bytes queued for the program
    std::vector<uint8_t> tx;                   // every byte the program wrote
    std::vector<std::vector<uint8_t>> writes;  // each write separately
    LineSettings settings{0, 9600, 8, 0, 0};
    std::vector<uint32_t> purges;  // flags of every purge
    std::vector<uint32_t> rates;   // every rate set, in order
    uint32_t pendingErrors = 0;    // reported (and cleared) by the next ClearError
    bool errorsEveryPoll = false;  // keep reporting pendingErrors
    // Failure switches. A failing call leaves the port's error: by default
    // a line that went away (EIO), as a pulled adapter gives.
    bool failWrite = false, failRead = false, failClearError = false;
    bool failGetState = false, failSetState = false;
    PortError failure{PortFailure::Other, 5, "Input/output error"};
    // The line hung up: every call fails with failure from now on, and a
    // wait for input ends at once, as on a real line.
    bool hungUp = false;
    void HangUp(PortError why = {PortFailure::Other, 5, "Input/output error"}) {
        failure = std::move(why);
        hungUp = failWrite = failRead = failClearError = failGetState = failSetState = true;
    }
    // A port whose driver stops at this rate (0: takes any): a higher rate
    // is refused and the line stays at its rate, as on-board UARTs do.
    uint32_t maxRate = 0;
    std::vector<uint32_t> refused;  // every rate refused, in order
    bool open = false;
    // Bytes that arrive on their own at a given time (the fake clock), in
    // order of time; delivered as the clock passes them.
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> due;
    uint64_t waits = 0;  // WaitForInput calls
    uint64_t polls = 0;  // ClearError calls
    // Called whenever the clock moved: at every ClearError, and at every
    // millisecond that a wait lets pass.
    std::function<void()> onPoll;
    // Called after every Read that delivered bytes.
    std::function<void()> onRead;
    // Called after every write (for a scripted sensor).
    std::function<void(const std::vector<uint8_t>&)> onWrite;

    void Feed(const std::vector<uint8_t>& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
    void FeedAt(uint32_t time, const std::vector<uint8_t>& bytes) { due.emplace_back(time, bytes); }
};

class FakeSystem;

class FakePort : public Port {
public:
    FakePort(FakeSystem& system, FakeLine& line) : system_(system), line_(line) { line_.open = true; }
    ~FakePort() override { line_.open = false; }
    bool GetState(LineSettings& s) override {
        if (line_.failGetState) return Fail();
        s = line_.settings;
        return true;
    }
    bool SetState(const LineSettings& s) override {
        if (line_.failSetState) return Fail();
        if (line_.maxRate != 0 && s.baudRate > line_.maxRate) {
            line_.refused.push_back(s.baudRate);
            error_ = {PortFailure::RateRefused, 0, "the driver kept " + std::to_string(line_.settings.baudRate)};
            return false;
        }
        line_.settings = s;
        line_.rates.push_back(s.baudRate);
        return true;
    }
    bool Purge(uint32_t flags) override {
        if (line_.hungUp) return Fail();
        line_.purges.push_back(flags);
        if (flags & (PurgeRxClear | PurgeRxAbort)) line_.rx.clear();
        return true;
    }
    bool ClearError(uint32_t& errors, PortStatus& status) override;
    bool Write(const uint8_t* data, size_t count, size_t& written) override {
        if (line_.failWrite) return Fail();
        std::vector<uint8_t> bytes(data, data + count);
        line_.tx.insert(line_.tx.end(), bytes.begin(), bytes.end());
        line_.writes.push_back(bytes);
        written = count;
        if (line_.onWrite) line_.onWrite(bytes);
        return true;
    }
    bool Read(uint8_t* data, size_t count, size_t& got) override {
        if (line_.failRead) return Fail();
        got = 0;
        while (got < count && !line_.rx.empty()) {
            data[got++] = line_.rx.front();
            line_.rx.pop_front();
        }
        if (got > 0 && line_.onRead) line_.onRead();
        return true;
    }

    bool WaitForInput(uint32_t timeoutMs, size_t minBytes = 1) override;

private:
    bool Fail() {
        error_ = line_.failure;
        return false;
    }

    FakeSystem& system_;
    FakeLine& line_;
};

class FakeSystem : public SerialSystem {
public:
    FakeLine line;
    uint32_t now = 0;                     // the clock, in ms
    uint32_t pollStepMs = 1;              // how far each poll moves the clock
    std::set<std::string> names{"FAKE"};  // names that open
    std::vector<std::string> listed{"ttyS0", "FAKE"};

    using SerialSystem::Open;
    std::unique_ptr<Port> Open(const std::string& name, PortError& why) override {
        if (!names.count(name)) {
            why = {PortFailure::Missing, 2, "does not exist"};
            return nullptr;
        }
        if (line.open) {
            why = {PortFailure::Busy, 16, "busy"};
            return nullptr;
        }
        return std::make_unique<FakePort>(*this, line);
    }
    std::vector<std::string> ListPorts() override { return listed; }
    std::vector<PortInfo> listedInfo;  // when set, what ListPortInfo tells
    std::vector<PortInfo> ListPortInfo() override {
        return listedInfo.empty() ? SerialSystem::ListPortInfo() : listedInfo;
    }
    uint64_t ticks = 0;  // TickCount calls
    uint32_t TickCount() override {
        ++ticks;
        return now;
    }
    // Move the clock: bytes due by then arrive, then onPoll runs.
    void Advance(uint32_t ms);
};

inline bool FakePort::ClearError(uint32_t& errors, PortStatus& status) {
    ++line_.polls;
    system_.Advance(system_.pollStepMs);
    if (line_.failClearError) return Fail();
    errors = line_.pendingErrors;
    if (!line_.errorsEveryPoll) line_.pendingErrors = 0;
    status.inQueue = static_cast<uint32_t>(line_.rx.size());
    return true;
}

inline void FakeSystem::Advance(uint32_t ms) {
    now += ms;
    while (!line.due.empty() && static_cast<int32_t>(now - line.due.front().first) >= 0) {
        line.Feed(line.due.front().second);
        line.due.pop_front();
    }
    if (line.onPoll) line.onPoll();
}

inline bool FakePort::WaitForInput(uint32_t timeoutMs, size_t /*minBytes*/) {
    ++line_.waits;
    if (line_.hungUp) return true;
    // The clock moves a millisecond at a time, so bytes and actions due
    // meanwhile come at their moment and end the wait. Any queued input
    // ends it at once, also short of minBytes (the real ports rest for the
    // rest of it; here the clock moves with the next poll, as the tests of
    // time-outs expect).
    // A line error ends it too, as the byte that carried it would.
    auto something = [this] { return !line_.rx.empty() || line_.pendingErrors != 0; };
    for (uint32_t t = 0; t < timeoutMs && !something(); ++t) system_.Advance(1);
    return something();
}

}  // namespace zm4::test
