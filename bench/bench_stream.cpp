// The reception loop against the simulated sensor streaming back to back at
// the line's limit of 1843200 bit/s, on the real port (a pseudo-terminal).
//
//   bench_stream [--seconds S] [--stall-ms N] [--reference] [--chart] [--measure]
//                [--spectrum N] [--report-every S]
//                                                  (default 10 s, no stall)
//
// The window's BatchExecute runs as the button runs it: it hunts, locks on
// 1843.2k, and the bench then measures S seconds. The bench sees the loop
// through an observed port and system between the window and the real ones:
// each pass takes the tick count at its start, so the time between two is
// one pass (reading the port on the loop's thread, a pass that brought
// frames takes a second one); the port's reads come from its reader thread.
//
// --reference hides the port's descriptor: the loop reads the port on its
// own thread, as it did before the reader thread (and as on a port without
// one), for the figures of a held-up thread against today's.
//
// Exact counts: just after the lock, and again after the S seconds, the
// simulator stops streaming, the loop drains the port, and both sides' counts
// are taken (the last frame before the pause waits in the buffer for one more
// byte, so it is counted as pending); then streaming resumes. Frames sent =
// the simulator's frames_sent difference, which counts clean frames only.
// The bench looks at the drain from the loop's passes, and a loop that takes
// from its reader's ring sleeps while nothing arrives until its next
// deadline, which on a quiet line is the hunt's next step: a timer keeps it
// looking every millisecond while the stream pauses, so that streaming
// resumes within the hunt's silence interval and the measured time starts
// on a held lock (a pause of 100 ms is a silent sensor to the loop, which
// rightly moves on to the next rate).
//
// Figures and their references, all from this run:
//   readings counted / frames sent                 must be 1
//   bytes read / bytes sent                        must be 1
//   frames per second / line limit (rate / 60)
//   longest pass / 22.2 ms (4096 bytes at 1843200 bit/s: the buffer's worth),
//     and the 99.9th percentile and median of the passes
//   longest time without bytes: a long one with short passes means the
//     sender stalled, not the loop
//   passes per second, reads per second and bytes a read
//   times the loop's thread was preempted: on a busy machine long passes are
//     the machine's doing
//   processor time / wall time, of this process (the window) and the simulator
// The exit status is 0 only when readings counted = frames sent.
//
// --chart opens the readings window on its 10 s span before the loop starts
// and records to a CSV file for exactly the measured time (from the first
// count to the second). Then also: CSV rows / readings counted while
// recording, which must be 1 as well.
//
// --measure (with --chart): the sensor type known (the simulator's type 1),
// the Measure panel active at its dearest: a median of 51, limits on, and
// Zero pressed at the first count.
//
// --spectrum N (with --chart): the Spectrum view shown at N, computing four
// times a second. Then also: computations while measuring and the time they
// took, against the wall time.
//
// --report-every S (for long soaks, bench/soak.sh) prints a line every S
// seconds while measuring: readings counted / frames sent so far (taken
// without pausing the stream, so up to a pseudo-terminal's worth of frames
// in flight may differ), rate switches, the longest pass, resident memory.
// The passes are then not kept one by one (no percentiles), so that the
// bench's own memory stays flat.
//
// --grab-ms N (the window on an X server, e.g. under xvfb-run with
// QT_QPA_PLATFORM=xcb): instead of the stall, another client (grab_x) holds
// the X server for N ms, as a screenshot tool does; the window's thread is
// held whenever it needs the server meanwhile.
//
// --stall-ms N holds the window's thread up once for N ms, 1 s into the
// measured time, between the messages of a pass and its tick count: where a
// slow repaint, a nested action or a busy machine would hold it. Then also:
//   readings lost (frames the sensor emitted, clean, garbled or refused by
//   the full pseudo-terminal, minus readings counted), and the time from the
//   end of the stall to the first reading at 1843.2k after a rate switch.
#include <fcntl.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>

#include "app/measure_panel.h"
#include "app/readings.h"
#include "app/readings_window.h"
#include "app/spectrum_view.h"
#include "bench/bench_support.h"
#include "protocol/frames.h"

