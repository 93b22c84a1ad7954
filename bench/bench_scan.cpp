// Throughput of the stream scan inside the reception loop's pattern: append
// what one read delivers to the 4096-byte buffer, scan, move the kept bytes
// to the front. Reads of 64 bytes stand for a loop that keeps up with the
// line, reads of 4096 for one that fell behind.
//
// Counters: bytes_per_second, and x_line_rate, the throughput as a multiple
// of the fastest line (1843200 bit/s at 10 bits a byte = 184320 bytes/s).
// BM_AppendDropOnly is the same loop without the scan, as the reference
// measured in the same run.
#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "protocol/frames.h"
#include "protocol/scanner.h"

namespace {

constexpr double TopLineBytesPerSecond = 1843200.0 / 10.0;
constexpr size_t StreamBytes = 1 << 20;

// The sensor's continuous output: valid frames with random readings.
const std::vector<uint8_t>& FrameStream() {
    static const std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> s;
        std::mt19937 random(42);
        while (s.size() + zm4::ReplyFrameSize <= StreamBytes) {
            const uint32_t r = random();
            const auto f =
                zm4::MakeReply(static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r));
            s.insert(s.end(), f.begin(), f.end());
        }
        return s;
    }();
    return stream;
}

// What arrives at a wrong rate: random bytes.
const std::vector<uint8_t>& NoiseStream() {
    static const std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> s(StreamBytes);
        std::mt19937 random(7);
        for (uint8_t& b : s) b = static_cast<uint8_t>(random());
        return s;
    }();
    return stream;
}

// CPU time of this thread, as the benchmark library measures it.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <bool Scan>
void Loop(benchmark::State& state, const std::vector<uint8_t>& stream) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::array<uint8_t, 4096> buffer{};
    size_t length = 0;
    size_t frames = 0;
    const double cpuStart = ThreadSeconds();
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size();) {
            const size_t n = std::min({chunk, stream.size() - pos, buffer.size() - length});
            std::memcpy(buffer.data() + length, stream.data() + pos, n);
            length += n;
            pos += n;
            size_t drop = length > zm4::ReplyFrameSize ? length - zm4::ReplyFrameSize : 0;
            if constexpr (Scan) {
                const zm4::ScanResult r = zm4::ScanFrames(buffer.data(), length);
                frames += r.frames;
                drop = r.drop;
            }
            std::memmove(buffer.data(), buffer.data() + drop, length - drop);
            length -= drop;
        }
        benchmark::DoNotOptimize(frames);
        benchmark::ClobberMemory();
    }
    const double seconds = ThreadSeconds() - cpuStart;
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(stream.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // A plain ratio rather than a rate counter, which would print as "k/s".
    state.counters["x_line_rate"] = bytes / seconds / TopLineBytesPerSecond;
}

void BM_ScanFrames(benchmark::State& state) { Loop<true>(state, FrameStream()); }
void BM_ScanNoise(benchmark::State& state) { Loop<true>(state, NoiseStream()); }
void BM_AppendDropOnly(benchmark::State& state) { Loop<false>(state, FrameStream()); }

BENCHMARK(BM_ScanFrames)->Arg(64)->Arg(4096);
BENCHMARK(BM_ScanNoise)->Arg(64)->Arg(4096);
BENCHMARK(BM_AppendDropOnly)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
