// A TCP proxy that makes the loopback behave like a link with a round-trip
// time: every chunk read on one side is written to the other side a fixed
// delay later (the same delay each way), in order, with no limit on the rate
// other than the machine's. Each direction is a queue of chunks stamped with
// the time they are due; nothing sleeps, so a stream keeps its throughput and
// only its latency grows. A new connection reaches the target three one-way
// delays after the client opened it (SYN, SYN-ACK, ACK), so a protocol that
// opens a connection per file (FTP's data connections) pays the handshake as
// on a real link. With --delay-ms 0 it is a plain relay.
//
//   delay_proxy [--delay-ms MS] [--listen HOST] [--target HOST] PORTS...
//
// PORTS is FIRST[-LAST][:TARGET]: listen on HOST:FIRST..LAST and forward each
// port one-to-one to the target host's TARGET.. (by default the same port
// numbers). An FTP server's passive port range is forwarded that way: the
// server listens on the target host and announces the proxy's host in its
// passive replies, so the data connections pass through the proxy as well.
// Prints "listening" on standard output once every port is bound.
//
// Used by bench/parallel; not part of Tarn.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 256 * 1024;
// The bytes one direction may hold in flight; a rate of 3 GB/s at 10 ms needs
// 30 MB. Beyond it the proxy stops reading, and TCP's own flow control holds
// the sender back.
constexpr size_t kMaxQueued = 64 * 1024 * 1024;
constexpr int kMaxEvents = 64;
constexpr int kMaxDelayMs = 10000;
// SYN, SYN-ACK and ACK: the server accepts three one-way delays after the
// client's connect began.
constexpr int kHandshakeTrips = 3;

enum class ChunkKind { Data, End, Reset };

struct Chunk {
    Clock::time_point due;
    ChunkKind kind = ChunkKind::Data;
    std::vector<char> bytes;
    size_t sent = 0;
};

// One way of a connection: read from `from`, written to `to` when due.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    size_t queued = 0;      // data bytes in the queue
    bool readDone = false;  // the end or a reset was read from `from`
    bool writeDone = false; // the end was passed on to `to`
    bool blocked = false;   // `to` took less than offered; wait until it is writable
};

struct Connection;

// What an epoll event refers to.
struct Endpoint {
    enum class Kind { Listener, Client, Server, Timer } kind;
    Connection* connection = nullptr;
    int fd = -1;
    uint16_t targetPort = 0;
    uint32_t interest = 0;
    bool watched = false;
};

struct Connection {
    Endpoint client{Endpoint::Kind::Client};
    Endpoint server{Endpoint::Kind::Server};
    Clock::time_point connectAt;
    bool connecting = false;
    bool connected = false;
    bool dead = false;
    Direction up;   // client to server
    Direction down; // server to client
};

struct Options {
    int delayMs = 10;
    in_addr listen{};
    in_addr target{};
    struct Range {
        uint16_t first, last, target;
    };
    std::vector<Range> ranges;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "delay_proxy: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "delay_proxy: %s\nusage: delay_proxy [--delay-ms MS] [--listen HOST] "
                 "[--target HOST] FIRST[-LAST][:TARGET]...\n",
                 why);
    std::exit(2);
}

std::optional<long> number(std::string_view text, long low, long high) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    inet_pton(AF_INET, "127.0.0.1", &options.listen);
    inet_pton(AF_INET, "127.0.0.1", &options.target);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--delay-ms" && hasValue) {
            auto ms = number(argv[++i], 0, kMaxDelayMs);
            if (!ms)
                usage("--delay-ms takes 0 to 10000");
            options.delayMs = static_cast<int>(*ms);
        } else if ((arg == "--listen" || arg == "--target") && hasValue) {
            in_addr* address = arg == "--listen" ? &options.listen : &options.target;
            if (inet_pton(AF_INET, argv[++i], address) != 1)
                usage("not an IPv4 address");
        } else {
            auto colon = arg.find(':');
            std::string_view ports = arg.substr(0, colon);
            auto dash = ports.find('-');
            auto first = number(ports.substr(0, dash), 1, 65535);
            auto last =
                dash == std::string_view::npos ? first : number(ports.substr(dash + 1), 1, 65535);
            auto target =
                colon == std::string_view::npos ? first : number(arg.substr(colon + 1), 1, 65535);
            if (!first || !last || !target || *last < *first || *target + (*last - *first) > 65535)
                usage("a port range is FIRST[-LAST][:TARGET]");
            options.ranges.push_back({static_cast<uint16_t>(*first), static_cast<uint16_t>(*last),
                                      static_cast<uint16_t>(*target)});
        }
    }
    if (options.ranges.empty())
        usage("no ports to forward");
    return options;
}

