#pragma once

// The connection to an FTP server, plain, with explicit TLS (AUTH TLS) or
// with implicit TLS (TLS from the first byte), over IPv4 or IPv6. It asks
// for the server's extensions (FEAT) at each login and uses MLSD, EPSV,
// SIZE, MFMT/MDTM and UTF8 only when they are offered.
//
// Threads: the connection is created on a thread that runs an event loop
// (the owner thread); every socket event is handled there. Operation calls
// may come from any thread: they pass the operation gate, send a command
// and return; the outcome arrives as events. Every member below is guarded
// by the connection's lock unless marked otherwise. The last reference may
// go on any thread, also during one of the connection's own events: the
// connection is then destroyed on the owner thread once that event is over.

#include "core/Connection.h"
#include "core/ConnectionFactory.h"
#include "core/FtpListingParser.h"
#include "core/OperationGate.h"
#include "ftp/CertificateQuestions.h"
#include "ftp/FtpDataChannel.h"
#include "ftp/FtpFeatures.h"
#include "ftp/FtpHelpers.h"
#include "ftp/FtpOperation.h"
#include "ftp/FtpReplyReader.h"
#include "ftp/FtpSettings.h"
#include "ftp/TlsSessionPool.h"
#include "net/SecureSocket.h"
#include "net/SocketWatcher.h"
#include "platform/Semaphore.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QThread;
class QTimer;

namespace tarn {

class Configuration;

// Limits and waits of the control channel.
inline constexpr int kGateTimeoutMs = 5000;
inline constexpr std::size_t kCommandBufferSize = 4096;
// Unsent control bytes beyond this mean the server stopped reading.
inline constexpr std::size_t kMaxSendBuffer = 64 * 1024;
inline constexpr int kReceiveChunk = 4024;
inline constexpr std::size_t kMaxTunnelAnswer = 16 * 1024;
// How long a data connection may take to open, and a blocking Read or
// Write may wait for the socket.
inline constexpr int kDataTimeoutMs = 30000;
// How long closing an upload waits for the server to close its end.
inline constexpr int kUploadCloseWaitMs = 5000;
// How long a whole TLS handshake may take, on control and data connections.
inline constexpr int kHandshakeTimeoutMs = 30000;
// OpenSSL's read buffer on a TLS download's data connection: several
// records per read from the socket.
inline constexpr int kBulkReadBuffer = 256 * 1024;
// A listing larger than this is refused rather than held in memory.
inline constexpr std::size_t kMaxListingBytes = 64 * 1024 * 1024;

// Failure texts the connection reports.
namespace ftptext {
inline constexpr char kConnectionBroken[] = "Connection broken";
inline constexpr char kConnectionFailed[] = "Connection failed";
inline constexpr char kHostNotFound[] = "Host not found: ";
inline constexpr const auto& kDisconnected = connectiontext::kDisconnected;
inline constexpr char kAuthRejected[] = "Server rejected the authentication";
inline constexpr char kTlsRefused[] = "Server refused TLS (AUTH TLS); the login was not sent";
inline constexpr char kTlsFailed[] = "TLS handshake failed: ";
inline constexpr char kBadArgument[] =
    "Command not sent: its argument holds a line break or NUL character";
inline constexpr char kBadReply[] = "Invalid reply from server: ";
inline constexpr char kTunnelRefused[] = "Proxy refused the tunnel: ";
inline constexpr const auto& kNotSupported = connectiontext::kNotSupported;
inline constexpr char kPassiveCorrupted[] = "Passive port data is corrupted.";
inline constexpr char kEstablishmentFailed[] = "Connection establishment failed";
inline constexpr char kDataTlsFailed[] = "TLS handshake on the data connection failed: ";
inline constexpr char kListingTooLarge[] = "Listing too large";
inline constexpr char kDataTimedOut[] = "The data connection timed out";
inline constexpr char kDataBroken[] = "The data connection broke: ";
inline constexpr char kTransferShort[] = "The data connection ended before the whole file came: ";
inline constexpr char kTransferLong[] = "The server sent more than the file's size of ";
inline constexpr char kTransferUnfinished[] = "The transfer was closed before its data ended";
inline constexpr char kTlsTimedOut[] = "the handshake took too long";
inline constexpr const auto& kBusy = connectiontext::kBusy;
} // namespace ftptext

// The waits of a connection; tests shorten them.
struct FtpTimeouts {
    int gate_ms = kGateTimeoutMs;
    // Opening a data connection; a Read or Write without progress.
    int data_ms = kDataTimeoutMs;
    int handshake_ms = kHandshakeTimeoutMs;
    // How long one minute of the keep-alive duration lasts.
    int keep_alive_minute_ms = 60000;
};

class CFTPConnection : public CConnection {
public:
    // Must run on a thread with an event loop; that thread handles the
    // connection's socket events.
    // store: the profile store the system profile and listing options
    // come from.
    CFTPConnection(ServerConfiguration* profile, Configuration& store);
    ~CFTPConnection() override;

