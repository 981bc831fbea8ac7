#pragma once

// Runs a server program from the tests: on a free port of 127.0.0.1, in a
// temporary directory, with a configuration the test writes; stopped when
// the object goes away.

#include "tests/support/ChildProcess.h"

#include <QStringList>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarn::test {

// A port of 127.0.0.1 nobody listens on at this moment.
inline std::uint16_t freeLocalPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// True when this machine has the IPv6 loopback address ::1.
inline bool haveIpv6Loopback() {
    const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

// True once something accepts connections on 127.0.0.1:port (on ::1 with
// ipv6).
inline bool waitForListener(std::uint16_t port, int timeoutMs, bool ipv6 = false) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(port);
        const bool up = ipv6 ? ::connect(s, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) == 0
                             : ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(s);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { stop(); }

    // Starts program with args and waits until it listens on port (of ::1
    // with ipv6).
    bool start(const QString& program, const QStringList& args, std::uint16_t port,
               bool ipv6 = false) {
        stop();
        std::vector<std::string> arguments;
        for (const QString& a : args)
            arguments.push_back(a.toStdString());
        ChildOptions options;
        options.directory = dir();
        options.outputFile = dir() + "/output.log";
        if (!process_.start(program.toStdString(), arguments, options))
            return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (waitForListener(port, 100, ipv6))
                return true;
            if (!process_.running())
                return false; // it ended: output() says why
        }
        return false;
    }

    void stop() {
        if (!process_.running())
            return;
        process_.signal(SIGTERM);
        if (process_.wait(3000) < 0 && process_.running()) {
            process_.signal(SIGKILL);
            process_.wait(3000);
        }
    }

    // Kills the process and the children it forked (a server's sessions)
    // at once, as a crash would.
    void killWithChildren() {
        if (!process_.running())
            return;
        const pid_t pid = process_.pid();
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                               "/children");
        for (long child = 0; children >> child;)
            ::kill(static_cast<pid_t>(child), SIGKILL);
        process_.signal(SIGKILL);
        process_.wait(3000);
    }

    // What the program wrote to its standard output and error so far.
    std::string output() const {
        std::ifstream in(dir() + "/output.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir() const { return dir_.path().toStdString(); }

private:
    QTemporaryDir dir_;
    ChildProcess process_;
};

} // namespace tarn::test
