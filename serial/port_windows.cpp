// The serial port over a Windows COM port.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "serial/clock.h"
#include "serial/log.h"
#include "serial/port.h"
#include "serial/port_names.h"
#include "serial/reader.h"
#include "serial/system_message.h"
#include "serial/text.h"

namespace zm4 {

namespace {

// Our purge flags are the system's own values, so they pass to PurgeComm
// as they are.
static_assert(PurgeTxAbort == PURGE_TXABORT && PurgeRxAbort == PURGE_RXABORT && PurgeTxClear == PURGE_TXCLEAR &&
              PurgeRxClear == PURGE_RXCLEAR);

void Log(const std::string& message) { log::Write(log::Channel::Serial, log::Level::Info, message); }

bool LogOn() { return log::Enabled(log::Channel::Serial, log::Level::Info); }

// How long one Write may take before it fails: a frame is a few bytes, so
// only a stalled line (flow control, a driver that does not send) takes that
// long. Per byte on top, enough for the slowest of the twelve rates.
constexpr DWORD WriteWaitMs = 100;
constexpr DWORD WriteWaitPerByteMs = 2;

// WaitForInput looks at the input queue this often; the system's own wait
// for a comm event needs an overlapped handle, and the synchronous reads and
// writes stay simpler without one.
constexpr DWORD InputPollMs = 1;

PortError LastError(PortFailure kind = PortFailure::Other) {
    const DWORD code = GetLastError();
    return {kind, static_cast<int>(code), SystemMessage(static_cast<int>(code))};
}

// "COMn" opens as "\\.\COMn": the plain name reaches only COM1 to COM9.
// Every other name goes to CreateFileA unchanged.
std::string DevicePath(const std::string& name) {
    if (name.size() < 4) return name;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[static_cast<size_t>(i)])) != "COM"[i]) return name;
    if (!std::all_of(name.begin() + 3, name.end(), text::IsDigit)) return name;
    return "\\\\.\\" + name;
}

uint32_t LineErrorsOf(DWORD flags) {
    uint32_t errors = 0;
    if (flags & CE_RXOVER) errors |= LineBufferOverrun;
    if (flags & CE_OVERRUN) errors |= LineOverrun;
    if (flags & CE_RXPARITY) errors |= LineParity;
    if (flags & CE_FRAME) errors |= LineFrame;
    if (flags & CE_BREAK) errors |= LineBreak;
    return errors;
}

class WindowsPort : public Port {
public:
    WindowsPort(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    ~WindowsPort() override {
        CloseHandle(handle_);
        if (LogOn()) Log("close " + path_);
    }
    WindowsPort(const WindowsPort&) = delete;
    WindowsPort& operator=(const WindowsPort&) = delete;

    bool GetState(LineSettings& settings) override {
        DCB dcb{};
        if (!ReadState(dcb)) return Failed("reading the line settings");
        settings.length = dcb.DCBlength;
        settings.baudRate = dcb.BaudRate;
        settings.byteSize = dcb.ByteSize;
        settings.parity = dcb.Parity;
        settings.stopBits = dcb.StopBits;
        return true;
    }

    bool SetState(const LineSettings& settings) override {
        DCB dcb{};
        if (!ReadState(dcb)) return Failed("setting the line");
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = settings.baudRate;
        dcb.ByteSize = settings.byteSize;
        dcb.Parity = settings.parity;
        dcb.StopBits = settings.stopBits;
        if (!SetCommState(handle_, &dcb)) return Fail("setting the line");
        // A driver may take a rate it cannot make and keep another (Wine on
        // a pseudo-terminal keeps 38400 for the rates without a speed code):
        // the two ends would not meet, so that is a failure.
        DCB now{};
        now.DCBlength = sizeof now;
        if (!GetCommState(handle_, &now)) return Fail("setting the line");
        if (LogOn())
            Log(path_ + ": rate " + std::to_string(settings.baudRate) + " bit/s asked, " +
                std::to_string(now.BaudRate) + " set");
        if (now.BaudRate != settings.baudRate) {
            error_ = {PortFailure::RateRefused, 0,
                      "the driver kept " + std::to_string(now.BaudRate) + " bit/s instead of " +
                          std::to_string(settings.baudRate)};
            return Failed("setting the line");
        }
        return true;
    }

    bool Purge(uint32_t flags) override {
        const DWORD f = flags & PurgeAll;
        if (f == 0) return true;
        return PurgeComm(handle_, f) || Fail("purging");
    }

    bool ClearError(uint32_t& errors, PortStatus& status) override {
        DWORD flags = 0;
        COMSTAT stat{};
        if (!ClearCommError(handle_, &flags, &stat)) return Fail("reading the line errors");
        errors = LineErrorsOf(flags | pendingErrors_);
        pendingErrors_ = 0;
        status.inQueue = stat.cbInQue;
        return true;
    }

    bool Write(const uint8_t* data, size_t count, size_t& written) override {
        written = 0;
        while (written < count) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - written, 1u << 30));
            DWORD n = 0;
            if (!WriteFile(handle_, data + written, chunk, &n, nullptr)) return Fail("writing");
            written += n;
            if (n < chunk) {
                // The write time-out ran out with the line stalled.
                error_ = {PortFailure::Other, ERROR_TIMEOUT, SystemMessage(ERROR_TIMEOUT)};
                return Failed("writing");
            }
        }
        return true;
    }

    bool Read(uint8_t* data, size_t count, size_t& got) override {
        got = 0;
        // The time-outs set at opening make ReadFile return at once with what
        // the input queue holds.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(handle_, data, chunk, &n, nullptr)) return Fail("reading");
        got = n;
        return true;
    }

    bool WaitForInput(uint32_t timeoutMs, size_t minBytes = 1) override {
        const uint64_t end = MonotonicMs() + timeoutMs;
        for (;;) {
            DWORD flags = 0;
            COMSTAT stat{};
            if (!ClearCommError(handle_, &flags, &stat) || flags != 0 ||
                (stat.cbInQue > 0 && stat.cbInQue >= minBytes)) {
                // The caller looks with ClearError next, and ClearCommError
                // has cleared these: keep them for that look.
                pendingErrors_ |= flags;
                return true;
            }
            if (MonotonicMs() >= end) return false;
            Sleep(InputPollMs);
        }
    }

