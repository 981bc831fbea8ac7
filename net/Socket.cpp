/*
 * Wraps POSIX socket calls in reference-counted objects that keep a handle, state flags, the last
 * errno value and byte counters. Create or Wrap picks the plain or TLS class from the mode bits,
 * and the overloads for connecting, accepting, receiving and sending narrow down to ConnectTo,
 * AcceptFrom, plainReceive and plainSend. Calls on a socket without the valid flag return early
 * and leave last_error as it was; otherwise record stores the outcome of the system call. Name
 * lookups try literals first, so that the blocking resolver runs only for real host names. Close
 * clears the valid flag, which makes later calls harmless no-ops.
 */
#include "net/Socket.h"

#include "net/SecureSocket.h"
#include "net/SockManager.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarn {

namespace {

// Compares without regard to case for ASCII letters only, by hand, so the result does not depend
// on the locale. The length check comes first, so the loop never reads past the 9 characters of
// kLocal.
bool isLocalhost(const std::string& name) {
    static constexpr char kLocal[] = "localhost";
    if (name.size() != sizeof(kLocal) - 1)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kLocal[i])
            return false;
    }
    return true;
}

// ip is already in network byte order and is stored as it is, while port is in host order and is
// swapped here. Converting ip again would reverse the address on a little-endian machine.
sockaddr_in makeAddress(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ip;
    addr.sin_port = htons(port);
    return addr;
}

} // namespace

std::uint32_t literalAddress(const std::string& name) {
    in_addr parsed{};
    if (inet_aton(name.c_str(), &parsed) != 0)
        return parsed.s_addr;
    if (isLocalhost(name))
        return htonl(INADDR_LOOPBACK);
    return kNoAddress;
}

std::uint32_t resolveHostName(const std::string& name) {
    if (const std::uint32_t ip = literalAddress(name); ip != kNoAddress)
        return ip;
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // The order matters: an empty name is turned away before the resolver is asked, and result is
    // read only after getaddrinfo succeeded. Nothing needs freeing on this path.
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return kNoAddress;
    std::uint32_t ip = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return ip;
}

