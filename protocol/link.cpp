#include "protocol/link.h"

#include <algorithm>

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

bool Link::SetRate(uint32_t rate, uint32_t recordLength) {
    if (SetLineRate(port_, rate, recordLength)) return true;
    lastError_ = FailureOf(port_);
    return false;
}

bool Link::PurgeAll() {
    if (port_ != nullptr && port_->Purge(PurgeTxAbort | PurgeRxAbort | PurgeTxClear | PurgeRxClear)) return true;
    lastError_ = FailureOf(port_);
    return false;
}

ReplyData Link::Exchange(const CommandFrame& frame, const ExchangeOptions& options) {
    try {
        return ReplyExchange(port_, system_, frame, options, replyTimeoutMs, commErrors, commStat, onStatus);
    } catch (const Exception& e) {
        lastError_ = e.Reason();
        throw;
    }
}

void Link::Write(const CommandFrame& frame) {
    try {
        WriteFrame(port_, frame);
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
        lastError_ = {};
        throw Exception("unknown type");
    }
    return index;
}

uint32_t Link::Measure() {
    const ReplyData reply = Exchange(FrameMeasure, {.timeout = TimeoutKind::ReadTimeout, .refreshStatus = true});
    return Reading(reply.data());
}

RateAnswer Link::SetSensorRate(int index) {
    index = std::clamp(index, 0, BaudCount - 1);
    return RateAnswerOf(Exchange(RateFrame(index), {.timeout = TimeoutKind::ReplyTimeout, .refreshStatus = false}));
}

ReadPass Link::Read(uint8_t* buffer, size_t capacity, size_t& length, const ReadTuning& tuning,
                    std::vector<uint32_t>* readings) {
    ReadPass pass;
    if (readings != nullptr) readings->clear();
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

    const size_t want = std::min<size_t>(commStat.inQueue, capacity - length);
    size_t got = 0;
    if (!port_->Read(buffer + length, want, got)) Fail("ReadFile()");
    pass.got = std::min(got, want);
    pass.readNs = MonotonicNs();
    length += pass.got;
    pass.scan = TakeFrames(buffer, length, readings);
    return pass;
}

void Link::Gather(const ReadPass& pass, const ReadTuning& tuning) {
    if (port_ == nullptr || pass.errors != 0 || pass.inQueue == 0 || tuning.gatherMs == 0) return;
    if (pass.got < tuning.pieceBytes) port_->WaitForInput(tuning.gatherMs, tuning.pieceBytes);
}

}  // namespace zm4
