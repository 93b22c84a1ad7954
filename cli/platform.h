// The few things zm4ctl needs from the operating system beyond the core:
// stdout and stderr as byte streams, whether stderr is a terminal, the stop
// signals (SIGINT, SIGTERM), and which system errors mean a device is gone.
#pragma once

#include <string>

#include "serial/port.h"

namespace zm4::cli {

// stdout and stderr write their bytes as they are: every line ends in a bare
// \n on every platform, so a CSV on stdout is the same bytes as one written
// with -o (Windows' C runtime would make each \n a \r\n on its own).
void UseBinaryOutput();

// Whether stderr is a terminal (on Windows a console: the NUL device, which
// the C runtime takes for a terminal, is none).
bool StderrIsTerminal();

// Whether stdout is the very terminal stderr writes to: a progress line on
// stderr would run into what goes to stdout.
bool StdoutIsStderrTerminal();

// From now on SIGINT and SIGTERM (and Windows' SIGBREAK) only count
// (StopRequests); a broken pipe
// on stdout becomes a failed write instead of ending the program.
void CatchStopSignals();

// How many stop signals arrived since CatchStopSignals.
int StopRequests();

// The reason of a failed port call in words for zm4ctl's stderr: a device
// that went away (unplugged, its line hung up) says so, "the device is gone
// (input/output error)"; any other reason as the port gave it.
std::string ReasonWords(const PortError& error);

}  // namespace zm4::cli
