// What every zm4ctl command shares: its failures and exit statuses, the open
// port and the link on it, numbers as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/exception.h"
#include "protocol/link.h"
#include "serial/port.h"
#include "serial/text.h"

namespace zm4::cli {

// Exit statuses.
enum ExitStatus : int {
    ExitOk = 0,
    ExitFailed = 1,  // the sensor did not answer, answered wrongly or NAK; nothing found; output not written
    ExitUsage = 2,
    ExitCannotOpen = 3,
};

// A failure that ends the command: main prints "zm4ctl: " and the message on
// stderr and exits with the status. A sensor failure of the core (an
// Exception with the window's own text) is turned into one by main, with
// the port's name in front.
struct Failure {
    int status;
    std::string message;
};

// "PATH: the fixed text" of a failure of the core, and where the port
// failed, its reason in words: "PATH: ClearCommError(): the device is gone
// (input/output error)". "PATH: read timeout" stays as it is.
std::string FailureText(const std::string& path, const Exception& failure);

// An open port and the link to the sensor on it.
class Session {
public:
    // Opens path exclusively; Failure (ExitCannotOpen) with the reason.
    Session(SerialSystem& system, const std::string& path);

    Port* port() const { return port_.get(); }
    SerialSystem& system() const { return link_.system(); }
    const std::string& path() const { return path_; }
    Link& link() { return link_; }

    // Put the line at rate (8N1); Failure when the port does not take it.
    void SetRate(uint32_t rate);
    // What a window button does first: the rate of the rate box, both
    // directions purged.
    void SetRateAndPurge(uint32_t rate);
    // The type query: the TypeTable index of the sensor, or the exception
    // "unknown type".
    int QueryType() { return link_.QueryType(); }

    // Before a query. A sensor that streams at the line's rate would answer
    // in the middle of its output: when a frame comes within a short listen,
    // stop the output (M0), wait until the line is quiet and purge the
    // input. True when it stopped the output (RestartStream starts it
    // again). Bytes without a frame (another rate, noise) are purged and
    // left at that. Says what it does under -v.
    bool QuietLine();
    // M1 again after QuietLine stopped the output.
    void RestartStream();

private:
    std::string path_;
    std::unique_ptr<Port> port_;
    Link link_;
};

// Starts the output again when it goes, if QuietLine stopped it: the line
// is left as it was found, also when the query failed.
class QuietQuery {
public:
    explicit QuietQuery(Session& session) : session_(session), stopped_(session.QuietLine()) {}
    ~QuietQuery();
    QuietQuery(const QuietQuery&) = delete;
    QuietQuery& operator=(const QuietQuery&) = delete;
    // Leave the output off (the sensor moved to another rate).
    void KeepStopped() { stopped_ = false; }
    bool stopped() const { return stopped_; }

private:
    Session& session_;
    bool stopped_;
};

// value with decimals digits after a '.', whatever the locale.
using text::Fixed;

// The text as a JSON string, quotes included.
using text::JsonString;

// Write text to stdout as it is; false when that failed.
bool Print(const std::string& text);

}  // namespace zm4::cli
