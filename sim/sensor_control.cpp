// The simulator's control commands: one line in, one reply line out
// ("ok", "error ...", or the counters for "stats").
#include <algorithm>
#include <string>

#include "protocol/rates.h"
#include "serial/text.h"
#include "sim/number.h"
#include "sim/sensor.h"

namespace zm4::sim {

namespace {

// Leaves value untouched when the word is neither of the two, so a caller may hand in one of the
// sensor's own fields and a bad argument keeps the old setting. For the fault switches "bad" is
// the true word: "stx bad" sets badStx_, "stx ok" clears it.
bool ParseSwitch(std::string_view word, std::string_view on, std::string_view off, bool& value) {
    if (word == on)
        value = true;
    else if (word == off)
        value = false;
    else
        return false;
    return true;
}

}  // namespace

std::string Sensor::Control(std::string_view line, uint64_t nowNs) {
    // The commands that take one argument: the name, the reply to an
    // argument it does not take (after "error "), and what it does. apply
    // returns false for an argument it does not take, with its own reason in
    // why where the usage alone would not say it.
    using Apply = bool (*)(Sensor & s, std::string_view arg, uint64_t nowNs, std::string & why);
    // The lambdas capture nothing, so they convert to plain function pointers and the table can be
    // constexpr; the sensor and the clock therefore come in as arguments.
    struct Row {
        std::string_view name;
        std::string_view usage;
        Apply apply;
    };
    static constexpr Row rows[] = {
        {"silent", "silent on|off",
         [](Sensor& s, std::string_view arg, uint64_t now, std::string&) {
             bool flag = false;
             if (!ParseSwitch(arg, "on", "off", flag)) return false;
             // Only the change from silent to not silent moves the due time. If it stayed in the
             // past, Take would make up a reading for each period missed.
             if (s.silent_ && !flag) s.nextStreamNs_ = now;
             s.silent_ = flag;
             return true;
         }},
        {"late", "late MS",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             uint64_t ms = 0;
             // The limit is one hour and is tested before the multiplication, so the product is at
             // most 3.6e12 ns and cannot overflow.
             if (!ParseNumber(arg, ms) || ms > 3'600'000) return false;
             s.lateNs_ = ms * 1'000'000;
             return true;
         }},
        {"stx", "stx bad|ok",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             return ParseSwitch(arg, "bad", "ok", s.badStx_);
         }},
        {"etx", "etx bad|ok",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             return ParseSwitch(arg, "bad", "ok", s.badEtx_);
         }},
        {"bcc", "bcc bad|ok",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             return ParseSwitch(arg, "bad", "ok", s.badBcc_);
         }},
        {"cut", "cut on|off",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) { return ParseSwitch(arg, "on", "off", s.cut_); }},
        {"extra", "extra on|off",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             return ParseSwitch(arg, "on", "off", s.extra_);
         }},
        {"garbage", "garbage N",
         [](Sensor& s, std::string_view arg, uint64_t now, std::string&) {
             size_t n = 0;
             if (!ParseNumber(arg, n) || n > 1'000'000) return false;
             // "garbage 0" is accepted and answered "ok" but queues nothing.
             if (n > 0) s.QueueGarbage(n, now);
             return true;
         }},
        {"b-reply", "b-reply ok|nak|unknown",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             if (arg == "ok")
                 s.rateAnswer_ = RateAnswer::Accept;
             else if (arg == "nak")
                 s.rateAnswer_ = RateAnswer::Refuse;
             else if (arg == "unknown")
                 s.rateAnswer_ = RateAnswer::Unknown;
             else
                 return false;
             return true;
         }},
        {"reading", "reading HEX|moving",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             uint32_t r = 0;
             if (arg == "moving") {
                 // Both fixed sources go, the single reading and the signal, since either would
                 // stand in the way of a moving one.
                 s.reading_.reset();
                 s.signal_.reset();
             } else if (ParseNumber(arg, r, 16) && r <= 0xFFFFFF) {
                 s.reading_ = r;
             } else {
                 return false;
             }
             return true;
         }},
        // A signal takes the place of a fixed reading and of a replay.
        {"signal", "",
         [](Sensor& s, std::string_view arg, uint64_t, std::string& why) {
             // Parsed into a local first, so bad terms leave the signal, reading and replay in use
             // as they were. ParseSignal puts its reason in why, hence the empty usage in this
             // row.
             SignalSpec terms;
             if (arg == "off") {
                 // Ends the signal only; a reading or replay that the signal replaced was cleared
                 // then and does not come back.
                 s.signal_.reset();
             } else if (ParseSignal(arg, terms, why)) {
                 s.signal_.emplace(terms);
                 s.reading_.reset();
                 s.replay_.clear();
             } else {
                 return false;
             }
             return true;
         }},
        {"type", "type 0..5",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             int t = 0;
             if (!ParseNumber(arg, t) || t < 0 || t > 5) return false;
             s.type_ = t;
             return true;
         }},
        {"rate", "rate must be one of the twelve line rates",
         [](Sensor& s, std::string_view arg, uint64_t, std::string&) {
             uint32_t r = 0;
             if (!ParseNumber(arg, r) || BaudIndex(r) < 0) return false;
             // Called at once here, whereas Take makes the same call for a message with switchTo
             // only after its last byte is out.
             s.SwitchRate(r);
             return true;
         }},
        {"stream", "stream on|off",
         [](Sensor& s, std::string_view arg, uint64_t now, std::string&) {
             bool flag = false;
             if (!ParseSwitch(arg, "on", "off", flag)) return false;
             // A second "stream on" while streaming does not start the stream again, so its
             // schedule is not disturbed.
             if (flag && !s.streaming_) s.StartStream(now);
             if (!flag) s.StopStream();
             return true;
         }},
        {"period", "period US",
         [](Sensor& s, std::string_view arg, uint64_t now, std::string&) {
             uint64_t us = 0;
             // At most an hour, which keeps the nanoseconds within 64 bits. 0 is accepted: Take
             // then sends readings back to back, as fast as the line carries them.
             if (!ParseNumber(arg, us) || us > 3'600'000'000ull) return false;
             s.periodNs_ = us * 1000;
             // A shorter period takes effect now instead of after the old wait: with the next
             // reading 10 s away, "period 1000" brings it to 1 ms from now. A due time that is
             // already nearer stays.
             s.nextStreamNs_ = std::min(s.nextStreamNs_, now + s.periodNs_);
             return true;
         }},
    };

    const auto w = text::Words(line);
    if (w.empty()) return "error empty command";
    const std::string_view cmd = w[0];
    // Tested before the argument count because it is the one command that stands alone. "stats x"
    // goes on to the table, which has no such row, and is answered as an unknown command.
    if (cmd == "stats" && w.size() == 1) return Stats();
    if (w.size() != 2) return "error usage: " + std::string(cmd) + " needs one argument";
    const auto row = std::find_if(std::begin(rows), std::end(rows), [cmd](const Row& r) { return r.name == cmd; });
    if (row == std::end(rows)) return "error unknown command " + std::string(cmd);
    std::string why;
    // A reason from the command itself goes before the row's usage text.
    if (!row->apply(*this, w[1], nowNs, why)) return "error " + (why.empty() ? std::string(row->usage) : why);
    return "ok";
}

}  // namespace zm4::sim