void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes with a reset rather than an orderly end, as the peer that failed did.
void closeWithReset(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

class Proxy {
public:
    explicit Proxy(Options options) : options_(std::move(options)), delay_(options_.delayMs) {}

    void listenAll() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        timer_.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (epoll_ < 0 || timer_.fd < 0)
            fail("epoll");
        watch(timer_, EPOLLIN);
        for (const auto& range : options_.ranges) {
            for (int port = range.first; port <= range.last; ++port)
                listenOn(static_cast<uint16_t>(port),
                         static_cast<uint16_t>(range.target + (port - range.first)));
        }
    }

    [[noreturn]] void run() {
        epoll_event events[kMaxEvents];
        for (;;) {
            armTimer();
            int n = epoll_wait(epoll_, events, kMaxEvents, -1);
            if (n < 0 && errno != EINTR)
                fail("epoll_wait");
            for (int i = 0; i < n; ++i)
                handle(*static_cast<Endpoint*>(events[i].data.ptr), events[i].events);
            auto now = Clock::now();
            for (auto& c : connections_)
                pump(*c, now);
            std::erase_if(connections_, [this](const auto& c) { return reap(*c); });
        }
    }

private:
    void watch(Endpoint& e, uint32_t interest) {
        epoll_event ev{};
        ev.events = interest;
        ev.data.ptr = &e;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, e.fd, &ev) < 0)
            fail("epoll_ctl");
        e.interest = interest;
        e.watched = true;
    }

    // With nothing to wait for, the socket leaves the epoll set: a hung-up
    // socket would otherwise wake the loop again and again.
    void setInterest(Endpoint& e, uint32_t interest) {
        if (e.fd < 0 || (e.watched && e.interest == interest) || (!e.watched && interest == 0))
            return;
        if (interest == 0) {
            if (epoll_ctl(epoll_, EPOLL_CTL_DEL, e.fd, nullptr) < 0)
                fail("epoll_ctl");
            e.watched = false;
            return;
        }
        if (!e.watched) {
            watch(e, interest);
            return;
        }
        epoll_event ev{};
        ev.events = interest;
        ev.data.ptr = &e;
        if (epoll_ctl(epoll_, EPOLL_CTL_MOD, e.fd, &ev) < 0)
            fail("epoll_ctl");
        e.interest = interest;
    }

    void listenOn(uint16_t port, uint16_t targetPort) {
        auto& l = listeners_.emplace_back(std::make_unique<Endpoint>(Endpoint::Kind::Listener));
        l->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        l->targetPort = targetPort;
        int one = 1;
        setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr = options_.listen;
        if (bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(l->fd, 128) < 0) {
            std::fprintf(stderr, "delay_proxy: port %u: %s\n", port, std::strerror(errno));
            std::exit(1);
        }
        watch(*l, EPOLLIN);
    }

    void handle(Endpoint& e, uint32_t events) {
        switch (e.kind) {
        case Endpoint::Kind::Listener:
            accept(e);
            return;
        case Endpoint::Kind::Timer: {
            armed_.reset();
            uint64_t expirations = 0;
            [[maybe_unused]] auto n = read(e.fd, &expirations, sizeof expirations);
            return;
        }
        case Endpoint::Kind::Client:
        case Endpoint::Kind::Server:
            break;
        }
        Connection& c = *e.connection;
        if (c.dead)
            return;
        bool isClient = e.kind == Endpoint::Kind::Client;
        if (!isClient && c.connecting) {
            finishConnect(c);
            return;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            readFrom(isClient ? c.up : c.down, c.connected);
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            (isClient ? c.down : c.up).blocked = false;
    }

    void accept(Endpoint& listener) {
        for (;;) {
            int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    std::fprintf(stderr, "delay_proxy: accept: %s\n", std::strerror(errno));
                return;
            }
            setNoDelay(fd);
            auto& c = connections_.emplace_back(std::make_unique<Connection>());
            c->client.connection = c.get();
            c->client.fd = fd;
            c->server.connection = c.get();
            c->server.targetPort = listener.targetPort;
            c->connectAt = Clock::now() + kHandshakeTrips * delay_;
            c->up.from = fd;
            c->down.to = fd;
            watch(c->client, EPOLLIN);
        }
    }

    void startConnect(Connection& c) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::fprintf(stderr, "delay_proxy: socket: %s\n", std::strerror(errno));
            kill(c);
            return;
        }
        setNoDelay(fd);
        c.server.fd = fd;
        c.up.to = fd;
        c.down.from = fd;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(c.server.targetPort);
        a.sin_addr = options_.target;
        c.connecting = true;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            watch(c.server, EPOLLIN);
            c.connecting = false;
            c.connected = true;
            return;
        }
        if (errno != EINPROGRESS) {
            std::fprintf(stderr, "delay_proxy: connect to port %u: %s\n", c.server.targetPort,
                         std::strerror(errno));
            kill(c);
            return;
        }
        watch(c.server, EPOLLOUT);
    }

    void finishConnect(Connection& c) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.server.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            std::fprintf(stderr, "delay_proxy: connect to port %u: %s\n", c.server.targetPort,
                         std::strerror(error));
            kill(c);
            return;
        }
        c.connecting = false;
        c.connected = true;
    }

    // Without a delay, what the other side takes at once is written straight
    // from the read buffer; only the rest is queued.
    void readFrom(Direction& d, bool connected) {
        if (d.readDone)
            return;
        bool direct = delay_.count() == 0 && connected;
        // A few reads per wake-up, so that one busy stream does not starve the others.
        for (int round = 0; round < 4 && d.queued < kMaxQueued; ++round) {
            ssize_t n = recv(d.from, buffer_.data(), buffer_.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            Chunk chunk;
            chunk.due = Clock::now() + delay_;
            if (n <= 0) {
                chunk.kind = n == 0 ? ChunkKind::End : ChunkKind::Reset;
                d.readDone = true;
                d.queue.push_back(std::move(chunk));
                return;
            }
            size_t sent = 0;
            if (direct && d.queue.empty() && !d.blocked)
                sent = sendNow(d, static_cast<size_t>(n));
            if (sent < static_cast<size_t>(n)) {
                chunk.bytes.assign(buffer_.data() + sent, buffer_.data() + n);
                d.queued += chunk.bytes.size();
                d.queue.push_back(std::move(chunk));
            }
            if (static_cast<size_t>(n) < buffer_.size())
                return;
        }
    }

    // The bytes of the read buffer `to` took; on an error none, and the queue's
    // flush meets the error again.
    size_t sendNow(Direction& d, size_t size) {
        ssize_t n = send(d.to, buffer_.data(), size, MSG_NOSIGNAL);
        if (n < 0)
            return 0;
        if (static_cast<size_t>(n) < size)
            d.blocked = true;
        return static_cast<size_t>(n);
    }

    // Writes what is due; false when the connection must go.
    bool flush(Direction& d, Clock::time_point now) {
        while (!d.blocked && !d.queue.empty() && d.queue.front().due <= now) {
            Chunk& head = d.queue.front();
            if (head.kind == ChunkKind::Reset)
                return false;
            if (head.kind == ChunkKind::End) {
                shutdown(d.to, SHUT_WR);
                d.writeDone = true;
                d.queue.pop_front();
                continue;
            }
            ssize_t n = send(d.to, head.bytes.data() + head.sent, head.bytes.size() - head.sent,
                             MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    d.blocked = true;
                    return true;
                }
                return false;
            }
            head.sent += static_cast<size_t>(n);
            if (head.sent < head.bytes.size()) {
                d.blocked = true;
                return true;
            }
            d.queued -= head.bytes.size();
            d.queue.pop_front();
        }
        return true;
    }

    void pump(Connection& c, Clock::time_point now) {
        if (c.dead)
            return;
        if (!c.connected && !c.connecting && c.connectAt <= now)
            startConnect(c);
        if (c.dead)
            return;
        if (c.connected && (!flush(c.up, now) || !flush(c.down, now))) {
            kill(c);
            return;
        }
        if (c.up.writeDone && c.down.writeDone) {
            close(c.client.fd);
            close(c.server.fd);
            c.client.fd = c.server.fd = -1;
            c.dead = true;
            return;
        }
        auto interest = [](const Direction& in, const Direction& out) {
            uint32_t events = 0;
            if (!in.readDone && in.queued < kMaxQueued)
                events |= EPOLLIN;
            if (out.blocked)
                events |= EPOLLOUT;
            return events;
        };
        setInterest(c.client, interest(c.up, c.down));
        if (c.connected)
            setInterest(c.server, interest(c.down, c.up));
    }

    // Either side failed: both get a reset.
    void kill(Connection& c) {
        for (Endpoint* e : {&c.client, &c.server}) {
            if (e->fd >= 0)
                closeWithReset(e->fd);
            e->fd = -1;
        }
        c.dead = true;
    }

    bool reap(const Connection& c) const { return c.dead; }

    // Wakes the loop when the next chunk or connect falls due.
    void armTimer() {
        std::optional<Clock::time_point> next;
        auto consider = [&next](Clock::time_point t) {
            if (!next || t < *next)
                next = t;
        };
        for (const auto& c : connections_) {
            if (!c->connected && !c->connecting)
                consider(c->connectAt);
            if (!c->connected)
                continue;
            for (const Direction* d : {&c->up, &c->down}) {
                if (!d->blocked && !d->queue.empty())
                    consider(d->queue.front().due);
            }
        }
        // Without anything due the timer stays as it is: a wake-up too many
        // costs less than a system call on every pass.
        if (!next || next == armed_)
            return;
        armed_ = next;
        // A zero time would disarm the timer.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::max(next->time_since_epoch(), std::chrono::nanoseconds(1)))
                      .count();
        itimerspec due{};
        due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (timerfd_settime(timer_.fd, TFD_TIMER_ABSTIME, &due, nullptr) < 0)
            fail("timerfd_settime");
    }

    Options options_;
    std::chrono::milliseconds delay_;
    std::optional<Clock::time_point> armed_; // when the timer fires next, if set
    int epoll_ = -1;
    Endpoint timer_{Endpoint::Kind::Timer};
    std::vector<std::unique_ptr<Endpoint>> listeners_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::vector<char> buffer_ = std::vector<char>(kReadSize);
};

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The kernel may otherwise fire the timer up to 50 us late, on every chunk.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Proxy proxy(parse(argc, argv));
    proxy.listenAll();
    std::printf("listening\n");
    std::fflush(stdout);
    proxy.run();
}
