// The link to the sensor that both front ends drive: the open port, the
// clock, the reply time-out, what the line status shows while an exchange
// waits, and the port's error behind the last failure. On it: the type
// query, the single measurement, the sensor's rate change, putting the line
// at a rate, and the read pass of the continuous output (read what is
// queued, take the frames, hand over the readings).
//
// The link does not own the port: the window closes its port from a
// handler at any time, zm4ctl holds its port for one command. Point the link
// at the port the front end holds (SetPort) before using it; a null port
// fails as a closed handle does. Where a reader thread reads the port
// (SetReader), the link pauses it before it calls the port itself, and the
// continuous output is taken from the reader's ring (Take).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/exchange.h"
#include "protocol/frames.h"
#include "protocol/hunt.h"
#include "protocol/scanner.h"
#include "protocol/sweep.h"
#include "serial/port.h"
#include "serial/reader.h"

namespace zm4 {

// How long a reply may take, in milliseconds: the type query, the
// measurement, the rate change, the sweeps and the detection.
inline constexpr uint32_t ReplyTimeoutMs = 150;

// The sensor's answer to a rate change.
enum class RateAnswer { Accepted, Refused, Unknown };  // ACK, NAK, anything else

// The answer in data byte 1 of the reply to a rate change.
RateAnswer RateAnswerOf(const ReplyData& reply);

// How a read pass waits and how much it takes at once. One set per front
// end; every figure of the read pass lives here.
struct ReadTuning {
    size_t bufferBytes;   // the pending bytes and one read together
    uint32_t idleWaitMs;  // nothing queued: wait this long for input (0: do not wait)
    size_t pieceBytes;    // a read shorter than this is a short read...
    uint32_t gatherMs;    // ...after which Gather waits up to this long for a piece
};

// The window's reception loop: the receive buffer holds 4096 bytes; an idle
// pass waits a millisecond before the window's messages are looked at again
// (a click waits at most about that long); a short read leaves the line up
// to 2 ms to bring a piece worth a pass (at 1843200 bit/s about 180 bytes
// arrive in a millisecond; the buffer takes 22 ms to fill).
inline constexpr ReadTuning WindowReading{4096, 1, 512, 2};
// The window's reader thread: it stamps what it reads, so it may let the
// line bring 8 ms a piece (1.5 kB at 1843200 bit/s, well within a driver's
// 4 KiB) and wake itself and the loop about 125 times a second at the line's
// limit rather than for every few hundred bytes; a read of 2 KiB or more
// (the machine held it back) is followed by the next at once.
inline constexpr ReaderTuning WindowReader{2048, 8};
// zm4ctl record: the driver's whole queue at once even after a long hold-up;
// an idle wait bounds how late a stop signal is seen; a short read lets
// 4 ms more gather (737 bytes at 1843200 bit/s) instead of a read for every
// few bytes the driver hands on.
inline constexpr ReadTuning RecordReading{64 * 1024, 5, 1024, 4};

// What one read pass saw and took.
struct ReadPass {
    uint32_t errors = 0;   // line-error mask of the pass; not 0: the pending bytes were dropped
    uint32_t inQueue = 0;  // bytes the driver held when the pass looked
    size_t got = 0;        // bytes read (0: nothing queued, or a line error)
    uint64_t readNs = 0;   // MonotonicNs() when the read returned, or the bytes arrived (got > 0)
    ScanResult scan;       // frames taken and the last reading; scan.frames == 0 without a read
};

// The bytes of the continuous output not yet taken. The window keeps them in
// its RxBuffer and RxLength; zm4ctl in a PendingBytes.
struct PendingBytes {
    explicit PendingBytes(size_t size) : data(new uint8_t[size]), capacity(size) {}
    std::unique_ptr<uint8_t[]> data;
    size_t capacity;
    size_t length = 0;
};

class Link {
public:
    explicit Link(SerialSystem& system, Port* port = nullptr) : system_(system), port_(port) {}

    void SetPort(Port* port) { port_ = port; }
    Port* port() const { return port_; }
    // The reader thread of the port, or null where the link reads the port
    // itself.
    void SetReader(PortReader* reader) { reader_ = reader; }
    PortReader* reader() const { return reader_; }
    SerialSystem& system() const { return system_; }

    // The reply time-out in milliseconds.
    uint32_t replyTimeoutMs = ReplyTimeoutMs;
    // The line status while an exchange waits, and once a read pass: the
    // error mask of every look at the port (the window shows its text).
    std::function<void(uint32_t errors)> onStatus;
    // The port's error state as of the last look.
    uint32_t commErrors = 0;
    PortStatus commStat;

