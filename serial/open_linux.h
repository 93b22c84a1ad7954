// How the Linux backend takes a terminal device and gives it back. Internal
// to serial/ and its tests.
#pragma once

#include <string>

#include "serial/port.h"

namespace zm4 {

// Open path for reading and writing, without becoming its controlling
// terminal and without waiting; refuse what is not a terminal; take it
// exclusively (flock, then TIOCEXCL) and make the line raw. The descriptor,
// or -1 with why telling the reason; a failure after the port was taken
// gives it back with ReleaseExclusive.
int OpenExclusive(const std::string& path, PortError& why);

// Give the port back: clear the exclusive flag, which a terminal keeps while
// it stays alive (a pseudo-terminal whose master is open), so that the next
// non-root open is not refused; then close, which drops the flock.
void ReleaseExclusive(int fd);

// For tests: while error is not 0, the line-settings step of every open
// fails with errno error, after the port was taken exclusively.
void FailLineSettingsForTest(int error);

}  // namespace zm4
