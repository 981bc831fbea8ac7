#include "sftp/SftpConnector.h"

#include "sftp/SftpConnection.h"

#include <QObject>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::sftp {
namespace {

// Resolves host and connects to it, trying every address until one
// answers. BLOCKING (name lookup and connect), on the connector thread only;
// the whole attempt ends by deadline. Answers the socket or -1 with errno
// and a text.
int connectTcp(const std::string& host, std::uint16_t port, int timeoutMs, int& error,
               std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        error = EINVAL;
        text = std::string("Cannot resolve ") + host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    error = ECONNREFUSED;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        const int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            error = errno;
            continue;
        }
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = errno;
            ::close(s);
            continue;
        }
        pollfd p{s, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (ready <= 0) {
            error = ETIMEDOUT;
        } else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            error = soError != 0 ? soError : errno;
        } else {
            // Requests are small packets sent one per reply; Nagle's delay
            // would hold each until the server acknowledged the last.
            const int on = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            fd = s;
            break;
        }
        ::close(s);
    }
    ::freeaddrinfo(found);
    if (fd < 0)
        text = std::string(std::strerror(error));
    return fd;
}

// A socket descriptor that closes itself unless taken.
struct SocketHandle {
    int fd = -1;
    SocketHandle() = default;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

SftpConnector::SftpConnector(QObject* context, std::function<void()> onDeadline)
    : context_(context), deadline_(new QTimer(context)) {
    deadline_->setSingleShot(true);
    QObject::connect(deadline_, &QTimer::timeout, context_, std::move(onDeadline));
}

SftpConnector::~SftpConnector() {
    if (connector_.joinable())
        connector_.join();
    for (std::thread& t : retired_connectors_)
        t.join();
}

void SftpConnector::teardown() {
    delete std::exchange(deadline_, nullptr);
}

void SftpConnector::armDeadline() {
    if (deadline_)
        deadline_->start(kSftpConnectTimeoutMs);
}

void SftpConnector::stopDeadline() {
    if (deadline_)
        deadline_->stop();
}

void SftpConnector::connect(std::string host, std::uint16_t port, Post post,
                            std::function<void(int, int, const std::string&)> done) {
    // An earlier attempt may still be resolving or connecting; it is joined
    // when the connector goes, and its result is stale.
    if (connector_.joinable())
        retired_connectors_.push_back(std::move(connector_));
    armDeadline();
    // Name lookup and the TCP connect block; they run beside the loop.
    connector_ =
        std::thread([host = std::move(host), port, post = std::move(post), done = std::move(done)] {
            int error = 0;
            std::string text;
            // Closed with the last copy unless done took it over: a stale
            // result, or one still queued when the connection goes.
            auto socket = std::make_shared<SocketHandle>();
            socket->fd = connectTcp(host, port, kSftpConnectTimeoutMs, error, text);
            post([socket, error, text, done] { done(std::exchange(socket->fd, -1), error, text); });
        });
}

void SftpConnector::ask(const HostKeyQuestion& question, const HostKeyPrompter& prompter, Post post,
                        std::function<void(HostKeyAnswer)> answer) {
    stopDeadline();
    const std::uint64_t serial = ++question_serial_;
    auto answered = std::make_shared<std::once_flag>();
    // The reply may come after the connection is gone: post then drops it.
    auto deliver = [this, post = std::move(post), serial, answered,
                    answer = std::move(answer)](HostKeyAnswer a) {
        std::call_once(*answered, [&] {
            post([this, serial, a, answer] {
                if (serial != question_serial_)
                    return;
                armDeadline();
                answer(a);
            });
        });
    };
    QTimer::singleShot(kHostKeyAnswerTimeoutMs, context_,
                       [deliver] { deliver(HostKeyAnswer::Cancel); });
    prompter(question, deliver);
}

} // namespace tarn::sftp
