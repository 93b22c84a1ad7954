// sim_bridge: serves the simulated sensor to the Windows tests under Wine.
//
// A Linux program, started by scripts/test-windows.sh. It runs zm4sim, keeps
// a symbolic link (the Wine prefix's dosdevices/com9) pointing at the
// simulator's pseudo-terminal, and takes control lines on a TCP port of the
// loopback address, one client at a time, one reply line per line:
//   start [zm4sim options]  a fresh simulator (the old one stops), link moved
//   stop                    stop the simulator: the port's other end closes
//   anything else           passed to the simulator's standard input
// Once it listens it writes the TCP port number to the --port-file.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "tests/sim_process.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStop(int) { stopRequested = 1; }

bool Relink(const std::string& link, const std::string& target) {
    const std::string tmp = link + ".new";
    unlink(tmp.c_str());
    return symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

class Bridge {
public:
    explicit Bridge(std::string link) : link_(std::move(link)) {}

    std::string Handle(const std::string& line) {
        std::vector<std::string> words = Words(line);
        if (!words.empty() && words[0] == "start") {
            words.erase(words.begin());
            if (!sim_.start(words)) return "error " + sim_.error();
            if (!Relink(link_, sim_.path())) return "error " + link_ + ": " + std::strerror(errno);
            return "ok";
        }
        if (words.size() == 1 && words[0] == "stop") {
            sim_.stop();
            return "ok";
        }
        if (sim_.pid() <= 0) return "error no simulator";
        std::string reply = sim_.command(line);
        return reply.empty() ? "error no reply" : reply;
    }

    void Stop() { sim_.stop(); }

private:
    std::string link_;
    zm4::test::SimProcess sim_;
};

// Serve one client until it closes the connection or a stop is asked for.
void Serve(int client, Bridge& bridge) {
    std::string pending;
    char buf[1024];
    while (!stopRequested) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const ssize_t n = read(client, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string reply = bridge.Handle(line) + "\n";
            if (send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string link, portFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--link")
            link = argv[i + 1];
        else if (opt == "--port-file")
            portFile = argv[i + 1];
    }
    if (link.empty() || portFile.empty()) {
        std::fprintf(stderr, "usage: sim_bridge --link PATH --port-file FILE\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStop;  // no SA_RESTART: a stop interrupts the waits
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Bridge bridge(link);
    const std::string first = bridge.Handle("start");
    if (first != "ok") {
        std::fprintf(stderr, "sim_bridge: %s\n", first.c_str());
        return 1;
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        !WriteFileAtomically(portFile, std::to_string(ntohs(addr.sin_port)) + "\n")) {
        std::fprintf(stderr, "sim_bridge: listening: %s\n", std::strerror(errno));
        bridge.Stop();
        return 1;
    }

    while (!stopRequested) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "sim_bridge: accept: %s\n", std::strerror(errno));
            break;
        }
        Serve(client, bridge);
        close(client);
    }
    close(listener);
    bridge.Stop();
    unlink(link.c_str());
    return 0;
}
