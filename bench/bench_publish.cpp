// zm4ctl publish against the simulator streaming back to back at 1843200
// bit/s, into a mosquitto broker on a loopback port with a subscriber
// counting: every frame sent received as a reading, and what it costs
// zm4ctl and the broker in processor time.
//
//   bench_publish [--seconds 10] [--qos 0|1] [--every MS]
//
// Starts zm4sim (ZM4SIM names another binary), mosquitto (from PATH) and
// zm4ctl (ZM4CTL names another) as child processes; zm4ctl's processor time
// comes from wait4, the broker's from /proc. Exits with 1 when a frame was
// not received or zm4ctl took more than 0.10 of a processor.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "bench/child_bench.h"
#include "tests/mqtt_fixture.h"

using namespace bench;

namespace {

// Runs one publish session end to end and judges it by comparing counts from both ends. Broker,
// subscriber and simulator must be up before zm4ctl is forked, so that no message goes out
// unheard. The parent then reads the child's stderr to its end, reaps it for its processor time,
// and waits for the offline status and for the simulator to fall idle. Only then are the
// subscriber's messages counted and set against the simulator's own counters, which decide the
// exit status.
constexpr uint32_t kRate = 1843200;
// Largest share of the wall time zm4ctl may use: a run of 10.2 s allows 1.02 s of user and system
// time together.
constexpr double kCpuBound = 0.10;

// The readings of a readings payload: the items of its "readings" array.
uint64_t ReadingsIn(const std::string& payload) {
    const size_t from = payload.find("\"readings\":[");
    if (from == std::string::npos) return 0;
    const size_t to = payload.find(']', from);
    uint64_t quotes = 0;
    // The 12 skips the key, its colon and the opening bracket. Each item is a quoted string, so
    // "30.01","30.02" has 4 quotes and gives 2; an empty array gives 0. An item holding a quote or
    // a closing bracket would upset the count.
    for (size_t i = from + 12; i < to; ++i) quotes += payload[i] == '"';
    return quotes / 2;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::string qos = "1", every = "100";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--qos") == 0 && i + 1 < argc) {
            qos = argv[++i];
        } else if (std::strcmp(argv[i], "--every") == 0 && i + 1 < argc) {
            every = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_publish [--seconds 10] [--qos 0|1] [--every MS]\n");
            return 2;
        }
    }
    // Written as a negation so that NaN is refused too, along with the 0 that strtod returns for
    // text that is no number.
    if (!(seconds > 0)) {
        std::fprintf(stderr, "bench_publish: --seconds above 0\n");
        return 2;
    }

    zm4::test::MqttBroker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "bench_publish: mosquitto did not start (is it installed? scripts/deps.sh bench)\n");
        return 1;
    }
    // The process id keeps the topics and the client id of two simultaneous runs apart.
    const std::string prefix = "bench/" + std::to_string(getpid());
    zm4::test::MqttSubscriber sub(prefix, broker.port(), "bench-publish-" + std::to_string(getpid()));
    if (!sub.Ready()) {
        std::fprintf(stderr, "bench_publish: the subscriber did not subscribe\n");
        return 1;
    }
    zm4::test::SimProcess sim;
    if (!sim.start({"--rate", std::to_string(kRate), "--period-us", "0"})) {
        std::fprintf(stderr, "bench_publish: simulator: %s\n", sim.error().c_str());
        return 1;
    }
    const std::string zm4ctl = FromEnv("ZM4CTL", ZM4CTL_BUILT);
    std::vector<std::string> args = {
        zm4ctl,     "publish",    sim.path(), "-r",   "1843.2k", "--type", "1",       "-d", Text(seconds, "", 3),
        "--broker", broker.url(), "--topic",  prefix, "--qos",   qos,      "--every", every};
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    std::printf("bench_publish: zm4ctl publish from the simulator at %u bit/s back to back, %.0f s, into mosquitto\n",
                kRate, seconds);
    std::printf("  %s\n", command.c_str());

    std::vector<char*> argvChild;
    // These pointers reach into the strings of args, so args must stay unchanged until the child
    // has called execv, which also needs the closing null pointer.
    for (auto& a : args) argvChild.push_back(a.data());
    argvChild.push_back(nullptr);
    int err[2];
    if (pipe(err) != 0) return 1;
    // Taken after the subscription and just before the fork, so the broker's own start is left out
    // of its figure.
    const double brokerCpuStart = OtherCpuSeconds(broker.pid());
    const double start = NowSeconds();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        execv(argvChild[0], argvChild.data());
        // _exit leaves the stdio buffers inherited from the parent unflushed; exit could print the
        // lines above a second time.
        _exit(127);
    }
    // The parent must give up its write end, or the read below would never see the end of the
    // stream.
    close(err[1]);
    std::string messages;
    char buf[4096];
    // Reading to the end before waiting keeps the child from blocking on a full pipe. An
    // interrupted read is repeated.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            messages.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(err[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double wall = NowSeconds() - start;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    // Everything through: the offline status comes last.
    const bool offline = sub.WaitForMessage(
        [&](const zm4::test::MqttReceived& m) {
            return m.topic == prefix + "/status" && m.payload.find("offline") != std::string::npos;
        },
        20000);
    const double brokerCpu = OtherCpuSeconds(broker.pid()) - brokerCpuStart;
    std::map<std::string, std::string> after;
    // Each look copies the counters, so after holds the last set seen. Once streaming has stopped
    // and nothing is queued, frames_sent no longer grows. A missing key reads as an empty string
    // and counts as not finished.
    sim.waitFor([&after](auto& m) {
        after = m;
        return m["streaming"] == "0" && m["queued"] == "0";
    });

    uint64_t received = 0, readingMessages = 0, bytes = 0;
    for (const auto& m : sub.Messages()) {
        if (m.topic != prefix + "/readings") continue;
        ++readingMessages;
        received += ReadingsIn(m.payload);
        bytes += m.payload.size();
    }
    // The counts under p?, M? and B are taken off, leaving the frames to compare with readings:
    // 1000 sent with one of each leaves 997.
    const uint64_t sent = Number(after, "frames_sent") - Number(after, "p?") - Number(after, "M?") - Number(after, "B");
    std::printf("  %s", messages.c_str());
    std::printf("  load average at the end: %s\n\n", LoadAverage().c_str());
    std::printf("%-40s %18s %22s %12s\n", "figure", "measured", "reference", "ratio");
    Row("readings received / frames sent", std::to_string(received), std::to_string(sent) + " frames",
        sent ? static_cast<double>(received) / static_cast<double>(sent) : 0.0);
    Row("zm4ctl processor time / wall time", Text(cpu, " s"), Text(wall, " s"), cpu / wall);
    Row("broker processor time / wall time", Text(brokerCpu, " s"), Text(wall, " s"), brokerCpu / wall);
    // At 10 bits a byte the line carries 184320 bytes/s, or 180 KiB/s.
    Row("payload bytes a second / line bytes", Text(static_cast<double>(bytes) / wall / 1024.0, " KiB/s", 1),
        Text(kRate / 10.0 / 1024.0, " KiB/s", 1), static_cast<double>(bytes) / wall / (kRate / 10.0));
    std::printf("%-40s %18s\n", "readings messages received", std::to_string(readingMessages).c_str());
    std::printf("%-40s %18s\n", "offline status received", offline ? "yes" : "no");
    std::printf("%-40s %18s\n", "frames dropped by the full line",
                std::to_string(Number(after, "dropped_frames")).c_str());
    std::printf("%-40s %18s\n", "zm4ctl exit status",
                WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)).c_str() : "killed");

    // Equality is strict both ways: a duplicate delivery fails the run as a lost reading does. The
    // broker's time, the offline status and the dropped frames are reported but do not decide.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && received == sent && cpu / wall <= kCpuBound;
    return ok ? 0 : 1;
}
