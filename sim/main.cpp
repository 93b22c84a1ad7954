// zm4sim: a simulated sensor behind a pseudo-terminal.
//
// Prints the slave's path as its first line on standard output once it
// serves, then answers the wire protocol on that device until SIGTERM or
// SIGINT. Standard input takes control commands, one a line, each answered
// by one line on standard output (see Sensor::Control).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <vector>

#include "protocol/rates.h"
#include "protocol/readout.h"
#include "protocol/rows.h"
#include "serial/clock.h"
#include "serial/termios2.h"
#include "sim/number.h"
#include "sim/sensor.h"
#include "zm4_version.h"

namespace {

using zm4::MonotonicNs;
using zm4::sim::ParseNumber;
using zm4::sim::Sensor;
using zm4::sim::SensorOptions;

volatile sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void Fail(std::string_view message, int code) {
    WriteAll(2, "zm4sim: ");
    WriteAll(2, message);
    WriteAll(2, "\n");
    std::exit(code);
}

void Usage(int fd = 2) {
    WriteAll(fd,
             "usage: zm4sim [--type N] [--rate R] [--stream] [--period-us N]\n"
             "              [--reading HEX | --signal TERMS | --replay FILE] [--link PATH]\n"
             "       zm4sim --help | --version\n"
             "  --type N       type code 0..5 (default 1)\n"
             "  --rate R       the sensor's line rate, one of the twelve, in bit/s or as the rate lists\n"
             "                 write it (921600, 921.6k; default 921600)\n"
             "  --stream       continuous output from the start\n"
             "  --period-us N  continuous output period in microseconds (default 10000, 0 = line limit)\n"
             "  --reading HEX  fixed reading (default: moving)\n"
             "  --signal TERMS  readings of a signal in mm, terms separated by commas:\n"
             "                 sine:HZ@MM (any number), noise:MM (standard deviation),\n"
             "                 offset:MM (from the range's centre), spikes:N@MM (about one in N),\n"
             "                 part:LENGTH_MS@GAP_MS:HEIGHT_MM (a step of HEIGHT for LENGTH, then GAP without);\n"
             "                 e.g. sine:37@0.05,sine:120@0.01,noise:0.002,offset:0.5,spikes:1000@0.3\n"
             "  --replay FILE  stream the readings of a recording (csv or jsonl) in a loop\n"
             "  --link PATH    symlink to the device, removed at exit\n");
}

// The readings of a recording, in order. A malformed line refuses the file,
// naming the line; a last line cut off is left out with a warning.
std::vector<uint32_t> LoadReplay(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("--replay: " + path + ": " + std::strerror(errno), 2);
    std::vector<uint32_t> readings;
    zm4::RecordingReader reader(in);
    zm4::ReadingRow row;
    while (reader.Next(row)) readings.push_back(row.reading);
    if (!reader.error().empty()) Fail("--replay: " + path + ": " + reader.error(), 2);
    if (!reader.warning().empty()) WriteAll(2, "zm4sim: --replay: " + path + ": " + reader.warning() + "\n");
    if (readings.empty()) Fail("--replay: " + path + ": no readings", 2);
    return readings;
}

struct Args {
    SensorOptions sensor;
    std::string link;
};

Args ParseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string_view opt = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                Usage();
                Fail(std::string(opt) + " needs a value", 2);
            }
            return argv[++i];
        };
        if (opt == "--type") {
            std::string_view v = value();
            if (!ParseNumber(v, a.sensor.type) || a.sensor.type < 0 || a.sensor.type >= zm4::TypeCount)
                Fail("--type: 0 to " + std::to_string(zm4::TypeCount - 1), 2);
        } else if (opt == "--rate") {
            std::string_view v = value();
            const int index = zm4::BaudIndexFromText(v);
            if (index < 0)
                Fail("--rate: not one of the sensor's rates (" + zm4::BaudChoicesText() + "): " + std::string(v), 2);
            a.sensor.rate = zm4::BaudTable[static_cast<size_t>(index)].rate;
        } else if (opt == "--stream") {
            a.sensor.stream = true;
        } else if (opt == "--period-us") {
            std::string_view v = value();
            uint64_t us = 0;
            if (!ParseNumber(v, us) || us > 3'600'000'000ull) Fail("--period-us: microseconds", 2);
            a.sensor.periodNs = us * 1000;
        } else if (opt == "--reading") {
            std::string_view v = value();
            uint32_t r = 0;
            if (!ParseNumber(v, r, 16) || r > 0xFFFFFF) Fail("--reading: up to six hex digits", 2);
            a.sensor.reading = r;
        } else if (opt == "--signal") {
            std::string_view v = value();
            zm4::sim::SignalSpec terms;
            std::string error;
            if (!zm4::sim::ParseSignal(v, terms, error)) Fail("--signal: " + error, 2);
            a.sensor.signal = terms;
        } else if (opt == "--replay") {
            a.sensor.replay = LoadReplay(std::string(value()));
        } else if (opt == "--link") {
            a.link = std::string(value());
            if (a.link.empty()) Fail("--link: empty path", 2);
        } else if (opt == "--help" || opt == "-h") {
            Usage(1);
            std::exit(0);
        } else if (opt == "--version") {
            WriteAll(1, "zm4sim " ZM4_VERSION "\n");
            std::exit(0);
        } else {
            Usage();
            Fail("unknown option " + std::string(opt), 2);
        }
    }
    if ((a.sensor.reading ? 1 : 0) + (a.sensor.signal ? 1 : 0) + (a.sensor.replay.empty() ? 0 : 1) > 1)
        Fail("one of --reading, --signal and --replay", 2);
    return a;
}