    bool LoadSettings() override;
    bool Connect() override;
    bool Login() override;
    bool Reset() override;
    bool Disconnect() override;
    bool KeepAlive() override;
    bool OpenRead(const std::string& path, std::int64_t offset) override;
    bool OpenWrite(const std::string& path, bool create, std::int64_t offset) override;
    bool DeleteFile(const std::string& name) override;
    bool Rename(const std::string& oldName, const std::string& newName) override;
    bool SetFileTime(const std::string& path, std::int64_t time) override;
    bool Chmod(const std::string& mode, const std::string& name) override;
    int Read(std::span<char> buffer) override;
    int Write(std::span<const char> data) override;
    void CloseTransfer() override;
    bool ChangeDirectory(const std::string& path) override;
    bool MakeDirectory(const std::string& name) override;
    bool RemoveDirectory(const std::string& name) override;
    bool List(const std::string& path) override;
    bool CustomCommand(const std::string& command) override;
    void Abort() override;

    // Locked reads, for views and tests.
    // The restart offset plus every byte moved by Read or Write since.
    std::int64_t transferredBytes() const;
    OperationCode operationState() const;
    FtpSettings settings() const;
    bool isSecured() const;
    // The TLS session of the control connection, for data connections to
    // resume; none on a plain connection.
    TlsSession controlSession() const;
    // What the server answered to FEAT at the last login.
    FtpFeatures features() const;
    // The form of the last listing read: MLSD or LIST.
    ListingForm lastListingForm() const;
    void setTimeouts(const FtpTimeouts& t);
    // The front end asked about a server certificate that fails
    // verification; without one the process's (setCertificatePrompter).
    void SetCertificatePrompter(CertificatePrompter prompter);

protected:
    void LastReleased() override;

private:
    friend class FtpOperation;
    friend class FtpConnectOperation;
    friend class FtpLogin;
    friend class FtpCommandOperation;
    friend class FtpRenameOperation;
    friend class FtpDataOperation;
    friend class FtpListingOperation;
    friend class FtpTransferOperation;

    // Counts a socket or timer event running on the owner thread.
    struct EventScope {
        explicit EventScope(CFTPConnection& c) : c_(c) { ++c_.event_depth; }
        ~EventScope() { --c_.event_depth; }
        CFTPConnection& c_;
    };

    // Passes the gate and starts op. BLOCKING up to timeouts.gate_ms (never
    // under the lock) on a thread without an event loop; on a thread that
    // runs one (the owner thread among them) it never waits: a closed gate
    // refuses at once with an error event saying the connection is busy.
    // False when the gate stayed closed.
    [[nodiscard]] bool enterOperation(OperationCode op);
    // The operation was ended: back to idle, logged by name.
    void wentIdle(OperationCode was);
    OperationCode state() const { return gate.operation(); }
    void complete();
    void fail(int code, const std::string& text);
    void resetOperation();
    bool operationRunning() const { return gate.running(); }

    // Sends "verb arg" and logs it (arguments marked secret are masked).
    // An argument with CR, LF or NUL is refused and fails the operation;
    // a send that fails fails it with "Connection broken".
    [[nodiscard]] bool sendCommand(const std::string& verb, const std::string& arg = {},
                                   bool secret = false);
    [[nodiscard]] bool sendLine(const std::string& line, const std::string& logged);
    // Appends to the control connection's unsent bytes and sends what the
    // socket takes now; the rest goes on write readiness. False when the
    // connection is gone or broken.
    [[nodiscard]] bool queueControlBytes(const std::string& bytes);
    [[nodiscard]] bool flushControlBytes();
    // Starts an FtpCommandOperation op with "verb arg"; dropCache forgets
    // the cached listing of the current directory first.
    bool simpleCommand(OperationCode op, const std::string& verb, const std::string& arg,
                       bool dropCache = false);
    // The same with an argument built under the lock once the gate is passed.
    bool simpleCommand(OperationCode op, const std::string& verb,
                       const std::function<std::string()>& arg, bool dropCache);

