// The few things zm4ctl needs from the operating system beyond the core:
// whether stderr is a terminal, and the stop signals (SIGINT, SIGTERM).
#pragma once

namespace zm4::cli {

bool StderrIsTerminal();

// From now on SIGINT and SIGTERM only count (StopRequests); a broken pipe
// on stdout becomes a failed write instead of ending the program.
void CatchStopSignals();

// How many stop signals arrived since CatchStopSignals.
int StopRequests();

}  // namespace zm4::cli