namespace {

using namespace zm4::bench;

constexpr uint32_t kRate = 1843200;
constexpr double kBufferNs = 4096.0 * 10.0 / kRate * 1e9;  // 22.2 ms
constexpr uint64_t kQuietNs = 20'000'000;                  // drained: nothing queued for 20 ms
constexpr uint64_t kLockLimitNs = 5'000'000'000ull;        // two full hunts and more
constexpr uint64_t kDrainLimitNs = 3'000'000'000ull;

uint64_t Counter(const std::map<std::string, std::string>& stats, const char* key) {
    auto it = stats.find(key);
    return it == stats.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

// Both sides' counts at one quiet moment.
struct Snapshot {
    bool valid = false;     // the simulator answered
    uint64_t readings = 0;  // counted by the window, plus a frame waiting for one more byte
    uint64_t bytesRead = 0;
    uint64_t framesSent = 0, bytesSent = 0, garbled = 0, dropped = 0;
};

uint64_t PendingFrames(const TForm1& form) {
    uint64_t n = 0;
    for (size_t k = 0; k + zm4::ReplyFrameSize <= form.RxLength; ++k)
        if (zm4::IsReplyFrame(form.RxBuffer.get() + k)) ++n;
    return n;
}

class StreamBench {
public:
    StreamBench(TForm1& form, ObservedPort& port, SimProcess& sim, uint64_t measureNs, uint64_t stallNs,
                uint64_t reportNs)
        : form_(form), port_(port), sim_(sim), measureNs_(measureNs), stallNs_(stallNs), reportNs_(reportNs) {
        cpu_.other = sim.pid();
        if (reportNs_ == 0) intervals_.reserve(8'000'000);
        drainLook_.setInterval(1);
        drainLook_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&drainLook_, &QTimer::timeout, [] {});
    }

    // The loop is about to take the tick count of a pass.
    void BeforeTick() {
        if (phase_ != Phase::Measuring || stallNs_ == 0 || stallEndNs_ != 0) return;
        if (NowNs() - cpu_.wallStart < 1'000'000'000ull) return;
        if (grab_) {
            // Another client holds the X server; this thread goes on until
            // it needs the server.
            StartGrab();
            stallEndNs_ = NowNs() + stallNs_;
            switchesAtStall_ = port_.rateSets;
            return;
        }
        const timespec stall{static_cast<time_t>(stallNs_ / 1'000'000'000ull),
                             static_cast<long>(stallNs_ % 1'000'000'000ull)};
        nanosleep(&stall, nullptr);
        stallEndNs_ = NowNs();
        switchesAtStall_ = port_.rateSets;
    }

    // The port's rate has just been set.
    void AfterRateSet() { displAtSwitch_ = form_.TotalDispl; }

    // A pass of the loop is about to take its tick count.
    void Step(uint64_t now) {
        if (startNs_ == 0) startNs_ = now;
        switch (phase_) {
            case Phase::Hunting:
                // Locked: readings since the line was last put at a rate,
                // and that rate the sensor's.
                if (form_.TotalDispl > displAtSwitch_ && port_.rate == kRate) {
                    lockNs_ = port_.lastReadNs;
                    Pause(now, Phase::DrainBefore);
                } else if (now - startNs_ > kLockLimitNs) {
                    failure_ = "no lock on 1843.2k within 5 s";
                    form_.AbortRequested = true;
                }
                break;
            case Phase::DrainBefore:
                if (DrainFailed(now)) break;
                if (port_.rateSets != rateSetsAtPause_) {
                    // The pause outlasted the hunt's silence interval after
                    // all (a busy machine): lock on again first.
                    Resume();
                    phase_ = Phase::Hunting;
                    break;
                }
                if (Drained(now)) {
                    before_ = Take();
                    if (atMeasureStart) atMeasureStart();
                    Resume();
                    phase_ = Phase::Measuring;
                    switchesBefore_ = port_.rateSets;
                    readsBefore_ = port_.reads;
                    bytesReadThen_ = port_.bytesRead;
                    getrusage(RUSAGE_THREAD, &usageStart_);
                    cpu_.Start();
                    previousNs_ = NowNs();  // the first pass starts here
                    lastArrivalNs_ = previousNs_;
                    lastReportNs_ = previousNs_;
                    rssStartKiB_ = ResidentKiB();
                }
                break;
            case Phase::Measuring: {
                // One clock reading a pass, taken by the port: the interval
                // holds the rest of the pass before (read, scan, texts) and
                // the beginning of this one (messages, statistics).
                const uint64_t pass = now - previousNs_;
                previousNs_ = now;
                if (reportNs_ == 0) intervals_.push_back(static_cast<uint32_t>(std::min<uint64_t>(pass, UINT32_MAX)));
                if (reportNs_ != 0 && now - lastReportNs_ >= reportNs_) Interim(now);
                if (pass > longestNs_) {
                    longestNs_ = pass;
                    longestReadBytes_ = port_.bytesRead - bytesReadThen_;
                }
                bytesReadThen_ = port_.bytesRead;
                // Between two reads that brought bytes: long only when the
                // sender (or the kernel between) stalled, or the loop did.
                if (port_.lastReadNs > lastArrivalNs_) {
                    longestGapNs_ = std::max(longestGapNs_, port_.lastReadNs - lastArrivalNs_);
                    lastArrivalNs_ = port_.lastReadNs;
                }
                if (stallEndNs_ != 0 && relockNs_ == 0 && port_.rateSets > switchesAtStall_ && port_.rate == kRate &&
                    form_.TotalDispl > displAtSwitch_)
                    relockNs_ = port_.lastReadNs - stallEndNs_;
                if (now - cpu_.wallStart >= measureNs_) {
                    cpu_.Stop();
                    getrusage(RUSAGE_THREAD, &usageEnd_);
                    switchesDuring_ = port_.rateSets - switchesBefore_;
                    readsDuring_ = port_.reads - readsBefore_;
                    Pause(now, Phase::DrainAfter);
                }
                break;
            }
            case Phase::DrainAfter:
                if (DrainFailed(now)) break;
                if (Drained(now)) {
                    after_ = Take();
                    if (atMeasureEnd) atMeasureEnd();
                    form_.AbortRequested = true;
                    phase_ = Phase::Done;
                    drainLook_.stop();
                }
                break;
            case Phase::Done:
                break;
        }
    }

    bool Report() const;
    double Wall() const { return cpu_.Wall(); }

    // --grab-ms: the stall is an X server grab by another client.
    bool grab_ = false;
    pid_t grabber_ = -1;
    void StartGrab() {
#ifdef ZM4_GRAB_X
        const std::string ms = std::to_string(stallNs_ / 1'000'000ull);
        grabber_ = fork();
        if (grabber_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            execl(ZM4_GRAB_X, ZM4_GRAB_X, ms.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
#endif
    }
    void EndGrab() {
        int status = 0;
        if (grabber_ > 0) waitpid(grabber_, &status, 0);
        if (grabber_ > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failure_ = "grab_x failed";
        grabber_ = -1;
    }

    static uint64_t ResidentKiB() {
        std::FILE* f = std::fopen("/proc/self/status", "r");
        if (f == nullptr) return 0;
        char line[256];
        uint64_t kib = 0;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtoull(line + 6, nullptr, 10);
        std::fclose(f);
        return kib;
    }

private:
    void Interim(uint64_t now) {
        lastReportNs_ = now;
        const auto stats = sim_.stats();
        const uint64_t readings = form_.TotalDispl + PendingFrames(form_) - before_.readings;
        const uint64_t sent = Counter(stats, "frames_sent") - before_.framesSent;
        std::printf(
            "soak %7.0f s: readings %llu / frames sent %llu = %.6f (in flight); rate switches %llu; "
            "longest pass %.3f ms; resident %llu KiB (start %llu KiB); load %s\n",
            static_cast<double>(now - cpu_.wallStart) * 1e-9, static_cast<unsigned long long>(readings),
            static_cast<unsigned long long>(sent),
            sent ? static_cast<double>(readings) / static_cast<double>(sent) : 0.0,
            static_cast<unsigned long long>(port_.rateSets - switchesBefore_), static_cast<double>(longestNs_) * 1e-6,
            static_cast<unsigned long long>(ResidentKiB()), static_cast<unsigned long long>(rssStartKiB_),
            LoadAverage().c_str());
        std::fflush(stdout);
    }

    enum class Phase { Hunting, DrainBefore, Measuring, DrainAfter, Done };

    void Pause(uint64_t now, Phase next) {
        const uint64_t t = NowNs();
        if (const std::string reply = sim_.command("stream off"); reply != "ok")
            failure_ = "the simulator did not stop streaming (\"" + reply + "\" after " +
                       std::to_string((NowNs() - t) / 1'000'000) + " ms)";
        pausedNs_ = now;
        rateSetsAtPause_ = port_.rateSets;
        phase_ = next;
        drainLook_.start();
    }
    void Resume() {
        drainLook_.stop();
        if (sim_.command("stream on") != "ok") failure_ = "the simulator did not resume streaming";
    }
    bool Drained(uint64_t now) const {
        const uint64_t queued = port_.lastQueuedNs;
        return now - pausedNs_ >= kQuietNs && (queued <= now ? now - queued : 0) >= kQuietNs &&
               (port_.hideDescriptor || form_.PortReader() == nullptr || form_.PortReader()->Ring().Empty());
    }
    // A drain that does not end (the simulator kept sending): give up.
    bool DrainFailed(uint64_t now) {
        if (now - pausedNs_ < kDrainLimitNs) return false;
        if (failure_.empty()) failure_ = "the port did not fall quiet after the simulator was told to stop";
        form_.AbortRequested = true;
        return true;
    }

    Snapshot Take() {
        const auto stats = sim_.stats();
        Snapshot s;
        s.valid = !stats.empty();
        if (!s.valid) failure_ = "the simulator did not answer \"stats\"";
        s.readings = form_.TotalDispl + PendingFrames(form_);
        s.bytesRead = form_.TotalRead;
        s.framesSent = Counter(stats, "frames_sent");
        s.bytesSent = Counter(stats, "bytes_sent");
        s.garbled = Counter(stats, "garbled_frames");
        s.dropped = Counter(stats, "dropped_frames");
        if (Counter(stats, "queued") != 0) failure_ = "the simulator still had bytes queued at a count";
        return s;
    }

    TForm1& form_;
    ObservedPort& port_;
    SimProcess& sim_;
    uint64_t measureNs_;
    uint64_t stallNs_;
    uint64_t reportNs_;
    uint64_t lastReportNs_ = 0, rssStartKiB_ = 0;
    uint64_t stallEndNs_ = 0, switchesAtStall_ = 0, displAtSwitch_ = 0, relockNs_ = 0;
    Phase phase_ = Phase::Hunting;
    QTimer drainLook_;  // wakes the loop while the stream pauses
    uint64_t rateSetsAtPause_ = 0;
    uint64_t startNs_ = 0, lockNs_ = 0, pausedNs_ = 0, previousNs_ = 0;
    uint64_t longestNs_ = 0, longestReadBytes_ = 0, bytesReadThen_ = 0, lastArrivalNs_ = 0, longestGapNs_ = 0;
    // Context switches of the loop's thread while measuring: involuntary ones
    // are the times the machine took the processor away from it.
    rusage usageStart_{}, usageEnd_{};
    uint64_t switchesBefore_ = 0, switchesDuring_ = 0, readsBefore_ = 0, readsDuring_ = 0;
    Snapshot before_, after_;
    CpuMeter cpu_;
    std::vector<uint32_t> intervals_;  // ns between successive passes while measuring

public:
    std::string failure_;
    // Called at the two counts, the port quiet.
    std::function<void()> atMeasureStart, atMeasureEnd;
};

void Row(const char* what, const std::string& measured, const std::string& reference, double ratio) {
    std::printf("%-34s %16s %22s %12.6f\n", what, measured.c_str(), reference.c_str(), ratio);
}
void Row(const char* what, const std::string& measured) { std::printf("%-34s %16s\n", what, measured.c_str()); }

std::string Num(uint64_t v) { return std::to_string(v); }
std::string Fixed(double v, int digits, const char* unit = "") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f%s", digits, v, unit);
    return buf;
}

bool StreamBench::Report() const {
    if (phase_ != Phase::Done || !before_.valid || !after_.valid) {
        std::printf("bench_stream: %s\n", failure_.empty() ? "the run ended early" : failure_.c_str());
        return false;
    }
    const double wall = cpu_.Wall();
    const uint64_t readings = after_.readings - before_.readings;
    const uint64_t sent = after_.framesSent - before_.framesSent;
    const uint64_t bytesRead = after_.bytesRead - before_.bytesRead;
    const uint64_t bytesSent = after_.bytesSent - before_.bytesSent;
    const double lineFrames = kRate / 10.0 / zm4::ReplyFrameSize;
    const auto longest = static_cast<double>(longestNs_);

    std::printf("bench_stream: simulator at %u bit/s back to back; the window's reception loop on %s\n", kRate,
                port_.hideDescriptor ? "the real port (pseudo-terminal), read on the loop's thread (--reference)"
                                     : "the real port (pseudo-terminal) through its reader thread");
    std::printf("lock after %.1f ms of hunting; measured %.3f s after it; load average at the end: %s\n\n",
                static_cast<double>(lockNs_ - startNs_) * 1e-6, wall, LoadAverage().c_str());
    std::printf("%-34s %16s %22s %12s\n", "figure", "measured", "reference", "ratio");
    Row("readings counted / frames sent", Num(readings), Num(sent) + " frames",
        sent ? static_cast<double>(readings) / static_cast<double>(sent) : 0.0);
    Row("bytes read / bytes sent", Num(bytesRead), Num(bytesSent) + " bytes",
        bytesSent ? static_cast<double>(bytesRead) / static_cast<double>(bytesSent) : 0.0);
    Row("frames per second / line limit", Fixed(static_cast<double>(sent) / wall, 0, "/s"), Fixed(lineFrames, 0, "/s"),
        static_cast<double>(sent) / wall / lineFrames);
    Row("longest pass / 4 KiB at the rate", Fixed(longest * 1e-6, 3, " ms"), Fixed(kBufferNs * 1e-6, 1, " ms"),
        longest / kBufferNs);
    Row("  bytes read in it", Num(longestReadBytes_));
    Row("longest time without bytes", Fixed(static_cast<double>(longestGapNs_) * 1e-6, 3, " ms"));
    Row("pass p99.9 / 4 KiB at the rate", Fixed(Quantile(intervals_, 0.999) * 1e-6, 3, " ms"),
        Fixed(kBufferNs * 1e-6, 1, " ms"), Quantile(intervals_, 0.999) / kBufferNs);
    Row("pass median", Fixed(Quantile(intervals_, 0.5) * 1e-3, 2, " us"));
    Row("passes per second", Fixed(static_cast<double>(intervals_.size()) / wall, 0, "/s"));
    Row("reads per second", Fixed(static_cast<double>(readsDuring_) / wall, 0, "/s"));
    Row("bytes a read (mean)",
        Fixed(static_cast<double>(bytesRead) / static_cast<double>(std::max<uint64_t>(readsDuring_, 1)), 1));
    Row("loop thread preempted (times)", Num(static_cast<uint64_t>(usageEnd_.ru_nivcsw - usageStart_.ru_nivcsw)));
    Row("window process CPU / wall", Fixed(cpu_.Self(), 3, " s"), Fixed(wall, 3, " s"), cpu_.Self() / wall);
    if (cpu_.HasOther())
        Row("simulator CPU / wall", Fixed(cpu_.Other(), 3, " s"), Fixed(wall, 3, " s"), cpu_.Other() / wall);
    Row("frames garbled by the simulator", Num(after_.garbled - before_.garbled));
    Row("frames dropped by the simulator", Num(after_.dropped - before_.dropped));
    Row("rate switches while measuring", Num(switchesDuring_));
    if (reportNs_ != 0) Row("resident memory start -> end", Num(rssStartKiB_) + " -> " + Num(ResidentKiB()) + " KiB");
    if (stallNs_ != 0) {
        Row(grab_ ? "X server held by another client" : "stall of the window's thread",
            Fixed(static_cast<double>(stallNs_) * 1e-6, 1, " ms"));
        // What the sensor sent in all: clean frames, those garbled while the
        // port was at another rate, and those the full line would not take.
        const uint64_t emitted = sent + (after_.garbled - before_.garbled) + (after_.dropped - before_.dropped);
        Row("readings lost / frames emitted", Num(emitted - readings), Num(emitted) + " frames",
            emitted ? static_cast<double>(emitted - readings) / static_cast<double>(emitted) : 0.0);
        Row("relock after the stall",
            relockNs_ ? Fixed(static_cast<double>(relockNs_) * 1e-6, 1, " ms") : std::string("none needed"));
    }
    if (!failure_.empty()) std::printf("note: %s\n", failure_.c_str());
    return readings == sent && failure_.empty();
}

}  // namespace

int main(int argc, char** argv) {
    OffscreenUnlessTold();
    QApplication application(argc, argv);
    AfterApplication();
    double seconds = 10.0;
    double stallMs = 0.0;
    double reportEvery = 0.0;
    bool chart = false;
    bool measure = false;
    bool reference = false;
    bool grab = false;
    int spectrum = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--stall-ms") == 0 && i + 1 < argc) {
            stallMs = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--report-every") == 0 && i + 1 < argc) {
            reportEvery = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--chart") == 0) {
            chart = true;
        } else if (std::strcmp(argv[i], "--reference") == 0) {
            reference = true;
        } else if (std::strcmp(argv[i], "--grab-ms") == 0 && i + 1 < argc) {
            stallMs = std::strtod(argv[++i], nullptr);
            grab = true;
        } else if (std::strcmp(argv[i], "--measure") == 0) {
            chart = measure = true;
        } else if (std::strcmp(argv[i], "--spectrum") == 0 && i + 1 < argc) {
            chart = true;
            spectrum = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench_stream [--seconds S] [--stall-ms N | --grab-ms N] [--reference] [--chart] "
                         "[--measure] [--spectrum N] [--report-every S]\n");
            return 2;
        }
    }
    if (!(seconds > 0.0) || stallMs < 0.0) {
        std::fprintf(stderr, "bench_stream: --seconds above 0, --stall-ms not below 0\n");
        return 2;
    }

    SimProcess sim;
    if (!sim.start({"--rate", std::to_string(kRate), "--stream", "--period-us", "0"})) {
        std::fprintf(stderr, "bench_stream: simulator: %s\n", sim.error().c_str());
        return 1;
    }
    auto posix = zm4::MakeSystem();
    ObservedSystem system(*posix);
    TForm1 form(system);
    form.show();
    // The port opens at the default rate of the rate box; the loop hunts from there.
    if (const std::string failed = OpenThroughWindow(form, sim.path(), 921600); !failed.empty()) {
        std::fprintf(stderr, "bench_stream: %s\n", failed.c_str());
        return 1;
    }
    StreamBench bench(form, *system.port(), sim, static_cast<uint64_t>(seconds * 1e9),
                      static_cast<uint64_t>(stallMs * 1e6), static_cast<uint64_t>(reportEvery * 1e9));
    system.port()->hideDescriptor = reference;
    bench.grab_ = grab;
#ifndef ZM4_GRAB_X
    if (grab) {
        std::fprintf(stderr, "bench_stream: --grab-ms: built without X11\n");
        return 2;
    }
#endif
    system.beforeTickCount = [&bench] {
        bench.BeforeTick();
        bench.Step(NowNs());
    };
    system.port()->afterSetState = [&bench](uint32_t, uint64_t) { bench.AfterRateSet(); };
    // The readings window on its default span, and a recording of the
    // measured time.
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("bench.csv"));
    uint64_t displAtRecord = 0, displAtStop = 0;
    if (chart) {
        TReadings& readings = *form.Readings;
        readings.AskFileName = [&csv](const QString&, std::function<void(const QString&)> answer) { answer(csv); };
        readings.ShowChart();
        bench.atMeasureStart = [&] {
            readings.RecordAction->trigger();
            displAtRecord = form.TotalDispl;
        };
        bench.atMeasureEnd = [&] {
            readings.StopRecordAction->trigger();
            displAtStop = form.TotalDispl;
        };
    }
    TReadingsWindow* window = chart ? form.Readings->Window() : nullptr;
    if (measure || spectrum != 0) {
        // The simulator's type, as "p?: get type" would find it.
        form.SensorCenter = 30;
        form.SensorHalfRange = 5;
        form.SensorType = 1;
    }
    if (measure) {
        TMeasurePanel* panel = window->Measure;
        panel->FilterCombo->setCurrentIndex(panel->FilterCombo->findText(QStringLiteral("median 51")));
        panel->LowEdit->setValue(29.0);
        panel->HighEdit->setValue(31.0);
        panel->LimitsCheck->setChecked(true);
        auto recordAtStart = bench.atMeasureStart;
        bench.atMeasureStart = [recordAtStart, panel] {
            recordAtStart();
            panel->ZeroButton->click();
        };
    }
    uint64_t computedAtStart = 0, computedAtEnd = 0, windowNsAtStart = 0, windowNsAtEnd = 0, workerNsAtStart = 0,
             workerNsAtEnd = 0;
    if (spectrum != 0) {
        TSpectrumView* view = window->Spectrum;
        const int index = view->SizeCombo->findText(QString::number(spectrum));
        if (index < 0) {
            std::fprintf(stderr, "bench_stream: --spectrum: N from 1024 to 65536, a power of two\n");
            return 2;
        }
        view->SizeCombo->setCurrentIndex(index);
        window->Views->setCurrentWidget(view);
        auto before = bench.atMeasureStart;
        bench.atMeasureStart = [before, view, &computedAtStart, &windowNsAtStart, &workerNsAtStart] {
            before();
            computedAtStart = view->Computations();
            windowNsAtStart = view->WindowThreadNs();
            workerNsAtStart = view->WorkerCpuNs();
        };
        auto after = bench.atMeasureEnd;
        bench.atMeasureEnd = [after, view, &computedAtEnd, &windowNsAtEnd, &workerNsAtEnd] {
            after();
            computedAtEnd = view->Computations();
            windowNsAtEnd = view->WindowThreadNs();
            workerNsAtEnd = view->WorkerCpuNs();
        };
    }
    try {
        form.BatchExecute(nullptr);
    } catch (const std::exception& e) {
        bench.failure_ = std::string("the loop ended with \"") + e.what() + "\"";
    }
    bench.EndGrab();
    bool ok = bench.Report();
    if (chart) {
        // Rows in the file: its lines but the header.
        std::ifstream in(csv.toStdString(), std::ios::binary);
        uint64_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        const uint64_t rows = lines > 0 ? lines - 1 : 0;
        const uint64_t counted = displAtStop - displAtRecord;
        std::printf("%-34s %16s %22s %12.6f\n", "CSV rows / readings while recording", std::to_string(rows).c_str(),
                    (std::to_string(counted) + " readings").c_str(),
                    counted ? static_cast<double>(rows) / static_cast<double>(counted) : 0.0);
        if (!form.Readings->RecordError().isEmpty())
            std::printf("note: the recording failed: %s\n", form.Readings->RecordError().toStdString().c_str());
        ok = ok && rows == counted && counted > 0;
    }
    if (measure) {
        const zm4::measure::MeasuredSpan& m = window->ShownMeasured();
        std::printf("%-34s %16s\n", "values in the span at the end", std::to_string(m.count).c_str());
    }
    if (spectrum != 0) {
        const double wall = bench.Wall();
        const double inWindow = static_cast<double>(windowNsAtEnd - windowNsAtStart) * 1e-9;
        const double worker = static_cast<double>(workerNsAtEnd - workerNsAtStart) * 1e-9;
        std::printf("%-34s %16s\n", "spectrum computations",
                    (std::to_string(computedAtEnd - computedAtStart) + " at N=" + std::to_string(spectrum)).c_str());
        std::printf("%-34s %16s %22s %12.6f\n", "spectrum worker CPU / wall", (std::to_string(worker) + " s").c_str(),
                    (std::to_string(wall) + " s").c_str(), wall > 0 ? worker / wall : 0.0);
        std::printf("%-34s %16s %22s %12.6f\n", "spectrum in the loop's thread / wall",
                    (std::to_string(inWindow) + " s").c_str(), (std::to_string(wall) + " s").c_str(),
                    wall > 0 ? inWindow / wall : 0.0);
        ok = ok && computedAtEnd > computedAtStart;
    }
    return ok ? 0 : 1;
}
