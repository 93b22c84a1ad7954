// Finding reply frames in the byte stream of the continuous output, and the
// run of frames that the passive detection looks for.
#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frames.h"
#include "protocol/scanner.h"
#include "protocol/stream.h"

namespace zm4 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint32_t reading) {
    const auto f = MakeReply(static_cast<uint8_t>(reading >> 16), static_cast<uint8_t>(reading >> 8),
                             static_cast<uint8_t>(reading));
    return Bytes(f.begin(), f.end());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Data bytes that are STX and ETX: taken whole it is one frame, but the five
// bytes from its second byte on, with the next frame's STX, form another.
constexpr uint32_t Phantom = 0x020002;

struct ScanCase {
    const char* name;
    Bytes bytes;
    size_t frames;
    uint32_t lastReading;  // when frames > 0
    size_t drop;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, OnePass) {
    const ScanCase& c = GetParam();
    const ScanResult r = ScanFrames(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.frames, c.frames);
    if (c.frames > 0) {
        EXPECT_EQ(r.lastReading, c.lastReading);
    }
    EXPECT_EQ(r.drop, c.drop);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, Scan,
    testing::Values(ScanCase{"Empty", {}, 0, 0, 0},
                    // A frame at the very end waits for one more byte; the garbage before
                    // it goes, the frame stays.
                    ScanCase{"FrameAtEndWaits", Cat({{0x11, 0x22}, Frame(0x4D4D4D)}), 0, 0, 2},
                    ScanCase{"FrameTakenWithOneMoreByte", Cat({{0x11, 0x22}, Frame(0x4D4D4D), {0x55}}), 1, 0x4D4D4D, 9},
                    ScanCase{"NextStxKept", Cat({{0x11, 0x22}, Frame(0x4D4D4D), {0x02}}), 1, 0x4D4D4D, 8},
                    ScanCase{"TwoFramesAndAByte", Cat({Frame(0x123456), Frame(0x0A0B0C), {0x00}}), 2, 0x0A0B0C, 13},
                    ScanCase{"SecondFrameAtEndWaits", Cat({Frame(0x123456), Frame(0x0A0B0C)}), 1, 0x123456, 6},
                    ScanCase{"GarbageWithoutStx", {0x00, 0x03, 0xFF, 0x4D, 0x7F, 0x01, 0x80, 0x03, 0x03}, 0, 0, 9},
                    ScanCase{"GarbageBeforeUndecidedStx", {0x11, 0x22, 0x33, 0x02, 0x4D}, 0, 0, 3},
                    // Keep from the first undecided STX, not the last.
                    ScanCase{"FirstUndecidedStxKept", {0x11, 0x02, 0x02, 0x00, 0x02}, 0, 0, 1},
                    // An STX whose six bytes and the next have arrived is decided.
                    ScanCase{"DecidedNonFrames", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x4D}, 0, 0, 7},
                    ScanCase{"SevenBytesNoFrame", {0x02, 0x01, 0x01, 0x01, 0x03, 0x00, 0x00}, 0, 0, 7},
                    ScanCase{"BadCheckSkipped", Cat({{0x02, 0x01, 0x02, 0x03, 0x03, 0x00}, Frame(0x010203), {0x00}}), 1,
                             0x010203, 13},
                    // The data bytes of a frame taken start no frame of their own.
                    ScanCase{"PhantomWhole", Cat({Frame(Phantom), Frame(Phantom), {0x00}}), 2, Phantom, 13},
                    ScanCase{"PhantomSecondWaits", Cat({Frame(Phantom), Frame(Phantom)}), 1, Phantom, 6},
                    // Joined in the middle of a frame: the tail is garbage until a frame fits.
                    ScanCase{"JoinedMidFrame", Cat({{0x34, 0x56, 0x03, 0x15}, Frame(0x123456), {0x02}}), 1, 0x123456,
                             10}),
    [](const testing::TestParamInfo<ScanCase>& row) { return row.param.name; });