// The pseudo-terminal and the simulator's own hold on its slave.
//
// The simulator keeps a slave descriptor open for its whole run, so the master
// never sees a hang-up while the program closes and reopens the device. That
// descriptor is never locked, and read only to take back the bytes a rate
// change garbles: the program's flock on the path is its own. It does keep the terminal alive between the program's
// opens, and with it the exclusive flag (TIOCEXCL) the program set, which would refuse the program's next open; so the
// simulator watches the device's opens and closes and clears the flag once the program has closed it.
struct Pty {
    int master = -1;
    int slave = -1;
    int watch = -1;  // inotify on the slave's path
    std::string path;
    int openers = 0;
};

Pty OpenPty(uint32_t rate) {
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0) Fail(std::string("posix_openpt: ") + std::strerror(errno), 1);
    if (grantpt(p.master) != 0 || unlockpt(p.master) != 0) Fail(std::string("grantpt: ") + std::strerror(errno), 1);
    char name[128];
    if (ptsname_r(p.master, name, sizeof name) != 0) Fail(std::string("ptsname: ") + std::strerror(errno), 1);
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.slave < 0) Fail(p.path + ": " + std::strerror(errno), 1);
    // Binary data both ways: no translation, no echo, no flow control. The
    // master side of a Linux pseudo-terminal is raw already.
    if (!zm4::SetRawRate(p.slave, rate)) Fail(std::string("setting the line: ") + std::strerror(errno), 1);
    int fl = fcntl(p.master, F_GETFL);
    fcntl(p.master, F_SETFL, fl | O_NONBLOCK);
    p.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (p.watch >= 0 && inotify_add_watch(p.watch, name, IN_OPEN | IN_CLOSE) < 0) {
        close(p.watch);
        p.watch = -1;
    }
    return p;
}

struct OpenEvents {
    bool firstOpened = false;  // the program opened the device while nobody had it
    bool lastClosed = false;   // the last of the program's descriptors closed
};

