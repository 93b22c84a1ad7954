// The arrivals ring on its own, and the port's reader thread on a
// pseudo-terminal: the test holds the master side and plays the sensor.
// Built a second time with ThreadSanitizer (scripts/test.sh).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "serial/arrivals.h"
#include "serial/clock.h"
#include "serial/port.h"
#include "serial/reader.h"
#include "tests/reader_threads.h"

namespace zm4 {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ReaderThreads;

// Put bytes through Room and Put as the reader does, wrapping as needed.
void PutAll(Arrivals& ring, const Bytes& bytes, uint64_t ns, uint32_t errors = 0) {
    size_t done = 0;
    while (done < bytes.size()) {
        std::span<uint8_t> room = ring.Room();
        ASSERT_FALSE(room.empty()) << "the test overfilled the ring";
        const size_t n = std::min(room.size(), bytes.size() - done);
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(done), n, room.begin());
        ring.Put(n, ns, done == 0 ? errors : 0);
        done += n;
    }
}

Bytes Count(size_t n, uint8_t from = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

struct Took {
    Bytes bytes;
    uint64_t ns;
    uint32_t errors;
    bool operator==(const Took&) const = default;
};

void PrintTo(const Took& t, std::ostream* os) {
    *os << "{" << t.bytes.size() << " bytes, ns " << t.ns << ", errors " << t.errors << "}";
}

// Take until nothing is left, room bytes at a time.
std::vector<Took> TakeAll(Arrivals& ring, size_t room) {
    std::vector<Took> out;
    for (;;) {
        Bytes buffer(room);
        const Arrival a = ring.Take(buffer.data(), room);
        if (a.got == 0 && a.errors == 0) break;
        buffer.resize(a.got);
        out.push_back({buffer, a.ns, a.errors});
    }
    return out;
}

TEST(Arrivals, PiecesComeOutInOrderWithTheirStampsAcrossTheWrap) {
    Arrivals ring(16, 8);
    PutAll(ring, Count(10), 100);
    EXPECT_EQ(TakeAll(ring, 4), (std::vector<Took>{{Count(4), 100, 0}, {Count(4, 4), 100, 0}, {Count(2, 8), 100, 0}}));
    // Now 10 in: the next 12 bytes wrap past the end of the 16.
    PutAll(ring, Count(5, 20), 200);
    PutAll(ring, Count(7, 30), 300);
    EXPECT_TRUE(ring.Room().size() == 4 || ring.Room().size() == 0);
    uint64_t oldest = 0;
    ASSERT_TRUE(ring.OldestNs(oldest));
    EXPECT_EQ(oldest, 200u);
    const std::vector<Took> took = TakeAll(ring, 64);
    Bytes all;
    for (const Took& t : took) all.insert(all.end(), t.bytes.begin(), t.bytes.end());
    Bytes want = Count(5, 20);
    const Bytes later = Count(7, 30);
    want.insert(want.end(), later.begin(), later.end());
    EXPECT_EQ(all, want);
    for (const Took& t : took) EXPECT_TRUE(t.ns == 200 || t.ns == 300);
    EXPECT_TRUE(ring.Empty());
    EXPECT_FALSE(ring.OldestNs(oldest));
}

TEST(Arrivals, LineErrorsComeBeforeTheBytesThatFollowThem) {
    Arrivals ring(64, 8);
    PutAll(ring, Count(3), 100);
    PutAll(ring, Count(4, 10), 200, LineFrame);
    ring.Put(0, 300, LineBreak);  // errors with no bytes
    EXPECT_EQ(
        TakeAll(ring, 64),
        (std::vector<Took>{{Count(3), 100, 0}, {{}, 200, LineFrame}, {Count(4, 10), 200, 0}, {{}, 300, LineBreak}}));
}

TEST(Arrivals, AFullRingDropsAndMarksTheGapAsABufferOverflow) {
    Arrivals ring(8, 8);
    PutAll(ring, Count(8), 100);
    EXPECT_TRUE(ring.Room().empty());
    ring.Dropped(5);
    ring.Dropped(2);
    EXPECT_EQ(ring.DroppedBytes(), 7u);
    Bytes buffer(8);
    EXPECT_EQ(ring.Take(buffer.data(), 8).got, 8u);
    PutAll(ring, Count(2, 50), 200);
    EXPECT_EQ(TakeAll(ring, 8), (std::vector<Took>{{{}, 200, LineBufferOverrun}, {Count(2, 50), 200, 0}}));
}

TEST(Arrivals, OutOfPiecesTheNewestGrowsWithTheLaterStamp) {
    Arrivals ring(64, 2);
    PutAll(ring, Count(2), 100);
    PutAll(ring, Count(2, 10), 200);
    PutAll(ring, Count(2, 20), 300);
    EXPECT_EQ(TakeAll(ring, 64), (std::vector<Took>{{Count(2), 100, 0}, {Bytes{10, 11, 20, 21}, 300, 0}}));
}

TEST(Arrivals, AFailureComesAfterTheBytesAndStays) {
    Arrivals ring(64, 8);
    EXPECT_TRUE(ring.Put(0, 1, 0) == false) << "nothing put, nothing to tell";
    PutAll(ring, Count(3), 100);
    EXPECT_FALSE(ring.Fail(ReaderFailure::Read, {PortFailure::Other, 5, "Input/output error"}, 150))
        << "the taker was told of the bytes already";
    Bytes buffer(64);
    EXPECT_EQ(ring.Take(buffer.data(), 64).got, 3u);
    for (int i = 0; i < 2; ++i) {
        const Arrival a = ring.Take(buffer.data(), 64);
        EXPECT_EQ(a.failure, ReaderFailure::Read);
        EXPECT_EQ(a.error.reason, "Input/output error");
        EXPECT_EQ(a.ns, 150u);
        EXPECT_EQ(a.got, 0u);
    }
    EXPECT_FALSE(ring.Empty());
    ring.ForgetFailure();
    EXPECT_TRUE(ring.Empty());

    // Clear forgets bytes, errors and the failure alike; a Put after it
    // tells the taker again.
    PutAll(ring, Count(3), 100, LineFrame);
    ring.Fail(ReaderFailure::Status, {PortFailure::Other, 5, "x"}, 200);
    ring.Clear();
    EXPECT_TRUE(ring.Empty());
    EXPECT_TRUE(ring.Put(0, 300, LineBreak));
}

// --- The reader thread on a pseudo-terminal ---

constexpr auto WaitLimit = std::chrono::seconds(10);

class ReaderPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        system_ = MakeSystem();
        port_ = system_->Open(ptsname(master_));
        ASSERT_NE(port_, nullptr);
        LineSettings raw;
        ASSERT_TRUE(port_->GetState(raw));
        raw.baudRate = 1843200;
        ASSERT_TRUE(port_->SetState(raw));
        reader_ = MakeReader(*port_);
        ASSERT_NE(reader_, nullptr);
    }
    void TearDown() override {
        reader_.reset();
        port_.reset();
        if (master_ >= 0) close(master_);
    }

    void MasterWrite(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // Take from the ring until want bytes came or a failure; waits on the
    // ready descriptor in between, as the window's loop does.
    struct Collected {
        Bytes bytes;
        std::vector<uint64_t> stamps;
        Arrival failure;
    };
    Collected Collect(size_t want) {
        Collected c;
        const auto end = std::chrono::steady_clock::now() + WaitLimit;
        Bytes buffer(4096);
        while (c.bytes.size() < want && std::chrono::steady_clock::now() < end) {
            const Arrival a = reader_->Ring().Take(buffer.data(), buffer.size());
            if (a.failure != ReaderFailure::None) {
                c.failure = a;
                break;
            }
            if (a.got > 0) {
                c.bytes.insert(c.bytes.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(a.got));
                c.stamps.push_back(a.ns);
                continue;
            }
            if (a.errors != 0) continue;
            if (!reader_->Settle()) continue;
            pollfd p{reader_->ReadyDescriptor(), POLLIN, 0};
            poll(&p, 1, 1000);
        }
        return c;
    }

    int master_ = -1;
    std::unique_ptr<SerialSystem> system_;
    std::unique_ptr<Port> port_;
    std::unique_ptr<PortReader> reader_;
};

