/*
 * Turns readings, statistics and port status into JSON text, and groups a stream of timed readings
 * into messages. Batcher works in whole microseconds: Add and Tick first let Advance close the
 * interval and seconds that the new time has left behind, and only then does Add store its
 * readings. Closed intervals become reading batches and closed seconds become statistics, both
 * appended to the caller's vector. Finish advances in the same way, then flushes the unfinished
 * interval and second.
 */
#include "publish/payload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "protocol/readout.h"
#include "serial/text.h"

namespace zm4::publish {

namespace {

// A value too long for the 64 characters is written as null rather than cut.
void AppendFixed(std::string& out, double value, int decimals) {
    char text[64];
    // to_chars never follows the locale.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (ec == std::errc())
        out.append(text, end);
    else
        out += "null";
}

void AppendInt(std::string& out, uint64_t value) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    (void)ec;  // 24 characters hold any 64-bit number
    out.append(text, end);
}

// Microseconds as seconds with six decimals, exactly (no rounding through a
// double).
void AppendMicros(std::string& out, int64_t us) {
    // The sign goes out first, as both parts are taken from the magnitude: -1500000 gives
    // -1.500000.
    if (us < 0) {
        out += '-';
        us = -us;
    }
    AppendInt(out, static_cast<uint64_t>(us / 1'000'000));
    char frac[8];
    int64_t rest = us % 1'000'000;
    // Filled from the right so that leading zeros stay: a rest of 450 becomes .000450.
    for (int i = 6; i >= 1; --i) {
        frac[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    frac[0] = '.';
    out.append(frac, 7);
}

// Writes at least six digits, so 0x1A2B gives 001A2B and 0x1234567 gives all seven; stopping at 28
// keeps the test from shifting by 32, which is undefined.
void AppendHex(std::string& out, uint32_t reading) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // A reading has 24 bits; a wider one keeps all its digits.
    int shift = 20;
    while (shift < 28 && (reading >> (shift + 4)) != 0) shift += 4;
    for (; shift >= 0; shift -= 4) out += digits[(reading >> shift) & 0xF];
}

}  // namespace

std::string StatusOnline(const std::string& port, uint32_t rate, int typeIndex) {
    std::string out = "{\"state\":\"online\",\"port\":" + text::JsonString(port) + ",\"rate\":";
    AppendInt(out, rate);
    out += ",\"type\":";
    if (typeIndex >= 0)
        AppendInt(out, static_cast<uint64_t>(typeIndex));
    else
        out += "null";
    out += '}';
    return out;
}

std::string StatusOffline() { return "{\"state\":\"offline\"}"; }

std::string ReadingsPayload(uint64_t seq, uint64_t first, int64_t us, const uint32_t* readings, size_t count,
                            MmRange range) {
    std::string out;
    // Six digits, two quotes and a comma make 9 per reading; a millimetre value adds about 10.
    // This only saves reallocations.
    out.reserve(64 + count * (range.known() ? 19 : 9));
    out += "{\"seq\":";
    AppendInt(out, seq);
    out += ",\"first\":";
    AppendInt(out, first);
    out += ",\"t_s\":";
    AppendMicros(out, us);
    out += ",\"readings\":[";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += '"';
        AppendHex(out, readings[i]);
        out += '"';
    }
    out += "],\"mm\":";
    if (range.known()) {
        out += '[';
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) out += ',';
            AppendFixed(out, Millimetres(readings[i], range.center, range.halfRange), 3);
        }
        out += ']';
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::string StatsPayload(int64_t endUs, double spanSeconds, uint64_t count, const measure::Statistics* mm) {
    std::string out = "{\"t_s\":";
    AppendMicros(out, endUs);
    out += ",\"count\":";
    AppendInt(out, count);
    out += ",\"readings_per_s\":";
    AppendFixed(out, spanSeconds > 0 ? static_cast<double>(count) / spanSeconds : 0.0, 3);
    // Without a single value all four keys still appear, as null.
    const bool values = mm != nullptr && mm->Count() > 0;
    const std::optional<double> stddev = values ? mm->StdDev() : std::nullopt;
    // Mean and spread carry more digits than a reading's three: they are
    // finer than one reading.
    const struct {
        const char* key;
        std::optional<double> value;
        int decimals;
    } keys[] = {{"mean_mm", values ? std::optional(mm->Mean()) : std::nullopt, 6},
                {"min_mm", values ? std::optional(mm->Min()) : std::nullopt, 3},
                {"max_mm", values ? std::optional(mm->Max()) : std::nullopt, 3},
                {"std_mm", stddev, 6}};
    for (const auto& k : keys) {
        out += ",\"";
        out += k.key;
        out += "\":";
        if (k.value)
            AppendFixed(out, *k.value, k.decimals);
        else
            out += "null";
    }
    out += '}';
    return out;
}

