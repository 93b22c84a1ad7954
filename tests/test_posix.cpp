// The POSIX port on a pseudo-terminal: the test holds the master side and
// plays the sensor; the port under test opens the slave by its path.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "serial/port.h"
#include "serial/port_list.h"
#include "serial/termios2.h"

namespace zm4 {
namespace {

// Generous bound for waits on the other side of the pty; only a broken port
// ever reaches it.
constexpr auto WaitLimit = std::chrono::seconds(10);

// Each test gets its own pty pair, with the master opened here and the slave known only by its
// path until a test calls OpenSlave. The master must stay open for the whole test, because closing
// it hangs up the slave.
class PosixPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // O_NOCTTY keeps the pty from becoming the test process's controlling terminal, and
        // O_NONBLOCK makes a stuck read or write return instead of hanging the test.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        // The slave can be opened only after unlockpt. ptsname returns static storage that a later
        // call may overwrite, so the path is copied into a string.
        slave_ = ptsname(master_);
        system_ = MakeSystem();
    }
    void TearDown() override { CloseMaster(); }

    // Resetting the descriptor to -1 makes a second call do nothing, so a test may hang up the
    // line itself and TearDown can still call this.
    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    std::unique_ptr<Port> OpenSlave() { return system_->Open(slave_); }

    void MasterWrite(const std::vector<uint8_t>& bytes) {
        // The master is non-blocking, so a full pty shows up as a short count or -1 and fails
        // here. The ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Read exactly n bytes from the master, waiting for them.
    std::vector<uint8_t> MasterRead(size_t n) {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + WaitLimit;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            // The one-second timeout lets the loop look at the deadline again when no data comes.
            if (poll(&p, 1, 1000) <= 0) continue;
            uint8_t buf[256];
            // Reading no more than is still missing leaves later bytes queued for the next
            // MasterRead.
            const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        // After a timeout the result is shorter than n, which the callers' comparison with the
        // expected bytes reports.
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
            // The loop stops at n or more and returns the real count, so callers that compare for
            // equality also notice surplus bytes. On timeout the last count seen is returned.
            if (status.inQueue >= n) break;
            sched_yield();
        }
        return status.inQueue;
    }

    int master_ = -1;
    std::string slave_;
    std::unique_ptr<SerialSystem> system_;
};

// Ownership of the port is what holds the lock: destroying the object through reset must release
// the device, or the third open fails.
TEST_F(PosixPtyTest, OpensExclusivelyUntilClosed) {
    auto first = OpenSlave();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OpenSlave(), nullptr) << "second open while the first holds the port";
    first.reset();
    EXPECT_NE(OpenSlave(), nullptr) << "open after close";
}

TEST_F(PosixPtyTest, RefusesWhatIsNotATerminal) {
    char file[] = "/tmp/zm4posixXXXXXX";
    // mkstemp fills in the X characters in place, hence the writable array. It leaves a regular
    // file that can be opened but has no line settings.
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const std::string& name : {std::string("/nonexistent/ttyS0"), std::string(file), std::string("/tmp"),
                                   std::string("COM999"), std::string("")})
        EXPECT_EQ(system_->Open(name), nullptr) << name;
    unlink(file);
}

// The device number is the COM number less one, in either letter case, so COM12 gives ttyS11. A
// zero, missing, signed, oversized or letter-trailed number leaves the name as it was.
TEST(PosixPortPathTest, ComNamesMapToSerialDevices) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},       {"COM12", "/dev/ttyS11"},     {"com3", "/dev/ttyS2"},
        {"COM0", "COM0"},             {"COM", "COM"},               {"COM1x", "COM1x"},
        {"COM-1", "COM-1"},           {"COM99999999999", "COM99999999999"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"/tmp/ttyZM4SIM0", "/tmp/ttyZM4SIM0"},
    };
    for (const auto& c : cases) EXPECT_EQ(PortPath(c.name), c.path) << c.name;
}

TEST_F(PosixPtyTest, OpenMakesTheLineRawAndKeepsTheRate) {
    // Leave the line at 57600 with two stop bits, as a previous user might
    // (a pty keeps no other frame format).
    {
        const int other = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(other, 0);
        uint32_t rateSet = 0;
        ASSERT_TRUE(WriteTermiosLine(other, TermiosLine{57600, 8, 0, 2}, rateSet));
        EXPECT_EQ(rateSet, 57600u);
        // The master still holds the pty, so the settings outlive this close. The descriptor has
        // to go before the port is opened, since it would otherwise be a second user of the line.
        close(other);
    }
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    LineSettings s;
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.baudRate, 57600u);
    EXPECT_EQ(s.byteSize, 8);
    EXPECT_EQ(s.parity, 0);
    // Code 0 means one stop bit, so opening has replaced the two set above while 57600 stayed.
    EXPECT_EQ(s.stopBits, 0);
}

