// Processor time of the window's reception loop, against references taken
// in the same run, and how long a click waits while the loop runs.
//
//   bench_cpu [--seconds S] [--hunt-only]   (default 10 s a phase)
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
// Phase 3: the simulator falls silent (hears and sends nothing); the loop
//   hunts through the rates for S seconds. Figure: window CPU / wall.
//   --hunt-only runs this phase alone (to profile it).
// Phase 4: the simulator streams again; once locked, the window records to a
//   FIFO whose reader takes nothing for 2 s and then drains it; after 4 s the
//   recording stops. Figures: readings counted / frames sent during the
//   stall, rows / readings while recording, whole lines read / rows.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "app/readings.h"
#include "bench/bench_support.h"

namespace {

using namespace zm4::bench;

constexpr uint32_t kRate = 1843200;

uint64_t Counter(const std::map<std::string, std::string>& stats, const char* key) {
    auto it = stats.find(key);
    return it == stats.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

// Runs the loop until `until` says stop (checked at every pass, on the
// loop's thread).
void RunLoop(TForm1& form, ObservedSystem& system, const std::function<bool(uint64_t now)>& until) {
    system.beforeTickCount = [&] {
        if (until(NowNs())) form.AbortRequested = true;
    };
    try {
        form.BatchExecute(nullptr);
    } catch (const std::exception& e) {
        std::printf("bench_cpu: the loop ended with \"%s\"\n", e.what());
    }
    system.beforeTickCount = nullptr;
}

struct StallFigures {
    uint64_t sentInStall = 0, countedInStall = 0;  // during the 2 s nobody read
    uint64_t counted = 0;                          // readings while recording
    uint64_t rows = 0;                             // rows the recording says it wrote
    uint64_t lines = 0;                            // whole rows the reader got
    std::string error;
};

// The loop locks on, records to a FIFO whose reader takes nothing for 2 s,
// then drains it for 2 s more while the loop goes on; then the recording
// stops and the reader takes the rest.
StallFigures RecordThroughAStall(TForm1& form, ObservedSystem& system, SimProcess& sim) {
    StallFigures f;
    char folder[] = "/tmp/bench_cpu_XXXXXX";
    if (mkdtemp(folder) == nullptr) return f;
    const std::string fifo = std::string(folder) + "/stall.csv";
    if (mkfifo(fifo.c_str(), 0600) != 0) return f;
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    TReadings& readings = *form.Readings;
    readings.AskFileName = [&](const QString&, std::function<void(const QString&)> answer) {
        answer(QString::fromStdString(fifo));
    };
    std::atomic<bool> draining{false};
    std::string drained;
    std::thread drain([&] {
        while (!draining.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char buffer[65536];
        pollfd p{reader, POLLIN, 0};
        for (;;) {
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0)
                drained.append(buffer, static_cast<size_t>(n));
            else if (n == 0)
                break;
            else if (errno == EAGAIN)
                poll(&p, 1, 100);
            else if (errno != EINTR)
                break;
        }
    });
    uint64_t startNs = 0, atStart = 0, sentAtStart = 0;
    bool stalled = true;
    RunLoop(form, system, [&](uint64_t now) {
        if (startNs == 0) {
            if (system.port()->rate != kRate || form.TotalDispl == 0) return false;
            readings.RecordAction->trigger();
            startNs = now;
            atStart = form.TotalDispl;
            sentAtStart = Counter(sim.stats(), "frames_sent");
            return false;
        }
        if (stalled && now - startNs >= 2'000'000'000ull) {
            f.countedInStall = form.TotalDispl - atStart;
            f.sentInStall = Counter(sim.stats(), "frames_sent") - sentAtStart;
            stalled = false;
            draining = true;
            return false;
        }
        if (now - startNs < 4'000'000'000ull) return false;
        readings.StopRecordAction->trigger();
        f.counted = form.TotalDispl - atStart;
        return true;
    });
    draining = true;
    readings.WaitForWriter();
    drain.join();
    close(reader);
    unlink(fifo.c_str());
    rmdir(folder);
    f.rows = readings.RecordRows();
    f.error = readings.RecordError().toStdString();
    const uint64_t feeds = static_cast<uint64_t>(std::count(drained.begin(), drained.end(), '\n'));
    f.lines = feeds > 0 ? feeds - 1 : 0;  // the header
    return f;
}

// A silent port; the loop hunts. A sensor that only stopped its stream would
// start it again at the M1 of its own rate: this one hears nothing and says
// nothing. The window's processor time and the wall time in seconds; no wall
// time when the port did not open.
struct Share {
    double cpu = 0, wall = 0;
};
Share HuntOnASilentPort(TForm1& form, ObservedSystem& system, SimProcess& sim, uint64_t phaseNs) {
    sim.command("silent on");
    if (const std::string failed = OpenThroughWindow(form, sim.path(), 921600); !failed.empty()) {
        std::fprintf(stderr, "bench_cpu: %s\n", failed.c_str());
        return {};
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
    sim.command("silent off");
    return {silent.Self(), silent.Wall()};
}

}  // namespace

int main(int argc, char** argv) {
    OffscreenUnlessTold();
    QApplication application(argc, argv);
    AfterApplication();
    double seconds = 10.0;
    bool huntOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--hunt-only") == 0) {
            huntOnly = true;
        } else {
            std::fprintf(stderr, "usage: bench_cpu [--seconds S] [--hunt-only]\n");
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
    if (huntOnly) {
        const Share hunting = HuntOnASilentPort(form, system, sim, phaseNs);
        if (hunting.wall <= 0) return 1;
        std::printf("bench_cpu: load average at the end: %s\n", LoadAverage().c_str());
        std::printf("%-44s %12.3f s %16.3f s %10.4f\n", "loop hunting on a silent port: CPU / wall", hunting.cpu,
                    hunting.wall, hunting.cpu / hunting.wall);
        return 0;
    }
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
    // The clicks stand in for the display server's events, which come from
    // another process: the thread that posts them is not the window's, and
    // its own processor time is taken out of the window's share.
    std::atomic<double> clickerCpu{0.0};
    std::thread clicker([&] {
        while (!clicking.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double clickerStart = ThreadCpuSeconds();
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
        clickerCpu = ThreadCpuSeconds() - clickerStart;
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
    const double loopCpu = (cpu.Self() - clickerCpu.load()) / cpu.Wall();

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

    const Share hunting = HuntOnASilentPort(form, system, sim, phaseNs);
    if (hunting.wall <= 0) return 1;

    // Phase 4: recording to a pipe that nobody reads for 2 s, then drained.
    sim.command("stream on");
    const StallFigures stall = RecordThroughAStall(form, system, sim);

    std::printf("bench_cpu: simulator at %u bit/s back to back, %.0f s a phase; load average at the end: %s\n\n", kRate,
                seconds, LoadAverage().c_str());
    std::printf("%-44s %14s %18s %10s\n", "figure", "measured", "reference", "ratio");
    std::printf("%-44s %14llu %18llu %10.6f\n", "loop: readings counted / frames sent",
                static_cast<unsigned long long>(readings), static_cast<unsigned long long>(sent),
                sent ? static_cast<double>(readings) / static_cast<double>(sent) : 0.0);
    std::printf("%-44s %12.3f s %16.3f s %10.4f\n", "loop at the line's limit: CPU / wall",
                cpu.Self() - clickerCpu.load(), cpu.Wall(), loopCpu);
    std::printf("%-44s %12.3f s %16.3f s %10.4f\n", "  (the clicking thread, left out: CPU / wall)", clickerCpu.load(),
                cpu.Wall(), clickerCpu.load() / cpu.Wall());
    std::printf("%-44s %12.3f s %16.3f s %10.4f\n", "reference reader: CPU / wall", refCpu, refWall, refCpu / refWall);
    std::printf("%-44s %14llu %18llu %10.6f\n", "reference reader: frames / frames sent (about)", refFrames,
                static_cast<unsigned long long>(refSent),
                refSent ? static_cast<double>(refFrames) / static_cast<double>(refSent) : 0.0);
    std::printf("%-44s %14.4f %18.4f %10.3f\n", "loop CPU share / reference reader's", loopCpu, refCpu / refWall,
                refCpu > 0 ? loopCpu / (refCpu / refWall) : 0.0);
    std::printf("%-44s %12.3f s %16.3f s %10.4f\n", "loop hunting on a silent port: CPU / wall", hunting.cpu,
                hunting.wall, hunting.cpu / hunting.wall);
    std::printf("%-44s %11.3f ms %15.3f ms %10.3f\n", "click wait while locked, median",
                static_cast<double>(Quantile(waits, 0.5)) * 1e-6, 1.0,
                static_cast<double>(Quantile(waits, 0.5)) * 1e-6);
    std::printf("%-44s %11.3f ms %15.3f ms %10.3f\n", "click wait while locked, longest",
                static_cast<double>(Quantile(waits, 1.0)) * 1e-6, 1.0,
                static_cast<double>(Quantile(waits, 1.0)) * 1e-6);
    std::printf("%-44s %14zu\n", "clicks posted", waits.size());
    std::printf(
        "%-44s %14llu %18llu %10.6f\n", "pipe stalled 2 s: readings counted / sent",
        static_cast<unsigned long long>(stall.countedInStall), static_cast<unsigned long long>(stall.sentInStall),
        stall.sentInStall ? static_cast<double>(stall.countedInStall) / static_cast<double>(stall.sentInStall) : 0.0);
    std::printf("%-44s %14llu %18llu %10.6f\n", "pipe drained: rows / readings while recording",
                static_cast<unsigned long long>(stall.rows), static_cast<unsigned long long>(stall.counted),
                stall.counted ? static_cast<double>(stall.rows) / static_cast<double>(stall.counted) : 0.0);
    std::printf("%-44s %14llu %18llu %10.6f\n", "pipe drained: whole lines read / rows",
                static_cast<unsigned long long>(stall.lines), static_cast<unsigned long long>(stall.rows),
                stall.rows ? static_cast<double>(stall.lines) / static_cast<double>(stall.rows) : 0.0);
    if (!stall.error.empty()) std::printf("bench_cpu: the recording failed: %s\n", stall.error.c_str());
    const bool stallHeld = stall.error.empty() && stall.rows == stall.counted && stall.lines == stall.rows;
    return readings == sent && stallHeld ? 0 : 1;
}