private:
    // The port's settings record. Wine refuses to describe a pseudo-terminal
    // whose speed was set as a custom rate, even a standard one
    // (ERROR_INVALID_PARAMETER): then a plain binary record stands in, with
    // the rate 0 for "not known"; what this program does not set has no
    // meaning on such a line anyway, and once a rate is set the line can be
    // described again.
    bool ReadState(DCB& dcb) {
        dcb = DCB{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(handle_, &dcb)) return true;
        if (GetLastError() != ERROR_INVALID_PARAMETER) {
            error_ = LastError();
            return false;
        }
        dcb = DCB{};
        dcb.DCBlength = sizeof dcb;
        dcb.fBinary = TRUE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.ByteSize = 8;
        return true;
    }

    // The system's error of the call that failed: keep it as the reason and
    // log it; false, for returning.
    bool Fail(const char* what) {
        error_ = LastError();
        return Failed(what);
    }
    // error_ holds the reason already.
    bool Failed(const char* what) {
        if (LogOn()) Log(path_ + ": " + what + " failed: " + error_.reason);
        return false;
    }

    HANDLE handle_;
    std::string path_;
    DWORD pendingErrors_ = 0;
};

class WindowsSystem : public SerialSystem {
public:
    std::unique_ptr<Port> Open(const std::string& name, PortError& why) override {
        why = {};
        const std::string path = DevicePath(name);
        // No sharing: the system refuses every other open of the port while
        // this handle lives.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                why = {PortFailure::Missing, static_cast<int>(code), "does not exist"};
            else if (code == ERROR_ACCESS_DENIED)
                why = {PortFailure::Busy, static_cast<int>(code), "in use by another program"};
            else
                why = {PortFailure::Other, static_cast<int>(code), SystemMessage(static_cast<int>(code))};
            if (LogOn()) Log(name + ": cannot open: " + why.reason);
            return nullptr;
        }
        // Reads return at once with what is queued; writes give up on a
        // stalled line. A handle that takes no time-outs is no serial port.
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.WriteTotalTimeoutMultiplier = WriteWaitPerByteMs;
        timeouts.WriteTotalTimeoutConstant = WriteWaitMs;
        if (!SetCommTimeouts(h, &timeouts)) {
            why = LastError(PortFailure::NotSerial);
            CloseHandle(h);
            if (LogOn()) Log(name + ": cannot open: " + why.reason);
            return nullptr;
        }
        if (LogOn()) {
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            const bool known = GetCommState(h, &dcb) != 0;
            Log("open " + name + (known ? " at " + std::to_string(dcb.BaudRate) + " bit/s" : std::string()));
        }
        return std::make_unique<WindowsPort>(h, name);
    }

    std::vector<std::string> ListPorts() override {
        std::vector<std::string> names;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
            ERROR_SUCCESS)
            return names;
        for (DWORD i = 0;; ++i) {
            char valueName[256];
            DWORD nameSize = sizeof valueName;
            BYTE data[256];
            DWORD dataSize = sizeof data;
            DWORD type = 0;
            const LONG r = RegEnumValueA(key, i, valueName, &nameSize, nullptr, &type, data, &dataSize);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS || type != REG_SZ) continue;  // too long, or not a plain string
            // The data need not end in a NUL.
            const char* text = reinterpret_cast<const char*>(data);
            const std::string port(text, std::find(text, text + dataSize, '\0'));
            if (!port.empty()) names.push_back(port);
        }
        RegCloseKey(key);
        SortNatural(names);
        return names;
    }

    uint32_t TickCount() override { return GetTickCount(); }
};

}  // namespace

std::string SystemMessage(int error) {
    const DWORD code = static_cast<DWORD>(error);
    char* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (n == 0) n = FormatMessageA(flags, nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

uint64_t MonotonicNs() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    const uint64_t count = static_cast<uint64_t>(c.QuadPart);
    return count / frequency * 1000000000u + count % frequency * 1000000000u / frequency;
}

std::unique_ptr<SerialSystem> MakeSystem() { return std::make_unique<WindowsSystem>(); }

// A COM port has no descriptor to wait on: the reception loop reads it on its
// own thread.
std::unique_ptr<PortReader> MakeReader(Port&, ReaderTuning) { return nullptr; }

}  // namespace zm4