// The reception loop around the scan: a fixed 4096-byte buffer, each pass
// reads what is queued up to chunk bytes and the room left, scans, and drops
// the bytes the scan gave up.
struct Receiver {
    std::array<uint8_t, 4096> buffer{};
    size_t length = 0;
    size_t frames = 0;
    uint32_t lastReading = 0;

    void Receive(const Bytes& stream, size_t chunk) {
        size_t pos = 0;
        while (pos < stream.size()) {
            const size_t n = std::min({chunk, stream.size() - pos, buffer.size() - length});
            ASSERT_GT(n, 0u) << "buffer full, nothing can be dropped";
            std::memcpy(buffer.data() + length, stream.data() + pos, n);
            length += n;
            pos += n;
            const ScanResult r = ScanFrames(buffer.data(), length);
            ASSERT_LE(r.drop, length);
            frames += r.frames;
            if (r.frames > 0) lastReading = r.lastReading;
            std::memmove(buffer.data(), buffer.data() + r.drop, length - r.drop);
            length -= r.drop;
        }
    }
};

std::vector<uint32_t> PhantomReadings(size_t n) { return std::vector<uint32_t>(n, Phantom); }

std::vector<uint32_t> AwkwardReadings(size_t n) {
    // Readings made of STX, ETX and zero bytes, then random ones.
    std::vector<uint32_t> readings;
    const uint8_t pick[3] = {0x00, 0x02, 0x03};
    for (int i = 0; i < 27; ++i) readings.push_back(pick[i / 9] << 16 | pick[i / 3 % 3] << 8 | pick[i % 3]);
    std::mt19937 random(4711);
    while (readings.size() < n) readings.push_back(random() & 0xFFFFFF);
    return readings;
}