TEST_F(ReaderPtyTest, TakesEveryByteInOrderWithArrivalStamps) {
    reader_->Start();
    EXPECT_TRUE(reader_->Running());
    Bytes sent;
    for (int i = 0; i < 300000; ++i) sent.push_back(static_cast<uint8_t>(i * 7 + i / 251));
    const uint64_t before = MonotonicNs();
    // The test writes from its own thread while it also takes: the pty holds
    // only a few KiB, so write in pieces between takes.
    Collected all;
    size_t written = 0;
    while (written < sent.size()) {
        const size_t n = std::min<size_t>(4096, sent.size() - written);
        MasterWrite(
            Bytes(sent.begin() + static_cast<ptrdiff_t>(written), sent.begin() + static_cast<ptrdiff_t>(written + n)));
        written += n;
        Collected c = Collect(written - all.bytes.size());
        ASSERT_EQ(c.failure.failure, ReaderFailure::None) << c.failure.error.reason;
        all.bytes.insert(all.bytes.end(), c.bytes.begin(), c.bytes.end());
        all.stamps.insert(all.stamps.end(), c.stamps.begin(), c.stamps.end());
    }
    const uint64_t after = MonotonicNs();
    EXPECT_EQ(all.bytes, sent);
    ASSERT_FALSE(all.stamps.empty());
    EXPECT_TRUE(std::is_sorted(all.stamps.begin(), all.stamps.end()));
    EXPECT_GE(all.stamps.front(), before);
    EXPECT_LE(all.stamps.back(), after);
    EXPECT_EQ(reader_->Ring().DroppedBytes(), 0u);
}