// Rounds to the nearest, so a product just below a whole microsecond does not lose one.
int64_t Microseconds(double seconds) { return std::llround(seconds * 1e6); }

// The floor of 1 keeps Advance from dividing by zero when everyMs is 0, and widening first keeps
// the product from overflowing 32 bits.
Batcher::Batcher(uint32_t everyMs, MmRange range)
    : everyUs_(std::max<int64_t>(int64_t{everyMs} * 1000, 1)), range_(range) {}

void Batcher::Add(double seconds, const uint32_t* readings, size_t count, std::vector<Batch>& out) {
    const int64_t us = Microseconds(seconds);
    Advance(us, out);
    if (count == 0) return;
    // A batch carries the time of its first readings, not of its last.
    if (pending_.empty()) pendingUs_ = us;
    pending_.insert(pending_.end(), readings, readings + count);
    taken_ += count;
    secondCount_ += count;
    if (range_.known())
        for (size_t i = 0; i < count; ++i) stats_.Add(Millimetres(readings[i], range_.center, range_.halfRange));
}

void Batcher::Tick(double seconds, std::vector<Batch>& out) { Advance(Microseconds(seconds), out); }

void Batcher::Finish(double seconds, std::vector<Batch>& out) {
    const int64_t us = Microseconds(seconds);
    Advance(us, out);
    CloseInterval(out);
    const int64_t begin = second_ * 1'000'000;
    // With second_ at 2 and us at 2400000, the last statistics cover 0.4 s. Ending exactly on a
    // second with nothing counted adds none.
    if (us > begin || secondCount_ > 0) {
        const double span = static_cast<double>(us - begin) * 1e-6;
        out.push_back({Batch::Stats,
                       StatsPayload(std::max(us, begin), span, secondCount_, range_.known() ? &stats_ : nullptr), 0});
    }
    stats_.Clear();
    secondCount_ = 0;
    // Moves past the second just reported, so calling Finish again at the same time adds nothing.
    second_ = us / 1'000'000 + 1;
}

void Batcher::Advance(int64_t us, std::vector<Batch>& out) {
    // Times do not go backwards; a late one joins the current interval.
    if (us / everyUs_ > interval_) {
        CloseInterval(out);
        interval_ = us / everyUs_;
    }
    CloseSeconds(us / 1'000'000, out);
}

void Batcher::CloseInterval(std::vector<Batch>& out) {
    // An empty interval sends nothing and uses up no seq.
    if (pending_.empty()) return;
    out.push_back({Batch::Readings, ReadingsPayload(seq_, sent_, pendingUs_, pending_.data(), pending_.size(), range_),
                   pending_.size()});
    ++seq_;
    // After a batch with first 40 and 10 readings, the next has first 50.
    sent_ += pending_.size();
    pending_.clear();
}

void Batcher::CloseSeconds(int64_t upTo, std::vector<Batch>& out) {
    // The interval's readings go out before the statistics of their second.
    if (second_ < upTo) CloseInterval(out);
    // Seconds without readings are reported too, with count 0, so a jump in time yields one
    // message per second passed.
    for (; second_ < upTo; ++second_) {
        out.push_back({Batch::Stats,
                       StatsPayload((second_ + 1) * 1'000'000, 1.0, secondCount_, range_.known() ? &stats_ : nullptr),
                       0});
        stats_.Clear();
        secondCount_ = 0;
    }
}

}  // namespace zm4::publish
