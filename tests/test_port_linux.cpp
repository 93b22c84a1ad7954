// The Linux port on a pseudo-terminal: the test holds the master side and
// plays the sensor; the port under test opens the slave by its path.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <vector>

#include "protocol/exception.h"
#include "protocol/link.h"
#include "serial/log.h"
#include "serial/open_linux.h"
#include "serial/port.h"
#include "serial/port_list.h"
#include "serial/port_list_udev.h"
#include "serial/port_reason.h"
#include "serial/termios2.h"

namespace zm4 {
namespace {

// Generous bound for waits on the other side of the pty; only a broken port
// ever reaches it.
constexpr auto WaitLimit = std::chrono::seconds(10);

constexpr uid_t Nobody = 65534;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process name as /proc shows it.
std::string Comm(pid_t pid) {
    std::string name = ReadText("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::string Describe(const PortError& e) {
    return std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.code) + " " + e.reason;
}

// Another process for the test: body runs in a child, optionally as the
// user nobody, writes what it has to say to out, and may wait in
// WaitForRelease until the parent calls Release (or ends).
class Child {
public:
    Child(std::function<void(int out, int release)> body, bool asNobody) {
        int toParent[2], toChild[2];
        if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toParent[0]);
            close(toChild[1]);
            if (asNobody) {
                if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) _exit(2);
                // Changing the user makes the process undumpable, which
                // hides its /proc entries from its own user: undo that.
                prctl(PR_SET_DUMPABLE, 1);
            }
            body(toParent[1], toChild[0]);
            _exit(0);
        }
        close(toParent[1]);
        close(toChild[0]);
        out_ = toParent[0];
        release_ = toChild[1];
    }
    ~Child() {
        Wait();
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }

    // One line from the child; empty when it ended without one.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        while (out_ >= 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void Release() {
        if (release_ >= 0) close(release_);
        release_ = -1;
    }
    // Release the child and wait for its end; its files are closed then.
    void Wait() {
        Release();
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    static void Say(int out, const std::string& text) {
        const std::string line = text + "\n";
        if (write(out, line.data(), line.size()) < 0) _exit(3);
    }
    static void WaitForRelease(int release) {
        char c;
        while (read(release, &c, 1) > 0) {
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int release_ = -1;
};

// A line setup that fails as a driver does on a device gone away.
bool FailingSetup(int) {
    errno = EIO;
    return false;
}

class LinuxPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = ptsname(master_);
        system_ = MakeSystem();
    }
    void TearDown() override { CloseMaster(); }

    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    std::unique_ptr<Port> OpenSlave() { return system_->Open(slave_); }

    void MasterWrite(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Read exactly n bytes from the master, waiting for them.
    std::vector<uint8_t> MasterRead(size_t n) {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + WaitLimit;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            uint8_t buf[256];
            const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // Poll the port's queue count, as the program does, until it holds n
    // bytes: the pty hands bytes over asynchronously.
    uint32_t WaitQueued(Port& port, uint32_t n) {
        uint32_t errors = 0;
        PortStatus status;
        const auto end = std::chrono::steady_clock::now() + WaitLimit;
        while (std::chrono::steady_clock::now() < end) {
            if (!port.ClearError(errors, status)) ADD_FAILURE() << "ClearError failed";
            EXPECT_EQ(errors, 0u) << "a pty has no line errors";
            if (status.inQueue >= n) break;
            sched_yield();
        }
        return status.inQueue;
    }

    int master_ = -1;
    std::string slave_;
    std::unique_ptr<SerialSystem> system_;
};

TEST_F(LinuxPtyTest, OpensExclusivelyUntilClosed) {
    auto first = OpenSlave();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OpenSlave(), nullptr) << "second open while the first holds the port";
    PortError why;
    EXPECT_EQ(system_->Open(slave_, why), nullptr);
    EXPECT_EQ(why.kind, PortFailure::Busy);
    // Root passes the exclusive flag and meets the flock; others meet the flag.
    EXPECT_EQ(why.code, geteuid() == 0 ? EWOULDBLOCK : EBUSY);
    EXPECT_EQ(why.reason, BusyReason(getpid(), Comm(getpid()))) << "the holder is this process";
    first.reset();
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int exclusive = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "closing gives up the exclusive flag";
    close(fd);
    EXPECT_NE(OpenSlave(), nullptr) << "open after close";
}

TEST_F(LinuxPtyTest, RefusesWhatIsNotATerminal) {
    char file[] = "/tmp/zm4posixXXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    const struct {
        std::string name;
        PortFailure kind;
        int code;
        const char* reason;
    } cases[] = {
        {"/nonexistent/ttyS0", PortFailure::Missing, ENOENT, "does not exist"},
        {"", PortFailure::Missing, ENOENT, "does not exist"},
        {"COM999", PortFailure::Missing, ENOENT, "does not exist"},  // /dev/ttyS998
        {file, PortFailure::NotSerial, ENOTTY, "not a serial device"},
        {"/tmp", PortFailure::NotSerial, EISDIR, "not a serial device"},
        {file + std::string("/x"), PortFailure::Missing, ENOTDIR, "does not exist"},
    };
    for (const auto& c : cases) {
        PortError why;
        EXPECT_EQ(system_->Open(c.name, why), nullptr) << c.name;
        EXPECT_EQ(why.kind, c.kind) << c.name;
        EXPECT_EQ(why.code, c.code) << c.name;
        EXPECT_EQ(why.reason, c.reason) << c.name;
        EXPECT_TRUE(why) << c.name;
    }
    unlink(file);
}

