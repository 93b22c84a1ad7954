// The Windows tests' line to the simulated sensor: the control port of
// sim_bridge (tests/windows/sim_bridge.cpp), named by ZM4_SIM_CONTROL
// ("127.0.0.1:PORT"); the simulator's COM port is named by ZM4_SIM_PORT.
//
//   SimControl sim;
//   ASSERT_TRUE(sim.Connect()) << sim.Error();
//   sim.Command("start --rate 115200");   // "ok"
//   sim.Command("silent on");
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <cstdlib>
#include <string>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace zm4::test {

// The simulator's COM port, or "" when no simulator is served.
inline std::string SimPortName() {
    const char* name = std::getenv("ZM4_SIM_PORT");
    return name != nullptr ? name : "";
}

class SimControl {
public:
    SimControl() = default;
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;
    ~SimControl() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        if (started_) WSACleanup();
    }

    bool Connect() {
        const char* where = std::getenv("ZM4_SIM_CONTROL");
        if (where == nullptr) return Fail("ZM4_SIM_CONTROL is not set");
        const std::string text = where;
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return Fail("ZM4_SIM_CONTROL is not host:port");
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return Fail("WSAStartup");
        started_ = true;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(text.substr(0, colon).c_str(), text.substr(colon + 1).c_str(), &hints, &found) != 0)
            return Fail("cannot resolve " + text);
        socket_ = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        const bool connected =
            socket_ != INVALID_SOCKET && connect(socket_, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
        freeaddrinfo(found);
        if (!connected) return Fail("cannot connect to " + text);
        // The programs a test starts do not hold the control line.
        SetHandleInformation(reinterpret_cast<HANDLE>(socket_), HANDLE_FLAG_INHERIT, 0);
        // A reply that never comes fails the command instead of hanging
        // the test; a fresh simulator announces itself well within this.
        DWORD limitMs = 20000;
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
        return true;
    }

    // Send one line, return the reply line ("" when none came).
    std::string Command(const std::string& line) {
        if (socket_ == INVALID_SOCKET) return {};
        const std::string text = line + "\n";
        if (send(socket_, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size())) return {};
        for (;;) {
            const size_t eol = pending_.find('\n');
            if (eol != std::string::npos) {
                std::string reply = pending_.substr(0, eol);
                pending_.erase(0, eol + 1);
                return reply;
            }
            char buf[512];
            const int n = recv(socket_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    const std::string& Error() const { return error_; }

private:
    bool Fail(const std::string& what) {
        error_ = what;
        return false;
    }

    SOCKET socket_ = INVALID_SOCKET;
    bool started_ = false;
    std::string pending_;
    std::string error_;
};

}  // namespace zm4::test