// Bytes that a cooked terminal would translate, swallow or echo pass through
// unchanged in both directions.
TEST_F(PosixPtyTest, BytesPassUnchangedBothWays) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    // With output processing on, the final newline would go out as carriage return plus newline,
    // and the fifth byte read back would differ.
    const std::vector<uint8_t> frame = {0x02, 'M', '?', 0x03, '\n'};
    size_t written = 0;
    ASSERT_TRUE(port->Write(frame.data(), frame.size(), written));
    EXPECT_EQ(written, frame.size());
    EXPECT_EQ(MasterRead(frame.size()), frame);

    // In cooked mode these include carriage return, interrupt, flow control start and stop, erase,
    // end of file and suspend, which the line discipline would act on instead of delivering.
    const std::vector<uint8_t> in = {'\r', 0x03, 0x11, 0x13, 0x7F, 0x00, 0xFF, 0x04, 0x1A};
    MasterWrite(in);
    ASSERT_EQ(WaitQueued(*port, in.size()), in.size());
    // Four spare bytes make room for anything extra, and show that Read returns the 9 bytes
    // present without waiting to fill all 13.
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

TEST_F(PosixPtyTest, QueueCountReadAndReceivePurge) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    std::vector<uint8_t> none(4);
    // The starting 99 proves that Read stores a count of 0 itself when nothing is queued.
    size_t got = 99;
    ASSERT_TRUE(port->Read(none.data(), none.size(), got)) << "an empty queue is not a failure";
    EXPECT_EQ(got, 0u);

    MasterWrite({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(WaitQueued(*port, 10), 10u);
    std::vector<uint8_t> four(4);
    ASSERT_TRUE(port->Read(four.data(), four.size(), got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(four, (std::vector<uint8_t>{1, 2, 3, 4}));
    // Reading 4 of the 10 bytes must leave exactly the other 6 queued, so a partial read discards
    // nothing.
    EXPECT_EQ(WaitQueued(*port, 6), 6u);

    ASSERT_TRUE(port->Purge(PurgeRxAbort | PurgeRxClear));
    uint32_t errors = 1;
    PortStatus status;
    ASSERT_TRUE(port->ClearError(errors, status));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(status.inQueue, 0u);
    ASSERT_TRUE(port->Read(none.data(), none.size(), got));
    EXPECT_EQ(got, 0u);
    // Purging queues that are already empty must still succeed.
    EXPECT_TRUE(port->Purge(PurgeAll));
}

TEST_F(PosixPtyTest, RatesSetInPlaceAndReadBack) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    // Standard rates are mixed with ones that have no B constant, such as 312500, and go up and
    // down, so each step must replace the previous coding completely.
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
    // Moving off 38400 first gives the refusal below a known rate to preserve.
    ASSERT_TRUE(port->SetState(LineSettings{28, 115200, 8, 0, 0}));
    // A rate of 0 would hang the line up: refused, the rate stays.
    EXPECT_FALSE(port->SetState(LineSettings{28, 0, 8, 0, 0}));
    LineSettings s{};
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.baudRate, 115200u);
}

// A pty forces 8 data bits and no parity, so the frame format coding is
// checked on c_cflag values and only the stop bits on the pty.
TEST(PosixFrameFormatTest, CodedInCflag) {
    // These bits lie outside the frame format and must survive. The stale ones lie inside it and
    // must be cleared where a case does not ask for them: 7/2/2 has to drop PARODD and CMSPAR.
    const tcflag_t keep = CREAD | CLOCAL | HUPCL | B38400;
    const tcflag_t stale = CS6 | PARENB | PARODD | CMSPAR | CSTOPB;
    const struct {
        // Parity runs none, odd, even, mark, space from 0 to 4. Stop code 1 is one and a half
        // bits, accepted only with 5 data bits, and code 2 is two bits, refused with 5; both set
        // CSTOPB.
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
        {4, 0, 0, false, 0}, {9, 0, 0, false, 0}, {8, 5, 0, false, 0},
        {8, 0, 1, false, 0}, {5, 0, 2, false, 0}, {8, 0, 3, false, 0},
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
        // The rate of 1 must come back untouched, while the other three start at values no
        // accepted case uses, so each must really be written. CSTOPB alone is ambiguous: it
        // decodes as 1 with 5 data bits and as 2 otherwise.
        TermiosLine back{1, 0, 9, 9};
        GetFrameFormat(cflag, back);
        EXPECT_EQ(back.rate, 1u);
        EXPECT_EQ(back.byteSize, c.byteSize);
        EXPECT_EQ(back.parity, c.parity);
        EXPECT_EQ(back.stopBits, c.stopBits);
    }
}

TEST_F(PosixPtyTest, StopBitsAndRefusedFormats) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->SetState(LineSettings{0, 19200, 8, 0, 2}));
    LineSettings s{};
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_EQ(s.baudRate, 19200u);
    // Both bad requests carry 9600, so one applied in part before being refused would show up as a
    // changed rate.
    EXPECT_FALSE(port->SetState(LineSettings{0, 9600, 9, 0, 0}));
    EXPECT_FALSE(port->SetState(LineSettings{0, 9600, 8, 7, 0}));
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.baudRate, 19200u) << "a refused format changes nothing";
    ASSERT_TRUE(port->SetState(LineSettings{0, 19200, 8, 0, 0}));
    ASSERT_TRUE(port->GetState(s));
    EXPECT_EQ(s.stopBits, 0);
}

