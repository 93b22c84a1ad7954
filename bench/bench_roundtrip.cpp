// Round trip of one single measurement (M?) against the simulated sensor on a
// pseudo-terminal, at 921600 and 9600 bit/s.
//
// BM_Measure1Execute: the window's handler as the button runs it: the rate of
// the rate box applied and both directions purged, then the reply exchange on
// the real port, then the reading shown. BM_ReplyExchange: the exchange alone
// on the same kind of port, without the window, to show what the handler adds.
//
// The reference is the wire time of the 11 bytes of the exchange (5 out,
// 6 back, 10 bits each): 11 * 10 / rate. Counters, as multiples of it:
//   x_wire      mean round trip
//   x_wire_p50  median round trip
//   x_wire_max  longest round trip
// wire_us is the reference itself. The simulator receives the command as soon
// as it is written (a pseudo-terminal does not pace the way out) and paces
// only its reply, so 6/11 = 0.545 is the floor on this rig.
#include <benchmark/benchmark.h>
#include <numeric>

#include "bench/bench_support.h"
#include "protocol/exchange.h"

namespace {

using namespace zm4::bench;

double WireSeconds(uint32_t rate) { return 11.0 * 10.0 / static_cast<double>(rate); }

void Report(benchmark::State& state, const std::vector<double>& seconds, uint32_t rate) {
    if (seconds.empty()) return;
    const double wire = WireSeconds(rate);
    const double mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) / static_cast<double>(seconds.size());
    state.counters["wire_us"] = wire * 1e6;
    state.counters["x_wire"] = mean / wire;
    state.counters["x_wire_p50"] = Quantile(seconds, 0.5) / wire;
    state.counters["x_wire_max"] = *std::max_element(seconds.begin(), seconds.end()) / wire;
}

// Say which exchange failed and what the simulator had counted by then.
void Failed(benchmark::State& state, SimProcess& sim, const std::exception& e, size_t done) {
    const auto stats = sim.stats();
    std::string text = std::string(e.what()) + " after " + std::to_string(done) + " exchanges; simulator:";
    for (const char* key : {"M?", "badcheck", "dropped_bytes", "frames_sent", "garbled_frames", "rate_changes"}) {
        auto it = stats.find(key);
        text += std::string(" ") + key + "=" + (it == stats.end() ? "?" : it->second);
    }
    state.SkipWithError(text.c_str());
}

bool StartSim(benchmark::State& state, SimProcess& sim, uint32_t rate) {
    if (sim.start({"--rate", std::to_string(rate)})) return true;
    state.SkipWithError(("simulator: " + sim.error()).c_str());
    return false;
}

// Time each call of once() as one iteration (between() runs untimed before
// it); a failure ends the run with the simulator's counts.
template <class Between, class Once>
void TimeEach(benchmark::State& state, SimProcess& sim, uint32_t rate, Between between, Once once) {
    std::vector<double> seconds;
    seconds.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        between();
        const uint64_t start = NowNs();
        try {
            once();
        } catch (const std::exception& e) {
            Failed(state, sim, e, seconds.size());
            break;
        }
        const double s = static_cast<double>(NowNs() - start) * 1e-9;
        state.SetIterationTime(s);
        seconds.push_back(s);
    }
    Report(state, seconds, rate);
}

void BM_Measure1Execute(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    SimProcess sim;
    if (!StartSim(state, sim, rate)) return;
    auto system = zm4::MakeSystem();
    TForm1 form(*system);
    form.show();
    if (const std::string failed = OpenThroughWindow(form, sim.path(), rate); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    // Between two clicks the window handles its events (repaints).
    TimeEach(
        state, sim, rate, [] { vcl::ProcessMessages(); }, [&] { form.Measure1Execute(nullptr); });
}

void BM_ReplyExchange(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    SimProcess sim;
    if (!StartSim(state, sim, rate)) return;
    auto system = zm4::MakeSystem();
    std::unique_ptr<zm4::Port> port = system->Open(sim.path());
    zm4::LineSettings settings;
    if (!port || !port->GetState(settings)) {
        state.SkipWithError("the port did not open");
        return;
    }
    zm4::Set8N1(settings);
    settings.baudRate = rate;
    port->SetState(settings);
    port->Purge(zm4::PurgeAll);
    uint32_t errors = 0;
    zm4::PortStatus status;
    TimeEach(
        state, sim, rate, [] {},
        [&] {
            benchmark::DoNotOptimize(zm4::ReplyExchange(
                port.get(), *system, zm4::FrameMeasure,
                {.timeout = zm4::TimeoutKind::ReadTimeout, .refreshStatus = false}, 150, errors, status, {}));
        });
}

// Fixed counts keep the run short: about 1 s at 921600, 1.2 s at 9600.
BENCHMARK(BM_Measure1Execute)->Arg(921600)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Measure1Execute)->Arg(9600)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyExchange)->Arg(921600)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyExchange)->Arg(9600)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    OffscreenUnlessTold();
    QApplication application(argc, argv);
    AfterApplication();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