// Count the program's opens and closes.
OpenEvents ReadOpenEvents(Pty& p) {
    OpenEvents e;
    alignas(inotify_event) char buf[4096];
    while (true) {
        ssize_t n = read(p.watch, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            if (ev->mask & IN_OPEN) {
                if (p.openers == 0) e.firstOpened = true;
                ++p.openers;
            }
            if (ev->mask & IN_CLOSE) {
                p.openers = std::max(0, p.openers - 1);
                if (p.openers == 0) e.lastClosed = true;
            }
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return e;
}

// The program's side changed rate: the bytes waiting in the device's input
// queue were sent at the old rate and arrive at the new one, so they come out
// garbled. Take them back and send as many garbage bytes in their place.
void GarbleInFlight(Pty& p, Sensor& sensor) {
    // First take everything back, then send the garbage: it lands in the
    // same queue and must not be taken back in turn. The terminal layer
    // hands written bytes on to the queue a moment later: what follows
    // within a millisecond was written before the change too.
    std::vector<uint8_t> taken;
    for (;;) {
        int queued = 0;
        if (ioctl(p.slave, FIONREAD, &queued) != 0) break;
        if (queued <= 0) {
            pollfd more{p.slave, POLLIN, 0};
            if (poll(&more, 1, 1) <= 0) break;
            continue;
        }
        const size_t before = taken.size();
        taken.resize(before + static_cast<size_t>(queued));
        const ssize_t n = read(p.slave, taken.data() + before, static_cast<size_t>(queued));
        taken.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno != EINTR) break;  // the program read them first
    }
    const std::vector<uint8_t> garbage = sensor.Garbage(taken.size());
    // The queue was just emptied: this fits; what would not is lost.
    for (size_t done = 0; done < garbage.size();) {
        const ssize_t w = write(p.master, garbage.data() + done, garbage.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

void MakeLink(const std::string& link, const std::string& target) {
    if (symlink(target.c_str(), link.c_str()) == 0) return;
    struct stat st {};
    // A link left behind by an earlier run is replaced; anything else is not ours.
    if (errno == EEXIST && lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(link.c_str()) == 0 &&
        symlink(target.c_str(), link.c_str()) == 0)
        return;
    Fail(link + ": " + std::strerror(errno), 1);
}

// SIGTERM and SIGINT end the run. They are delivered only inside ppoll
// (waitMask), so none is missed between the check of the flag and the wait.
sigset_t CatchStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return waitMask;
}

// How long to wait for the next event: at least every millisecond to watch
// the program's rate; sooner when a byte's wire time ends, but not so often
// that a fast stream turns into a busy loop: due bytes go out together.
uint64_t WaitNs(const Sensor& sensor, uint64_t now) {
    uint64_t waitNs = 1'000'000;
    if (auto due = sensor.NextDueNs()) waitNs = std::clamp<uint64_t>(*due > now ? *due - now : 0, 200'000, waitNs);
    return waitNs;
}

// The program's opens and closes of the device.
void FollowOpeners(Pty& pty, Sensor& sensor) {
    OpenEvents e = ReadOpenEvents(pty);
    // What the sensor sent while nobody listened is gone, as on a real
    // line: the program's first open finds an empty input queue.
    if (e.firstOpened) tcflush(pty.slave, TCIFLUSH);
    // The program has let go: clear its exclusive flag for its next
    // open, and drop what came meanwhile (nobody will read it).
    if (e.lastClosed && pty.openers == 0) {
        ioctl(pty.slave, TIOCNXCL);
        tcflush(pty.slave, TCIFLUSH);
    }
    sensor.SetOpeners(pty.openers);
}

// The program's side of the line at rate now: bytes on their way when it
// changed come out garbled.
void FollowProgramRate(Pty& pty, Sensor& sensor, uint32_t rate, uint64_t now) {
    const uint32_t before = sensor.ProgramRate();
    sensor.ObserveProgramRate(rate, now);
    if (sensor.ProgramRate() != before) GarbleInFlight(pty, sensor);
}

// What the program wrote, to the sensor.
void ReadProgram(int master, Sensor& sensor, uint64_t now) {
    uint8_t buf[4096];
    while (true) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            sensor.Receive(buf, static_cast<size_t>(n), now);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

// Control lines on standard input, each answered by one line on standard
// output. False once standard input has ended.
bool ReadControl(std::string& control, Sensor& sensor, uint64_t now) {
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;  // no more control input; the sensor serves on
    control.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = control.find('\n')) != std::string::npos) {
        std::string line = control.substr(0, eol);
        control.erase(0, eol + 1);
        WriteAll(1, sensor.Control(line, now) + "\n");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Started with a standard descriptor closed, the pseudo-terminal would
    // take its number: fill the gaps first.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) return 1;
    Args args = ParseArgs(argc, argv);
    const sigset_t waitMask = CatchStopSignals();

    Pty pty = OpenPty(args.sensor.rate);
    if (!args.link.empty()) MakeLink(args.link, pty.path);

    const uint64_t start = MonotonicNs();
    Sensor sensor(args.sensor, start);
    uint32_t programRate = 0;
    if (zm4::ReadTermiosRate(pty.master, programRate)) sensor.ObserveProgramRate(programRate, start);

    WriteAll(1, pty.path + "\n");

    const zm4::sim::LineWriter writer = [&pty](const uint8_t* data, size_t count) -> long {
        // Nobody has the device open: the bytes go by unheard, as on a real
        // line, and none waits for the program's next open.
        if (pty.watch >= 0 && pty.openers == 0) return static_cast<long>(count);
        while (true) {
            ssize_t n = write(pty.master, data, count);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            return errno == EAGAIN ? 0 : -1;
        }
    };

    bool stdinOpen = true;
    std::string control;
    while (!stopRequested) {
        uint64_t now = MonotonicNs();
        const uint64_t waitNs = WaitNs(sensor, now);
        timespec timeout{0, static_cast<long>(waitNs)};
        pollfd fds[3] = {
            {pty.master, static_cast<short>(POLLIN | (sensor.Backlogged() ? POLLOUT : 0)), 0},
            {stdinOpen ? 0 : -1, POLLIN, 0},
            {pty.watch, POLLIN, 0},
        };
        int r = ppoll(fds, 3, &timeout, &waitMask);
        if (r < 0 && errno != EINTR) Fail(std::string("ppoll: ") + std::strerror(errno), 1);
        if (stopRequested) break;
        now = MonotonicNs();

        if (fds[2].revents & POLLIN) FollowOpeners(pty, sensor);
        if (zm4::ReadTermiosRate(pty.master, programRate)) FollowProgramRate(pty, sensor, programRate, now);
        if (fds[0].revents & POLLIN) ReadProgram(pty.master, sensor, now);
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            stdinOpen = ReadControl(control, sensor, now);
        sensor.Pump(MonotonicNs(), writer);
    }

    if (!args.link.empty()) unlink(args.link.c_str());
    return 0;
}
