// A thread that reads an open port as bytes arrive, whatever the thread that
// uses them is doing, and keeps them with their arrival times (Arrivals).
//
// While it runs, the reader alone calls the port (its error state and its
// reads); every other use of the port waits until Pause or Stop has
// returned. A
// failure of the port (hung up, a read error, the device gone) ends the
// thread and is kept after the bytes read before it, with the port's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "serial/arrivals.h"
#include "serial/port.h"

namespace zm4 {

// How the reader gathers: after a read shorter than pieceBytes it lets the
// line bring more for up to gatherMs before it reads again, so a stream
// that trickles in does not cost a wake-up for every few bytes.
struct ReaderTuning {
    size_t pieceBytes = 512;
    uint32_t gatherMs = 2;
};

class PortReader {
public:
    virtual ~PortReader() = default;
    // Start the thread, or let a paused one go on; nothing when it runs (or
    // ran and failed: Stop first). A failure kept from an earlier run is
    // forgotten.
    virtual void Start() = 0;
    // Stop the thread and wait for it to end. What it read stays in Ring.
    virtual void Stop() = 0;
    // Keep the thread off the port until Start, without ending it (a rate
    // switch, an exchange within the loop): returns once the thread rests,
    // or sleeps on a quiet line and will rest as soon as it wakes. Nothing
    // when it is not running.
    virtual void Pause() = 0;
    // Started and neither paused nor stopped (a thread that failed counts
    // until Stop).
    virtual bool Running() const = 0;
    // A descriptor that becomes readable when something arrives while the
    // ring was empty, for an event loop to sleep on. Clear it with Settle.
    virtual int ReadyDescriptor() const = 0;
    // Clear the ready descriptor; true when the ring is empty, so that a
    // sleep on ReadyDescriptor wakes at the next arrival.
    virtual bool Settle() = 0;
    // Bytes the driver holds that the reader has not read yet (the machine
    // did not give it a processor for a while); safe while it runs.
    virtual bool Behind() const = 0;

    Arrivals& Ring() { return ring_; }
    const Arrivals& Ring() const { return ring_; }

protected:
    Arrivals ring_;
};

// A reader for port, which must outlive it; nullptr when the port has no
// descriptor to wait on (the fake port of the tests, Windows).
std::unique_ptr<PortReader> MakeReader(Port& port, ReaderTuning tuning = {});

}  // namespace zm4