// Another program holds the port with flock (as picocom does): the reason
// names it, by pid and process name.
TEST_F(LinuxPtyTest, BusyNamesTheFlockHolder) {
    const std::string slave = slave_;
    Child holder(
        [&slave](int out, int release) {
            const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
            Child::Say(out, fd >= 0 && flock(fd, LOCK_EX) == 0 ? "held" : "failed");
            Child::WaitForRelease(release);
        },
        false);
    ASSERT_GT(holder.Pid(), 0);
    ASSERT_EQ(holder.ReadLine(), "held");
    PortError why;
    EXPECT_EQ(system_->Open(slave_, why), nullptr);
    EXPECT_EQ(why.kind, PortFailure::Busy);
    EXPECT_EQ(why.code, EWOULDBLOCK);
    EXPECT_EQ(why.reason, "busy (pid " + std::to_string(holder.Pid()) + " " + Comm(holder.Pid()) + ")");
    holder.Wait();
    EXPECT_NE(OpenSlave(), nullptr) << "free again once the holder ended";
}

// Without flock, a holder that set the exclusive flag turns away every other
// non-root open; the reason finds the holder among the open files in /proc.
TEST_F(LinuxPtyTest, BusyNamesTheExclusiveHolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the holder and the second user as nobody";
    ASSERT_EQ(chmod(slave_.c_str(), 0666), 0);
    const std::string slave = slave_;
    Child holder(
        [&slave](int out, int release) {
            const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
            Child::Say(out, fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? "held" : "failed");
            Child::WaitForRelease(release);
        },
        true);
    ASSERT_GT(holder.Pid(), 0);
    ASSERT_EQ(holder.ReadLine(), "held");
    Child tester(
        [&slave](int out, int) {
            PortError why;
            const bool opened = MakeSystem()->Open(slave, why) != nullptr;
            Child::Say(out, opened ? "opened" : Describe(why));
        },
        true);
    EXPECT_EQ(tester.ReadLine(),
              Describe({PortFailure::Busy, EBUSY,
                        "busy (pid " + std::to_string(holder.Pid()) + " " + Comm(holder.Pid()) + ")"}));
}

// A user outside the device's group is told which group opens it.
TEST_F(LinuxPtyTest, NoPermissionNamesTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to try the open as nobody";
    ASSERT_EQ(chmod(slave_.c_str(), 0660), 0);  // owner root, the pty's group, no one else
    struct stat st {};
    ASSERT_EQ(stat(slave_.c_str(), &st), 0);
    const group* g = getgrgid(st.st_gid);
    const std::string groupName = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
    const std::string slave = slave_;
    Child tester(
        [&slave](int out, int) {
            PortError why;
            const bool opened = MakeSystem()->Open(slave, why) != nullptr;
            Child::Say(out, opened ? "opened" : Describe(why));
        },
        true);
    EXPECT_EQ(tester.ReadLine(), Describe({PortFailure::NoPermission, EACCES,
                                           "no permission (group " + groupName + "; you are not in it)"}));
}

