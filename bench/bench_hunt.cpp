// How long the reception loop's hunt takes to lock on a sensor at each of the
// twelve rates, against 100 ms a step.
//
//   bench_hunt [--repeat N]     (default 3 runs a rate; the median is shown)
//
// For each rate a fresh simulator streams back to back at that rate, a fresh
// window opens its port at 921.6k and runs BatchExecute on the real port. The
// loop starts at 1250k and steps down through the table every 100 ms without
// a reading, so the sensor's rate is reached at step n of its place in that
// order (1250k: 1, 625k: 2, 312.5k: 3, 1843.2k: 4, 921.6k: 5, ... 9600: 12).
// Lock = the first reading counted (TotalDispl grows) with the port at the
// sensor's rate; the time is that of the read that brought it, from the call
// of BatchExecute.
//
// Columns:
//   measured     time to lock, median of the runs (min..max beside it)
//   steps        the sensor's place in the hunt order
//   ratio        measured / (steps * 100 ms): below 1 means locked within its step
//   step         mean time between two rate switches, measured (the 100 ms itself)
//   in step      from the switch onto the right rate to the lock
#include <cstring>

#include "bench/bench_support.h"

namespace {

using namespace zm4::bench;

constexpr double kStepMs = 100.0;

struct Run {
    bool locked = false;
    std::string failure;
    double lockMs = 0;    // from BatchExecute to the read that brought the first reading
    double inStepMs = 0;  // from the switch onto the right rate to that read
    double stepMs = 0;    // mean interval between rate switches
    int falseLocks = 0;   // readings counted at a wrong rate
};

Run HuntOnce(uint32_t rate, int steps) {
    Run run;
    SimProcess sim;
    if (!sim.start({"--rate", std::to_string(rate), "--stream", "--period-us", "0"})) {
        run.failure = "simulator: " + sim.error();
        return run;
    }
    auto posix = zm4::MakeSystem();
    ObservedSystem system(*posix);
    TForm1 form(system);
    form.show();
    if (std::string failed = OpenThroughWindow(form, sim.path(), 921600); !failed.empty()) {
        run.failure = failed;
        return run;
    }
    ObservedPort& port = *system.port();

    std::vector<uint64_t> switches;
    port.afterSetState = [&switches](uint32_t, uint64_t now) { switches.push_back(now); };
    uint64_t counted = form.TotalDispl;
    const uint64_t limitNs = static_cast<uint64_t>((steps * kStepMs + 1500.0) * 1e6);
    const uint64_t start = NowNs();
    system.beforeTickCount = [&] {
        const uint64_t now = NowNs();
        if (form.TotalDispl > counted) {
            counted = form.TotalDispl;
            if (port.rate == rate) {
                run.locked = true;
                run.lockMs = static_cast<double>(port.lastReadNs - start) * 1e-6;
                run.inStepMs = static_cast<double>(port.lastReadNs - port.rateSetNs) * 1e-6;
                form.AbortRequested = true;
                return;
            }
            ++run.falseLocks;
        }
        if (now - start > limitNs) {
            run.failure = "no lock";
            form.AbortRequested = true;
        }
    };
    try {
        form.BatchExecute(nullptr);
    } catch (const std::exception& e) {
        run.failure = std::string("the loop ended with \"") + e.what() + "\"";
    }
    if (switches.size() >= 2)
        run.stepMs =
            static_cast<double>(switches.back() - switches.front()) * 1e-6 / static_cast<double>(switches.size() - 1);
    system.beforeTickCount = nullptr;
    port.afterSetState = nullptr;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    OffscreenUnlessTold();
    QApplication application(argc, argv);
    AfterApplication();
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_hunt [--repeat N]\n");
            return 2;
        }
    }

    std::printf(
        "bench_hunt: time to lock from BatchExecute, simulator streaming back to back, %d run(s) a rate; "
        "load average: %s\n\n",
        repeat, LoadAverage().c_str());
    std::printf("%-8s %5s %12s %17s %10s %8s %9s %10s\n", "rate", "steps", "measured ms", "min..max ms", "budget ms",
                "ratio", "step ms", "in step ms");
    bool allLocked = true;
    // The hunt order: from the last entry of the table down to the first.
    for (int index = zm4::BaudCount - 1; index >= 0; --index) {
        const uint32_t rate = zm4::BaudTable[static_cast<size_t>(index)].rate;
        const int steps = zm4::BaudCount - index;
        std::vector<double> lock, inStep, step;
        std::string failures;
        int falseLocks = 0;
        for (int r = 0; r < repeat; ++r) {
            const Run run = HuntOnce(rate, steps);
            falseLocks += run.falseLocks;
            if (!run.locked) {
                failures += (failures.empty() ? "" : "; ") + run.failure;
                continue;
            }
            lock.push_back(run.lockMs);
            inStep.push_back(run.inStepMs);
            if (run.stepMs > 0) step.push_back(run.stepMs);
        }
        const double budget = steps * kStepMs;
        if (lock.empty()) {
            allLocked = false;
            std::printf("%-8s %5d %12s %17s %10.0f %8s %9s %10s  %s\n", zm4::BaudTable[static_cast<size_t>(index)].text,
                        steps, "-", "-", budget, "-", "-", "-", failures.c_str());
            continue;
        }
        char range[40];
        std::snprintf(range, sizeof range, "%.1f..%.1f", *std::min_element(lock.begin(), lock.end()),
                      *std::max_element(lock.begin(), lock.end()));
        const double median = Quantile(lock, 0.5);
        char stepText[24] = "-";
        if (!step.empty()) std::snprintf(stepText, sizeof stepText, "%.2f", Quantile(step, 0.5));
        std::printf("%-8s %5d %12.1f %17s %10.0f %8.3f %9s %10.2f", zm4::BaudTable[static_cast<size_t>(index)].text,
                    steps, median, range, budget, median / budget, stepText, Quantile(inStep, 0.5));
        if (falseLocks > 0) std::printf("  %d reading(s) at a wrong rate", falseLocks);
        if (!failures.empty()) std::printf("  %s", failures.c_str());
        std::printf("\n");
        if (lock.size() < static_cast<size_t>(repeat)) allLocked = false;
    }
    return allLocked ? 0 : 1;
}
