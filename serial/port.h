// The services the front ends take from a serial port and the system clock.
//
// Every call reports failure as its result, never by throwing: the front
// ends decide which failures become messages. A failed call keeps its reason
// (the system's error number and words for a person) in Error(). Backends:
// Linux (port_linux.cpp) and Windows (port_windows.cpp), one chosen by the
// build; tests use an in-memory fake (tests/fake_port.h) whose clock the test
// drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zm4 {

// Purge flags: the four flags can be combined.
enum PurgeFlags : uint32_t {
    PurgeTxAbort = 0x1,
    PurgeRxAbort = 0x2,
    PurgeTxClear = 0x4,
    PurgeRxClear = 0x8,
    PurgeAll = 0xF,
};

// Line-error mask bits, as reported by ClearError.
enum LineErrors : uint32_t {
    LineBufferOverrun = 0x01,  // input buffer overflow
    LineOverrun = 0x02,        // hardware overrun
    LineParity = 0x04,
    LineFrame = 0x08,
    LineBreak = 0x10,
};

// The line settings record. The program touches only the rate, the data bits,
// the parity, the stop bits and the length field; every other aspect of the
// port's configuration is left as the driver has it.
struct LineSettings {
    uint32_t length = 0;    // record length field; the rate box sets it to 28
    uint32_t baudRate = 0;  // bit/s
    uint8_t byteSize = 8;   // data bits
    uint8_t parity = 0;     // 0 = none
    uint8_t stopBits = 0;   // 0 = one stop bit
};

// 8 data bits, no parity, one stop bit; the rest of the record is kept.
inline void Set8N1(LineSettings& settings) {
    settings.byteSize = 8;
    settings.parity = 0;
    settings.stopBits = 0;
}

// The part of the port status the program looks at.
struct PortStatus {
    uint32_t inQueue = 0;  // bytes waiting in the input queue
};

// Why a call failed. kind sorts the failures a user can act on; code is the
// system's own error number (errno, or GetLastError on Windows), 0 when the
// failure is ours (a rate the driver did not take); reason is one short
// line for a person: "busy (pid 1234 picocom)", "no permission (group
// dialout; you are not in it)", "Input/output error".
enum class PortFailure { None, Missing, NoPermission, Busy, NotSerial, RateRefused, Other };

struct PortError {
    PortFailure kind = PortFailure::None;
    int code = 0;
    std::string reason;
    explicit operator bool() const { return kind != PortFailure::None; }
};

// One open serial port. Closing is destruction.
class Port {
public:
    virtual ~Port() = default;
    // Read the current line settings. False on failure.
    virtual bool GetState(LineSettings& settings) = 0;
    // Apply line settings; the rate changes in place. False on failure,
    // also when the driver kept another rate than the one asked for.
    virtual bool SetState(const LineSettings& settings) = 0;
    // Discard queued data according to PurgeFlags. False on failure.
    virtual bool Purge(uint32_t flags) = 0;
    // Line errors seen since the last call, and the input queue count.
    // False on failure (for example the device went away).
    virtual bool ClearError(uint32_t& errors, PortStatus& status) = 0;
    // Write count bytes without waiting for the line; written gets how many
    // were accepted. False on failure.
    virtual bool Write(const uint8_t* data, size_t count, size_t& written) = 0;
    // Read up to count bytes that are already queued; never waits.
    // False on failure.
    virtual bool Read(uint8_t* data, size_t count, size_t& got) = 0;
    // Block until at least minBytes are queued, the line changed state
    // (hung up, error), or timeoutMs milliseconds have passed, whichever
    // comes first. While part of what is awaited is queued, the wait rests
    // for the time the rest takes on the line instead of spinning. True when
    // minBytes or a change are there; the caller looks with ClearError.
    // Never fails: a broken line wakes it at once and shows in the next call.
    virtual bool WaitForInput(uint32_t timeoutMs, size_t minBytes = 1) = 0;
    // The system's descriptor of the open port, for an event loop to watch
    // for input; -1 where there is none (a port without one, Windows).
    virtual int Descriptor() const { return -1; }
    // The reason of the last failed call.
    const PortError& Error() const { return error_; }

protected:
    PortError error_;
};

// One port the system offers.
struct PortInfo {
    std::string path;         // /dev/ttyUSB0, COM3
    std::string byId;         // /dev/serial/by-id/..., or empty
    std::string description;  // maker and model as text, or empty
    std::string usbId;        // "0403:6001", or empty
};

// The system side: opening ports by name, listing them, and the tick count.
class SerialSystem {
public:
    virtual ~SerialSystem() = default;
    // Open the named port exclusively; nullptr when it cannot be opened, and
    // why gets the reason (missing, busy and the holder, no permission and
    // the owning group, not a serial device, the system's own message).
    virtual std::unique_ptr<Port> Open(const std::string& name, PortError& why) = 0;
    std::unique_ptr<Port> Open(const std::string& name) {
        PortError ignored;
        return Open(name, ignored);
    }
    // The names of the ports the system knows, in a stable order.
    virtual std::vector<std::string> ListPorts() = 0;
    // The same ports with what the system tells of them; where it tells
    // nothing more, the names alone.
    virtual std::vector<PortInfo> ListPortInfo() {
        std::vector<PortInfo> infos;
        for (std::string& name : ListPorts()) infos.push_back({std::move(name), {}, {}, {}});
        return infos;
    }
    // Milliseconds on a monotonic clock, truncated to 32 bits; intervals are
    // unsigned differences (Elapsed), so the wrap is harmless.
    virtual uint32_t TickCount() = 0;
};

// Milliseconds from an earlier tick count to a later one, across the wrap.
constexpr uint32_t Elapsed(uint32_t since, uint32_t now) { return now - since; }

// The system this program was built for: Linux terminals or Windows COM
// ports, the system's port list, a monotonic clock.
std::unique_ptr<SerialSystem> MakeSystem();

}  // namespace zm4