// A peer that never reads: writes must give up rather than block.
TEST_F(PosixPtyTest, WriteToAStalledLineFails) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    const std::vector<uint8_t> chunk(4096, 0x55);
    bool refused = false;
    // The cap of 4096 chunks, 16 MiB in all, ends the loop even if no write is ever refused.
    for (int i = 0; i < 4096 && !refused; ++i) {
        size_t written = 0;
        if (!port->Write(chunk.data(), chunk.size(), written)) {
            refused = true;
            // A failing write may have passed on part of the chunk, and written reports how much.
            EXPECT_LT(written, chunk.size());
        } else {
            EXPECT_EQ(written, chunk.size());
        }
    }
    EXPECT_TRUE(refused);
}

TEST_F(PosixPtyTest, HungUpLineFailsEveryCall) {
    auto port = OpenSlave();
    ASSERT_NE(port, nullptr);
    // With the master gone the slave is hung up, and the port must report failure rather than an
    // empty queue or a successful write.
    CloseMaster();
    uint32_t errors = 0;
    PortStatus status;
    EXPECT_FALSE(port->ClearError(errors, status));
    uint8_t buf[8];
    size_t got = 0;
    EXPECT_FALSE(port->Read(buf, sizeof buf, got));
    size_t written = 0;
    EXPECT_FALSE(port->Write(buf, 5, written));
}

TEST(PosixTickCountTest, MillisecondsOfTheMonotonicClock) {
    auto system = MakeSystem();
    // The cast to 32 bits wraps after about 49.7 days, as the tick count does. Unsigned
    // differences survive that: from 0xFFFFFFFE to 1 is 3.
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
        // A step back of 1 gives 0xFFFFFFFF as an unsigned difference, so the upper half of the
        // range counts as backwards.
        ASSERT_LT(uint32_t(tick - last), 0x80000000u) << "went backwards";
        last = tick;
    }
    EXPECT_NE(last, start) << "never advanced";
}

TEST(PosixPortListTest, SimulatorLinksInNumericOrder) {
    char dir[] = "/tmp/zm4listXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    for (const char* n : {"ttyZM4SIM10", "ttyZM4SIM2", "ttyZM4SIM0"})
        ASSERT_EQ(symlink(slave.c_str(), (d + "/" + n).c_str()), 0);
    // The dangling link and the regular file below match the pattern but lead to no terminal, so
    // the list must omit 1 and 3. Plain text order would also put 10 before 2.
    ASSERT_EQ(symlink("/nonexistent/pts", (d + "/ttyZM4SIM1").c_str()), 0);
    const int file = open((d + "/ttyZM4SIM3").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    close(file);

    const std::string pattern = d + "/ttyZM4SIM*";
    EXPECT_EQ(ListSimulatorPorts(pattern.c_str()),
              (std::vector<std::string>{d + "/ttyZM4SIM0", d + "/ttyZM4SIM2", d + "/ttyZM4SIM10"}));

    // Under the simulator's own name the system's list offers it.
    const std::string link = "/tmp/ttyZM4SIMposixtest" + std::to_string(getpid());
    ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
    const auto listed = MakeSystem()->ListPorts();
    unlink(link.c_str());
    EXPECT_NE(std::find(listed.begin(), listed.end(), link), listed.end());

    // rmdir removes only an empty directory, so all five entries go first.
    for (const char* n : {"ttyZM4SIM10", "ttyZM4SIM2", "ttyZM4SIM0", "ttyZM4SIM1", "ttyZM4SIM3"})
        unlink((d + "/" + n).c_str());
    rmdir(dir);
    close(master);
}

}  // namespace
}  // namespace zm4
