// How the Linux backend takes a terminal device and gives it back. Internal
// to serial/ and its tests.
#pragma once

#include <string>

#include "serial/port.h"

namespace zm4 {

// The step that sets up the line of a port just taken: true on success,
// false with errno set.
using LineSetup = bool (*)(int fd);

// Make the line raw (MakeRaw of termios2.h): the setup of every open.
bool RawLine(int fd);

// Open path for reading and writing, without becoming its controlling
// terminal and without waiting; refuse what is not a terminal; take it
// exclusively (flock, then TIOCEXCL) and set the line up with setup. The
// descriptor, or -1 with why telling the reason; a failure after the port
// was taken (the setup's too) gives it back with ReleaseExclusive.
int OpenExclusive(const std::string& path, PortError& why, LineSetup setup = RawLine);

// Give the port back: clear the exclusive flag, which a terminal keeps while
// it stays alive (a pseudo-terminal whose master is open), so that the next
// non-root open is not refused; then close, which drops the flock.
void ReleaseExclusive(int fd);

}  // namespace zm4