TEST(LinuxOpenReasonTest, NoPermissionSaysWhatToDo) {
    const struct {
        GroupFacts facts;
        const char* reason;
    } cases[] = {
        {{"dialout", true, false, false}, "no permission (group dialout; you are not in it)"},
        {{"dialout", true, false, true}, "no permission (group dialout; you are in it, log in again)"},
        {{"dialout", true, true, true}, "no permission (group dialout; you are in it)"},
        {{"uucp", false, true, true}, "no permission (group uucp; the group may not read and write)"},
        {{"20", false, false, false}, "no permission (group 20; the group may not read and write)"},
    };
    for (const auto& c : cases) EXPECT_EQ(NoPermissionReason(c.facts), c.reason);
    EXPECT_EQ(BusyReason(1234, "picocom"), "busy (pid 1234 picocom)");
    EXPECT_EQ(BusyReason(1234, ""), "busy (pid 1234)");
    EXPECT_EQ(BusyReason(0, "picocom"), "busy");
}

TEST(LinuxOpenReasonTest, LockHolderFromProcLocks) {
    const dev_t dev = makedev(0, 0x1a);
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 700 00:1a:5 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 800 00:1a:5 0 EOF\n"
        "3: OFDLCK ADVISORY  READ  -1 00:1a:5 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 900 00:1a:55 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 901 00:26:5 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 1234 00:1a:5 0 EOF\n"
        "garbage line\n";
    EXPECT_EQ(LockHolder(locks, dev, 5), 1234) << "the flock holder before other kinds";
    EXPECT_EQ(LockHolder(locks.substr(0, locks.find("6:")), dev, 5), 700) << "else any holder, not a waiter";
    EXPECT_EQ(LockHolder(locks, dev, 6), 0);
    EXPECT_EQ(LockHolder(locks, makedev(0x103, 0x2f), 5), 0);
    EXPECT_EQ(LockHolder("1: FLOCK  ADVISORY  WRITE 42 103:2f:5 0 EOF", makedev(0x103, 0x2f), 5), 42);

    // The kernel's own text, for a lock this process takes.
    char file[] = "/tmp/zm4lockXXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(LockHolder(ReadText("/proc/locks"), st.st_dev, st.st_ino), getpid());
    close(fd);
    unlink(file);
}

// The system's messages stay English whatever the user's locale.
TEST(LinuxOpenReasonTest, SystemMessagesFollowNoLocale) {
    const char* before = std::setlocale(LC_ALL, nullptr);
    const std::string saved = before != nullptr ? before : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_EQ(SystemMessage(EIO), "Input/output error");
    EXPECT_EQ(SystemMessage(EINVAL), "Invalid argument");
    std::setlocale(LC_ALL, saved.c_str());
}

// A failure after the port was taken (here the line settings) gives the
// port back as a close does: without the exclusive flag, which a pty keeps
// while its master is open, every later non-root open would be refused.
TEST_F(LinuxPtyTest, FailedOpenGivesThePortBack) {
    {
        PortError why;
        EXPECT_EQ(OpenExclusive(slave_, why, FailingSetup), -1);
        EXPECT_EQ(Describe(why), Describe({PortFailure::Other, EIO, "Input/output error"}));
    }
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int exclusive = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(fd);
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(slave_.c_str(), 0666), 0);
        const std::string slave = slave_;
        Child tester(
            [&slave](int out, int) {
                PortError why;
                const bool opened = MakeSystem()->Open(slave, why) != nullptr;
                Child::Say(out, opened ? "opened" : Describe(why));
            },
            true);
        EXPECT_EQ(tester.ReadLine(), "opened") << "a non-root open after the failed one";
    }
    EXPECT_NE(OpenSlave(), nullptr);
}

