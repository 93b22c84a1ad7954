// What a port's reader thread hands to the thread that takes the bytes: the
// bytes in arrival order, each piece stamped with the monotonic time it
// arrived and the line errors seen just before it, and at most one failure
// after the last piece. One thread puts, one other thread takes; both may run
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "serial/port.h"

namespace zm4 {

// Which call of the reader failed: the error state or the read.
enum class ReaderFailure { None, Status, Read };

// What one Take hands over.
struct Arrival {
    size_t got = 0;       // bytes copied out
    uint64_t ns = 0;      // when they arrived (MonotonicNs), or when the errors or failure were seen
    uint32_t errors = 0;  // line errors seen before the bytes that follow (then got is 0)
    size_t queued = 0;    // bytes waiting before this take
    ReaderFailure failure = ReaderFailure::None;  // every byte before it is taken; it stays
    PortError error;                              // the port's reason of the failure
};

class Arrivals {
public:
    // Room for at least 10 s of the fastest line (1843200 bit/s, ten bits a
    // byte: 1.84 MB).
    static constexpr size_t DefaultBytes = size_t{1} << 21;
    // Pieces kept apart; beyond that the newest piece grows. The reader
    // gathers a few milliseconds a piece, so 10 s take a few thousand.
    static constexpr size_t DefaultPieces = 8192;

    explicit Arrivals(size_t bytes = DefaultBytes, size_t pieces = DefaultPieces);

    // --- The putting side ---
    // The free space after the last byte, in one piece (the rest of it, if
    // it wraps, comes with the next call). Empty when full. Write into it,
    // then Put how much.
    std::span<uint8_t> Room();
    // The first count bytes of Room arrived at ns, after errors (line errors
    // seen before them; with count 0 the errors alone). True when nothing was
    // waiting before: the taker may be asleep.
    bool Put(size_t count, uint64_t ns, uint32_t errors = 0);
    // count bytes arrived while no room was left and were dropped. The next
    // piece carries a buffer overflow, so the taker drops what it holds
    // around the gap.
    void Dropped(size_t count);
    // The reader failed and stops; true as with Put.
    bool Fail(ReaderFailure failure, PortError error, uint64_t ns);

    // --- The taking side ---
    // Take the oldest piece, or as much of it as fits in room: its bytes, or
    // its errors alone (the bytes after them come with the next take), or
    // the failure once everything before it is taken.
    Arrival Take(uint8_t* dest, size_t room);
    // Nothing to take (no bytes, errors or failure).
    bool Empty() const;
    // When the oldest thing not taken yet arrived, and how many bytes of
    // it are left (bytes may be null); false when Empty.
    bool OldestNs(uint64_t& ns, size_t* bytes = nullptr) const;
    // Forget everything not taken, the failure too (a rate switch, a purge,
    // a new start). Only while the reader is stopped or paused.
    void Clear();
    // Forget the failure (a new start); the bytes before it stay.
    void ForgetFailure();
    // Bytes dropped for want of room since the start.
    uint64_t DroppedBytes() const;
    size_t Capacity() const { return size_; }

private:
    struct Piece {
        uint64_t end;  // byte count at the piece's end
        uint64_t ns;
        uint32_t errors;
    };
    bool WasEmpty() const;  // with mutex_ held

    mutable std::mutex mutex_;
    const size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
    std::vector<Piece> pieces_;
    uint64_t head_ = 0;  // bytes put since the start
    uint64_t tail_ = 0;  // bytes taken (or cleared) since the start
    uint64_t firstPiece_ = 0;
    uint64_t endPiece_ = 0;
    uint32_t overflow_ = 0;  // errors for the next piece
    uint64_t dropped_ = 0;
    ReaderFailure failure_ = ReaderFailure::None;
    PortError error_;
    uint64_t failureNs_ = 0;
};

}  // namespace zm4
