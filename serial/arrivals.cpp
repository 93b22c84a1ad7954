/*
 * Passes received bytes from a putter to a taker through two rings: the bytes, and pieces that
 * mark where a run of bytes ends, its time stamp and its line errors. The putter fills Room() and
 * then publishes with Put(); Take() hands out the pieces in order and, once none is left, the
 * failure. Positions only grow and are reduced modulo the ring's size on access; one mutex guards
 * them.
 */
#include "serial/arrivals.h"

#include <algorithm>
#include <cstring>

namespace zm4 {

Arrivals::Arrivals(size_t bytes, size_t pieces)
    : size_(bytes), bytes_(new uint8_t[bytes]), pieces_(std::max<size_t>(pieces, 1)) {}

bool Arrivals::WasEmpty() const { return firstPiece_ == endPiece_ && failure_ == ReaderFailure::None; }

std::span<uint8_t> Arrivals::Room() {
    std::lock_guard lock(mutex_);
    const size_t used = static_cast<size_t>(head_ - tail_);
    const size_t at = static_cast<size_t>(head_ % size_);
    // The bytes from tail_ to head_ are the taker's; the putter writes only
    // after head_, outside the lock.
    return {bytes_.get() + at, std::min(size_ - used, size_ - at)};
}

bool Arrivals::Put(size_t count, uint64_t ns, uint32_t errors) {
    std::lock_guard lock(mutex_);
    // A drop noted earlier is reported with this piece, even when no bytes came.
    errors |= overflow_;
    if (count == 0 && errors == 0) return false;
    overflow_ = 0;
    const bool wasEmpty = WasEmpty();
    head_ += count;
    if (endPiece_ - firstPiece_ == pieces_.size()) {
        // Out of pieces: the newest grows and takes the later stamp, so the
        // stamp never says older than the bytes are.
        Piece& last = pieces_[(endPiece_ - 1) % pieces_.size()];
        last.end = head_;
        last.ns = ns;
        last.errors |= errors;
    } else {
        pieces_[endPiece_++ % pieces_.size()] = {head_, ns, errors};
    }
    return wasEmpty;
}

void Arrivals::Dropped(size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    dropped_ += count;
    overflow_ |= LineBufferOverrun;
}

bool Arrivals::Fail(ReaderFailure failure, PortError error, uint64_t ns) {
    std::lock_guard lock(mutex_);
    const bool wasEmpty = WasEmpty();
    failure_ = failure;
    error_ = std::move(error);
    failureNs_ = ns;
    return wasEmpty;
}

Arrival Arrivals::Take(uint8_t* dest, size_t room) {
    std::lock_guard lock(mutex_);
    Arrival out;
    out.queued = static_cast<size_t>(head_ - tail_);
    if (firstPiece_ == endPiece_) {
        if (failure_ != ReaderFailure::None) {
            out.failure = failure_;
            out.error = error_;
            out.ns = failureNs_;
        }
        return out;
    }
    Piece& piece = pieces_[firstPiece_ % pieces_.size()];
    out.ns = piece.ns;
    // Errors go out alone, with got 0; the piece's bytes follow on the next call.
    if (piece.errors != 0) {
        out.errors = piece.errors;
        piece.errors = 0;
    } else {
        out.got = static_cast<size_t>(std::min<uint64_t>(room, piece.end - tail_));
        const size_t at = static_cast<size_t>(tail_ % size_);
        const size_t first = std::min(out.got, size_ - at);
        std::memcpy(dest, bytes_.get() + at, first);
        // The part past the ring's end: with size 8, tail_ 6 and got 5, 2 bytes come from the end
        // and 3 from the start.
        std::memcpy(dest + first, bytes_.get(), out.got - first);
        tail_ += out.got;
    }
    // A piece with errors but no bytes of its own goes at once.
    if (tail_ == piece.end && piece.errors == 0) ++firstPiece_;
    return out;
}

bool Arrivals::Empty() const {
    std::lock_guard lock(mutex_);
    return WasEmpty();
}

bool Arrivals::OldestNs(uint64_t& ns, size_t* bytes) const {
    std::lock_guard lock(mutex_);
    size_t left = 0;
    if (firstPiece_ != endPiece_) {
        const Piece& piece = pieces_[firstPiece_ % pieces_.size()];
        ns = piece.ns;
        left = static_cast<size_t>(piece.end - tail_);
    } else if (failure_ != ReaderFailure::None) {
        ns = failureNs_;
    } else {
        return false;
    }
    if (bytes != nullptr) *bytes = left;
    return true;
}

void Arrivals::Clear() {
    std::lock_guard lock(mutex_);
    // Empties by catching up with head_, so positions stay monotonic; the dropped_ total is kept.
    tail_ = head_;
    firstPiece_ = endPiece_;
    overflow_ = 0;
    failure_ = ReaderFailure::None;
    error_ = {};
}

void Arrivals::ForgetFailure() {
    std::lock_guard lock(mutex_);
    failure_ = ReaderFailure::None;
    error_ = {};
}

uint64_t Arrivals::DroppedBytes() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace zm4