TEST(LinuxPortPathTest, ComNamesMapToSerialDevices) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM12", "/dev/ttyS11"},
        {"com3", "/dev/ttyS2"},
        {"COM0", "COM0"},
        {"COM", "COM"},
        {"COM1x", "COM1x"},
        {"COM-1", "COM-1"},
        {"COM99999999999", "COM99999999999"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/tmp/ttyZM4SIM0", "/tmp/ttyZM4SIM0"},
    };
    for (const auto& c : cases) EXPECT_EQ(PortPath(c.name), c.path) << c.name;
}

TEST_F(LinuxPtyTest, OpenMakesTheLineRawAndKeepsTheRate) {
    // Leave the line at 57600 with two stop bits, as a previous user might
    // (a pty keeps no other frame format).
    {
        const int other = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(other, 0);
        uint32_t rateSet = 0;
        ASSERT_TRUE(WriteTermiosLine(other, TermiosLine{57600, 8, 0, 2}, rateSet));
        EXPECT_EQ(rateSet, 57600u);
        close(other);
    }
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    LineSettings s;
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.baudRate, 57600u);
    EXPECT_EQ(s.byteSize, 8);
    EXPECT_EQ(s.parity, 0);
    EXPECT_EQ(s.stopBits, 0);
}

// Bytes that a cooked terminal would translate, swallow or echo pass through
// unchanged in both directions.
TEST_F(LinuxPtyTest, BytesPassUnchangedBothWays) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    const std::vector<uint8_t> frame = {0x02, 'M', '?', 0x03, '\n'};
    size_t written = 0;
    ASSERT_TRUE(port->Write(frame.data(), frame.size(), written));
    EXPECT_EQ(written, frame.size());
    EXPECT_EQ(MasterRead(frame.size()), frame);

    const std::vector<uint8_t> in = {'\r', 0x03, 0x11, 0x13, 0x7F, 0x00, 0xFF, 0x04, 0x1A};
    MasterWrite(in);
    ASSERT_EQ(WaitQueued(*port, in.size()), in.size());
    std::vector<uint8_t> got(in.size() + 4);
    size_t n = 0;
    ASSERT_TRUE(port->Read(got.data(), got.size(), n));
    got.resize(n);
    EXPECT_EQ(got, in);

    // An echo of the input would reach the master before this marker.
    const uint8_t marker = 0xA5;
    ASSERT_TRUE(port->Write(&marker, 1, written));
    EXPECT_EQ(MasterRead(1), std::vector<uint8_t>{marker});
}

