/*
 * Cuts timed values into parts, reduces each part to one held figure and keeps the figures over
 * the parts; the text forms of cycle and hold and the checks of the settings stand beside it. Push
 * decides by the cycle kind where a part starts and ends, and drives Begin, Add and Close. Add
 * holds values back until the trim is certain, and Close builds the Part, enters it in the figures
 * and hands it to the sink. Values must come in time order, because the trim and the periods are
 * reckoned from their times.
 */
#include "measure/parts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "measure/values.h"

namespace zm4::measure {

namespace {

// A number as it reads back to the same double.
std::string Exact(double value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

// The whole text must be digits: from_chars takes neither a sign nor leading space for an unsigned
// type, "12x" stops short of the end, and a number beyond 64 bits sets ec.
bool ParseCount(std::string_view text, uint64_t& n) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string CycleError(const Cycle& cycle) {
    switch (cycle.kind) {
        case CycleKind::Time:
            // The finite test is needed beside the comparison, since NaN <= 0 is false and would
            // pass.
            if (!std::isfinite(cycle.ms) || cycle.ms <= 0) return "the period MS must be above 0";
            return {};
        case CycleKind::Count:
            if (cycle.n == 0) return "the count N must be at least 1";
            return {};
        case CycleKind::Above:
        case CycleKind::Below:
            if (!std::isfinite(cycle.enter) || !std::isfinite(cycle.leave)) return "ENTER and LEAVE must be numbers";
            // LEAVE below ENTER keeps a part together while values waver: with above:5:4 a part
            // opened at 5 goes on through 4.5 and ends at 3.9. Equal numbers are allowed and give
            // a single threshold.
            if (cycle.kind == CycleKind::Above && cycle.leave > cycle.enter)
                return "LEAVE must not lie above ENTER for above";
            if (cycle.kind == CycleKind::Below && cycle.leave < cycle.enter)
                return "LEAVE must not lie below ENTER for below";
            return {};
    }
    return "unknown cycle";
}

bool ParseCycle(std::string_view text, Cycle& cycle, std::string& error) {
    const std::string forms = " (time:MS, count:N, above:ENTER[:LEAVE], below:ENTER[:LEAVE])";
    const size_t colon = text.find(':');
    // Without a colon substr takes the whole text, so a bare "time" is recognised as a kind and
    // then refused for its missing number, not as an unknown cycle.
    const std::string_view kind = text.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    const auto fail = [&](const std::string& why) {
        error = why + ": " + std::string(text);
        return false;
    };
    Cycle c;
    if (kind == "time") {
        c.kind = CycleKind::Time;
        if (colon == std::string_view::npos || !ParseDouble(rest, c.ms)) return fail("time:MS needs a number of ms");
    } else if (kind == "count") {
        c.kind = CycleKind::Count;
        if (colon == std::string_view::npos || !ParseCount(rest, c.n)) return fail("count:N needs a whole number");
    } else if (kind == "above" || kind == "below") {
        c.kind = kind == "above" ? CycleKind::Above : CycleKind::Below;
        const size_t second = rest.find(':');
        // For above:5:4 the rest is "5:4", giving ENTER "5" and LEAVE "4"; for above:5 there is no
        // second colon and LEAVE keeps the value of ENTER.
        const std::string_view enter = rest.substr(0, second);
        if (colon == std::string_view::npos || !ParseDouble(enter, c.enter))
            return fail(std::string(kind) + ":ENTER[:LEAVE] needs ENTER in mm");
        c.leave = c.enter;
        if (second != std::string_view::npos && !ParseDouble(rest.substr(second + 1), c.leave))
            return fail(std::string(kind) + ":ENTER[:LEAVE] needs LEAVE in mm");
    } else {
        return fail("unknown cycle" + forms);
    }
    const std::string why = CycleError(c);
    if (!why.empty()) return fail(why);
    cycle = c;
    return true;
}

std::string CycleText(const Cycle& cycle) {
    // Appended piece by piece: g++ 12 warns falsely about "text" + string.
    std::string t;
    switch (cycle.kind) {
        case CycleKind::Time:
            t = "time:";
            t += Exact(cycle.ms);
            break;
        case CycleKind::Count:
            t = "count:";
            t += std::to_string(cycle.n);
            break;
        case CycleKind::Above:
        case CycleKind::Below:
            t = cycle.kind == CycleKind::Above ? "above:" : "below:";
            t += Exact(cycle.enter);
            // A LEAVE equal to ENTER is left out, as ParseCycle fills it in again.
            if (cycle.leave != cycle.enter) {
                t += ':';
                t += Exact(cycle.leave);
            }
            break;
    }
    return t;
}

bool ParseHold(std::string_view text, Hold& hold, std::string& error) {
    // Comparing with HoldText keeps reading and writing on the same names, but a new Hold must
    // also be added to this list and to the error text.
    for (const Hold h : {Hold::Average, Hold::Peak, Hold::Bottom, Hold::PeakToPeak, Hold::Sample})
        if (text == HoldText(h)) {
            hold = h;
            return true;
        }
    error = "unknown hold (average, peak, bottom, pp, sample): " + std::string(text);
    return false;
}

const char* HoldText(Hold hold) {
    switch (hold) {
        case Hold::Average:
            return "average";
        case Hold::Peak:
            return "peak";
        case Hold::Bottom:
            return "bottom";
        case Hold::PeakToPeak:
            return "pp";
        case Hold::Sample:
            return "sample";
    }
    return "";
}

std::string PartSettingsError(const PartSettings& settings) {
    std::string error = CycleError(settings.cycle);
    if (!error.empty()) return error;
    if (!std::isfinite(settings.trimMs) || settings.trimMs < 0) return "the trim must be 0 ms or more";
    if (settings.limits) return LimitsError(*settings.limits);
    return {};
}

// Example: 10, 12, 11 have the mean 11 and the moving ranges 2 and 1, so a mean range of 3 / 2 =
// 1.5; the limits are 11 -/+ 3.99, that is 7.01 and 14.99, and no value lies outside. The order of
// the values matters, because the ranges are between neighbours.
std::optional<ControlChart> ControlChartOf(const std::vector<double>& values) {
    if (values.size() < 2) return std::nullopt;
    Statistics s;
    double ranges = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        s.Add(values[i]);
        if (i > 0) ranges += std::fabs(values[i] - values[i - 1]);
    }
    ControlChart c;
    c.centre = s.Mean();
    c.meanMovingRange = ranges / static_cast<double>(values.size() - 1);
    c.lower = c.centre - kControlFactor * c.meanMovingRange;
    c.upper = c.centre + kControlFactor * c.meanMovingRange;
    // Needs a second pass, since the limits depend on the last value too. A value exactly on a
    // limit is not outside.
    for (const double v : values)
        if (v < c.lower || v > c.upper) ++c.outside;
    return c;
}

PartFinder::PartFinder(const PartSettings& settings) : settings_(settings) {
    const std::string error = PartSettingsError(settings);
    if (!error.empty()) throw std::invalid_argument(error);
}

void PartFinder::Push(double t, double value) {
    const Cycle& c = settings_.cycle;
    const bool first = !anyValue_;
    anyValue_ = true;
    switch (c.kind) {
        case CycleKind::Time: {
            if (first) t0_ = t;
            // The period of the value; a time that goes back stays in the open one.
            const double k = std::floor((t - t0_) * 1000.0 / c.ms);
            // Converting a double beyond the integer's range is undefined, so k is capped below
            // 2^64 (about 1.845e19). With a period of 100 ms and the first value at 2.0 s, a value
            // at 2.25 s gives k = 2.
            const uint64_t period = k > 0 ? (k < 1.8e19 ? static_cast<uint64_t>(k) : UINT64_MAX) : 0;
            // The value that shows the period is over belongs to a later one, so the old part
            // closes before this value opens its own. Periods without values give no part and no
            // number.
            if (open_ && period > period_) Close();
            if (!open_) {
                period_ = std::max(period, period_);
                Begin(t);
            }
            Add(t, value);
            return;
        }
        case CycleKind::Count:
            if (!open_) Begin(t);
            Add(t, value);
            // The Nth value ends its own part, so the sink runs within this Push. Values the trim
            // leaves out count towards N as well.
            if (valuesIn_ == c.n) Close();
            return;
        case CycleKind::Above:
        case CycleKind::Below: {
            const bool above = c.kind == CycleKind::Above;
            const bool enters = above ? value >= c.enter : value <= c.enter;
            const bool leaves = above ? value < c.leave : value > c.leave;
            switch (state_) {
                case State::Unknown:
                    // Until a value on the far side of LEAVE, a part may be there already.
                    if (leaves)
                        state_ = State::Outside;
                    else if (enters)
                        state_ = State::InsideIncomplete;
                    return;
                case State::InsideIncomplete:
                    if (leaves) {
                        // Begin was not called for this part, so it is only counted here: it gets
                        // no number and does not reach the sink.
                        ++incomplete_;
                        state_ = State::Outside;
                    }
                    return;
                case State::Outside:
                    if (!enters) return;
                    state_ = State::Inside;
                    Begin(t);
                    Add(t, value);
                    return;
                case State::Inside:
                    // The value that leaves is not added, so the end time stays that of the last
                    // value inside. Values between LEAVE and ENTER still belong to the part.
                    if (leaves) {
                        Close();
                        state_ = State::Outside;
                        return;
                    }
                    Add(t, value);
                    return;
            }
        }
    }
}

// Everything held for one part starts afresh here; a new field of that kind must be reset here
// too, or it carries over from the part before.
void PartFinder::Begin(double t) {
    open_ = true;
    startS_ = endS_ = t;
    pending_.clear();
    kept_.Clear();
    sample_.reset();
    valuesIn_ = 0;
}

void PartFinder::Add(double t, double value) {
    endS_ = t;
    ++valuesIn_;
    const double trim = settings_.trimMs / 1000.0;
    // The first trim of the part is left out at once; the last is not known
    // until the part ends, so a value waits until one trim later has come.
    if (t - startS_ < trim) return;
    pending_.push_back({t, value});
    // With a trim of 0.5 s and values at 0, 0.25, 0.5, 0.75, 1.0 and 1.25 s, the first two are
    // left out at once, the value at 1.0 releases 0.5 and the one at 1.25 releases 0.75. If the
    // part ends there, 1.0 and 1.25 are still waiting and are dropped. A trim of 0 releases each
    // value at once.
    while (!pending_.empty() && t - pending_.front().t >= trim) {
        const double v = pending_.front().value;
        pending_.pop_front();
        if (!sample_) sample_ = v;
        kept_.Add(v);
    }
}

void PartFinder::Close() {
    open_ = false;
    Part p;
    p.number = ++count_;
    p.startS = startS_;
    p.endS = endS_;
    p.readings = kept_.Count();
    // A part too short for both trims has nothing kept: it still gets its number and times, but no
    // figures.
    if (p.readings > 0) {
        p.mean = kept_.Mean();
        p.min = kept_.Min();
        p.max = kept_.Max();
        p.pp = kept_.PeakToPeak();
        switch (settings_.hold) {
            case Hold::Average:
                p.value = p.mean;
                break;
            case Hold::Peak:
                p.value = p.max;
                break;
            case Hold::Bottom:
                p.value = p.min;
                break;
            case Hold::PeakToPeak:
                p.value = p.pp;
                break;
            case Hold::Sample:
                p.value = sample_;
                break;
        }
    }
    if (p.value) {
        // Both take the same values: the statistics serve the capability, while the list keeps the
        // order the control chart needs.
        valueStats_.Add(*p.value);
        values_.push_back(*p.value);
    }
    if (settings_.limits) {
        // A part that could not be measured is no good part.
        p.judgement = p.value ? Judge(*p.value, *settings_.limits) : Judgement::Ng;
        ++(*p.judgement == Judgement::Ok ? ok_ : ng_);
    }
    pending_.clear();
    // Called last, so a sink that asks for Figures finds this part already counted.
    if (sink_) sink_(p);
}

void PartFinder::Finish() {
    // A part in state Inside is also open, so the two conditions cover both kinds of unfinished
    // part and count one at most.
    if (open_ || state_ == State::InsideIncomplete) ++incomplete_;
    open_ = false;
    pending_.clear();
    state_ = State::Unknown;
    anyValue_ = false;
    // The next value sets a new time 0. If period_ stayed at 7, say, the next part would remain
    // open until period 8.
    period_ = 0;
}

void PartFinder::Reset() {
    // The assignment below replaces every member, so the sink is moved out first and put back
    // afterwards; only it and the settings outlive a Reset.
    Sink sink = std::move(sink_);
    *this = PartFinder(settings_);
    sink_ = std::move(sink);
}

PartFigures PartFinder::Figures() const {
    PartFigures f;
    f.count = count_;
    f.ok = ok_;
    f.ng = ng_;
    f.incomplete = incomplete_;
    f.values = valueStats_;
    if (settings_.limits) f.capability = CapabilityOf(valueStats_, *settings_.limits);
    // Worked out anew over the list of part values on each call, so the cost grows with the number
    // of parts.
    f.chart = ControlChartOf(values_);
    return f;
}

}  // namespace zm4::measure
