#include "cli/platform.h"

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

}  // namespace zm4::cli
