// Processor time of the window's reception loop, against references taken
// in the same run, and how long a click waits while the loop runs.
//
//   bench_cpu [--seconds S]        (default 10 s a phase)
//
// Phase 1: the simulator streams back to back at 1843200 bit/s; the loop
//   (BatchExecute, as "Execute [F5]" runs it) locks on and runs S seconds.
//   Meanwhile another thread posts a "click" to the window every 7 ms (an
//   event queued from outside, as the display connection's would be); the
//   time from posting to its handler is the wait of a click.
//   Figures: readings counted / frames sent, window CPU / wall, click wait
//   median and longest against 1 ms.
// Phase 2: the window lets the port go and the reference reader
//   (ref_reader: poll() and read, count frames) reads the same stream for
//   S seconds. Figure: its CPU / wall, and the loop's against it.
// Phase 3: the simulator falls silent; the loop hunts through the rates for
//   S seconds. Figure: window CPU / wall.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <thread>

#include "bench/bench_support.h"

namespace {

using namespace zm4::bench;

constexpr uint32_t kRate = 1843200;

uint64_t Counter(const std::map<std::string, std::string>& stats, const char* key) {
    auto it = stats.find(key);
    return it == stats.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

// Runs the loop until `until` says stop (checked at every pass).
void RunLoop(TForm1& form, ObservedSystem& system, const std::function<bool(uint64_t now)>& until) {
    system.port()->afterClearError = [&](bool, uint32_t, const zm4::PortStatus&, uint64_t now) {
        if (until(now)) form.AbortRequested = true;
    };
    try {
        form.BatchExecute(nullptr);
    } catch (const std::exception& e) {
        std::printf("bench_cpu: the loop ended with \"%s\"\n", e.what());
    }
    system.port()->afterClearError = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    OffscreenUnlessTold();
    QApplication application(argc, argv);
    AfterApplication();
    double seconds = 10.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr, "usage: bench_cpu [--seconds S]\n");
            return 2;
        }
    }
    const auto phaseNs = static_cast<uint64_t>(seconds * 1e9);

    SimProcess sim;
    if (!sim.start({"--rate", std::to_string(kRate), "--stream", "--period-us", "0"})) {
        std::fprintf(stderr, "bench_cpu: simulator: %s\n", sim.error().c_str());
        return 1;
    }
    auto real = zm4::MakeSystem();
    ObservedSystem system(*real);
    TForm1 form(system);
    form.show();
    if (const std::string failed = OpenThroughWindow(form, sim.path(), 921600); !failed.empty()) {
        std::fprintf(stderr, "bench_cpu: %s\n", failed.c_str());
        return 1;
    }

    // Phase 1: locked at the line's limit, clicks posted from outside.
    CpuMeter cpu;
    uint64_t displStart = 0, sentStart = 0, measuredFrom = 0;
    std::vector<uint64_t> waits;
    std::mutex waitsLock;
    std::atomic<bool> clicking{false};
    std::thread clicker([&] {
        while (!clicking.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (clicking.load()) {
            const uint64_t posted = NowNs();
            QMetaObject::invokeMethod(
                &form,
                [&, posted] {
                    const std::lock_guard<std::mutex> lock(waitsLock);
                    waits.push_back(NowNs() - posted);
                },
                Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    RunLoop(form, system, [&](uint64_t now) {
        if (measuredFrom == 0) {
            if (system.port()->rate != kRate || form.TotalDispl == 0) return now > 0 && false;
            measuredFrom = now;
            displStart = form.TotalDispl;
            sentStart = Counter(sim.stats(), "frames_sent");
            cpu.Start();
            clicking = true;
            return false;
        }
        if (now - measuredFrom < phaseNs) return false;
        cpu.Stop();
        clicking = false;
        return true;
    });
    clicker.join();
    for (int i = 0; i < 3; ++i) vcl::ProcessMessages();  // clicks still queued
    const uint64_t readings = form.TotalDispl - displStart;
    const uint64_t sent = Counter(sim.stats(), "frames_sent") - sentStart;
    const double loopCpu = cpu.Self() / cpu.Wall();

    // Phase 2: the reference reader on the same stream.
    form.CheckBox1->click();  // close the port
    const uint64_t refSentStart = Counter(sim.stats(), "frames_sent");
    std::string refLine;
    {
        int out[2];
        if (pipe(out) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(ZM4_REF_READER, ZM4_REF_READER, sim.path().c_str(), std::to_string(kRate).c_str(),
                  std::to_string(seconds).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char buf[256];
        ssize_t n = 0;
        while ((n = read(out[0], buf, sizeof buf)) > 0) refLine.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
    }
    const uint64_t refSent = Counter(sim.stats(), "frames_sent") - refSentStart;
    unsigned long long refFrames = 0, refBytes = 0;
    double refCpu = 0, refWall = 1;
    std::sscanf(refLine.c_str(), "frames=%llu bytes=%llu cpu_s=%lf wall_s=%lf", &refFrames, &refBytes, &refCpu,
                &refWall);

    // Phase 3: a silent port; the loop hunts.
    sim.command("stream off");
    if (const std::string failed = OpenThroughWindow(form, sim.path(), 921600); !failed.empty()) {
        std::fprintf(stderr, "bench_cpu: %s\n", failed.c_str());
        return 1;
    }
    CpuMeter silent;
    uint64_t silentFrom = 0;
    RunLoop(form, system, [&](uint64_t now) {
        if (silentFrom == 0) {
            silentFrom = now;
            silent.Start();
            return false;
        }
        if (now - silentFrom < phaseNs) return false;
        silent.Stop();
        return true;
    });

    std::printf("bench_cpu: simulator at %u bit/s back to back, %.0f s a phase; load average at the end: %s\n\n", kRate,
                seconds, LoadAverage().c_str());
    std::printf("%-44s %14s %18s %10s\n", "figure", "measured", "reference", "ratio");
    std::printf("%-44s %14llu %18llu %10.6f\n", "loop: readings counted / frames sent",
                static_cast<unsigned long long>(readings), static_cast<unsigned long long>(sent),
                sent ? static_cast<double>(readings) / static_cast<double>(sent) : 0.0);
    std::printf("%-44s %12.3f s %16.3f s %10.4f\n", "loop at the line's limit: CPU / wall", cpu.Self(), cpu.Wall(),
                loopCpu);
    std::printf("%-44s %12.3f s %16.3f s %10.4f\n", "reference reader: CPU / wall", refCpu, refWall, refCpu / refWall);
    std::printf("%-44s %14llu %18llu %10.6f\n", "reference reader: frames / frames sent (about)", refFrames,
                static_cast<unsigned long long>(refSent),
                refSent ? static_cast<double>(refFrames) / static_cast<double>(refSent) : 0.0);
    std::printf("%-44s %14.4f %18.4f %10.3f\n", "loop CPU share / reference reader's", loopCpu, refCpu / refWall,
                refCpu > 0 ? loopCpu / (refCpu / refWall) : 0.0);
    std::printf("%-44s %12.3f s %16.3f s %10.4f\n", "loop hunting on a silent port: CPU / wall", silent.Self(),
                silent.Wall(), silent.Self() / silent.Wall());
    std::printf("%-44s %11.3f ms %15.3f ms %10.3f\n", "click wait while locked, median",
                static_cast<double>(Quantile(waits, 0.5)) * 1e-6, 1.0,
                static_cast<double>(Quantile(waits, 0.5)) * 1e-6);
    std::printf("%-44s %11.3f ms %15.3f ms %10.3f\n", "click wait while locked, longest",
                static_cast<double>(Quantile(waits, 1.0)) * 1e-6, 1.0,
                static_cast<double>(Quantile(waits, 1.0)) * 1e-6);
    std::printf("%-44s %14zu\n", "clicks posted", waits.size());
    return readings == sent ? 0 : 1;
}