TEST_F(LinuxPtyTest, QueueCountReadAndReceivePurge) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    std::vector<uint8_t> none(4);
    size_t got = 99;
    ASSERT_TRUE(port->Read(none.data(), none.size(), got)) << "an empty queue is not a failure";
    EXPECT_EQ(got, 0u);

    MasterWrite({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(WaitQueued(*port, 10), 10u);
    std::vector<uint8_t> four(4);
    ASSERT_TRUE(port->Read(four.data(), four.size(), got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(four, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(WaitQueued(*port, 6), 6u);

    ASSERT_TRUE(port->Purge(PurgeRxAbort | PurgeRxClear));
    uint32_t errors = 1;
    PortStatus status;
    ASSERT_TRUE(port->ClearError(errors, status));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(status.inQueue, 0u);
    ASSERT_TRUE(port->Read(none.data(), none.size(), got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(port->Purge(PurgeAll));
}

// The wait ends when what is awaited is queued: a part of a frame does not
// end it (nor make it spin), the whole frame does, and the line going away
// wakes it at once.
TEST_F(LinuxPtyTest, WaitForInputWaitsForWhatIsAwaited) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(port->WaitForInput(20)) << "nothing came";
    MasterWrite({1, 2, 3});
    ASSERT_EQ(WaitQueued(*port, 3), 3u);
    EXPECT_TRUE(port->WaitForInput(20)) << "one byte was awaited";
    EXPECT_FALSE(port->WaitForInput(20, 6)) << "half a frame is not a frame";
    MasterWrite({4, 5, 6});
    EXPECT_TRUE(port->WaitForInput(5000, 6));
    uint32_t errors = 0;
    PortStatus status;
    ASSERT_TRUE(port->ClearError(errors, status));
    EXPECT_EQ(status.inQueue, 6u);

    ASSERT_TRUE(port->Purge(PurgeAll));
    close(master_);  // the other end goes away
    master_ = -1;
    EXPECT_TRUE(port->WaitForInput(60000)) << "a hung-up line wakes the wait";
}

TEST_F(LinuxPtyTest, RatesSetInPlaceAndReadBack) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    for (uint32_t rate : {312500u, 1843200u, 9600u, 625000u, 1250000u, 921600u, 115200u}) {
        ASSERT_TRUE(port->SetState(LineSettings{28, rate, 8, 0, 0})) << rate;
        LineSettings s{};
        ASSERT_TRUE(port->GetState(s));
        EXPECT_EQ(s.baudRate, rate);
        EXPECT_EQ(s.length, 0u);
        uint32_t masterRate = 0;
        ASSERT_TRUE(ReadTermiosRate(master_, masterRate));
        EXPECT_EQ(masterRate, rate) << "the rate as the other end of the pty sees it";
    }
    // The other end's rate setting reaches the slave.
    ASSERT_TRUE(SetRawRate(master_, 38400));
    LineSettings other{};
    ASSERT_TRUE(port->GetState(other));
    EXPECT_EQ(other.baudRate, 38400u);
    ASSERT_TRUE(port->SetState(LineSettings{28, 115200, 8, 0, 0}));
    // A rate of 0 would hang the line up: refused, the rate stays.
    EXPECT_FALSE(port->SetState(LineSettings{28, 0, 8, 0, 0}));
    EXPECT_EQ(Describe(port->Error()), Describe({PortFailure::Other, EINVAL, "Invalid argument"}));
    LineSettings s{};
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.baudRate, 115200u);
}

// Programs that read the line with the classic calls (cfgetospeed) know
// only the standard speed codes: a rate that has one is set with it, and
// only the others with the number itself (BOTHER, the CBAUDEX bit alone).
TEST_F(LinuxPtyTest, StandardRatesUseTheirSpeedCodes) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    const struct {
        uint32_t rate;
        speed_t code;
    } cases[] = {
        {9600, B9600},      {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200},  {230400, B230400}, {460800, B460800}, {921600, B921600},
        {1843200, CBAUDEX}, {312500, CBAUDEX}, {625000, CBAUDEX}, {1250000, CBAUDEX},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(port->SetState(LineSettings{28, c.rate, 8, 0, 0})) << c.rate;
        termios t{};
        ASSERT_EQ(tcgetattr(master_, &t), 0);  // a pty master reads the slave's settings
        EXPECT_EQ(cfgetospeed(&t), c.code) << c.rate;
        LineSettings s{};
        ASSERT_TRUE(port->GetState(s));
        EXPECT_EQ(s.baudRate, c.rate);
    }
    // The simulator's way of setting the line goes the same way.
    for (const auto& c : {cases[4], cases[9]}) {
        ASSERT_TRUE(SetRawRate(master_, c.rate));
        termios t{};
        ASSERT_EQ(tcgetattr(master_, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.code) << c.rate;
        uint32_t rate = 0;
        ASSERT_TRUE(ReadTermiosRate(master_, rate));
        EXPECT_EQ(rate, c.rate);
    }
}

// A pty forces 8 data bits and no parity, so the frame format coding is
// checked on c_cflag values and only the stop bits on the pty.
TEST(LinuxFrameFormatTest, CodedInCflag) {
    const tcflag_t keep = CREAD | CLOCAL | HUPCL | B38400;
    const tcflag_t stale = CS6 | PARENB | PARODD | CMSPAR | CSTOPB;
    const struct {
        uint8_t byteSize, parity, stopBits;
        bool ok;
        tcflag_t flags;
    } cases[] = {
        {8, 0, 0, true, CS8},
        {7, 2, 2, true, CS7 | PARENB | CSTOPB},
        {7, 1, 0, true, CS7 | PARENB | PARODD},
        {6, 3, 2, true, CS6 | PARENB | PARODD | CMSPAR | CSTOPB},
        {5, 4, 1, true, CS5 | PARENB | CMSPAR | CSTOPB},
        {5, 0, 0, true, CS5},
        {4, 0, 0, false, 0},
        {9, 0, 0, false, 0},
        {8, 5, 0, false, 0},
        {8, 0, 1, false, 0},
        {5, 0, 2, false, 0},
        {8, 0, 3, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.byteSize) << "/" << int(c.parity) << "/" << int(c.stopBits));
        uint32_t cflag = keep | stale;
        ASSERT_EQ(PutFrameFormat(cflag, TermiosLine{9600, c.byteSize, c.parity, c.stopBits}), c.ok);
        if (!c.ok) {
            EXPECT_EQ(cflag, keep | stale) << "unchanged";
            continue;
        }
        EXPECT_EQ(cflag, keep | c.flags);
        TermiosLine back{1, 0, 9, 9};
        GetFrameFormat(cflag, back);
        EXPECT_EQ(back.rate, 1u);
        EXPECT_EQ(back.byteSize, c.byteSize);
        EXPECT_EQ(back.parity, c.parity);
        EXPECT_EQ(back.stopBits, c.stopBits);
    }
}

TEST_F(LinuxPtyTest, StopBitsAndRefusedFormats) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->SetState(LineSettings{0, 19200, 8, 0, 2}));
    LineSettings s{};
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_EQ(s.baudRate, 19200u);
    EXPECT_FALSE(port->SetState(LineSettings{0, 9600, 9, 0, 0}));
    EXPECT_FALSE(port->SetState(LineSettings{0, 9600, 8, 7, 0}));
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.baudRate, 19200u) << "a refused format changes nothing";
    ASSERT_TRUE(port->SetState(LineSettings{0, 19200, 8, 0, 0}));
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.stopBits, 0);
}

