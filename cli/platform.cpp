#include "cli/platform.h"

#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zm4::cli {

namespace {

volatile std::sig_atomic_t g_stops = 0;

extern "C" void OnStopSignal(int) {
    // Saturating: a signal handler must not overflow.
    if (g_stops < 100) g_stops = g_stops + 1;
}

}  // namespace

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

void CatchStopSignals() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

int StopRequests() { return g_stops; }

}  // namespace zm4::cli