// An address that is not valid has family AF_UNSPEC, so it matches neither branch and gives 0.
std::uint16_t NetAddress::port() const {
    if (family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

// Does nothing on an address that is not valid, since there is no family to say where the port
// belongs.
void NetAddress::setPort(std::uint16_t port) {
    if (family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    else if (family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

bool NetAddress::sameHost(const NetAddress& other) const {
    if (!valid() || family() != other.family())
        return false;
    if (family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
    if (family() == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    return false;
}

std::string NetAddress::hostText() const {
    // INET6_ADDRSTRLEN has room for the longest text of either family with its terminating zero.
    // The empty start value is what an address that is not valid returns.
    char text[INET6_ADDRSTRLEN] = "";
    if (family() == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
                  sizeof(text));
    else if (family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
                  sizeof(text));
    return text;
}

NetAddress NetAddress::ipv4(std::uint32_t ip, std::uint16_t port) {
    NetAddress a;
    const sockaddr_in in = makeAddress(ip, port);
    std::memcpy(&a.storage, &in, sizeof(in));
    a.length = sizeof(in);
    return a;
}

NetAddress NetAddress::any(int family, std::uint16_t port) {
    // Any family other than AF_INET6, AF_UNSPEC included, falls back to the IPv4 wildcard.
    if (family != AF_INET6)
        return ipv4(htonl(INADDR_ANY), port);
    NetAddress a;
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(port);
    std::memcpy(&a.storage, &in6, sizeof(in6));
    a.length = sizeof(in6);
    return a;
}

NetAddress literalNetAddress(const std::string& name) {
    if (const std::uint32_t ip = literalAddress(name); ip != kNoAddress)
        return NetAddress::ipv4(ip, 0);
    std::string bare = name;
    // "[::1]" has 5 characters, so substr(1, 3) leaves "::1". "[]" fails the size test and is
    // passed on whole, which inet_pton then rejects.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET6, bare.c_str(), &in6.sin6_addr) != 1)
        return {};
    // The family is set only after parsing succeeded; with length it is what makes the copied
    // storage a usable address. The port stays 0 from the zeroed struct, for the caller to fill by
    // setPort.
    in6.sin6_family = AF_INET6;
    NetAddress a;
    std::memcpy(&a.storage, &in6, sizeof(in6));
    a.length = sizeof(in6);
    return a;
}

NetAddress resolveNetAddress(const std::string& name) {
    if (NetAddress literal = literalNetAddress(name); literal.valid())
        return literal;
    addrinfo hints{};
    // Either family is welcome here, unlike in resolveHostName, so the loop below has to check the
    // family of each entry.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return {};
    NetAddress a;
    for (const addrinfo* r = result; r; r = r->ai_next) {
        // Takes the first entry of a family the other NetAddress methods understand. The length
        // test keeps the copy inside storage. If no entry fits, a stays not valid.
        if ((r->ai_family == AF_INET || r->ai_family == AF_INET6) &&
            r->ai_addrlen <= sizeof(a.storage)) {
            std::memcpy(&a.storage, r->ai_addr, r->ai_addrlen);
            a.length = r->ai_addrlen;
            break;
        }
    }
    freeaddrinfo(result);
    return a;
}

Ref<XSOCKET> XSOCKET::Create(int family, int type, int tlsMode) {
    SOCKMANAGER::Initialize();
    // SOCK_CLOEXEC sets close-on-exec in the same call that makes the handle, so a program started
    // from another thread at that moment cannot inherit it.
    const int h = ::socket(family, type | SOCK_CLOEXEC, 0);
    // errno is saved at once because building the object may change it; it is put back at the end
    // so the caller can still read the error of socket().
    const int error = h < 0 ? errno : 0;
    const int flags = h < 0 ? 0 : sockflag::kNew;
    Ref<XSOCKET> s;
    if (tlsMode & (kTlsAutomatic | kTlsExplicit))
        s = makeRef<XSOCKET_impl_secured>(h < 0 ? kInvalidHandle : h, flags, tlsMode);
    else
        s = makeRef<XSOCKET_impl>(h < 0 ? kInvalidHandle : h, flags, tlsMode);
    if (error != 0)
        errno = error;
    return s;
}

// The flags start as kWrapped, without the blocking bit, because the handle's real mode is not
// queried. SetBlocking brings the flag and the handle into line.
Ref<XSOCKET> XSOCKET::Wrap(int handle, int tlsMode) {
    SOCKMANAGER::Initialize();
    if (tlsMode & (kTlsAutomatic | kTlsExplicit))
        return makeRef<XSOCKET_impl_secured>(handle, sockflag::kWrapped, tlsMode);
    return makeRef<XSOCKET_impl>(handle, sockflag::kWrapped, tlsMode);
}

// An invalid handle drops the flags passed in, so valid() is false from the start. EBADF stands in
// when errno is 0, so that such a socket never looks like a success through IsOk.
XSOCKET_impl::XSOCKET_impl(int h, int f, int tlsMode) : handle(h), flags(f), tls_mode(tlsMode) {
    if (handle == kInvalidHandle) {
        flags = 0;
        last_error = errno != 0 ? errno : EBADF;
    }
}

// Does nothing after an explicit Close. During destruction the call reaches this class's Close,
// not an override, so a derived class must finish its own work in its own destructor.
XSOCKET_impl::~XSOCKET_impl() {
    Close(SHUT_WR);
}

// Must directly follow the system call it reports on, since any call in between may overwrite
// errno. Success clears the previous error.
bool XSOCKET_impl::record(bool ok) {
    last_error = ok ? 0 : errno;
    return ok;
}

std::string XSOCKET_impl::GetErrorText() const {
    std::string text = systemErrorText(last_error);
    if (text.size() > 1023)
        text.resize(1023);
    return text;
}

// Relies on last_error, so it describes the latest recorded call only. A connect still under way
// counts as well, which ConnectTo uses.
bool XSOCKET_impl::WouldBlock() const {
    return last_error == EWOULDBLOCK || last_error == EAGAIN || InProgress();
}

bool XSOCKET_impl::InProgress() const {
    return last_error == EINPROGRESS || last_error == EALREADY;
}

void XSOCKET_impl::Close(int how) {
    if (!valid())
        return;
    // With lingering off, close() returns at once and the system sends any queued data in the
    // background. This must run while the flags still say valid, or SetLinger would refuse.
    SetLinger(false, 0);
    // After Close, last_error holds the result of shutdown, for example ENOTCONN on a socket that
    // was never connected. The handle is closed either way.
    record(::shutdown(handle, how) == 0);
    ::close(handle);
    flags = 0;
    handle = kInvalidHandle;
}

bool XSOCKET_impl::Bind(const char* host, std::uint16_t port) {
    if (!valid())
        return false;
    std::uint32_t ip = htonl(INADDR_ANY);
    if (host && *host) {
        ip = resolveHostName(host);
        if (ip == kNoAddress) {
            // The resolver does not report its failures through errno, so a code is set by hand.
            last_error = EINVAL;
            return false;
        }
    }
    const sockaddr_in addr = makeAddress(ip, port);
    return Bind(&addr);
}

bool XSOCKET_impl::Bind(const sockaddr_in* addr) {
    if (!valid())
        return false;
    // Port 0 lets the system choose a free port; GetLocalPort tells which one it was.
    const sockaddr_in any = makeAddress(htonl(INADDR_ANY), 0);
    const sockaddr_in* a = addr ? addr : &any;
    if (!record(::bind(handle, reinterpret_cast<const sockaddr*>(a), sizeof(*a)) == 0))
        return false;
    flags |= sockflag::kBound;
    return true;
}

// Address 0 is refused before any system call, so last_error keeps its earlier value.
bool XSOCKET_impl::Connect(std::uint32_t ip, std::uint16_t port) {
    if (!valid() || ip == 0)
        return false;
    return Connect(makeAddress(ip, port));
}

bool XSOCKET_impl::Connect(const std::string& host, std::uint16_t port) {
    if (!valid())
        return false;
    const std::uint32_t ip = resolveHostName(host);
    if (ip == kNoAddress) {
        last_error = EINVAL;
        return false;
    }
    return Connect(ip, port);
}

bool XSOCKET_impl::Connect(const sockaddr_in& addr) {
    NetAddress a;
    std::memcpy(&a.storage, &addr, sizeof(addr));
    a.length = sizeof(addr);
    return ConnectTo(a);
}

bool XSOCKET_impl::Listen() {
    if (!valid())
        return false;
    static constexpr int kBacklog = 5;
    if (!record(::listen(handle, kBacklog) == 0))
        return false;
    flags |= sockflag::kListening;
    return true;
}

Ref<XSOCKET> XSOCKET_impl::Accept(sockaddr_in* peer) {
    NetAddress a;
    Ref<XSOCKET> s = AcceptFrom(&a);
    if (s && peer) {
        *peer = {};
        // An IPv6 peer does not fit into sockaddr_in; the caller then gets all zeros, with
        // sin_family 0, though the accept itself succeeded.
        if (a.family() == AF_INET)
            std::memcpy(peer, &a.storage, sizeof(*peer));
    }
    return s;
}

bool XSOCKET_impl::ConnectTo(const NetAddress& addr) {
    if (!valid() || !addr.valid())
        return false;
    if (::connect(handle, addr.get(), addr.length) == 0) {
        last_error = 0;
        flags |= sockflag::kConnected;
        return true;
    }
    // WouldBlock reads last_error, so errno has to be stored before it is asked.
    last_error = errno;
    if (WouldBlock()) {
        // The connect goes on in the background: the call answers true, but kConnected stays
        // unset. The outcome shows later in SO_ERROR once the handle is writable, and
        // GetPeerAddress sets the flag when it succeeds.
        last_error = 0;
        return true;
    }
    return false;
}

bool XSOCKET_impl::BindTo(const NetAddress& addr) {
    if (!valid() || !addr.valid())
        return false;
    if (!record(::bind(handle, addr.get(), addr.length) == 0))
        return false;
    flags |= sockflag::kBound;
    return true;
}

Ref<XSOCKET> XSOCKET_impl::AcceptFrom(NetAddress* peer) {
    if (!valid())
        return nullptr;
    NetAddress addr;
    // accept4 reads length as the room available and writes back the size of the peer's address,
    // so it must start at the full storage size.
    addr.length = sizeof(addr.storage);
    const int h =
        ::accept4(handle, reinterpret_cast<sockaddr*>(&addr.storage), &addr.length, SOCK_CLOEXEC);
    // On a non-blocking listener with nobody waiting this gives null with EAGAIN, which WouldBlock
    // tells apart from a real failure.
    if (!record(h >= 0))
        return nullptr;
    if (peer)
        *peer = addr;
    Ref<XSOCKET> s = Wrap(h, tls_mode);
    // Wrap set 0x8008; 0x807B adds, among others, the bound (0x01), connected (0x02) and blocking
    // (0x10) bits. The new socket also took over the listener's tls_mode.
    static_cast<XSOCKET_impl*>(s.get())->flags = sockflag::kAccepted;
    // The accepted handle does not inherit O_NONBLOCK on Linux: blocking, as
    // the flags say.
    return s;
}

NetAddress XSOCKET_impl::addressBy(int (*query)(int, sockaddr*, socklen_t*)) {
    NetAddress a;
    if (!valid())
        return a;
    a.length = sizeof(a.storage);
    // A fresh address is returned on failure because a.length is already nonzero, which would make
    // a look valid.
    if (!record(query(handle, reinterpret_cast<sockaddr*>(&a.storage), &a.length) == 0))
        return {};
    return a;
}

NetAddress XSOCKET_impl::LocalNetAddress() {
    return addressBy(::getsockname);
}

NetAddress XSOCKET_impl::PeerNetAddress() {
    return addressBy(::getpeername);
}

// The handle and tls_mode are left out because the constructor of the copy already received them.
void XSOCKET_impl::copyStateTo(XSOCKET_impl& other) const {
    other.flags = flags;
    other.last_error = last_error;
    other.received = received;
    other.sent = sent;
    other.received_other = received_other;
    other.sent_other = sent_other;
}

Ref<XSOCKET> XSOCKET_impl::Duplicate() {
    if (!valid())
        return nullptr;
    // Both handles refer to the same open socket, so a shutdown or a change of O_NONBLOCK through
    // one also acts on the other, whose own flags do not show it. Counters start equal and then
    // run apart.
    const int h = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (!record(h >= 0))
        return nullptr;
    auto s = makeRef<XSOCKET_impl>(h, flags, tls_mode);
    copyStateTo(*s);
    return s;
}

bool XSOCKET_impl::GetLocalAddress(sockaddr_in& out) {
    if (!valid())
        return false;
    socklen_t len = sizeof(out);
    if (!record(::getsockname(handle, reinterpret_cast<sockaddr*>(&out), &len) == 0))
        return false;
    flags |= sockflag::kBound;
    return true;
}

bool XSOCKET_impl::GetPeerAddress(sockaddr_in& out) {
    if (!valid())
        return false;
    socklen_t len = sizeof(out);
    if (!record(::getpeername(handle, reinterpret_cast<sockaddr*>(&out), &len) == 0))
        return false;
    // getpeername succeeds only on a connected socket, so this also sets the flag for a connect
    // that finished after ConnectTo returned.
    flags |= sockflag::kConnected;
    return true;
}

std::uint16_t XSOCKET_impl::GetLocalPort() {
    sockaddr_in a{};
    return GetLocalAddress(a) ? ntohs(a.sin_port) : 0;
}

std::uint32_t XSOCKET_impl::GetLocalIP() {
    sockaddr_in a{};
    return GetLocalAddress(a) ? a.sin_addr.s_addr : kNoAddress;
}

std::uint16_t XSOCKET_impl::GetPeerPort() {
    sockaddr_in a{};
    return GetPeerAddress(a) ? ntohs(a.sin_port) : 0;
}

std::uint32_t XSOCKET_impl::GetPeerIP() {
    sockaddr_in a{};
    return GetPeerAddress(a) ? a.sin_addr.s_addr : kNoAddress;
}

bool XSOCKET_impl::SetDelay(bool on) {
    if (!valid())
        return false;
    // The sense is inverted: on = true clears TCP_NODELAY, so small writes may be held back and
    // joined; on = false sends them at once.
    const int noDelay = on ? 0 : 1;
    if (!record(::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) == 0))
        return false;
    flags = on ? (flags | sockflag::kDelay) : (flags & ~sockflag::kDelay);
    return true;
}

bool XSOCKET_impl::SetBlocking(bool on) {
    if (!valid())
        return false;
    // The current flags are read first so that only O_NONBLOCK changes and other status flags of
    // the handle survive.
    const int current = ::fcntl(handle, F_GETFL);
    if (!record(current >= 0))
        return false;
    const int wanted = on ? (current & ~O_NONBLOCK) : (current | O_NONBLOCK);
    if (!record(::fcntl(handle, F_SETFL, wanted) == 0))
        return false;
    flags = on ? (flags | sockflag::kBlocking) : (flags & ~sockflag::kBlocking);
    return true;
}

bool XSOCKET_impl::SetOption(int option, const void* value, socklen_t length, int level) {
    if (!valid())
        return false;
    return record(::setsockopt(handle, level, option, value, length) == 0);
}

bool XSOCKET_impl::GetOption(int option, void* value, socklen_t* length, int level) {
    if (!valid())
        return false;
    return record(::getsockopt(handle, level, option, value, length) == 0);
}

bool XSOCKET_impl::SetLinger(bool on, int seconds) {
    if (!valid())
        return false;
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return record(::setsockopt(handle, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0);
}

bool XSOCKET_impl::Wait(int& mask, int ms) {
    if (!valid())
        return false;
    pollfd p{};
    p.fd = handle;
    if (mask & waitmask::kRead)
        p.events |= POLLIN;
    if (mask & waitmask::kWrite)
        p.events |= POLLOUT;
    if (mask & waitmask::kError)
        p.events |= POLLPRI;
    int n;
    do {
        // Any negative ms becomes -1, poll's value for no time limit. A signal that interrupts the
        // wait starts it again instead of counting as a failure.
        n = ::poll(&p, 1, ms < 0 ? -1 : ms);
    } while (n < 0 && errno == EINTR);
    if (!record(n >= 0))
        return false;
    int ready = 0;
    if (n > 0) {
        // A hang-up or error makes a read or write answer at once, so it
        // counts as ready for what was asked.
        const bool broken = (p.revents & (POLLHUP | POLLERR)) != 0;
        // Only bits the caller asked for are reported. With mask 3 (read and write), POLLIN alone
        // gives 1, while POLLHUP gives 3. A hang-up without POLLERR does not set kError.
        if ((mask & waitmask::kRead) && ((p.revents & POLLIN) || broken))
            ready |= waitmask::kRead;
        if ((mask & waitmask::kWrite) && ((p.revents & POLLOUT) || broken))
            ready |= waitmask::kWrite;
        if ((mask & waitmask::kError) && (p.revents & (POLLPRI | POLLERR)))
            ready |= waitmask::kError;
    }
    mask = ready;
    return true;
}

// Takes the raw result of a receive: 0 and -1 are ignored, so callers need not test first.
// Counters other than 0 and 1 are dropped, which Peek uses.
void XSOCKET_impl::countReceived(int counter, int n) {
    if (n <= 0)
        return;
    if (counter == 0)
        received += static_cast<std::uint64_t>(n);
    else if (counter == 1)
        received_other += static_cast<std::uint64_t>(n);
}

void XSOCKET_impl::countSent(int counter, int n) {
    if (n <= 0)
        return;
    if (counter == 0)
        sent += static_cast<std::uint64_t>(n);
    else
        sent_other += static_cast<std::uint64_t>(n);
}

// A result of 0 with size above 0 on a stream means the peer ended its side; it is recorded as
// success, so callers must tell it from -1 themselves.
int XSOCKET_impl::plainReceive(void* buffer, int size, int counter, int flags_,
                               sockaddr_in* sender) {
    if (!valid() || size < 0)
        return -1;
    ssize_t n;
    do {
        if (sender) {
            socklen_t len = sizeof(*sender);
            n = ::recvfrom(handle, buffer, static_cast<size_t>(size), flags_,
                           reinterpret_cast<sockaddr*>(sender), &len);
        } else {
            n = ::recv(handle, buffer, static_cast<size_t>(size), flags_);
        }
    } while (n < 0 && errno == EINTR);
    record(n >= 0);
    countReceived(counter, static_cast<int>(n));
    return static_cast<int>(n);
}

int XSOCKET_impl::plainSend(const void* data, int length, int counter, int flags_,
                            const sockaddr_in* receiver) {
    if (!valid() || !data)
        return -1;
    // Length -1 measures the text, so "abc" sends 3 bytes without the zero. Other negative lengths
    // become 0 rather than a huge size_t.
    const size_t len = length == -1 ? std::strlen(static_cast<const char*>(data))
                                    : static_cast<size_t>(std::max(length, 0));
    // A peer that went away must give EPIPE, not end the process.
    const int f = flags_ | MSG_NOSIGNAL;
    ssize_t n;
    do {
        n = receiver ? ::sendto(handle, data, len, f, reinterpret_cast<const sockaddr*>(receiver),
                                sizeof(*receiver))
                     : ::send(handle, data, len, f);
    } while (n < 0 && errno == EINTR);
    record(n >= 0);
    countSent(counter, static_cast<int>(n));
    // May be less than len, above all in non-blocking mode; the caller has to send the rest. Only
    // the bytes the system accepted were counted.
    return static_cast<int>(n);
}

int XSOCKET_impl::Receive(void* buffer, int size, int counter, int flags_, sockaddr_in* sender) {
    return plainReceive(buffer, size, counter, flags_, sender);
}

int XSOCKET_impl::Peek(void* buffer, int size, sockaddr_in* sender) {
    // MSG_PEEK leaves the bytes queued, so a later Receive returns them again. Counter -1 keeps
    // them from being counted twice.
    return plainReceive(buffer, size, -1, MSG_PEEK, sender);
}

int XSOCKET_impl::Send(const void* data, int length, int counter, int flags_,
                       const sockaddr_in* receiver) {
    return plainSend(data, length, counter, flags_, receiver);
}

// Counts what waits in the system's receive queue; bytes a TLS layer has already decrypted are
// reported by BufferedBytes. Since 0 also stands for failure, IsOk tells the two apart on a valid
// socket.
int XSOCKET_impl::BytesAvailable() {
    if (!valid())
        return 0;
    int n = 0;
    if (!record(::ioctl(handle, FIONREAD, &n) == 0))
        return 0;
    return n;
}

} // namespace tarn
