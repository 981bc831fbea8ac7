#pragma once

// Stream sockets over POSIX sockets. Every call records its errno value (0
// after success) in last_error instead of throwing; the caller asks
// GetLastError or GetErrorText when a call answers false, 0, -1 or none.
//
// A socket is used by one thread at a time: the thread that owns its
// readiness notifications (SocketWatcher) or, in blocking mode, the thread
// that transfers data.

#include "core/RefCounter.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace tarn {

// Bits of XSOCKET::GetFlags.
namespace sockflag {
inline constexpr int kValid = 0x8000;
inline constexpr int kBound = 0x01;
inline constexpr int kConnected = 0x02;
inline constexpr int kListening = 0x04;
inline constexpr int kDelay = 0x08;
inline constexpr int kBlocking = 0x10;
// A new socket from socket(): valid, Nagle on, blocking.
inline constexpr int kNew = kValid | kDelay | kBlocking;
// A socket object around an existing handle.
inline constexpr int kWrapped = kValid | kDelay;
// A socket returned by Accept.
inline constexpr int kAccepted = 0x807B;
} // namespace sockflag

// Bits of the Wait mask.
namespace waitmask {
inline constexpr int kRead = 1;
inline constexpr int kWrite = 2;
inline constexpr int kError = 4;
} // namespace waitmask

// tls_mode values: 0 plain; kTlsAutomatic runs the handshakes by itself
// after connect and accept; kTlsExplicit leaves the handshake to the owner.
inline constexpr int kTlsAutomatic = 1;
inline constexpr int kTlsExplicit = 2;

// SetOption options a TLS socket takes as text (value is a C string or null).
inline constexpr int kOptionKeyFile = 101;
inline constexpr int kOptionCertificateFile = 102;
inline constexpr int kOptionCipherList = 103;

inline constexpr int kInvalidHandle = -1;
// The address a name that cannot be resolved gives.
inline constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;

class XSOCKET_impl_secured;

// An IPv4 or IPv6 address with a port; empty (not valid) when unknown.
struct NetAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    bool valid() const { return length != 0; }
    int family() const { return valid() ? storage.ss_family : AF_UNSPEC; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    std::uint16_t port() const;
    void setPort(std::uint16_t port);
    // The same family and address, whatever the ports.
    bool sameHost(const NetAddress& other) const;
    // "127.0.0.1" or "::1"; empty when not valid.
    std::string hostText() const;

    // ip in network byte order.
    static NetAddress ipv4(std::uint32_t ip, std::uint16_t port);
    // The wildcard address of family (AF_INET or AF_INET6).
    static NetAddress any(int family, std::uint16_t port);
};

// The address of a literal: a dotted IPv4 address, an IPv6 address (also
// in brackets), or "localhost" in any case as 127.0.0.1; not valid for any
// other name. Port 0.
NetAddress literalNetAddress(const std::string& name);
// The first address the resolver gives for name, IPv4 or IPv6; literals as
// literalNetAddress. Not valid when there is none. BLOCKING (the resolver)
// unless literalNetAddress answers.
NetAddress resolveNetAddress(const std::string& name);

// The address of name in network byte order: a dotted address as written,
// "localhost" in any case as 127.0.0.1 without asking the resolver,
// otherwise the first IPv4 address of the resolver; kNoAddress when none.
// BLOCKING (the resolver) unless literalAddress answers.
std::uint32_t resolveHostName(const std::string& name);
// The address of a dotted address or "localhost" (any case), which need no
// resolver; kNoAddress for any other name.
std::uint32_t literalAddress(const std::string& name);

