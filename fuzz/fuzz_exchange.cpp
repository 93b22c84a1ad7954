// The reply exchange on the fake port with arbitrary reply bytes, arrival
// pattern, clock and failure switches: it returns the data of a valid frame
// or throws zm4::Exception with one of its messages; anything else escapes
// and stops the fuzzer.
//
// Input: flags, poll step, 4 bytes of start clock, piece size, reply bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "protocol/exception.h"
#include "protocol/exchange.h"
#include "tests/fake_port.h"

using namespace zm4;

// Builds a fake line from the seven header bytes, runs one ReplyExchange for FrameGetType on it
// and checks the outcome against what was fed in. Two hooks on the line share the delivered count:
// the write hook hands over the whole reply, the poll hook a piece at a time. The checks compare
// that count with what is left in rx, so each path, data returned or exception thrown, must
// account for the bytes it took. Inputs shorter than the header are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t Header = 7;
    constexpr uint32_t Timeout = 150;
    if (size < Header) return 0;
    const uint8_t flags = data[0];
    test::FakeSystem sys;
    sys.pollStepMs = 1 + data[1] % 64;
    // Any 32-bit start is possible, so the clock can wrap during the exchange. The checks subtract
    // unsigned: from 0xFFFFFFF0 to 0x10 still counts as 32 ms.
    std::memcpy(&sys.now, data + 2, 4);
    const size_t piece = data[6] % 8;  // 0: the whole reply at once
    const std::vector<uint8_t> reply(data + Header, data + size);

    ExchangeOptions options;
    options.timeout = (flags & 0x01) ? zm4::TimeoutKind::ReadTimeout : zm4::TimeoutKind::ReplyTimeout;
    options.refreshStatus = flags & 0x02;
    test::FakeLine& line = sys.line;
    // No check below looks at these two switches: the outcome has to pass the same checks with or
    // without line errors.
    line.pendingErrors = flags & 0x04 ? 0x1F : 0;
    line.errorsEveryPoll = flags & 0x08;
    // The top three bits give 0 to 7; 0 and 4 to 7 inject nothing. Flags 0x60 give 3, a failing
    // read; 0x80 gives 4, a working port.
    const int failure = flags >> 5;  // 1 write, 2 error state, 3 read
    line.failWrite = failure == 1;
    line.failClearError = failure == 2;
    line.failRead = failure == 3;

    size_t delivered = 0;
    line.onWrite = [&](const std::vector<uint8_t>&) {
        if (piece == 0) {
            line.Feed(reply);
            delivered = reply.size();
        }
    };
    line.onPoll = [&] {
        if (piece == 0) return;
        // The last piece may be short: 8 bytes in pieces of 3 arrive as 3, 3, 2, then 0 on every
        // later poll.
        const size_t n = std::min(piece, reply.size() - delivered);
        line.rx.insert(line.rx.end(), reply.begin() + static_cast<std::ptrdiff_t>(delivered),
                       reply.begin() + static_cast<std::ptrdiff_t>(delivered + n));
        delivered += n;
    };

    auto port = sys.Open("FAKE");
    FUZZ_CHECK(port != nullptr);
    const uint32_t start = sys.now;
    uint32_t commErrors = 0;
    PortStatus commStat;
    size_t shown = 0;
    try {
        const ReplyData d = ReplyExchange(port.get(), sys, FrameGetType, options, Timeout, commErrors, commStat,
                                          [&](uint32_t) { ++shown; });
        // An injected failure must surface as an exception, never as data.
        FUZZ_CHECK(failure == 0 || failure > 3);
        FUZZ_CHECK(reply.size() >= ReplyFrameSize);
        FUZZ_CHECK(CheckReply(reply.data()) == ReplyCheck::Ok);
        FUZZ_CHECK(d[0] == reply[1] && d[1] == reply[2] && d[2] == reply[3]);
        // Exactly one frame is taken; bytes that arrived behind it stay queued.
        FUZZ_CHECK(line.rx.size() == delivered - ReplyFrameSize);
        // The poll before the last one was still within the time.
        FUZZ_CHECK(static_cast<uint32_t>(sys.now - start) <= Timeout + sys.pollStepMs);
    } catch (const EZM4Comm& e) {
        FUZZ_CHECK(e.Message() == "read timeout" && options.timeout == zm4::TimeoutKind::ReadTimeout);
        // A timeout leaves a partial reply in rx untouched.
        FUZZ_CHECK(delivered < ReplyFrameSize && line.rx.size() == delivered);
        FUZZ_CHECK(static_cast<uint32_t>(sys.now - start) > Timeout);
    } catch (const Exception& e) {
        const std::string m = e.Message();
        if (m == "reply timeout") {
            FUZZ_CHECK(options.timeout == zm4::TimeoutKind::ReplyTimeout);
            FUZZ_CHECK(delivered < ReplyFrameSize && line.rx.size() == delivered);
            FUZZ_CHECK(static_cast<uint32_t>(sys.now - start) > Timeout);
        } else if (m == "WriteFile() error") {
            FUZZ_CHECK(failure == 1);
        } else if (m == "ClearCommError()") {
            FUZZ_CHECK(failure == 2);
        } else if (m == "read error") {
            FUZZ_CHECK(failure == 3);
        } else if (m == "no STX") {
            FUZZ_CHECK(CheckReply(reply.data()) == ReplyCheck::NoStx);
        } else if (m == "no ETX") {
            FUZZ_CHECK(CheckReply(reply.data()) == ReplyCheck::NoEtx);
        } else if (m == "check sum missmatched") {
            FUZZ_CHECK(CheckReply(reply.data()) == ReplyCheck::BadBcc);
        } else {
            // A string literal is never null, so this check fails whenever it is reached.
            FUZZ_CHECK(!"unknown message");
        }
    }
    // Only this direction is checked: with refreshStatus set, any number of calls passes.
    if (!options.refreshStatus) FUZZ_CHECK(shown == 0);
    return 0;
}