TEST_F(ReaderPtyTest, BytesArrivingWhileTheTakerIsBusyKeepTheirOwnTimes) {
    // The taker looks only after both pieces arrived: the stamps still tell
    // them apart by when they came, not by when they were taken.
    reader_->Start();
    MasterWrite(Count(100));
    uint64_t first = 0;
    const auto end = std::chrono::steady_clock::now() + WaitLimit;
    while (!reader_->Ring().OldestNs(first) && std::chrono::steady_clock::now() < end) {
        pollfd p{reader_->ReadyDescriptor(), POLLIN, 0};
        poll(&p, 1, 1000);
    }
    const uint64_t between = MonotonicNs();
    MasterWrite(Count(100, 100));
    const Collected c = Collect(200);
    ASSERT_EQ(c.bytes, Count(200));
    ASSERT_GE(c.stamps.size(), 2u);
    EXPECT_EQ(c.stamps.front(), first);
    EXPECT_LE(c.stamps.front(), between);
    EXPECT_GE(c.stamps.back(), between);
}

TEST_F(ReaderPtyTest, AHangUpIsKeptAfterTheBytesWithItsReason) {
    reader_->Start();
    MasterWrite(Count(50));
    ASSERT_EQ(Collect(50).bytes, Count(50));
    MasterWrite(Count(30, 50));
    // Wait until the 30 are in the ring before the line goes.
    uint64_t ns = 0;
    const auto end = std::chrono::steady_clock::now() + WaitLimit;
    while (!reader_->Ring().OldestNs(ns) && std::chrono::steady_clock::now() < end) {
        pollfd p{reader_->ReadyDescriptor(), POLLIN, 0};
        poll(&p, 1, 1000);
    }
    close(master_);
    master_ = -1;
    const Collected c = Collect(1000);
    EXPECT_EQ(c.bytes, Count(30, 50)) << "every byte before the failure";
    // A pseudo-terminal fails the queue count (FIONREAD) once hung up; a
    // serial driver's read ends.
    EXPECT_NE(c.failure.failure, ReaderFailure::None);
    EXPECT_FALSE(c.failure.error.reason.empty());
    EXPECT_NE(c.failure.error.kind, PortFailure::None);
    EXPECT_TRUE(reader_->Running()) << "until Stop";
    reader_->Stop();
    EXPECT_FALSE(reader_->Running());
}

TEST_F(ReaderPtyTest, StoppedTheReaderLeavesThePortToItsOwner) {
    // Started and stopped at once, with nothing on the line: Stop wakes the
    // sleeping thread and joins it.
    reader_->Start();
    reader_->Stop();
    EXPECT_FALSE(reader_->Running());
    MasterWrite(Count(10));
    uint32_t errors = 0;
    PortStatus status;
    const auto end = std::chrono::steady_clock::now() + WaitLimit;
    while (status.inQueue < 10 && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(port_->ClearError(errors, status));
        port_->WaitForInput(100, 10);
    }
    Bytes got(10);
    size_t n = 0;
    ASSERT_TRUE(port_->Read(got.data(), got.size(), n));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(got, Count(10));
    EXPECT_TRUE(reader_->Ring().Empty()) << "the stopped reader took nothing";
    // Started again, it reads on.
    reader_->Start();
    MasterWrite(Count(5, 10));
    EXPECT_EQ(Collect(5).bytes, Count(5, 10));
}