struct StreamCase {
    const char* name;
    std::vector<uint32_t> (*readings)(size_t);
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Stream : public testing::TestWithParam<std::tuple<StreamCase, size_t>> {};

TEST_P(Stream, EveryFrameCountedOnce) {
    const auto& [kind, chunk] = GetParam();
    const std::vector<uint32_t> readings = kind.readings(1000);
    Bytes stream;
    for (uint32_t r : readings) {
        const Bytes f = Frame(r);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Receiver rx;
    rx.Receive(stream, chunk);
    // The last frame waits for the byte after it.
    EXPECT_EQ(rx.frames, readings.size() - 1);
    EXPECT_EQ(rx.lastReading, readings[readings.size() - 2]);
    EXPECT_EQ(rx.length, ReplyFrameSize);
    rx.Receive({0x00}, chunk);
    EXPECT_EQ(rx.frames, readings.size());
    EXPECT_EQ(rx.lastReading, readings.back());
    EXPECT_EQ(rx.length, 0u);
}

INSTANTIATE_TEST_SUITE_P(Chunks, Stream,
                         testing::Combine(testing::Values(StreamCase{"Phantom", PhantomReadings},
                                                          StreamCase{"Awkward", AwkwardReadings}),
                                          testing::Values(1, 2, 3, 4, 5, 6, 7, 13, 64, 4096, 100000)),
                         [](const testing::TestParamInfo<std::tuple<StreamCase, size_t>>& row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::to_string(std::get<1>(row.param));
                         });

TEST(Scan, FullBufferOfGarbageNeverStalls) {
    std::mt19937 random(1234);
    struct Row {
        const char* name;
        Bytes bytes;
    };
    std::vector<Row> rows;
    rows.push_back({"AllStx", Bytes(4096, 0x02)});
    Bytes etxRightCheckWrong;
    while (etxRightCheckWrong.size() < 4096)
        for (uint8_t b : {0x02, 0x00, 0x02, 0x00, 0x03, 0xFF}) etxRightCheckWrong.push_back(b);
    etxRightCheckWrong.resize(4096);
    rows.push_back({"EtxRightCheckWrong", etxRightCheckWrong});
    Bytes noise(4096);
    for (uint8_t& b : noise) b = (random() & 3) == 0 ? 0x02 : static_cast<uint8_t>(random());
    rows.push_back({"Noise", noise});
    Bytes onlyFirst(4096, 0x55);
    onlyFirst[0] = 0x02;
    rows.push_back({"OnlyFirstByteStx", onlyFirst});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScanResult r = ScanFrames(row.bytes.data(), row.bytes.size());
        EXPECT_LE(r.drop, row.bytes.size());
        // At most the six bytes of an undecided frame stay, so a read
        // always finds room.
        EXPECT_GE(r.drop, row.bytes.size() - ReplyFrameSize);
    }
}

// TakeFrames keeps what may still begin a frame at the start of the buffer;
// once the stream has ended, a frame that ends the bytes is whole.
TEST(Scan, TakeFramesKeepsTheUndecidedTailAndTakesItAtTheEnd) {
    struct Row {
        const char* name;
        Bytes bytes;
        bool ended;
        std::vector<uint32_t> readings;
        Bytes kept;
    };
    const Row rows[] = {
        {"last frame waits for a byte", Cat({Frame(0x111111), Frame(0x222222)}), false, {0x111111}, Frame(0x222222)},
        {"last frame taken at the end", Cat({Frame(0x111111), Frame(0x222222)}), true, {0x111111, 0x222222}, {}},
        {"a cut frame stays cut at the end", Cat({Frame(0x111111), Bytes{0x02, 0x22, 0x22}}), true, {0x111111}, {}},
        {"a bad check byte at the end", Cat({Bytes{0x55}, Bytes{0x02, 0x10, 0x20, 0x30, 0x03, 0x00}}), true, {}, {}},
        {"garbage only", Bytes(10, 0x55), false, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes buffer = r.bytes;
        size_t length = buffer.size();
        std::vector<uint32_t> readings;
        const ScanResult scan = TakeFrames(buffer.data(), length, &readings, r.ended);
        EXPECT_EQ(readings, r.readings);
        EXPECT_EQ(scan.frames, r.readings.size());
        if (!r.readings.empty()) {
            EXPECT_EQ(scan.lastReading, r.readings.back());
        }
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length)), r.kept);
    }
}

// The passive detection reads 66 bytes and looks for three frames in a row.
struct RunCase {
    const char* name;
    std::vector<size_t> framesAt;  // start positions; 0x55 everywhere else
    bool found;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FrameRun : public testing::TestWithParam<RunCase> {};

TEST_P(FrameRun, ThreeInARow) {
    const RunCase& c = GetParam();
    Bytes bytes(66, 0x55);
    uint32_t reading = 0x100000;
    for (size_t at : c.framesAt) {
        const Bytes f = Frame(reading++);
        std::copy(f.begin(), f.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    }
    EXPECT_EQ(HasFrameRun(bytes.data(), bytes.size(), 3), c.found);
}

INSTANTIATE_TEST_SUITE_P(Positions, FrameRun,
                         testing::Values(RunCase{"ThreeAtStart", {0, 6, 12}, true},
                                         RunCase{"Aligned", {0, 6, 12, 18, 24, 30, 36, 42, 48, 54, 60}, true},
                                         // Two frames, one garbage byte: the run starts again.
                                         RunCase{"GarbageResets", {0, 6, 13, 19}, false},
                                         RunCase{"ThreeAfterGarbage", {0, 6, 13, 19, 25}, true},
                                         RunCase{"ThirdAt59", {0, 6, 47, 53, 59}, true},
                                         // The last six bytes are never looked at.
                                         RunCase{"ThirdAt60", {0, 6, 48, 54, 60}, false},
                                         RunCase{"GapOfOne", {0, 7, 13}, false}, RunCase{"None", {}, false}),
                         [](const testing::TestParamInfo<RunCase>& row) { return row.param.name; });

}  // namespace
}  // namespace zm4
