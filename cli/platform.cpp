#include "cli/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>

#include <sys/stat.h>
#endif

namespace zm4::cli {

namespace {

volatile std::sig_atomic_t g_stops = 0;

extern "C" void OnStopSignal(int) {
    // Saturating: a signal handler must not overflow.
    if (g_stops < 100) g_stops = g_stops + 1;
}

}  // namespace

void UseBinaryOutput() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

bool StderrIsTerminal() {
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool StdoutIsStderrTerminal() {
#ifdef _WIN32
    // A process has one console at most: both attached means the same one.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    if (isatty(STDOUT_FILENO) == 0 || isatty(STDERR_FILENO) == 0) return false;
    struct stat out {
    }, err{};
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return true;
    return out.st_rdev == err.st_rdev;
#endif
}

void CatchStopSignals() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
#ifdef SIGBREAK
    // Windows' console: Ctrl+Break, which would otherwise end the program
    // with the sensor still sending.
    std::signal(SIGBREAK, OnStopSignal);
#endif
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

int StopRequests() { return g_stops; }

std::string ReasonWords(const PortError& error) {
#ifdef _WIN32
    // What the COM port calls fail with once the adapter is unplugged.
    const auto code = static_cast<DWORD>(error.code);
    const bool gone = code == ERROR_BAD_COMMAND || code == ERROR_ACCESS_DENIED || code == ERROR_DEVICE_REMOVED ||
                      code == ERROR_GEN_FAILURE || code == ERROR_OPERATION_ABORTED || code == ERROR_FILE_NOT_FOUND;
#else
    const bool gone = error.code == EIO || error.code == ENXIO || error.code == ENODEV;
#endif
    if (!gone || error.kind == PortFailure::RateRefused) return error.reason;
    std::string reason = error.reason;
    // The system's message as the inside of a sentence.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
        (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z')))
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason.empty() ? "the device is gone" : "the device is gone (" + reason + ")";
}

}  // namespace zm4::cli
