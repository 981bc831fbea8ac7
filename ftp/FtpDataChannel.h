#pragma once

// The data connection of an FTP connection: its socket (or the listening
// socket of an active connection), the timer that bounds its opening, the
// CONNECT tunnel through a proxy, TLS on it, the listing it reads, and the
// blocking reads and writes of a transfer with their deadlines.
//
// Owned by one CFTPConnection, which guards it with its lock and decides
// what the operation does next: the calls here report what happened on the
// sockets and never end an operation themselves. The blocking calls (read,
// write, finishClose) run without the lock, on a socket taken under it.
// Socket events come from the connection's watcher, on its owner thread.

#include "core/RefCounter.h"
#include "ftp/FtpHelpers.h"
#include "net/SecureSocket.h"
#include "net/SocketWatcher.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

class QTimer;

namespace tarn {

class FtpDataChannel {
public:
    // How the data of a transfer ended, as read saw it.
    enum class End { Open, Orderly, Broken };
    // How a data connection is made.
    struct Plan {
        bool tls = false; // a socket that can take TLS
        // Bound to a local port of [portFrom, portTo].
        bool portRange = false;
        std::uint32_t portFrom = 0;
        std::uint32_t portTo = 0;
    };
    enum class Accepted { Open, Foreign, Failed };
    enum class Tunnel { Waiting, Open, Refused };
    enum class ListingRead { More, TooLarge, Ended };

    // onTimeout runs on the watcher's thread when the opening took too long.
    FtpDataChannel(SocketWatcher& watcher, std::function<void()> onTimeout);
    ~FtpDataChannel();
    FtpDataChannel(const FtpDataChannel&) = delete;
    FtpDataChannel& operator=(const FtpDataChannel&) = delete;

    // Stops the timer and cuts it from onTimeout; the owner calls it before
    // its watcher (the timer's parent) goes.
    void release();

    // ---- opening ----
    // A new data operation: nothing connected, the data not ended.
    void reset();
    // Connects to peer's host at port; with proxyPort, to the proxy at peer
    // instead, through a tunnel to port. The timer starts. False when no
    // socket could be made, bound or started.
    [[nodiscard]] bool openPassive(NetAddress peer, std::uint16_t port, std::uint16_t proxyPort,
                                   const Plan& plan, int timeoutMs);
    // Listens on local's address for the server's connection; the timer
    // starts.
    [[nodiscard]] bool openActive(NetAddress local, const Plan& plan, int timeoutMs);
    NetAddress listenAddress() const;
    // The server's port from the last passive reply.
    std::uint16_t serverPort() const { return port_; }
    // The watcher's events of s are the channel's.
    bool owns(const XSOCKET& s) const;
    bool isListener(const XSOCKET& s) const;
    // A data or listening socket exists.
    bool hasSocket() const { return socket_ || listener_; }
    bool hasDataSocket() const { return static_cast<bool>(socket_); }
    // The timer fired while still opening: the opening is over then.
    [[nodiscard]] bool openingTimedOut();
    // The connect ended, failed or not; the timer's check no longer applies.
    void stopOpening() { opening_ = false; }
    bool connected() const { return connected_; }
    bool ready() const { return ready_; }
    bool synchronous() const { return synchronous_; }
    bool tunnelPending() const { return tunnel_; }
    // TCP (and tunnel) up; TLS may still be owed.
    void markConnected() { connected_ = true; }
    // Until the hand-over only a close matters.
    void watchForClose();
    // Sends the CONNECT request; the answer is read from readiness.
    [[nodiscard]] bool sendTunnelRequest(const std::string& request, std::string& error);
    // Reads the proxy's answer; with Open or Refused, status is its status
    // line and code its status code (0 and why, without an answer).
    Tunnel readTunnelAnswer(std::string& status, int& code);
    // Takes the server's connection on the listening socket; a connection
    // from another host than expected is dropped (Foreign).
    Accepted accept(const NetAddress& expected, std::string& error);
    // Closed before it was handed over: forgets the socket.
    void closedBeforeReady();
    // Detaches the socket and lets go of it.
    void forgetSocket();

    // ---- TLS ----
    // The data socket's TLS layer, to prepare before startTls; none on a
    // plain socket.
    XSOCKET_impl_secured* secured() const;
    // Starts the client handshake: no key updates, a large read buffer for
    // a download, resuming resume.
    [[nodiscard]] bool startTls(bool download, TlsSession resume, std::string& error);
    // One step; the socket is watched for what the next one waits for.
    XSOCKET_impl_secured::HandshakeStep continueTls();
    // Why the handshake failed.
    std::string tlsErrorText() const;

    // ---- hand-over ----
    // The listing reader takes the data from readiness.
    void handToListing();
    // Read and Write take the socket on the operation's thread.
    void handToTransfer(bool download);

    // ---- a listing ----
    ListingRead readListing();
    // The server closed: what is left in the socket belongs to the listing;
    // the socket goes.
    void finishListing();
    // The bytes of the listing, handed over once.
    std::string takeListing();

    // ---- a transfer's blocking calls ----
    // Under the lock: the socket for read and write, or none.
    Ref<XSOCKET> transferSocket() const;
    // BLOCKING up to timeoutMs without progress, on the operation's
    // thread: the bytes read (> 0), or 0 at the end of the data, with why
    // empty for an orderly end (EOF, TLS close_notify), else why it broke.
    // With text, CR LF becomes LF; buffer must hold 2 bytes.
    int read(XSOCKET& s, std::span<char> buffer, bool text, int timeoutMs, std::string& why);
    // BLOCKING the same way: the bytes written, or 0 with why.
    static int write(XSOCKET& s, std::span<const char> data, int timeoutMs, std::string& why);
    // Under the lock, after read or write saw the end: true when s is still
    // the channel's socket (not dropped meanwhile), which then goes.
    [[nodiscard]] bool ended(const Ref<XSOCKET>& s, bool broken);
    End end() const { return end_; }
    // Under the lock: detaches the socket and hands it to finishClose.
    Ref<XSOCKET> takeForClose();
    // BLOCKING up to closeMs: the TLS close, and for an upload the wait for
    // the server's end, so that it reads every byte.
    static void finishClose(const Ref<XSOCKET>& s, bool upload, int closeMs);

    // Closes both sockets; a read or write blocked on them wakes.
    void drop();

private:
    SocketWatcher& watcher_;
    Ref<XSOCKET> socket_;     // the data connection
    Ref<XSOCKET> listener_;   // the listening socket of an active connection
    QTimer* timer_ = nullptr; // bounds the opening; child of the watcher, owner thread only
    std::uint16_t port_ = 0;  // from the last passive reply
    bool tunnel_ = false;     // the proxy's CONNECT answer is still owed
    std::string tunnel_answer_;
    bool opening_ = false;     // waiting for connect or accept (the timer runs)
    bool connected_ = false;   // TCP (and tunnel) up, TLS may still be owed
    bool ready_ = false;       // handed to read/write or to the listing reader
    bool synchronous_ = false; // handed to read/write (the operation's thread)
    std::string listing_text_; // a listing's bytes so far
    End end_ = End::Open;
    // Line ends of a text-mode download; used by read alone.
    NetworkTextDecoder text_;

    void armTimer(int ms);
};

} // namespace tarn