TEST_F(ReaderPtyTest, APausedReaderLeavesThePortAndGoesOnInTheSameThread) {
    const int before = ReaderThreads();
    reader_->Start();
    MasterWrite(Count(10));
    ASSERT_EQ(Collect(10).bytes, Count(10));
    // Paused (as for a rate switch): off the port, but not ended.
    reader_->Pause();
    EXPECT_FALSE(reader_->Running());
    EXPECT_EQ(ReaderThreads(), before + 1);
    MasterWrite(Count(20, 10));
    uint32_t errors = 0;
    PortStatus status;
    const auto end = std::chrono::steady_clock::now() + WaitLimit;
    while (status.inQueue < 20 && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(port_->ClearError(errors, status));
        port_->WaitForInput(100, 20);
    }
    EXPECT_EQ(status.inQueue, 20u) << "the paused reader left the bytes in the driver";
    EXPECT_TRUE(reader_->Ring().Empty());
    // What the owner does meanwhile: take the first half itself.
    Bytes got(10);
    size_t n = 0;
    ASSERT_TRUE(port_->Read(got.data(), got.size(), n));
    EXPECT_EQ(got, Count(10, 10));
    // Paused twice, started twice: one thread goes on and reads the rest.
    reader_->Pause();
    reader_->Start();
    reader_->Start();
    EXPECT_TRUE(reader_->Running());
    EXPECT_EQ(Collect(10).bytes, Count(10, 20));
    EXPECT_EQ(ReaderThreads(), before + 1);
    // A paused reader stops as a running one does.
    reader_->Pause();
    reader_->Stop();
    EXPECT_FALSE(reader_->Running());
    // A joined thread leaves the task list a moment after the join.
    const auto gone = std::chrono::steady_clock::now() + WaitLimit;
    while (ReaderThreads() != before && std::chrono::steady_clock::now() < gone) sched_yield();
    EXPECT_EQ(ReaderThreads(), before);
    reader_->Pause();  // nothing to pause
    EXPECT_FALSE(reader_->Running());
}

// The hunt pauses the reader ten times a second, at any moment of what it
// does: asleep on the line, or reading it. Whenever Pause returns, nothing
// more reaches the ring until Start, and across all the pauses every byte
// comes once, in order.
TEST_F(ReaderPtyTest, PausedAtAnyMomentOfAStreamItStaysOffThePortUntilStarted) {
    ASSERT_EQ(fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK), 0);
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> written{0};
    std::thread writer([&] {
        uint8_t chunk[97];
        while (writing.load()) {
            const uint64_t at = written.load();
            for (size_t k = 0; k < sizeof chunk; ++k) chunk[k] = static_cast<uint8_t>(at + k);
            const ssize_t n = write(master_, chunk, sizeof chunk);
            if (n > 0) {
                written += static_cast<uint64_t>(n);
            } else {
                pollfd p{master_, POLLOUT, 0};
                poll(&p, 1, 10);  // the line is full while the reader rests
            }
        }
    });
    Bytes received;
    Bytes buffer(65536);
    auto takeAll = [&] {
        for (;;) {
            const Arrival a = reader_->Ring().Take(buffer.data(), buffer.size());
            if (a.got == 0 && a.errors == 0) return a.failure;
            received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(a.got));
        }
    };
    reader_->Start();
    for (int round = 0; round < 40; ++round) {
        reader_->Pause();
        ASSERT_EQ(takeAll(), ReaderFailure::None);
        // More of the stream reaches the driver, and stays there.
        uint32_t errors = 0;
        PortStatus status;
        const auto end = std::chrono::steady_clock::now() + WaitLimit;
        while (status.inQueue == 0 && std::chrono::steady_clock::now() < end) {
            ASSERT_TRUE(port_->ClearError(errors, status));
            port_->WaitForInput(100);
        }
        ASSERT_GT(status.inQueue, 0u);
        EXPECT_TRUE(reader_->Ring().Empty()) << "round " << round;
        reader_->Start();
        // Let it read again, so that the next pause may find it on the line.
        const size_t before = received.size();
        const auto until = std::chrono::steady_clock::now() + WaitLimit;
        while (received.size() == before && std::chrono::steady_clock::now() < until) {
            ASSERT_EQ(takeAll(), ReaderFailure::None);
            if (received.size() == before && reader_->Settle()) {
                pollfd p{reader_->ReadyDescriptor(), POLLIN, 0};
                poll(&p, 1, 100);
            }
        }
    }
    writing = false;
    writer.join();
    ASSERT_EQ(takeAll(), ReaderFailure::None);
    const Collected rest = Collect(static_cast<size_t>(written.load()) - received.size());
    received.insert(received.end(), rest.bytes.begin(), rest.bytes.end());
    ASSERT_EQ(received.size(), written.load());
    for (size_t k = 0; k < received.size(); ++k) ASSERT_EQ(received[k], static_cast<uint8_t>(k)) << "byte " << k;
}

}  // namespace
}  // namespace zm4