// A peer that never reads: writes must give up rather than block.
TEST_F(LinuxPtyTest, WriteToAStalledLineFails) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    const std::vector<uint8_t> chunk(4096, 0x55);
    bool refused = false;
    for (int i = 0; i < 4096 && !refused; ++i) {
        size_t written = 0;
        if (!port->Write(chunk.data(), chunk.size(), written)) {
            refused = true;
            EXPECT_LT(written, chunk.size());
        } else {
            EXPECT_EQ(written, chunk.size());
        }
    }
    EXPECT_TRUE(refused);
}

TEST_F(LinuxPtyTest, HungUpLineFailsEveryCall) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    CloseMaster();
    uint32_t errors = 0;
    PortStatus status;
    EXPECT_FALSE(port->ClearError(errors, status));
    EXPECT_EQ(Describe(port->Error()), Describe(SystemFailure(EIO)));
    uint8_t buf[8];
    size_t got = 0;
    EXPECT_FALSE(port->Read(buf, sizeof buf, got));
    EXPECT_EQ(port->Error().code, EIO);
    EXPECT_FALSE(port->Error().reason.empty());
    size_t written = 0;
    EXPECT_FALSE(port->Write(buf, 5, written));
    EXPECT_EQ(Describe(port->Error()), Describe(SystemFailure(EIO)));
}

// The read pass of the reception on a line whose other end goes away in the
// middle of a stream: what came before is taken, then the fixed text with
// the system's reason.
TEST_F(LinuxPtyTest, HungUpLineEndsTheReadPassWithItsReason) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    Link link(*system_, port.get());
    PendingBytes pending(WindowReading.bufferBytes);
    std::vector<uint32_t> readings;
    const ReplyFrame one = MakeReadingReply(0x123456), two = MakeReadingReply(0x654321);
    std::vector<uint8_t> stream(one.begin(), one.end());
    stream.insert(stream.end(), two.begin(), two.end());
    MasterWrite(stream);
    ASSERT_TRUE(port->WaitForInput(5000, 2 * ReplyFrameSize));
    ReadPass pass = link.Read(pending, WindowReading, &readings);
    EXPECT_EQ(pass.got, 2 * ReplyFrameSize);
    EXPECT_EQ(readings, (std::vector<uint32_t>{0x123456}));
    CloseMaster();
    try {
        link.Read(pending, WindowReading, &readings);
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "ClearCommError()");
        EXPECT_EQ(Describe(e.Reason()), Describe(SystemFailure(EIO)));
        EXPECT_EQ(e.Detail(slave_), slave_ + ": " + SystemFailure(EIO).reason);
    }
}