class XSOCKET : public XRefCounter {
public:
    virtual int GetHandle() const = 0;
    virtual int GetFlags() const = 0;
    virtual int GetLastError() const = 0;
    virtual bool IsOk() const = 0;
    virtual std::string GetErrorText() const = 0;
    // The last call would have blocked (EWOULDBLOCK, EAGAIN, EINPROGRESS, EALREADY).
    virtual bool WouldBlock() const = 0;
    virtual bool InProgress() const = 0;
    // Lingering off, shutdown(how), close; the socket is invalid afterwards.
    virtual void Close(int how) = 0;
    // host may be null or empty for any address. BLOCKING (the resolver)
    // for a name literalAddress does not answer.
    virtual bool Bind(const char* host, std::uint16_t port) = 0;
    // addr null: any address, port 0.
    virtual bool Bind(const sockaddr_in* addr) = 0;
    // ip in network byte order; 0 answers false.
    virtual bool Connect(std::uint32_t ip, std::uint16_t port) = 0;
    // An unresolvable name records EINVAL and answers false. BLOCKING (the
    // resolver) for a name literalAddress does not answer: never on a thread
    // that runs an event loop.
    virtual bool Connect(const std::string& host, std::uint16_t port) = 0;
    // Starts connect(); a connect still in progress counts as success.
    virtual bool Connect(const sockaddr_in& addr) = 0;
    virtual bool Listen() = 0;
    virtual Ref<XSOCKET> Accept(sockaddr_in* peer) = 0;
    // The same for sockets of any family.
    virtual bool ConnectTo(const NetAddress& addr) = 0;
    virtual bool BindTo(const NetAddress& addr) = 0;
    virtual Ref<XSOCKET> AcceptFrom(NetAddress* peer) = 0;
    // Not valid on failure.
    virtual NetAddress LocalNetAddress() = 0;
    virtual NetAddress PeerNetAddress() = 0;
    virtual Ref<XSOCKET> Duplicate() = 0;
    virtual bool GetLocalAddress(sockaddr_in& out) = 0;
    virtual bool GetPeerAddress(sockaddr_in& out) = 0;
    virtual std::uint16_t GetLocalPort() = 0;
    // Network byte order; kNoAddress on failure.
    virtual std::uint32_t GetLocalIP() = 0;
    virtual std::uint16_t GetPeerPort() = 0;
    virtual std::uint32_t GetPeerIP() = 0;
    // on: the Nagle delay is on (TCP_NODELAY off).
    virtual bool SetDelay(bool on) = 0;
    virtual bool SetBlocking(bool on) = 0;
    virtual bool SetOption(int option, const void* value, socklen_t length, int level) = 0;
    virtual bool GetOption(int option, void* value, socklen_t* length, int level) = 0;
    virtual bool SetLinger(bool on, int seconds) = 0;
    // BLOCKING up to ms (negative: without limit). mask in: waitmask bits to
    // wait for; out: those that are ready, 0 when the time ran out. False
    // only when the wait itself fails.
    virtual bool Wait(int& mask, int ms) = 0;
    virtual bool IsSecured() const = 0;
    // counter 0 counts into received, 1 into received_other, others nowhere.
    virtual int Receive(void* buffer, int size, int counter = 0, int flags = 0,
                        sockaddr_in* sender = nullptr) = 0;
    virtual int Peek(void* buffer, int size, sockaddr_in* sender = nullptr) = 0;
    // length -1 sends the text up to its terminating zero. counter 0 counts
    // into sent, any other into sent_other.
    virtual int Send(const void* data, int length, int counter = 0, int flags = 0,
                     const sockaddr_in* receiver = nullptr) = 0;
    virtual bool ServerHandshake(const char* keyFile, const char* certificateFile) = 0;
    virtual bool ClientHandshake() = 0;
    virtual bool Owns(int handle) const = 0;
    virtual int BytesAvailable() = 0;
    virtual std::uint64_t GetReceived() const = 0;
    virtual std::uint64_t GetSent() const = 0;
    virtual std::uint64_t GetReceivedOther() const = 0;
    virtual std::uint64_t GetSentOther() const = 0;

    // Bytes already decrypted and waiting inside the TLS layer, which the
    // handle's readiness does not show.
    virtual int BufferedBytes() { return 0; }
    virtual XSOCKET_impl_secured* AsSecured() { return nullptr; }

