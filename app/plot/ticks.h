// Where a plot's axis puts its ticks and how it labels them: at 1, 2 or 5
// times a power of ten, five to ten of them, with just as many decimals as
// tell neighbours apart; on a logarithmic axis the decades with 2 and 5
// between. Pure values, no Qt, so a table tests them.
#pragma once

#include <string>
#include <vector>

namespace zm4::plot {

struct Ticks {
    double step = 0.0;           // between neighbours (linear axes)
    int decimals = 0;            // after the decimal point, for every label of a linear axis
    std::vector<double> values;  // ascending, each within the range
};

// The step for [lo, hi]: the largest of 1, 2, 5 x 10^k that leaves five to
// ten ticks in the range widened out to the step's multiples. A range of no
// width (a flat signal) or an inverted one is widened first (Widen).
double TickStep(double lo, double hi);

// The range a flat or inverted [lo, hi] becomes: a little either side of
// the value, so the ticks have something to divide.
void Widen(double& lo, double& hi);

// lo and hi out to the multiples of TickStep: an axis that reads well and
// has five to ten ticks.
void NiceRange(double& lo, double& hi);

// The ticks of a linear axis from lo to hi (both in; no widening).
Ticks LinearTicks(double lo, double hi);

// The ticks of a logarithmic axis from lo to hi (lo > 0): 1, 2 and 5 of
// every decade in the range.
Ticks LogTicks(double lo, double hi);

// Decimals of the label of a tick at value on a logarithmic axis: none
// from 1 up, one for 0.1 .. 0.5, two for 0.01 .. 0.05.
int LogLabelDecimals(double value);

// A tick's label: value with `decimals` decimals, as the C locale writes
// it, never "-0".
std::string TickText(double value, int decimals);

}  // namespace zm4::plot