// What the backend tells the log: opening with the rate, rate changes,
// failures with their reasons, closing; and nothing without a sink that
// wants it.
TEST_F(LinuxPtyTest, LogsOpenRatesFailuresAndClose) {
    struct Recorder : log::Sink {
        bool on = true;
        std::vector<std::string> lines;
        bool Enabled(log::Channel channel, log::Level level) const override {
            return on && channel == log::Channel::Serial && level == log::Level::Info;
        }
        void Write(log::Channel, log::Level, std::string_view message) override { lines.emplace_back(message); }
    } sink;
    log::SetSink(&sink);
    {
        ASSERT_TRUE(SetRawRate(master_, 57600));
        auto port = OpenSlave();
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->SetState(LineSettings{28, 115200, 8, 0, 0}));
        EXPECT_FALSE(port->SetState(LineSettings{28, 0, 8, 0, 0}));
        PortError why;
        EXPECT_EQ(system_->Open("/nonexistent/ttyS0", why), nullptr);
    }
    sink.on = false;
    EXPECT_NE(OpenSlave(), nullptr);  // opened and closed, unlogged
    log::SetSink(nullptr);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{
                              "open " + slave_ + " at 57600 bit/s",
                              slave_ + ": rate 115200 bit/s asked, 115200 set",
                              slave_ + ": setting the line failed: Invalid argument",
                              "/nonexistent/ttyS0: cannot open: does not exist",
                              "close " + slave_,
                          }));
}

TEST(LinuxTickCountTest, MillisecondsOfTheMonotonicClock) {
    auto system = MakeSystem();
    auto nowMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
    };
    const uint32_t start = system->TickCount();
    uint32_t last = start;
    const auto end = std::chrono::steady_clock::now() + WaitLimit;
    while (last == start && std::chrono::steady_clock::now() < end) {
        const uint32_t before = nowMs();
        const uint32_t tick = system->TickCount();
        const uint32_t after = nowMs();
        // Between two readings of the clock, in wrap-safe differences.
        ASSERT_LE(uint32_t(tick - before), uint32_t(after - before));
        ASSERT_LT(uint32_t(tick - last), 0x80000000u) << "went backwards";
        last = tick;
    }
    EXPECT_NE(last, start) << "never advanced";
}

