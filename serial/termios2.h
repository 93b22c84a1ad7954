// Line settings through the kernel's termios2 record, which carries the rate
// as a plain number of bit/s. These are the only calls that see
// <asm/termbits.h>, which cannot share a file with <termios.h>; callers see
// plain integers. No Qt: the simulator uses them too.
//
// Every function takes an open terminal descriptor and returns false with
// errno set when a system call fails.
#pragma once

#include <cstdint>

namespace zm4 {

// The frame format and rate of a line, coded like LineSettings.
struct TermiosLine {
    uint32_t rate = 0;     // bit/s, output side (the input side follows it)
    uint8_t byteSize = 8;  // 5..8
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0;  // 0 one, 1 one and a half (5 data bits only), 2 two
};

// The frame format bits of a c_cflag value (CSIZE, PARENB, PARODD, CMSPAR,
// CSTOPB) set from line, the other bits kept. False, with cflag unchanged,
// when a field is out of range (five data bits take one or one and a half
// stop bits, the others one or two).
bool PutFrameFormat(uint32_t& cflag, const TermiosLine& line);
// The frame format coded in cflag; line.rate is not touched.
void GetFrameFormat(uint32_t cflag, TermiosLine& line);

// Read the rate and the frame format.
bool ReadTermiosLine(int fd, TermiosLine& line);

// Set the rate and the frame format, leaving every other setting as it is,
// then read the rate back into rateSet (drivers may round or refuse a rate
// without failing the call). False, with errno EINVAL and nothing changed,
// when a field is out of range or the rate is 0 (0 would hang up the line).
// Pseudo-terminals keep only the rate and the stop bits: they force 8 data
// bits and no parity. A rate with a standard speed code (B9600, B115200) is
// set with that code, the others with BOTHER and the number.
bool WriteTermiosLine(int fd, const TermiosLine& line, uint32_t& rateSet);

// Raw mode, 8 data bits, no parity, one stop bit, no flow control, modem
// lines ignored, receiver on; the rate stays as it is. Reads of an empty
// queue on a non-blocking descriptor then fail with EAGAIN, so that a read
// of 0 bytes means the line was hung up.
bool MakeRaw(int fd);

// MakeRaw, and the rate set to rate (both directions).
bool SetRawRate(int fd, uint32_t rate);

// The output rate of the line. On a pseudo-terminal master this is the rate
// the slave side last set.
bool ReadTermiosRate(int fd, uint32_t& rate);

}  // namespace zm4
