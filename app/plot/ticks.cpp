#include "app/plot/ticks.h"

#include <algorithm>
#include <cmath>

#include "app/numbers.h"

namespace zm4::plot {

namespace {

constexpr int kMinTicks = 5, kMaxTicks = 10;
constexpr double kSteps[] = {1.0, 2.0, 5.0};

// floor and ceil of a value in steps that may lie a rounding off a whole
// number of them: within a ten-thousandth of a step it is that number.
double Floor(double x) {
    const double r = std::round(x);
    return std::abs(x - r) < 1e-4 ? r : std::floor(x);
}
double Ceil(double x) {
    const double r = std::round(x);
    return std::abs(x - r) < 1e-4 ? r : std::ceil(x);
}

// Multiples of step from the first at or above lo to the last at or below hi.
void Multiples(double lo, double hi, double step, double& first, double& last) {
    first = Ceil(lo / step);
    last = Floor(hi / step);
}

// Decimals that tell neighbours step apart: none for 1 and above, one for
// 0.1 .. 0.5, two for 0.01 .. 0.05 and so on.
int DecimalsOf(double step) {
    const double e = std::floor(std::log10(step) + 1e-9);
    return e >= 0 ? 0 : static_cast<int>(-e);
}

}  // namespace

void Widen(double& lo, double& hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        lo = 0.0;
        hi = 1.0;
        return;
    }
    if (hi < lo) std::swap(lo, hi);
    // Too narrow to be told apart from the value itself: a thousandth of it
    // either side, and at least a thousandth of a unit.
    const double mid = lo / 2 + hi / 2;
    const double least = std::max(std::abs(mid) * 1e-9, 1e-12);
    if (hi - lo < least) {
        const double half = std::max(std::abs(mid) * 1e-3, 1e-3);
        lo = mid - half;
        hi = mid + half;
    }
}

namespace {

// Ticks once [lo, hi] is widened out to the multiples of step.
double WidenedCount(double lo, double hi, double step) { return Ceil(hi / step) - Floor(lo / step) + 1; }

}  // namespace

double TickStep(double lo, double hi) {
    Widen(lo, hi);
    const double range = hi - lo;
    // The steps 1, 2, 5 x 10^k in order, from a decade below what ten ticks
    // would need: the first that leaves at most ten ticks, then on to the
    // largest that still leaves five (fewer ticks, fewer decimals).
    double decade = std::pow(10.0, std::floor(std::log10(range / kMaxTicks)) - 1);
    int m = 0;
    auto step = [&] { return kSteps[m] * decade; };
    auto next = [&] {
        if (++m == 3) {
            m = 0;
            decade *= 10;
        }
    };
    while (WidenedCount(lo, hi, step()) > kMaxTicks) next();
    for (;;) {
        const double chosen = step();
        next();
        if (WidenedCount(lo, hi, step()) < kMinTicks) return chosen;
    }
}

void NiceRange(double& lo, double& hi) {
    Widen(lo, hi);
    const double step = TickStep(lo, hi);
    // Never inside what it was: k * step may round a little.
    lo = std::min(lo, Floor(lo / step) * step);
    hi = std::max(hi, Ceil(hi / step) * step);
}

Ticks LinearTicks(double lo, double hi) {
    Ticks t;
    double a = lo, b = hi;
    Widen(a, b);
    t.step = TickStep(a, b);
    t.decimals = DecimalsOf(t.step);
    double first = 0, last = 0;
    Multiples(a, b, t.step, first, last);
    // k * step, not a running sum: no error builds up along the axis.
    for (double k = first; k <= last; ++k) t.values.push_back(k == 0 ? 0.0 : k * t.step);
    return t;
}

Ticks LogTicks(double lo, double hi) {
    Ticks t;
    if (!(lo > 0) || !(hi > lo) || !std::isfinite(hi)) return t;
    const int first = static_cast<int>(std::floor(std::log10(lo)));
    const int last = static_cast<int>(std::ceil(std::log10(hi)));
    for (int e = first; e <= last; ++e) {
        for (double m : kSteps) {
            const double v = m * std::pow(10.0, e);
            if (v < lo * (1 - 1e-9) || v > hi * (1 + 1e-9)) continue;
            t.values.push_back(v);
        }
    }
    if (!t.values.empty()) t.decimals = LogLabelDecimals(t.values.front());
    return t;
}

int LogLabelDecimals(double value) {
    if (!(value > 0)) return 0;
    return std::max(0, static_cast<int>(-std::floor(std::log10(value) + 1e-9)));
}

std::string TickText(double value, int decimals) { return NumberText(value, decimals); }

}  // namespace zm4::plot