    // Starts the control connection to addr (not valid: host was not found).
    bool connectControl(NetAddress addr, std::uint16_t port, const std::string& host);
    void onSocketEvent(XSOCKET& socket, int event, int error);
    void onConnected(int error);
    void onControlReadable();
    void onControlClosed();
    void handleTunnelAnswer(std::string_view bytes);
    void feedReplies(std::string_view bytes);
    void dispatch(const FtpReply& reply);
    // Makes op the running operation (past the gate, under the lock) and
    // sends its first command: what op->start() says.
    bool run(std::shared_ptr<FtpOperation> op);
    // Starts the control connection's handshake: after "234", or at once
    // for implicit TLS, where the greeting comes inside TLS.
    void startTls(bool implicit = false);
    // The TLS handshakes run from socket readiness, bounded by
    // timeouts.handshake_ms as a whole.
    void continueControlHandshake();
    void continueDataHandshake();
    void startHandshakeTimer();
    void stopHandshake();
    void onHandshakeTimer();
    // The control handshake waits, detached from its socket, for the answer
    // to the certificate question; serial tells a stale answer.
    void askCertificate(XSOCKET_impl_secured& socket);
    void answerCertificate(std::uint64_t serial, CertificateAnswer answer,
                           const std::string& storeError);
    // Adds the fingerprint to the profile's trusted list and saves it; the
    // store's reason when that fails.
    std::string storeTrustedCertificate(const std::string& fingerprint);
    void failRefusedCertificate(XSOCKET_impl_secured& socket, const std::string& why);
    // Attaches s for what the handshake step waits for.
    void attachForHandshake(const Ref<XSOCKET>& s, XSOCKET_impl_secured::HandshakeStep step);
    void closeControl();

    // The running operation when it moves data (a listing or a transfer).
    FtpDataOperation* dataOperation() const;
    const FtpTransferOperation* transferOperation() const;
    // To port of the control connection's peer (with a tunnel: through the
    // proxy); only the port comes from the server's reply.
    [[nodiscard]] bool openPassive(std::uint16_t port);
    [[nodiscard]] bool openActive();
    FtpDataChannel::Plan dataPlan() const;
    void onDataEvent(XSOCKET& socket, int event, int error);
    void onDataConnected(int error);
    void onDataAccepted(int error);
    // Sends the CONNECT request through the proxy; the answer is read
    // from socket readiness.
    void startDataTunnel();
    void onDataTunnelReadable();
    // TCP (and tunnel) up.
    void onDataOpen();
    // TLS, then hands the socket to Read/Write (transfers) or to the
    // listing reader (listings).
    void finishDataOpen();
    // The data connection is open (and secured): hands it over.
    void dataReady();
    // The running data operation wants the data connection opened now.
    bool dataOpenDue() const;
    void onDataReadable();
    void onDataClosed();
    void onDataTimer();
    void dropDataSockets();
    // A blocking Read or Write on s saw the data end: orderly when text is
    // empty, else broken (the transfer then fails with text).
    void dataEnded(const Ref<XSOCKET>& s, const std::string& text);
    // Keeps a failure for the completion that ends the operation.
    void recordFailure(int code, const std::string& text);
    // Keep-alives (owner thread): while keep-alives are on and the
    // connection is logged in and idle, a NOOP goes out when no command
    // went for keep_alive_timeout seconds, until keep_alive_duration
    // minutes have passed since the last command of an operation. Its
    // reply is owed and skipped like one of an operation that is over, so
    // it never answers the next command.
    void armKeepAlive();
    void onKeepAliveTimer();
    bool useTls() const { return settings_.connect_type != static_cast<int>(ConnectType::Ftp); }
    bool implicitTls() const {
        return settings_.connect_type == static_cast<int>(ConnectType::FtpImplicitTls);
    }
    // Counts a final reply (or a 1xx) against the replies owed; true when it
    // belongs to a command whose operation is over, and is skipped.
    [[nodiscard]] bool skipOwedReply(const FtpReply& reply);
    // Every reply still owed belongs to an operation that is over.
    void abandonOwedReplies() { control_state.stale_replies = control_state.owed_replies; }
    // TLS sessions the server handed out on this connection's sockets;
    // each data connection resumes one. Never shared with another
    // connection.
    void keepTlsSession(TlsSession session);
    TlsSession takeResumeSession();
    // After a data connection's handshake (done, or failed): logs which
    // session it offered and whether the server resumed it.
    void noteDataSession(bool done);
    void prepareTls(XSOCKET_impl_secured& socket);
    std::string joinedPath(const std::string& name) const;
    std::string canonicalPath(const std::string& name) const;

