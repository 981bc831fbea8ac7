#pragma once

// A scripted FTP server on 127.0.0.1 for replies a real server will not
// produce: split, merged, malformed or hostile. It accepts one connection
// and plays its script: each step waits for one command line from the
// client (unless the step expects none) and then writes its chunks, with a
// short pause between chunks so that each arrives in a read of its own.
// Every line the client sent is recorded.
//
// With certificate files it speaks TLS as well: a step marked startTls runs
// the server's handshake on the control connection after its chunks, and
// the lines and chunks after it go through TLS (a raw step's chunks
// bypass it). ScriptedDataPort is a passive data connection for the steps'
// actions to drive.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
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
    // Runs after the chunks were written.
    std::function<void()> after = {};
    // After the chunks: the TLS handshake on the control connection.
    bool startTls = false;
    // The chunks go to the socket itself, past any TLS session.
    bool raw = false;
};

// The server's side of TLS for scripted servers.
struct ServerTls {
    std::string certificateFile;
    std::string keyFile;

    // A server context, or null when the files do not load.
    std::shared_ptr<SSL_CTX> context() const {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        if (!c || SSL_CTX_use_certificate_chain_file(c, certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(c);
            return nullptr;
        }
        return std::shared_ptr<SSL_CTX>(c, SSL_CTX_free);
    }
};

// Runs the server's handshake on a blocking fd; null on failure.
inline SSL* acceptTls(SSL_CTX* context, int fd) {
    if (!context)
        return nullptr;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

// A passive data port on 127.0.0.1 for scripted transfers; every call runs
// on the scripted server's thread (in step actions).
// A socket listening on a free port of 127.0.0.1, for one client; port
// gets its number. TLS writes to a client that went away must not end the
// test, so SIGPIPE is ignored from here on.
inline int listenOnLoopback(std::uint16_t& port) {
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener, 1);
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return listener;
}

class ScriptedDataPort {
public:
    explicit ScriptedDataPort(ServerTls tls = {}) : tls_(std::move(tls)) {
        listener_ = listenOnLoopback(port);
    }
    ~ScriptedDataPort() {
        drop();
        ::close(listener_);
    }

    std::string pasv() const {
        return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," +
               std::to_string(port & 255) + ").\r\n";
    }

    std::string epsv() const {
        return "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n";
    }

    // Takes the client's data connection (with the TLS handshake when
    // withTls); false when none came within 5 s.
    bool accept(bool withTls = false) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        fd_ = ::accept(listener_, nullptr, nullptr);
        if (fd_ < 0 || !withTls)
            return fd_ >= 0;
        if (!context_)
            context_ = tls_.context();
        ssl_ = acceptTls(context_.get(), fd_);
        return ssl_ != nullptr;
    }
    void send(const std::string& bytes) {
        if (ssl_)
            SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        else
            ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // What the client sends until it closes its side (an upload), or
    // until 5 s pass without a byte; without TLS.
    std::string receive() {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return out;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Bytes written past the TLS session (half a record, garbage).
    void sendRaw(const std::string& bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // The TLS close_notify.
    void closeNotify() {
        if (ssl_)
            SSL_shutdown(ssl_);
    }
    // Closes; reset: with an RST instead of a FIN.
    void close(bool reset = false) {
        if (fd_ >= 0 && reset) {
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        drop();
    }

    std::uint16_t port = 0;

private:
    void drop() {
        if (ssl_)
            SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    ServerTls tls_;
    std::shared_ptr<SSL_CTX> context_;
    int listener_ = -1;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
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

// One script for each connection the client makes, in order.
struct ScriptPerConnection {
    std::vector<std::vector<ScriptStep>> scripts;
};

class ScriptedFtpServer {
public:
    static constexpr int kWaitMs = 5000;
    // What a server without extensions answers to FEAT.
    static constexpr char kNoFeatures[] = "502 Command not implemented\r\n";

    // featReply answers every FEAT outside the script, which then neither
    // counts it as a step nor records it; empty: FEAT is a step like any.
    explicit ScriptedFtpServer(std::vector<ScriptStep> script, ServerTls tls = {},
                               std::string featReply = kNoFeatures)
        : ScriptedFtpServer(ScriptPerConnection{{std::move(script)}}, std::move(tls),
                            std::move(featReply)) {}

    explicit ScriptedFtpServer(ScriptPerConnection scripts, ServerTls tls = {},
                               std::string featReply = kNoFeatures)
        : scripts_(std::move(scripts.scripts)), tls_(std::move(tls)),
          featReply_(std::move(featReply)) {
        listener_ = listenOnLoopback(port);
        thread_ = std::thread([this] {
            for (const std::vector<ScriptStep>& script : scripts_) {
                if (!serve(script))
                    return;
            }
        });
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

    // The connections accepted so far.
    int connections() const { return connections_.load(); }

    std::uint16_t port = 0;

private:
    bool waitReadable(int fd) {
        if (ssl_ && SSL_pending(ssl_) > 0)
            return true;
        for (int waited = 0; waited < kWaitMs && !stop_; waited += 50) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }

    void write(int fd, const std::string& c, bool raw = false) {
        if (ssl_ && !raw)
            SSL_write(ssl_, c.data(), static_cast<int>(c.size()));
        else
            ::send(fd, c.data(), c.size(), MSG_NOSIGNAL);
    }

    // One line from the client, FEAT answered on the way; false when it
    // closed or went silent.
    bool readLine(int fd, std::string& pending) {
        for (;;) {
            if (!readAnyLine(fd, pending))
                return false;
            std::lock_guard lock(mutex_);
            const std::string& last = received_.back();
            if (featReply_.empty() || (last != "FEAT" && last != "feat"))
                return true;
            received_.pop_back();
            write(fd, featReply_);
        }
    }

    bool readAnyLine(int fd, std::string& pending) {
        while (pending.find('\n') == std::string::npos) {
            if (!waitReadable(fd))
                return false;
            char buf[512];
            const ssize_t n =
                ssl_ ? SSL_read(ssl_, buf, sizeof(buf)) : ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ)
                    continue;
                return false;
            }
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

    // Plays script on the next connection; false when none came.
    bool serve(const std::vector<ScriptStep>& script) {
        if (!waitReadable(listener_))
            return false;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return false;
        ++connections_;
        std::string pending;
        bool open = true;
        for (const ScriptStep& step : script) {
            if (step.waitsForCommand && !readLine(fd, pending)) {
                open = false;
                break;
            }
            if (step.action)
                step.action(received());
            for (size_t i = 0; i < step.chunks.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                write(fd, step.chunks[i], step.raw);
            }
            if (step.after)
                step.after();
            if (step.startTls) {
                context_ = tls_.context();
                ssl_ = acceptTls(context_.get(), fd);
                if (!ssl_) {
                    open = false;
                    break;
                }
            }
            if (step.close) {
                open = false;
                break;
            }
        }
        // Record whatever else the client sends until it hangs up.
        while (open && readLine(fd, pending)) {
        }
        if (ssl_)
            SSL_free(ssl_);
        ssl_ = nullptr;
        ::close(fd);
        return true;
    }

    std::vector<std::vector<ScriptStep>> scripts_;
    ServerTls tls_;
    std::string featReply_;
    std::shared_ptr<SSL_CTX> context_;
    SSL* ssl_ = nullptr; // the control connection's TLS, on the server thread
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

} // namespace tarn::test
