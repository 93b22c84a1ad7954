// The simulated sensor as a child process of a test.
//
//   SimProcess sim;
//   ASSERT_TRUE(sim.start({"--type", "3"})) << sim.error();
//   open sim.path() ...; sim.command("bcc bad"); sim.stats()["p?"] ...
//
// start() waits (bounded) for the simulator to announce its device; stop()
// ends it by pid with SIGTERM, then SIGKILL if it does not go; the destructor
// stops it too. Every wait is bounded and polls, none sleeps.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <vector>

#include "serial/clock.h"

#ifndef ZM4SIM_PATH
#error "ZM4SIM_PATH must name the simulator (zm4_test defines it)"
#endif

namespace zm4::test {

class SimProcess {
public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { stop(); }

    // Launch the simulator with args and wait for its device path.
    bool start(const std::vector<std::string>& args = {}, int timeoutMs = 5000) {
        stop();
        error_.clear();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return fail("pipe");
        }
        std::vector<std::string> argv0{ZM4SIM_PATH};
        argv0.insert(argv0.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv0) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (pid_ < 0) {
            close(in[1]);
            close(out[0]);
            return fail("fork");
        }
        toSim_ = in[1];
        fromSim_ = out[0];
        if (!readLine(path_, timeoutMs)) {
            error_ = "the simulator did not announce its device";
            stop();
            return false;
        }
        return true;
    }

    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }
    // The exit status from waitpid after stop(), or -1.
    int status() const { return status_; }

    // Send one control line, return its reply line ("" when none came).
    std::string command(const std::string& line, int timeoutMs = 2000) {
        if (toSim_ < 0) return {};
        std::string text = line + "\n";
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = write(toSim_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return {};
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        std::string reply;
        if (!readLine(reply, timeoutMs)) return {};
        return reply;
    }

    // The counters as key -> value.
    std::map<std::string, std::string> stats() {
        std::map<std::string, std::string> m;
        std::string line = command("stats");
        size_t i = 0;
        while (i < line.size()) {
            size_t j = line.find(' ', i);
            if (j == std::string::npos) j = line.size();
            std::string pair = line.substr(i, j - i);
            size_t eq = pair.find('=');
            if (eq != std::string::npos) m[pair.substr(0, eq)] = pair.substr(eq + 1);
            i = j + 1;
        }
        return m;
    }

    // One counter as a number (0 when missing).
    uint64_t counter(const std::string& key) {
        auto m = stats();
        auto it = m.find(key);
        return it == m.end() ? 0 : std::stoull(it->second);
    }

    // Ask for the counters until done(counters) holds; false after timeoutMs.
    bool waitFor(const std::function<bool(std::map<std::string, std::string>&)>& done, int timeoutMs = 2000) {
        const int64_t end = nowMs() + timeoutMs;
        do {
            auto m = stats();
            if (m.empty()) return false;
            if (done(m)) return true;
        } while (nowMs() < end);
        return false;
    }

    // End the simulator with sig; true when it exited by itself in time.
    bool stop(int sig = SIGTERM, int timeoutMs = 3000) {
        if (pid_ <= 0) return false;
        kill(pid_, sig);
        // It closes its standard output when it exits: wait for that.
        bool exited = false;
        const int64_t end = nowMs() + timeoutMs;
        char buf[256];
        while (true) {
            int64_t left = end - nowMs();
            if (left <= 0) break;
            pollfd p{fromSim_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = read(fromSim_, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                exited = true;
                break;
            }
        }
        if (!exited) kill(pid_, SIGKILL);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = st;
        pid_ = -1;
        closeFd(toSim_);
        closeFd(fromSim_);
        buffer_.clear();
        return exited;
    }

private:
    // Signed, for deadlines that may lie in the past.
    static int64_t nowMs() { return static_cast<int64_t>(MonotonicMs()); }

    static void closeFd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    bool fail(const char* what) {
        error_ = std::string(what) + ": " + std::strerror(errno);
        return false;
    }

    bool readLine(std::string& line, int timeoutMs) {
        const int64_t end = nowMs() + timeoutMs;
        while (true) {
            size_t eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                return true;
            }
            int64_t left = end - nowMs();
            if (left <= 0) return false;
            pollfd p{fromSim_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            char buf[4096];
            ssize_t n = read(fromSim_, buf, sizeof buf);
            if (n == 0) return false;
            if (n > 0) buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int toSim_ = -1;
    int fromSim_ = -1;
    int status_ = -1;
    std::string path_;
    std::string buffer_;
    std::string error_;
};

}  // namespace zm4::test
