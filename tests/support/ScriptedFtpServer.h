#pragma once

// A scripted FTP server on 127.0.0.1 for replies a real server will not
// produce: split, merged, malformed or hostile. It accepts one connection
// and plays its script: each step waits for one command line from the
// client (unless the step expects none) and then writes its chunks, with a
// short pause between chunks so that each arrives in a read of its own.
// Every line the client sent is recorded.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn::test {

struct ScriptStep {
    // The step waits for a command; none for a step that writes at once
    // (the greeting).
    bool waitsForCommand = true;
    std::vector<std::string> chunks;
    // Close the connection after the chunks.
    bool close = false;
    // Runs before the chunks are written, with the command lines so far.
    std::function<void(const std::vector<std::string>&)> action = {};
};

// Shorthands: a greeting, a reply to the next command, a hang-up.
inline ScriptStep greet(std::string text) {
    return {false, {std::move(text)}, false};
}
inline ScriptStep reply(std::string text) {
    return {true, {std::move(text)}, false};
}
inline ScriptStep replyInPieces(std::vector<std::string> chunks) {
    return {true, std::move(chunks), false};
}
inline ScriptStep hangUp(bool afterCommand = true) {
    return {afterCommand, {}, true};
}

class ScriptedFtpServer {
public:
    static constexpr int kWaitMs = 5000;

    explicit ScriptedFtpServer(std::vector<ScriptStep> script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(listener_, 1);
        socklen_t len = sizeof(a);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedFtpServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    // The command lines received so far, without their line ends.
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::uint16_t port = 0;

private:
    bool waitReadable(int fd) {
        for (int waited = 0; waited < kWaitMs && !stop_; waited += 50) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }

    // One line from the client; false when it closed or went silent.
    bool readLine(int fd, std::string& pending) {
        while (pending.find('\n') == std::string::npos) {
            if (!waitReadable(fd))
                return false;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return false;
            pending.append(buf, static_cast<size_t>(n));
        }
        const size_t end = pending.find('\n');
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pending.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        received_.push_back(line);
        return true;
    }

    void run() {
        if (!waitReadable(listener_))
            return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string pending;
        bool open = true;
        for (const ScriptStep& step : script_) {
            if (step.waitsForCommand && !readLine(fd, pending)) {
                open = false;
                break;
            }
            if (step.action)
                step.action(received());
            for (size_t i = 0; i < step.chunks.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                ::send(fd, step.chunks[i].data(), step.chunks[i].size(), MSG_NOSIGNAL);
            }
            if (step.close) {
                open = false;
                break;
            }
        }
        // Record whatever else the client sends until it hangs up.
        while (open && readLine(fd, pending)) {
        }
        ::close(fd);
    }

    std::vector<ScriptStep> script_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

} // namespace tarn::test