    Configuration& store_;
    CertificatePrompter certificate_prompter;
    std::uint64_t certificate_question = 0; // the question waiting for its answer; 0 none
    std::uint64_t question_serial = 0;
    FtpSettings settings_;
    std::string send_buffer;   // control bytes not sent yet
    int send_attempt = 0;      // length of a TLS write to repeat, 0 if none
    bool send_waiting = false; // attached for write readiness
    // The server's address when a tunnel hides it behind the proxy.
    NetAddress server_address;
    // Set when the control channel switched to TLS: the rest of the read
    // it happened in is dropped.
    bool channel_changed = false;
    // What lives as long as one control connection: Connect starts it
    // afresh; Disconnect empties the reader and the replies owed, and keeps
    // what the server offered for features().
    struct ControlState {
        FtpReplyReader reader;
        std::string tunnel_buffer;
        bool tunnel_control = false; // the proxy's answer to CONNECT is read
        // Final replies the server still owes: one per command sent (ABOR
        // included) and the greeting; one less per final reply, skipped
        // ones too. The oldest stale_replies of them answer commands of
        // operations that are over (failed, aborted) and are skipped. Kept
        // across failures.
        int owed_replies = 1; // the greeting
        int stale_replies = 0;
        // What the server offers, from FEAT at login.
        FtpFeatures features;
        // EPSV was refused once: passive connections use PASV from then on.
        bool epsv_refused = false;
        std::optional<TransferMode> current_type; // none sent yet
        // The server took "PROT P": the data connections of this control
        // connection are protected from then on (RFC 4217), so later
        // transfers go without PBSZ and PROT, two round trips each.
        bool data_protected = false;
    };
    ControlState control_state;
    ListingForm listing_form = ListingForm::List;

    // Data channel.
    bool passive = true;
    std::int64_t transferred = 0;
    FtpTimeouts timeouts;
    // Guarded by the lock, as every field here.
    TlsSessionPool tls_sessions;
    // What the data connection being secured offered, for the log.
    TlsSessionPool::Offer data_offer;
    QTimer* handshake_timer = nullptr;  // child of the watcher, owner thread only
    QTimer* keep_alive_timer = nullptr; // child of the watcher, owner thread only
    // When the last command went out, and the last one of an operation (or
    // the last operation ended).
    std::chrono::steady_clock::time_point last_command;
    std::chrono::steady_clock::time_point last_operation_command;
    enum class Handshake { None, Control, Data };
    Handshake handshake = Handshake::None;
    // One client TLS context (and trust store) for all of the sockets.
    TlsContext tls_context;

    QThread* owner = nullptr; // the owner thread; set in the constructor, then constant
    int event_depth = 0;      // owner thread only
    // The operation running, its owed parts and its kept failure.
    OperationGate gate;
    // The object of the running operation; none when idle. Whoever calls
    // into it holds a copy, so that it lives until that call returns even
    // when the operation ends inside.
    std::shared_ptr<FtpOperation> operation;
    Ref<XSOCKET> control;
    SocketWatcherPtr watcher; // created on and used by the owner thread
    // The data connection; its events come from the watcher. Declared after
    // the watcher, which it needs.
    FtpDataChannel channel;
};

// Registers ConnectType::Ftp, ConnectType::FtpOverTls and
// ConnectType::FtpImplicitTls with the factory.
// Connections made by the factory read settings from store.
void registerFtpConnections(Configuration& store);

} // namespace tarn
