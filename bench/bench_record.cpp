// zm4ctl record against the simulator streaming back to back at 1843200
// bit/s: every frame sent recorded, at what processor cost, how much file.
//
//   bench_record [--seconds 60] [--format csv|jsonl]
//
// Starts zm4sim (ZM4SIM names another binary) and zm4ctl (ZM4CTL names
// another) as child processes; zm4ctl's processor time comes from wait4.
// Exits with 1 when a frame went unrecorded or zm4ctl took more than 0.05 of
// a processor.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "bench/child_bench.h"

using namespace bench;

namespace {

// Measures a recording by its finished file: zm4ctl runs as a child on the simulator's port, and
// the lines it wrote are compared with the frames the simulator counted. The file is read only
// after the child has been reaped and the simulator has gone idle, so both counts are final. Line
// count and size are taken before the file is deleted, and the exit status rests on the child's
// own status, the row count and its processor time.
constexpr uint32_t kRate = 1843200;
// Share of the wall time, start and exit of zm4ctl included: 60 s of wall time allows 3 s of
// processor time.
constexpr double kCpuBound = 0.05;

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::string format = "csv";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--format") == 0 && i + 1 < argc) {
            format = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_record [--seconds 60] [--format csv|jsonl]\n");
            return 2;
        }
    }
    // The format is checked here because it becomes the file's extension and later decides whether
    // a header line is subtracted. The negated comparison also refuses NaN.
    if (!(seconds > 0) || (format != "csv" && format != "jsonl")) {
        std::fprintf(stderr, "bench_record: --seconds above 0, --format csv or jsonl\n");
        return 2;
    }

    zm4::test::SimProcess sim;
    if (!sim.start({"--rate", std::to_string(kRate), "--period-us", "0"})) {
        std::fprintf(stderr, "bench_record: simulator: %s\n", sim.error().c_str());
        return 1;
    }
    // The process id keeps simultaneous runs from writing to the same file.
    const std::string out = "/tmp/bench_record_" + std::to_string(getpid()) + "." + format;
    const std::string zm4ctl = FromEnv("ZM4CTL", ZM4CTL_BUILT);
    std::vector<std::string> args = {zm4ctl, "record", sim.path(),           "-r",       "1843.2k", "--type",
                                     "1",    "-d",     Text(seconds, "", 3), "--format", format,    "-o",
                                     out};
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    std::printf("bench_record: zm4ctl record from the simulator at %u bit/s back to back, %.0f s\n", kRate, seconds);
    std::printf("  %s\n", command.c_str());

    std::vector<char*> argvChild;
    // execv takes writable char pointers, so args has to own the strings and stay untouched until
    // the fork.
    for (auto& a : args) argvChild.push_back(a.data());
    argvChild.push_back(nullptr);
    int err[2];
    if (pipe(err) != 0) return 1;
    const double start = NowSeconds();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only stderr goes into the pipe; the child's stdout stays the bench's own. Both pipe ends
        // are closed after the dup2, leaving descriptor 2 as the child's single write end.
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        execv(argvChild[0], argvChild.data());
        _exit(127);
    }
    // With this end left open the loop below would wait forever, since end of file comes only when
    // every writer has closed.
    close(err[1]);
    std::string messages;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            messages.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(err[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills in its usage in one call; it is repeated when a signal
    // interrupts it.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double wall = NowSeconds() - start;
    // User and system time added up: 1 s and 0 s with 250000 and 150000 microseconds make 1.4 s.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;

    std::map<std::string, std::string> after;
    // The last counters seen stay in after, taken when the simulator neither streams nor has bytes
    // queued.
    sim.waitFor([&after](auto& m) {
        after = m;
        return m["streaming"] == "0" && m["queued"] == "0";
    });
    std::ifstream in(out, std::ios::binary);
    uint64_t lines = 0;
    // getline also counts a last line that lacks its newline.
    for (std::string line; std::getline(in, line);) ++lines;
    struct stat st {};
    const uint64_t size = stat(out.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::remove(out.c_str());

    // A CSV file has one header line, JSON lines have none. The test for lines above 0 keeps an
    // empty or absent file at 0 rows, where the unsigned subtraction would wrap around.
    const uint64_t rows = format == "csv" && lines > 0 ? lines - 1 : lines;
    const uint64_t sent = Number(after, "frames_sent");
    std::printf("  %s", messages.c_str());
    std::printf("  load average at the end: %s\n\n", LoadAverage().c_str());
    std::printf("%-36s %18s %22s %12s\n", "figure", "measured", "reference", "ratio");
    Row("readings recorded / frames sent", std::to_string(rows), std::to_string(sent) + " frames",
        sent ? static_cast<double>(rows) / static_cast<double>(sent) : 0.0);
    Row("zm4ctl processor time / wall time", Text(cpu, " s"), Text(wall, " s"), cpu / wall);
    // The size is divided by the requested seconds, not by the wall time. A file of 22118400 bytes
    // after 60 s is 368640 bytes/s, or 360 KiB/s, twice the line's 184320 bytes/s.
    Row("file bytes a second / line bytes", Text(static_cast<double>(size) / seconds / 1024.0, " KiB/s", 1),
        Text(kRate / 10.0 / 1024.0, " KiB/s", 1), static_cast<double>(size) / seconds / (kRate / 10.0));
    std::printf("%-36s %18s\n", "frames dropped by the full line",
                std::to_string(Number(after, "dropped_frames")).c_str());
    std::printf("%-36s %18s\n", "zm4ctl exit status",
                WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)).c_str() : "killed");

    // Rows beyond the frames sent fail the run just as missing ones do.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && rows == sent && cpu / wall <= kCpuBound;
    return ok ? 0 : 1;
}