    // The port's error behind the last failure raised through this link
    // (also carried by the exception); kind None when that failure was not
    // the port's.
    const PortError& LastError() const { return lastError_; }

    // Put the line at rate, 8N1 (recordLength: see SetLineRate). False when
    // there is no port or the port did not take it; LastError says why and
    // the backend has logged it.
    bool SetRate(uint32_t rate, uint32_t recordLength = 0);
    // Discard what both directions hold (all four purge flags). False on
    // failure, with LastError.
    bool PurgeAll();
    // Discard what PurgeFlags name; the receive side includes what the
    // reader holds. False on failure, with LastError.
    bool Purge(uint32_t flags);

    // One command and its reply with the reply time-out (ReplyExchange).
    ReplyData Exchange(const CommandFrame& frame, const ExchangeOptions& options);
    // Write one frame; "WriteFile() error" with the reason when that fails.
    void Write(const CommandFrame& frame);

    // The type query: the TypeTable index of the sensor's answer, or the
    // exception "unknown type". The exchange's texts as ReplyExchange raises
    // them ("read timeout" an EZM4Comm).
    int QueryType();
    // The single measurement: the reading of the answer to M?.
    uint32_t Measure();
    // Ask the sensor to change its line rate to BaudTable index 0..11
    // (clamped into the table) and tell its answer; the line stays at its
    // rate. "reply timeout" (a plain Exception) when no answer comes; the
    // status is not shown while waiting.
    RateAnswer SetSensorRate(int index);

    // The active sweep (ActiveSweep) with the reply time-out; the status
    // goes to callbacks.showStatus, or to onStatus when that is not set.
    // The BaudTable index found, or -1.
    int ActiveSweep(SweepCallbacks callbacks);
    // The passive detection (PassiveDetect) with the reply time-out;
    // lineError gets the mask of every poll that found one. The BaudTable
    // index found, or -1; its failures raise with the port's reason.
    int PassiveDetect(const std::function<void(uint32_t errors)>& lineError = {});
    // The hunt's move to its next rate (SwitchToNextRate): atRate is told
    // the index before M1 goes out; the reader's ring is emptied of what came
    // at the old rate (the reader stays paused: the caller starts it). The
    // index, or -1 when the port took none of the rates.
    int SwitchToNextRate(RateHunt& hunt, uint32_t now, const std::function<void(int index)>& atRate = {});

    // One read pass of the continuous output into pending (buffer, capacity,
    // length, the bytes not yet taken at its start):
    //  - look at the port's error state; when nothing is queued and no line
    //    error is there, wait up to tuning.idleWaitMs for input and look
    //    again (what arrives meanwhile is read in this pass);
    //  - tell onStatus the error mask;
    //  - a line error drops the pending bytes (bytes around it cannot be
    //    trusted) and ends the pass;
    //  - read min(queued, capacity - length) bytes after the pending ones
    //    and take the frames (TakeFrames); readings, when given, is cleared
    //    and gets every reading taken, in stream order.
    // Raises "ClearCommError()" and "ReadFile()" with the port's reason.
    ReadPass Read(uint8_t* buffer, size_t capacity, size_t& length, const ReadTuning& tuning,
                  std::vector<uint32_t>* readings);
    ReadPass Read(PendingBytes& pending, const ReadTuning& tuning, std::vector<uint32_t>* readings) {
        return Read(pending.data.get(), pending.capacity, pending.length, tuning, readings);
    }
    // After the readings of a pass are handed over: a short read leaves the
    // line up to tuning.gatherMs to bring a piece worth the next pass, so a
    // stream that trickles in does not make every pass a few bytes long.
    void Gather(const ReadPass& pass, const ReadTuning& tuning);

    // The read pass from the reader's ring instead of the port, with the
    // same steps as Read: the line status, a line error dropping the pending
    // bytes, the frames taken. One piece as it arrived (or what fits of
    // it) a pass; readNs is when it arrived. pass.inQueue is what the ring
    // held. Once the bytes before it are taken, a failure the reader met
    // raises "ClearCommError()" or "ReadFile()" with the port's reason.
    ReadPass Take(uint8_t* buffer, size_t capacity, size_t& length, std::vector<uint32_t>* readings);

private:
    [[noreturn]] void Fail(const char* message);
    // The port, the reader paused first: nothing else may call the port
    // while it runs.
    Port* Own();
    // Append got bytes at buffer + length and take the frames (the end of
    // a read pass).
    void Scan(ReadPass& pass, size_t got, uint8_t* buffer, size_t& length, std::vector<uint32_t>* readings);

    SerialSystem& system_;
    Port* port_;
    PortReader* reader_ = nullptr;
    PortError lastError_;
};

}  // namespace zm4