    // Makes sure the socket and TLS libraries are ready, then builds a
    // socket: a TLS socket when tls_mode has kTlsAutomatic or kTlsExplicit.
    // Never null; a socket whose handle could not be made is invalid and
    // holds the error.
    static Ref<XSOCKET> Create(int family, int type, int tlsMode);
    // The same around an existing handle (taken over).
    static Ref<XSOCKET> Wrap(int handle, int tlsMode);
};

class XSOCKET_impl : public XSOCKET {
public:
    XSOCKET_impl(int handle, int flags, int tlsMode);
    ~XSOCKET_impl() override;

    int GetHandle() const override { return handle; }
    int GetFlags() const override { return flags; }
    int GetLastError() const override { return last_error; }
    bool IsOk() const override { return last_error == 0; }
    std::string GetErrorText() const override;
    bool WouldBlock() const override;
    bool InProgress() const override;
    void Close(int how) override;
    bool Bind(const char* host, std::uint16_t port) override;
    bool Bind(const sockaddr_in* addr) override;
    bool Connect(std::uint32_t ip, std::uint16_t port) override;
    bool Connect(const std::string& host, std::uint16_t port) override;
    bool Connect(const sockaddr_in& addr) override;
    bool Listen() override;
    Ref<XSOCKET> Accept(sockaddr_in* peer) override;
    bool ConnectTo(const NetAddress& addr) override;
    bool BindTo(const NetAddress& addr) override;
    Ref<XSOCKET> AcceptFrom(NetAddress* peer) override;
    NetAddress LocalNetAddress() override;
    NetAddress PeerNetAddress() override;
    Ref<XSOCKET> Duplicate() override;
    bool GetLocalAddress(sockaddr_in& out) override;
    bool GetPeerAddress(sockaddr_in& out) override;
    std::uint16_t GetLocalPort() override;
    std::uint32_t GetLocalIP() override;
    std::uint16_t GetPeerPort() override;
    std::uint32_t GetPeerIP() override;
    bool SetDelay(bool on) override;
    bool SetBlocking(bool on) override;
    bool SetOption(int option, const void* value, socklen_t length, int level) override;
    bool GetOption(int option, void* value, socklen_t* length, int level) override;
    bool SetLinger(bool on, int seconds) override;
    bool Wait(int& mask, int ms) override;
    bool IsSecured() const override { return false; }
    int Receive(void* buffer, int size, int counter, int flags, sockaddr_in* sender) override;
    int Peek(void* buffer, int size, sockaddr_in* sender) override;
    int Send(const void* data, int length, int counter, int flags,
             const sockaddr_in* receiver) override;
    bool ServerHandshake(const char*, const char*) override { return false; }
    bool ClientHandshake() override { return false; }
    bool Owns(int h) const override { return valid() && h == handle; }
    int BytesAvailable() override;
    std::uint64_t GetReceived() const override { return received; }
    std::uint64_t GetSent() const override { return sent; }
    std::uint64_t GetReceivedOther() const override { return received_other; }
    std::uint64_t GetSentOther() const override { return sent_other; }

protected:
    bool valid() const { return (flags & sockflag::kValid) != 0; }
    // Records errno after a failed call (or 0) and passes ok through.
    bool record(bool ok);
    void countReceived(int counter, int n);
    void countSent(int counter, int n);
    // The plain socket calls, which the TLS socket falls back to.
    int plainReceive(void* buffer, int size, int counter, int flags, sockaddr_in* sender);
    int plainSend(const void* data, int length, int counter, int flags,
                  const sockaddr_in* receiver);
    // For Duplicate: copies flags, error and counters.
    void copyStateTo(XSOCKET_impl& other) const;
    // The socket's own or its peer's address, by getsockname or getpeername.
    NetAddress addressBy(int (*query)(int, sockaddr*, socklen_t*));

    int handle = kInvalidHandle;
    int flags = 0;
    int last_error = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t received_other = 0;
    std::uint64_t sent_other = 0;
    int tls_mode = 0;
};

} // namespace tarn
