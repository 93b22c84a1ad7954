// What the end-to-end benches share: the simulator as a child process, the
// window on the real port with an observed port in between, clocks and the
// processor time of a process.
//
// The simulator is the one built with the benches unless ZM4SIM names
// another binary.
#pragma once

#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QString>
#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "protocol/rates.h"
#include "serial/port.h"

#ifndef ZM4SIM_BUILT
#error "ZM4SIM_BUILT must name the simulator built with the benches"
#endif

namespace zm4::bench {

inline std::string SimPath() {
    if (const char* path = std::getenv("ZM4SIM"); path != nullptr && *path != '\0') return path;
    return ZM4SIM_BUILT;
}

}  // namespace zm4::bench

#define ZM4SIM_PATH ::zm4::bench::SimPath()
#include "tests/sim_process.h"

namespace zm4::bench {

using test::SimProcess;

inline uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Processor time of this process, user and system, in seconds.
inline double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor time of the calling thread, user and system, in seconds.
inline double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor time of another process from /proc/<pid>/stat (utime + stime,
// in clock ticks of usually 10 ms); negative when it cannot be read.
inline double OtherCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1.0;
    // The command name in parentheses may hold spaces: count from its end.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 (state) onwards; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : -1.0;
}

// The first three fields of /proc/loadavg: a busy machine shows in the figures.
inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Wall and processor time of this process and of the simulator, between
// Start() and Stop().
struct CpuMeter {
    pid_t other = -1;
    uint64_t wallStart = 0, wallEnd = 0;
    double selfStart = 0, selfEnd = 0, otherStart = 0, otherEnd = 0;

    void Start() {
        wallStart = NowNs();
        selfStart = ProcessCpuSeconds();
        otherStart = OtherCpuSeconds(other);
    }
    void Stop() {
        wallEnd = NowNs();
        selfEnd = ProcessCpuSeconds();
        otherEnd = OtherCpuSeconds(other);
    }
    double Wall() const { return static_cast<double>(wallEnd - wallStart) * 1e-9; }
    double Self() const { return selfEnd - selfStart; }
    bool HasOther() const { return otherStart >= 0 && otherEnd >= 0; }
    double Other() const { return otherEnd - otherStart; }
};

// The real port with the bench watching: every call goes through unchanged,
// and the bench learns when each happened. The port's error state and its
// reads come from the reader thread where the port has a descriptor (from
// the loop's own thread with hideDescriptor); the rest from the loop's.
class ObservedPort : public Port {
public:
    explicit ObservedPort(std::unique_ptr<Port> real) : real_(std::move(real)) {}

    // Called after each SetState that took, on the loop's thread.
    std::function<void(uint32_t rate, uint64_t nowNs)> afterSetState;
    // No descriptor: the loop reads the port on its own thread, as it did
    // before the reader thread (the reference of the hold-up figures).
    bool hideDescriptor = false;

    uint32_t rate = 0;                      // the last rate set successfully
    uint64_t rateSetNs = 0;                 // when
    uint64_t rateSets = 0;                  // SetState calls
    std::atomic<uint64_t> lastReadNs{0};    // the last Read that delivered bytes
    std::atomic<uint64_t> reads{0};         // Reads that delivered bytes
    std::atomic<uint64_t> bytesRead{0};     //
    std::atomic<uint64_t> lastQueuedNs{0};  // the last ClearError that found bytes queued

    bool GetState(LineSettings& settings) override { return real_->GetState(settings); }
    bool SetState(const LineSettings& settings) override {
        const bool ok = real_->SetState(settings);
        ++rateSets;
        if (ok) {
            rate = settings.baudRate;
            rateSetNs = NowNs();
            if (afterSetState) afterSetState(rate, rateSetNs);
        }
        return ok;
    }
    bool Purge(uint32_t flags) override { return real_->Purge(flags); }
    bool ClearError(uint32_t& errors, PortStatus& status) override {
        const bool ok = real_->ClearError(errors, status);
        if (ok && status.inQueue > 0) lastQueuedNs = NowNs();
        return ok;
    }
    bool Write(const uint8_t* data, size_t count, size_t& written) override {
        return real_->Write(data, count, written);
    }
    bool Read(uint8_t* data, size_t count, size_t& got) override {
        const bool ok = real_->Read(data, count, got);
        if (ok && got > 0) {
            lastReadNs = NowNs();
            ++reads;
            bytesRead += got;
        }
        return ok;
    }
    bool WaitForInput(uint32_t timeoutMs, size_t minBytes = 1) override {
        return real_->WaitForInput(timeoutMs, minBytes);
    }
    int Descriptor() const override { return hideDescriptor ? -1 : real_->Descriptor(); }

private:
    std::unique_ptr<Port> real_;
};

// The real system, handing out observed ports.
class ObservedSystem : public SerialSystem {
public:
    explicit ObservedSystem(SerialSystem& real) : real_(real) {}

    using SerialSystem::Open;
    std::unique_ptr<Port> Open(const std::string& name, PortError& why) override {
        std::unique_ptr<Port> port = real_.Open(name, why);
        if (!port) return nullptr;
        auto observed = std::make_unique<ObservedPort>(std::move(port));
        last_ = observed.get();
        return observed;
    }
    std::vector<std::string> ListPorts() override { return real_.ListPorts(); }
    uint32_t TickCount() override {
        if (beforeTickCount) beforeTickCount();
        return real_.TickCount();
    }

    // Called before each tick count is taken, on the loop's thread (the loop
    // takes one at the start of a pass, right after processing the window's
    // messages; reading the port itself, a second one after a read that
    // brought frames).
    std::function<void()> beforeTickCount;

    // The port opened last; it lives as long as the window keeps it open.
    ObservedPort* port() const { return last_; }

private:
    SerialSystem& real_;
    ObservedPort* last_ = nullptr;
};

// Before the application object: offscreen unless a platform is named.
inline void OffscreenUnlessTold() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

// After it: the program's look, and numbers in the bench's own output with a
// decimal point whatever the user's locale (the application object took the
// locale from the environment).
inline void AfterApplication() {
    vcl::UseDesignLook();
    std::setlocale(LC_NUMERIC, "C");
}

// The text of a rate as the rate boxes list it ("921.6k").
inline const char* RateText(uint32_t rate) {
    for (const BaudEntry& e : BaudTable)
        if (e.rate == rate) return e.text;
    return "";
}

// Open the port as a user would: name and rate into the boxes, tick "Open".
// Then let the window handle what is pending, its first paint above all
// (some 15 ms offscreen), as it has long before a user's next click.
// Returns an empty text, or what the window showed in its error line.
inline std::string OpenThroughWindow(TForm1& form, const std::string& path, uint32_t rate) {
    form.PortCombo->SetText(QString::fromStdString(path));
    form.BaudCombo->SetText(RateText(rate));
    form.CheckBox1->click();
    for (int i = 0; i < 3; ++i) vcl::ProcessMessages();
    if (form.CommHandle) return {};
    const std::string shown = form.ErrLabel->text().toStdString();
    return shown.empty() ? "the port did not open" : shown;
}

// Sorted copy's quantile, q in [0, 1].
template <typename T>
T Quantile(std::vector<T> values, double q) {
    if (values.empty()) return T{};
    const size_t i = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
    return values[i];
}

}  // namespace zm4::bench