TEST(LinuxPortListTest, SimulatorLinksInNumericOrder) {
    char dir[] = "/tmp/zm4listXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    for (const char* n : {"ttyZM4SIM10", "ttyZM4SIM2", "ttyZM4SIM0"})
        ASSERT_EQ(symlink(slave.c_str(), (d + "/" + n).c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/pts", (d + "/ttyZM4SIM1").c_str()), 0);
    const int file = open((d + "/ttyZM4SIM3").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    close(file);

    const std::string pattern = d + "/ttyZM4SIM*";
    EXPECT_EQ(ListSimulatorPorts(pattern.c_str()),
              (std::vector<std::string>{d + "/ttyZM4SIM0", d + "/ttyZM4SIM2", d + "/ttyZM4SIM10"}));

    // Under the simulator's own name the system's list offers it, after the
    // system's own ports.
    const std::string link = "/tmp/ttyZM4SIMposixtest" + std::to_string(getpid());
    ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
    const auto listed = MakeSystem()->ListPorts();
    const auto infos = ListPortInfo();
    unlink(link.c_str());
    EXPECT_NE(std::find(listed.begin(), listed.end(), link), listed.end());
    const auto sim = std::find_if(infos.begin(), infos.end(), [&](const PortInfo& i) { return i.path == link; });
    ASSERT_NE(sim, infos.end());
    EXPECT_EQ(sim->description, "simulated sensor");
    EXPECT_TRUE(sim->byId.empty() && sim->usbId.empty());
    for (auto i = infos.begin(); i != infos.end(); ++i) {
        if (i->path.rfind("/tmp/ttyZM4SIM", 0) == 0) continue;
        EXPECT_EQ(i->path.rfind("/dev/", 0), 0u) << i->path;
        EXPECT_LT(i - infos.begin(), sim - infos.begin()) << i->path;
    }

    for (const char* n : {"ttyZM4SIM10", "ttyZM4SIM2", "ttyZM4SIM0", "ttyZM4SIM1", "ttyZM4SIM3"})
        unlink((d + "/" + n).c_str());
    rmdir(dir);
    close(master);
}

// How udev's records become port list entries. No machine here has a USB
// serial adapter, so the records are built as udev gives them for such
// devices (properties from usb_id and the hardware database, DEVLINKS with
// the by-id and by-path names).
TEST(LinuxPortListTest, UdevRecordsBecomeEntries) {
    const auto ftdi =
        PortInfoFromUdev(UdevRecord{"/dev/ttyUSB0",
                                    {{"ID_VENDOR", "FTDI"},
                                     {"ID_VENDOR_ENC", "FTDI"},
                                     {"ID_VENDOR_ID", "0403"},
                                     {"ID_VENDOR_FROM_DATABASE", "Future Technology Devices International, Ltd"},
                                     {"ID_MODEL", "FT232R_USB_UART"},
                                     {"ID_MODEL_ENC", "FT232R\\x20USB\\x20UART"},
                                     {"ID_MODEL_ID", "6001"},
                                     {"ID_MODEL_FROM_DATABASE", "FT232 Serial (UART) IC"},
                                     {"DEVLINKS",
                                      "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 "
                                      "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"}},
                                    true,
                                    ""});
    ASSERT_TRUE(ftdi.has_value());
    EXPECT_EQ(ftdi->path, "/dev/ttyUSB0");
    EXPECT_EQ(ftdi->byId, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(ftdi->description, "Future Technology Devices International, Ltd FT232 Serial (UART) IC");
    EXPECT_EQ(ftdi->usbId, "0403:6001");

    // Without the hardware database: the device's own strings, escaped or
    // with underscores for blanks.
    const auto acm = PortInfoFromUdev(UdevRecord{"/dev/ttyACM0",
                                                 {{"ID_VENDOR", "Acme_Labs"},
                                                  {"ID_MODEL", "Sensor_Bridge"},
                                                  {"ID_MODEL_ENC", "Sensor\\x20Bridge\\x20\\x20"},
                                                  {"ID_VENDOR_ID", "2e8a"},
                                                  {"ID_MODEL_ID", "000a"},
                                                  {"DEVLINKS", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"}},
                                                 true,
                                                 ""});
    ASSERT_TRUE(acm.has_value());
    EXPECT_EQ(acm->byId, "");
    EXPECT_EQ(acm->description, "Acme Labs Sensor Bridge");
    EXPECT_EQ(acm->usbId, "2e8a:000a");

    // A UART on the mainboard: no strings, no USB ids.
    const auto uart = PortInfoFromUdev(UdevRecord{"/dev/ttyS0", {{"DEVNAME", "/dev/ttyS0"}}, true, "4"});
    ASSERT_TRUE(uart.has_value());
    EXPECT_EQ(uart->path, "/dev/ttyS0");
    EXPECT_EQ(uart->description, "");
    EXPECT_EQ(uart->usbId, "");
    EXPECT_EQ(PortInfoFromUdev(UdevRecord{"/dev/ttyUSB1", {{"ID_VENDOR_ID", "0403"}}, true, ""})->usbId, "")
        << "half an id is none";

    // Not serial ports: a UART slot with no UART, a virtual console, a
    // record without a node.
    EXPECT_FALSE(PortInfoFromUdev(UdevRecord{"/dev/ttyS3", {}, true, "0"}).has_value());
    EXPECT_FALSE(PortInfoFromUdev(UdevRecord{"/dev/tty1", {}, false, ""}).has_value());
    EXPECT_FALSE(PortInfoFromUdev(UdevRecord{"", {{"ID_VENDOR_ID", "0403"}}, true, ""}).has_value());
}

}  // namespace
}  // namespace zm4
