/*
 * Runs the sensor operations over a borrowed port and records port errors in lastError_. Commands,
 * purges and rate changes go through Own, which pauses the reader thread before the port is used,
 * then hand over to the shared protocol functions. Continuous output comes in by one of two paths,
 * Read from the port or Take from the reader's ring; both end in Scan, which appends to the
 * caller's pending bytes and takes the frames. commErrors and commStat hold the latest look at the
 * line.
 */
#include "protocol/link.h"

#include <algorithm>

#include "protocol/detect.h"
#include "protocol/exception.h"
#include "protocol/line.h"
#include "protocol/rates.h"
#include "protocol/readout.h"
#include "protocol/stream.h"
#include "serial/clock.h"

namespace zm4 {

RateAnswer RateAnswerOf(const ReplyData& reply) {
    if (reply[0] == RateReplyAccepted) return RateAnswer::Accepted;
    if (reply[0] == RateReplyRefused) return RateAnswer::Refused;
    return RateAnswer::Unknown;
}

void Link::Fail(const char* message) {
    lastError_ = FailureOf(port_);
    throw Exception(message, lastError_);
}

Port* Link::Own() {
    // Paused, not ended: the loop lets it go on at its next pass, without a
    // new thread for every step of the hunt.
    if (reader_ != nullptr) reader_->Pause();
    return port_;
}

bool Link::SetRate(uint32_t rate, uint32_t recordLength) {
    if (SetLineRate(Own(), rate, recordLength)) return true;
    lastError_ = FailureOf(port_);
    return false;
}

bool Link::PurgeAll() { return Purge(zm4::PurgeAll); }

bool Link::Purge(uint32_t flags) {
    // Pausing comes before the ring is emptied, so that the reader does not refill it with old
    // bytes.
    Port* port = Own();
    // What the reader took from the driver is part of the receive side.
    if (reader_ != nullptr && (flags & (PurgeRxAbort | PurgeRxClear)) != 0) reader_->Ring().Clear();
    if (port != nullptr && port->Purge(flags)) return true;
    lastError_ = FailureOf(port_);
    return false;
}

ReplyData Link::Exchange(const CommandFrame& frame, const ExchangeOptions& options) {
    try {
        return ReplyExchange(Own(), system_, frame, options, replyTimeoutMs, commErrors, commStat, onStatus);
    } catch (const Exception& e) {
        // Keeps a copy for LastError; the bare throw then passes on the original object, so an
        // EZM4Comm stays one for its handlers. A time-out carries no reason and sets kind None
        // here.
        lastError_ = e.Reason();
        throw;
    }
}

void Link::Write(const CommandFrame& frame) {
    try {
        WriteFrame(Own(), frame);
    } catch (const Exception& e) {
        lastError_ = e.Reason();
        throw;
    }
}

int Link::QueryType() {
    const ReplyData reply = Exchange(FrameGetType, {.timeout = TimeoutKind::ReadTimeout, .refreshStatus = true});
    // Only the first data byte carries the type; the others count only in
    // the check byte.
    const int index = TypeIndexFromCode(reply[0]);
    if (index < 0) {
        // The exchange itself succeeded, so an older port error must not appear as the cause of
        // this failure.
        lastError_ = {};
        throw Exception("unknown type");
    }
    return index;
}

uint32_t Link::Measure() {
    const ReplyData reply = Exchange(FrameMeasure, {.timeout = TimeoutKind::ReadTimeout, .refreshStatus = true});
    // Most significant byte first: data bytes 01 02 03 give 0x010203, which is 66051.
    return Reading(reply.data());
}

RateAnswer Link::SetSensorRate(int index) {
    // Keeps the table lookup in range: -1 becomes 0 and 12 becomes 11.
    index = std::clamp(index, 0, BaudCount - 1);
    return RateAnswerOf(Exchange(RateFrame(index), {.timeout = TimeoutKind::ReplyTimeout, .refreshStatus = false}));
}

int Link::ActiveSweep(SweepCallbacks callbacks) {
    if (!callbacks.showStatus) callbacks.showStatus = onStatus;
    return zm4::ActiveSweep(Own(), system_, replyTimeoutMs, commErrors, commStat, callbacks);
}

int Link::PassiveDetect(const std::function<void(uint32_t errors)>& lineError) {
    try {
        return zm4::PassiveDetect(Own(), system_, replyTimeoutMs, commErrors, commStat, lineError);
    } catch (const Exception& e) {
        lastError_ = e.Reason();
        throw;
    }
}

int Link::SwitchToNextRate(RateHunt& hunt, uint32_t now, const std::function<void(int index)>& atRate) {
    try {
        Port* port = Own();
        if (reader_ != nullptr) reader_->Ring().Clear();  // what came at the old rate
        return zm4::SwitchToNextRate(hunt, port, now, atRate);
    } catch (const Exception& e) {
        lastError_ = e.Reason();
        throw;
    }
}

ReadPass Link::Read(uint8_t* buffer, size_t capacity, size_t& length, const ReadTuning& tuning,
                    std::vector<uint32_t>* readings) {
    ReadPass pass;
    if (readings != nullptr) readings->clear();
    Own();
    if (port_ == nullptr || !port_->ClearError(commErrors, commStat)) Fail("ClearCommError()");
    if (commErrors == 0 && commStat.inQueue == 0 && tuning.idleWaitMs > 0) {
        // Nothing to read: wait for input rather than spin.
        if (port_->WaitForInput(tuning.idleWaitMs) && !port_->ClearError(commErrors, commStat))
            Fail("ClearCommError()");
    }
    if (onStatus) onStatus(commErrors);
    pass.errors = commErrors;
    pass.inQueue = commStat.inQueue;
    if (commErrors != 0) {
        length = 0;  // bytes around a line error cannot be trusted
        return pass;
    }
    if (commStat.inQueue == 0) return pass;

    // Needs length <= capacity, since the subtraction is unsigned. With 100 bytes pending in a
    // 4096-byte buffer and 5000 queued, 3996 are read and 1004 stay queued for a later pass.
    const size_t want = std::min<size_t>(commStat.inQueue, capacity - length);
    size_t got = 0;
    if (!port_->Read(buffer + length, want, got)) Fail("ReadFile()");
    pass.readNs = MonotonicNs();
    Scan(pass, std::min(got, want), buffer, length, readings);
    return pass;
}

void Link::Scan(ReadPass& pass, size_t got, uint8_t* buffer, size_t& length, std::vector<uint32_t>* readings) {
    pass.got = got;
    length += got;
    // The scan starts at the pending bytes, not at the new ones, so a frame split between two
    // reads can be completed.
    pass.scan = TakeFrames(buffer, length, readings);
}

void Link::Gather(const ReadPass& pass, const ReadTuning& tuning) {
    if (port_ == nullptr || pass.errors != 0 || pass.inQueue == 0 || tuning.gatherMs == 0) return;
    // With WindowReading, a 300-byte read waits up to 2 ms for 512 queued bytes; a 600-byte read
    // does not wait.
    if (pass.got < tuning.pieceBytes) Own()->WaitForInput(tuning.gatherMs, tuning.pieceBytes);
}

ReadPass Link::Take(uint8_t* buffer, size_t capacity, size_t& length, std::vector<uint32_t>* readings) {
    ReadPass pass;
    if (readings != nullptr) readings->clear();
    if (reader_ == nullptr) Fail("ReadFile()");
    // Own is not called here: the reader keeps running while the loop empties its ring.
    const Arrival arrival = reader_->Ring().Take(buffer + length, capacity - length);
    if (arrival.failure != ReaderFailure::None) {
        // The reason comes with the arrival, as the reader met the failure, rather than from the
        // port's present state.
        lastError_ = arrival.error;
        throw Exception(arrival.failure == ReaderFailure::Status ? "ClearCommError()" : "ReadFile()", lastError_);
    }
    commErrors = arrival.errors;
    commStat.inQueue = static_cast<uint32_t>(std::min<size_t>(arrival.queued, UINT32_MAX));
    if (onStatus) onStatus(commErrors);
    pass.errors = commErrors;
    pass.inQueue = commStat.inQueue;
    if (commErrors != 0) {
        length = 0;  // bytes around a line error cannot be trusted
        return pass;
    }
    if (arrival.got == 0) return pass;
    pass.readNs = arrival.ns;
    Scan(pass, arrival.got, buffer, length, readings);
    return pass;
}

}  // namespace zm4
