// A mosquitto broker and a subscriber for tests and benchmarks:
//
//   MqttBroker broker;                      // a folder and a free loopback port
//   broker.AddUser("u", "pw");              // optional: logins required
//   ASSERT_TRUE(broker.Start());            // a child process, ready when it accepts
//   MqttSubscriber sub("lab/zm4", broker.port(), "sub-id");
//   ASSERT_TRUE(sub.Ready());
//   sub.WaitForMessage([](const MqttReceived& m) { ... }, 10000);
//
// The broker is started as a child and stopped by pid (SIGTERM, then waited
// for); every wait is bounded and looks at a condition, none sleeps.
#pragma once

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "serial/clock.h"

namespace zm4::test {

// A free loopback TCP port (bound and let go again).
inline int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

inline bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Runs a program; its exit status (-1 when it did not exit normally).
inline int RunProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// mosquitto on a loopback port with its own configuration in a folder of
// its own; started as a child and stopped by pid. It keeps its sessions
// across a restart (persistence in the folder).
class MqttBroker {
public:
    MqttBroker() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zm4broker.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
        port_ = FreePort();
    }
    ~MqttBroker() {
        Stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }

    // A user that must log in; anonymous clients are refused then.
    bool AddUser(const std::string& user, const std::string& password) {
        passwords_ = dir_ + "/passwords";
        return RunProgram({"mosquitto_passwd", "-b", "-c", passwords_, user, password}) == 0;
    }

    // The listener takes TLS only, with this certificate and key (PEM).
    void UseTls(const std::string& certfile, const std::string& keyfile) {
        certfile_ = certfile;
        keyfile_ = keyfile;
    }

    bool Start() {
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n";
        if (!certfile_.empty()) conf << "certfile " << certfile_ << "\nkeyfile " << keyfile_ << "\n";
        conf
            // As root it would change to the user mosquitto, which cannot
            // write here.
            << "user root\n"
            << "persistence true\npersistence_location " << dir_ << "/\n"
            << "log_dest file " << dir_ << "/mosquitto.log\n";
        if (passwords_.empty())
            conf << "allow_anonymous true\n";
        else
            conf << "allow_anonymous false\npassword_file " << passwords_ << "\n";
        conf.close();
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("mosquitto", "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(), nullptr);
            _exit(127);
        }
        // Ready once it takes connections; bounded, and not past its exit.
        const int64_t end = static_cast<int64_t>(MonotonicMs()) + 10000;
        while (static_cast<int64_t>(MonotonicMs()) < end) {
            if (Accepts(port_)) return true;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            poll(nullptr, 0, 10);
        }
        return false;
    }

    // SIGTERM (it saves its sessions) and wait for the exit.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    std::string dir_;
    std::string passwords_;
    std::string certfile_, keyfile_;
    int port_ = -1;
    pid_t pid_ = -1;
};

struct MqttReceived {
    std::string topic, payload;
    bool retained;
};

// A subscriber to PREFIX/# at QoS 1 with a session the broker keeps
// (clean session off), so that what comes while it reconnects waits for it.
class MqttSubscriber {
public:
    MqttSubscriber(const std::string& prefix, int port, const std::string& id) : prefix_(prefix) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.c_str(), false, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) {
                auto* s = static_cast<MqttSubscriber*>(self);
                mosquitto_subscribe(m, nullptr, (s->prefix_ + "/#").c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<MqttSubscriber*>(self);
            std::lock_guard lock(s->mutex_);
            s->subscribed_ = true;
            s->changed_.notify_all();
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<MqttSubscriber*>(self);
            std::lock_guard lock(s->mutex_);
            s->messages_.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                 m->retain});
            s->changed_.notify_all();
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS &&
                     mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
    }
    ~MqttSubscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    // Subscribed, within a bound.
    bool Ready() {
        return connected_ && WaitFor([this] { return subscribed_; }, 10000);
    }
    // Until done() holds on the messages so far, at most timeoutMs; done runs
    // with the messages locked (it must not call Messages or Count).
    bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }
    bool WaitForMessage(const std::function<bool(const MqttReceived&)>& match, int timeoutMs) {
        return WaitForCount(match, 1, timeoutMs);
    }
    // Until at least n messages match.
    bool WaitForCount(const std::function<bool(const MqttReceived&)>& match, size_t n, int timeoutMs) {
        return WaitFor(
            [&] { return static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(), match)) >= n; },
            timeoutMs);
    }
    // How many messages so far match.
    size_t Count(const std::function<bool(const MqttReceived&)>& match) {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(), match));
    }
    std::vector<MqttReceived> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::string prefix_;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    std::vector<MqttReceived> messages_;
};

}  // namespace zm4::test
