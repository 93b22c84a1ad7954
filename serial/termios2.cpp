#include "serial/termios2.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace zm4 {

namespace {

constexpr tcflag_t FormatFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

bool Ioctl(int fd, unsigned long request, termios2* t) {
    int r;
    do r = ioctl(fd, request, t);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

bool Get(int fd, termios2& t) { return Ioctl(fd, TCGETS2, &t); }
bool Set(int fd, termios2& t) { return Ioctl(fd, TCSETS2, &t); }

// The standard speed code of a rate, or BOTHER for a rate that has none.
tcflag_t SpeedCode(uint32_t rate) {
    static constexpr struct {
        uint32_t rate;
        tcflag_t code;
    } codes[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& c : codes)
        if (c.rate == rate) return c.code;
    return BOTHER;
}

// A rate with a standard speed code goes in as that code, the way
// tcsetattr leaves it: programs that read the line with the classic calls
// (cfgetospeed) find a speed they know. Only the other rates (312500,
// 625000, 1250000, 1843200 among ours) take BOTHER with the number in
// c_ospeed and c_ispeed. The input field stays 0: input at the output rate.
void PutRate(termios2& t, uint32_t rate) {
    const tcflag_t code = SpeedCode(rate);
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= code;
    if (code == BOTHER) t.c_cflag |= BOTHER << IBSHIFT;
    t.c_ospeed = rate;
    t.c_ispeed = rate;
}

void PutRaw(termios2& t) {
    t.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY | INPCK | IMAXBEL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(FormatFlags | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // VMIN 1 rather than 0: with 0 a non-blocking read of an empty queue
    // returns 0, which could not be told from a hung-up line.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

}  // namespace

bool PutFrameFormat(uint32_t& cflag, const TermiosLine& line) {
    static_assert(sizeof(tcflag_t) == sizeof(uint32_t));
    static constexpr tcflag_t SizeFlags[4] = {CS5, CS6, CS7, CS8};
    static constexpr tcflag_t ParityFlags[5] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR, PARENB | CMSPAR};
    const bool fiveBits = line.byteSize == 5;
    const bool stopsValid = line.stopBits == 0 || (line.stopBits == 1 && fiveBits) || (line.stopBits == 2 && !fiveBits);
    if (line.byteSize < 5 || line.byteSize > 8 || line.parity > 4 || !stopsValid) return false;
    cflag &= ~FormatFlags;
    cflag |= SizeFlags[line.byteSize - 5] | ParityFlags[line.parity];
    if (line.stopBits != 0) cflag |= CSTOPB;
    return true;
}

void GetFrameFormat(uint32_t cflag, TermiosLine& line) {
    const tcflag_t size = cflag & CSIZE;
    line.byteSize = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    if (!(cflag & PARENB))
        line.parity = 0;
    else if (cflag & CMSPAR)
        line.parity = (cflag & PARODD) ? 3 : 4;
    else
        line.parity = (cflag & PARODD) ? 1 : 2;
    // With five data bits the UART sends one and a half stop bits for CSTOPB.
    if (!(cflag & CSTOPB))
        line.stopBits = 0;
    else
        line.stopBits = size == CS5 ? 1 : 2;
}

bool ReadTermiosLine(int fd, TermiosLine& line) {
    termios2 t{};
    if (!Get(fd, t)) return false;
    line.rate = t.c_ospeed;
    GetFrameFormat(t.c_cflag, line);
    return true;
}

bool WriteTermiosLine(int fd, const TermiosLine& line, uint32_t& rateSet) {
    uint32_t checked = 0;
    if (line.rate == 0 || !PutFrameFormat(checked, line)) {
        errno = EINVAL;
        return false;
    }
    termios2 t{};
    if (!Get(fd, t)) return false;
    PutRate(t, line.rate);
    PutFrameFormat(t.c_cflag, line);
    if (!Set(fd, t)) return false;
    termios2 back{};
    if (!Get(fd, back)) return false;
    rateSet = back.c_ospeed;
    return true;
}

bool MakeRaw(int fd) {
    termios2 t{};
    if (!Get(fd, t)) return false;
    PutRaw(t);
    return Set(fd, t);
}

bool SetRawRate(int fd, uint32_t rate) {
    termios2 t{};
    if (!Get(fd, t)) return false;
    PutRaw(t);
    PutRate(t, rate);
    return Set(fd, t);
}

bool ReadTermiosRate(int fd, uint32_t& rate) {
    termios2 t{};
    if (!Get(fd, t)) return false;
    rate = t.c_ospeed;
    return true;
}

}  // namespace zm4
