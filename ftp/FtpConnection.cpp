/*
 * Runs an FTP control connection from socket events and timers, without waiting for the server. A
 * public call passes the operation gate, takes the lock and starts an FtpOperation; bytes that
 * arrive are split into replies, and those not left over from an abandoned operation go to the
 * current one until complete or fail ends it. Connecting passes through name lookup, the socket
 * connect, an optional proxy or tunnel and an optional TLS handshake before the greeting counts.
 * Commands and replies are matched by counting, so whatever sends a command must also count the
 * reply it is owed.
 */
#include "ftp/FtpConnection.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "core/ConnectionFactory.h"
#include "ftp/FtpCommandOperation.h"
#include "ftp/FtpConnectOperation.h"
#include "ftp/FtpHelpers.h"
#include "ftp/FtpLogin.h"
#include "platform/EventLoopThread.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <utility>

namespace tarn {

Q_LOGGING_CATEGORY(lcFtp, "tarn.ftp", QtInfoMsg)

namespace {

constexpr char kMaskedPassword[] = "PASS *********";

bool hasLineBreakOrNul(const std::string& s) {
    // The length is given because the set contains a NUL, at which a plain literal would end.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool startsWithIgnoreCase(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

} // namespace

CFTPConnection::CFTPConnection(ServerConfiguration* profile, Configuration& store)
    : CConnection(profile), store_(store), owner(QThread::currentThread()),
      watcher(SocketWatcher::create(
          [this](XSOCKET& socket, int event, int error) { onSocketEvent(socket, event, error); })),
      channel(*watcher, [this] {
          EventScope scope(*this);
          onDataTimer();
      }) {
    // Both timers are children of the watcher: they share its thread and are destroyed with it.
    handshake_timer = new QTimer(watcher.get());
    handshake_timer->setSingleShot(true);
    QObject::connect(handshake_timer, &QTimer::timeout, watcher.get(), [this] {
        EventScope scope(*this);
        onHandshakeTimer();
    });
    keep_alive_timer = new QTimer(watcher.get());
    keep_alive_timer->setSingleShot(true);
    QObject::connect(keep_alive_timer, &QTimer::timeout, watcher.get(), [this] {
        EventScope scope(*this);
        onKeepAliveTimer();
    });
    remote = true;
    custom_commands = true;
}

CFTPConnection::~CFTPConnection() {
    // The handler goes first so that no socket event enters an object being destroyed. The sockets
    // are closed next, while the watcher they are detached from still exists, and the watcher
    // itself goes last.
    watcher->ClearHandler();
    {
        LockGuard lock(*this);
        dropDataSockets();
        closeControl();
    }
    channel.release();
    // A QTimer may be stopped only from its own thread; elsewhere, cutting its connections has to
    // do.
    if (watcher->OnOwnerThread()) {
        handshake_timer->stop();
        keep_alive_timer->stop();
    }
    QObject::disconnect(handshake_timer, nullptr, watcher.get(), nullptr);
    QObject::disconnect(keep_alive_timer, nullptr, watcher.get(), nullptr);
    watcher.reset();
}

void CFTPConnection::LastReleased() {
    SocketWatcher* w = watcher.get();
    const bool here = w->OnOwnerThread();
    QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance(w->thread());
    // Deletes at once when no event of this connection is on the stack. It also does so when the
    // owner thread has no event loop or has finished, because a posted deletion would then never
    // run.
    if ((here && event_depth == 0 && !w->InHandler()) || !loop || w->thread()->isFinished()) {
        delete this;
        return;
    }
    // Another thread, or inside one of this connection's events: the event
    // (or a handler on the owner thread) may still be using the connection.
    // The watcher carries the deletion; it goes with the connection, and is
    // itself deleted later since the call runs inside its own event.
    w->Post([this] { delete this; });
}

// ---- settings ----

bool CFTPConnection::LoadSettings() {
    LockGuard lock(*this);
    if (!profile_)
        return false;
    const Ref<ServerConfiguration> system = store_.GetProfile(keys::kSystem, true);
    // Replaces the settings as a whole, including a fingerprint that answerCertificate added for
    // this connection only. Such one-time trust therefore lasts until the settings are next
    // loaded, which Connect does.
    settings_ = readFtpSettings(*profile_, system.get());
    host_name = settings_.server;
    time_offset = settings_.time_offset;
    retries = settings_.enable_retries ? settings_.retries_count : 0;
    passive = settings_.passive;
    return settings_.complete();
}

FtpSettings CFTPConnection::settings() const {
    LockGuard lock(*this);
    return settings_;
}

OperationCode CFTPConnection::operationState() const {
    LockGuard lock(*this);
    return state();
}

bool CFTPConnection::isSecured() const {
    LockGuard lock(*this);
    return control && control->IsSecured();
}

void CFTPConnection::setTimeouts(const FtpTimeouts& t) {
    LockGuard lock(*this);
    timeouts = t;
}

void CFTPConnection::recordFailure(int code, const std::string& text) {
    gate.keepFailure(code, text); // the first reason stands
}

FtpFeatures CFTPConnection::features() const {
    LockGuard lock(*this);
    return control_state.features;
}

ListingForm CFTPConnection::lastListingForm() const {
    LockGuard lock(*this);
    return listing_form;
}

TlsSession CFTPConnection::controlSession() const {
    LockGuard lock(*this);
    if (!control || !control->IsSecured())
        return nullptr;
    return control->AsSecured()->GetSession();
}

// ---- the operation gate ----

bool CFTPConnection::enterOperation(OperationCode op) {
    int gateMs;
    {
        // The lock covers just the copy of the timeout. It must be free while the gate waits,
        // because the operation being waited for needs it in complete or fail to finish.
        LockGuard lock(*this);
        gateMs = timeouts.gate_ms;
    }
    if (!tarn::enterOperation(*this, gate, owner, gateMs, op))
        return false;
    qCDebug(lcFtp) << operationName(OperationCode::Idle) << "->" << operationName(op);
    return true;
}

void CFTPConnection::wentIdle(OperationCode was) {
    qCDebug(lcFtp) << operationName(was) << "->" << operationName(OperationCode::Idle);
    operation.reset();
    // Idle from now on: keep-alives count from here.
    last_command = last_operation_command = std::chrono::steady_clock::now();
}

void CFTPConnection::complete() {
    LockGuard lock(*this);
    // Stops here while the gate still expects another part of the operation.
    if (!gate.partDone())
        return;
    // An operation with a further step keeps the gate and stays current, unless a failure was
    // recorded on the way; then it ends here with that failure.
    if (std::shared_ptr<FtpOperation> op = operation; op && !gate.failed() && op->goesOn())
        return;
    const OperationGate::Ending ending = gate.finish();
    // The connection is idle before the listeners hear of the ending, so they do not find the
    // finished operation still running.
    wentIdle(ending.op);
    notifyEnding(*this, ending);
}

void CFTPConnection::fail(int code, const std::string& text) {
    LockGuard lock(*this);
    // Without a running operation this does nothing. Callers can therefore report a broken link
    // whether or not something was in progress, and a second failure is not announced.
    if (!operationRunning())
        return;
    abandonOwedReplies();
    dropDataSockets();
    const OperationGate::Ending ending = gate.fail(code, text);
    wentIdle(ending.op);
    notifyEnding(*this, ending);
}

// Ends the operation as fail does, but tells no listener; a caller that has announced the
// operation must report its end itself, as Abort does.
void CFTPConnection::resetOperation() {
    LockGuard lock(*this);
    if (!operationRunning())
        return;
    abandonOwedReplies();
    dropDataSockets();
    wentIdle(gate.end());
}

// ---- sending ----

bool CFTPConnection::sendCommand(const std::string& verb, const std::string& arg, bool secret) {
    // A line break inside an argument would end the command early and make the server read the
    // rest as another command, whose reply nobody has counted.
    if (hasLineBreakOrNul(verb) || hasLineBreakOrNul(arg)) {
        fail(0, ftptext::kBadArgument);
        return false;
    }
    const std::string line = arg.empty() ? verb : verb + " " + arg;
    std::string logged = line;
    // The test looks at the finished line and ignores case, so a password sent through
    // CustomCommand as "pass x" is masked in the log as well.
    if (startsWithIgnoreCase(line, "pass "))
        logged = kMaskedPassword;
    else if (secret)
        logged = verb + " *********";
    if (!sendLine(line, logged))
        return false;
    // Counted once the line is queued, and lowered again by skipOwedReply. sendLine does not
    // count, because the tunnel request it also sends is not answered by an FTP reply.
    ++control_state.owed_replies;
    return true;
}

bool CFTPConnection::sendLine(const std::string& line, const std::string& logged) {
    LockGuard lock(*this);
    // The line, its "\r\n" and a terminating zero must fit the command buffer.
    if (!control || line.size() + 3 > kCommandBufferSize) {
        fail(0, ftptext::kConnectionBroken);
        return false;
    }
    NotifyProtocolLine(Direction::Sent, logged);
    if (!queueControlBytes(line + "\r\n")) {
        fail(0, ftptext::kConnectionBroken);
        return false;
    }
    last_command = last_operation_command = std::chrono::steady_clock::now();
    return true;
}

// True means that the bytes were accepted, not that they have left: some may still wait in
// send_buffer. False means no socket, a full buffer or a broken link.
bool CFTPConnection::queueControlBytes(const std::string& bytes) {
    if (!control || send_buffer.size() + bytes.size() > kMaxSendBuffer)
        return false;
    send_buffer += bytes;
    return flushControlBytes();
}

bool CFTPConnection::flushControlBytes() {
    Ref<XSOCKET> s = control;
    if (!s)
        return false;
    while (!send_buffer.empty()) {
        // A TLS write that would block is repeated with the same length.
        const int size = send_attempt > 0 ? send_attempt : static_cast<int>(send_buffer.size());
        // If 30 bytes would block and 10 more are queued meanwhile, the retry still offers 30, and
        // the loop then sends the other 10.
        const int n = s->Send(send_buffer.data(), size, 0, 0, nullptr);
        if (n > 0) {
            send_buffer.erase(0, static_cast<std::size_t>(n));
            send_attempt = 0;
            continue;
        }
        if (n < 0 && s->WouldBlock()) {
            // No room now: the rest goes when the socket is writable; no
            // thread waits for it.
            send_attempt = size;
            if (!send_waiting) {
                send_waiting = true;
                watcher->Attach(s, SocketWatcher::kRead | SocketWatcher::kClose |
                                       SocketWatcher::kWrite);
            }
            return true;
        }
        return false;
    }
    // Writability is watched only while bytes wait, since an idle socket is nearly always
    // writable.
    if (send_waiting) {
        send_waiting = false;
        watcher->Attach(s, SocketWatcher::kRead | SocketWatcher::kClose);
    }
    return true;
}

// ---- connect ----

bool CFTPConnection::Connect() {
    {
        LockGuard lock(*this);
        if (connected)
            return true;
    }
    if (!enterOperation(OperationCode::Connect))
        return false;
    LockGuard lock(*this);
    // Starts from fresh counts, reader and features, so nothing learnt from an earlier link is
    // applied to this one.
    control_state = ControlState();
    LoadSettings();
    logged_in = false;
    link_state = LinkState::Connecting;
    NotifyBegin(OperationCode::Connect);
    // Connect may run on any thread, but a timer has to be started on its own, so arming it is
    // posted there.
    watcher->Post([this] { armKeepAlive(); });

    closeControl();
    control = XSOCKET::Create(AF_INET, SOCK_STREAM, useTls() ? kTlsExplicit : 0);
    if (!(control->GetFlags() & sockflag::kValid)) {
        const int code = control->GetLastError();
        const std::string text = control->GetErrorText();
        control.reset();
        link_state = LinkState::Down;
        fail(code, text);
        return false;
    }
    control->SetBlocking(false);
    relogin = false;
    const bool viaProxy = settings_.method != ProxyMethod::Direct;
    // 2xx replies owed before the connect completes: the greeting, and
    // the answer to OPEN through a proxy.
    const int greetings = settings_.method == ProxyMethod::FtpProxy &&
                                  settings_.proxy_protocol == ProxyLoginForm::Open
                              ? 2
                              : 1;
    (void)run(std::make_shared<FtpConnectOperation>(*this, greetings));
    // Through any proxy the socket goes to the proxy's address; the server's own name is used
    // later, in OPEN or in the tunnel request.
    const std::string host = viaProxy ? settings_.proxy_address : settings_.server;
    const std::uint16_t port = viaProxy ? settings_.proxy_port : settings_.port;
    // With a tunnel the server's name is looked up too: an active data
    // connection must come from it.
    const bool wantServer = settings_.method == ProxyMethod::Tunnel;
    const NetAddress literal = literalNetAddress(host);
    server_address = wantServer ? literalNetAddress(settings_.server) : NetAddress();
    // Addresses given as numbers need no lookup, so the connect starts right here.
    if (literal.valid() && (!wantServer || server_address.valid()))
        return connectControl(literal, port, host);
    // The name goes to the resolver on a thread of its own: the lookup may
    // take seconds, and this thread may run an event loop. The answer is
    // handed to the owner thread.
    Ref<CFTPConnection> self = share(this);
    // Remembers which attempt the lookup belongs to. Holding the reference also keeps the socket's
    // address from being reused, so the comparison below cannot mistake a newer socket for this
    // one.
    Ref<XSOCKET> socket = control;
    if (!QAbstractEventDispatcher::instance(watcher->thread())) {
        const NetAddress a = resolveNetAddress(host); // BLOCKING: no event loop to wait on
        if (wantServer)
            server_address = resolveNetAddress(settings_.server);
        return connectControl(a, port, host);
    }
    const std::string server = settings_.server;
    // The thread's reference keeps the connection, and with it the watcher,
    // alive until the answer is queued.
    std::thread([self, socket, host, server, port, wantServer] {
        const NetAddress a = resolveNetAddress(host); // BLOCKING, on this thread only
        const NetAddress serverAddress = wantServer ? resolveNetAddress(server) : NetAddress();
        self->watcher->Post([self, socket, host, port, a, serverAddress] {
            LockGuard lock(*self);
            if (self->control != socket || self->state() != OperationCode::Connect)
                return; // given up meanwhile
            if (serverAddress.valid())
                self->server_address = serverAddress;
            self->connectControl(a, port, host);
        });
    }).detach();
    // Success here means that the attempt has started; its outcome is reported when the operation
    // completes or fails.
    return true;
}

bool CFTPConnection::connectControl(NetAddress addr, std::uint16_t port, const std::string& host) {
    // Stays empty as long as no step has failed; each later step runs only then, and any text
    // leads to the clean-up at the end.
    std::string text;
    if (!addr.valid()) {
        text = ftptext::kHostNotFound + host;
    } else if (addr.family() != AF_INET) {
        // The socket made before the look-up is IPv4.
        closeControl();
        control = XSOCKET::Create(addr.family(), SOCK_STREAM, useTls() ? kTlsExplicit : 0);
        if (!(control->GetFlags() & sockflag::kValid))
            text = control->GetErrorText();
        else
            control->SetBlocking(false);
    }
    if (text.empty()) {
        addr.setPort(port);
        if (!control->ConnectTo(addr))
            text = control->GetErrorText();
    }
    if (text.empty()) {
        // Watched only once the connect started: an unconnected socket
        // reads as closed.
        watcher->Attach(control,
                        SocketWatcher::kRead | SocketWatcher::kConnect | SocketWatcher::kClose);
        return true;
    }
    closeControl();
    link_state = LinkState::Down;
    fail(0, text);
    return false;
}

void CFTPConnection::onSocketEvent(XSOCKET& socket, int event, int error) {
    EventScope scope(*this);
    LockGuard lock(*this);
    if (channel.owns(socket)) {
        onDataEvent(socket, event, error);
        return;
    }
    // An event may still arrive for a control socket that has since been closed or replaced; it
    // must not touch the present one.
    if (!control || &socket != control.get())
        return;
    // During the handshake any event just drives the next step, because TLS may need to read or
    // write at either side's turn. Ordinary reading here would take handshake bytes for replies.
    if (handshake == Handshake::Control) {
        continueControlHandshake();
        return;
    }
    switch (event) {
    case SocketWatcher::kConnect:
        onConnected(error);
        break;
    case SocketWatcher::kRead:
        onControlReadable();
        break;
    case SocketWatcher::kClose:
        onControlClosed();
        break;
    case SocketWatcher::kWrite:
        if (!flushControlBytes()) {
            fail(0, ftptext::kConnectionBroken);
            Disconnect();
        }
        break;
    default:
        break;
    }
}

void CFTPConnection::onConnected(int error) {
    // Drops a connect event that arrives after the attempt was given up, or a second one for a
    // link already up.
    if (state() != OperationCode::Connect || connected)
        return;
    if (error != 0) {
        closeControl();
        link_state = LinkState::Down;
        fail(error, ftptext::kConnectionFailed);
        return;
    }
    // From here on the socket is up and commands can be sent; link_state becomes Connected later,
    // when FtpConnectOperation has its last greeting.
    connected = true;
    control_state.tunnel_control = false;
    if (settings_.method == ProxyMethod::FtpProxy &&
        settings_.proxy_protocol == ProxyLoginForm::Open) {
        (void)sendCommand("OPEN", settings_.server + settings_.portSuffix());
        return;
    }
    if (settings_.method != ProxyMethod::Tunnel) {
        if (implicitTls())
            startTls(true); // the greeting follows inside TLS
        return;             // the server's greeting follows
    }
    // The name becomes part of the tunnel request, where a blank or line break would split the
    // header differently.
    if (hasLineBreakOrNul(settings_.server) || settings_.server.find(' ') != std::string::npos) {
        fail(0, ftptext::kBadArgument);
        Disconnect();
        return;
    }
    // Until the proxy answers with 200, incoming bytes go to handleTunnelAnswer and not to the
    // reply reader.
    control_state.tunnel_control = true;
    control_state.tunnel_buffer.clear();
    std::string logged;
    const std::string request =
        tunnelRequest(settings_.server, settings_.port, settings_.proxy_need_auth,
                      settings_.proxy_user, settings_.proxy_password, &logged);
    // The sender adds the blank line that ends the request header.
    (void)sendLine(request, logged);
}

void CFTPConnection::onControlReadable() {
    // The local reference keeps the socket alive even if a reply handled below disconnects and
    // resets control.
    Ref<XSOCKET> s = control;
    char buffer[kReceiveChunk];
    const int n = s->Receive(buffer, sizeof(buffer), 0, 0, nullptr);
    if (n == 0) {
        onControlClosed();
        return;
    }
    if (n < 0) {
        if (s->WouldBlock())
            return; // nothing now (or TLS records without data)
        // A reset or a fatal TLS error: the bytes left unread would keep
        // the handle readable for ever.
        std::string why = s->GetErrorText();
        // For a protocol error the TLS layer's own text says more than the socket's, so it is
        // preferred when there is one.
        if (XSOCKET_impl_secured* secured = s->AsSecured();
            secured && s->GetLastError() == EPROTO && !secured->GetTlsErrorText().empty())
            why = secured->GetTlsErrorText();
        fail(s->GetLastError(), std::string(ftptext::kConnectionBroken) + ": " + why);
        Disconnect();
        return;
    }
    const std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (control_state.tunnel_control)
        handleTunnelAnswer(bytes);
    else
        feedReplies(bytes);
}

void CFTPConnection::onControlClosed() {
    // The failure comes first so that a running operation ends with this reason; Disconnect alone
    // would abort it and report a cancel.
    fail(0, ftptext::kDisconnected);
    Disconnect();
}

void CFTPConnection::handleTunnelAnswer(std::string_view bytes) {
    // The answer may arrive in pieces, so it is collected until its header is complete; the size
    // limit stops a proxy that never ends it.
    control_state.tunnel_buffer.append(bytes);
    const std::size_t end = tunnelAnswerEnd(control_state.tunnel_buffer);
    if (end == std::string::npos) {
        if (control_state.tunnel_buffer.size() > kMaxTunnelAnswer) {
            fail(0, std::string(ftptext::kTunnelRefused) + "answer too long");
            Disconnect();
        }
        return;
    }
    const std::string status = tunnelStatusLine(control_state.tunnel_buffer);
    NotifyProtocolLine(Direction::Received, status);
    const int code = tunnelStatusCode(status);
    // The same read can already hold the start of the server's greeting behind the header; without
    // TLS it is passed on below as the first reply.
    const std::string rest = control_state.tunnel_buffer.substr(end);
    control_state.tunnel_buffer.clear();
    if (code != 200) {
        fail(code, ftptext::kTunnelRefused + status);
        Disconnect();
        return;
    }
    control_state.tunnel_control = false;
    if (implicitTls()) {
        startTls(true); // nothing of the server's comes before the handshake
        return;
    }
    if (!rest.empty())
        feedReplies(rest);
}

// ---- replies ----

void CFTPConnection::feedReplies(std::string_view bytes) {
    std::vector<FtpReply> replies;
    // If the reader meets a malformed reply, the good ones before it are still handled, and the
    // error is reported after them.
    const bool ok = control_state.reader.Feed(bytes, replies);
    // Compared after each reply, to notice a handler that closed or replaced the control socket.
    Ref<XSOCKET> s = control;
    for (const FtpReply& r : replies) {
        NotifyProtocolLine(Direction::Received, replyEventText(r));
        if (skipOwedReply(r))
            continue;
        dispatch(r);
        // A handler that disconnected or changed the channel (TLS) leaves
        // what else arrived unread: replies sent in the clear after "234"
        // must never count as replies from inside TLS.
        if (std::exchange(channel_changed, false) || !connected || control != s)
            return;
    }
    if (!ok) {
        fail(0, ftptext::kBadReply + control_state.reader.error());
        Disconnect();
    }
}

// The local copy keeps the operation alive while its onReply runs, since ending the operation
// resets the member.
void CFTPConnection::dispatch(const FtpReply& reply) {
    // Without a running operation nothing waits for it; it was logged.
    if (std::shared_ptr<FtpOperation> op = operation)
        op->onReply(reply);
}

bool CFTPConnection::run(std::shared_ptr<FtpOperation> op) {
    // Stored before start, because a failed send ends the operation from inside start and clears
    // the member again; the parameter keeps the object alive until start returns.
    operation = op;
    return op->start();
}

// ---- login ----

bool CFTPConnection::Login() {
    {
        LockGuard lock(*this);
        if (!connected)
            return false;
        if (logged_in)
            return true;
    }
    if (!enterOperation(OperationCode::Login))
        return false;
    LockGuard lock(*this);
    // Checked a second time because the link may have gone down while this call waited at the
    // gate. The gate is given back without notice, as no begin was announced yet.
    if (!connected || !control) {
        resetOperation();
        return false;
    }
    NotifyBegin(OperationCode::Login);
    return run(std::make_shared<FtpLogin>(*this));
}

void CFTPConnection::startTls(bool implicit) {
    Ref<XSOCKET> s = control;
    XSOCKET_impl_secured* secured = s->AsSecured();
    if (!secured) {
        fail(0, std::string(ftptext::kTlsFailed) + "no TLS socket");
        Disconnect();
        return;
    }
    // Whatever came in the clear after "234" is not trusted.
    control_state.reader.Reset();
    // Makes feedReplies drop the rest of its batch. Set for implicit TLS, it would stay set until
    // the greeting's batch and cut that one short.
    channel_changed = !implicit; // implicit: no read is being dispatched
    tls_sessions.clear();
    prepareTls(*secured);
    // The control connection asks about a certificate it cannot verify;
    // data connections take only what it trusted.
    secured->SetCertificateQuestions(true);
    certificate_question = 0;
    if (!secured->StartClientHandshake()) {
        fail(0, ftptext::kTlsFailed + secured->GetTlsErrorText());
        Disconnect();
        return;
    }
    // Must be set before the first step, because continueControlHandshake returns at once in any
    // other state.
    handshake = Handshake::Control;
    startHandshakeTimer();
    continueControlHandshake();
}

void CFTPConnection::continueControlHandshake() {
    Ref<XSOCKET> s = control;
    XSOCKET_impl_secured* secured = s ? s->AsSecured() : nullptr;
    if (!secured || handshake != Handshake::Control)
        return;
    const auto step = secured->ContinueHandshake();
    switch (step) {
    case XSOCKET_impl_secured::HandshakeStep::Done:
        stopHandshake();
        // The handshake may have left the socket watched for writing, so normal reading is
        // restored before the operation continues.
        watcher->Attach(s, SocketWatcher::kRead | SocketWatcher::kClose);
        if (std::shared_ptr<FtpOperation> op = operation)
            op->onControlSecured();
        return;
    case XSOCKET_impl_secured::HandshakeStep::Failed: {
        // This failure is not final: the handshake state stays as it is, so that answerCertificate
        // can resume from here.
        if (secured->CertificateInQuestion()) {
            askCertificate(*secured);
            return;
        }
        stopHandshake();
        std::string text = ftptext::kTlsFailed + secured->GetTlsErrorText();
        if (!secured->GetPeerFingerprint().empty())
            text += " (SHA-256 " + secured->GetPeerFingerprint() + ")";
        fail(0, text);
        Disconnect();
        return;
    }
    default:
        attachForHandshake(s, step);
        return;
    }
}

void CFTPConnection::attachForHandshake(const Ref<XSOCKET>& s,
                                        XSOCKET_impl_secured::HandshakeStep step) {
    // Watches only the direction the TLS layer waits for, plus the close.
    watcher->Attach(s, (step == XSOCKET_impl_secured::HandshakeStep::WantWrite
                            ? SocketWatcher::kWrite
                            : SocketWatcher::kRead) |
                           SocketWatcher::kClose);
}

void CFTPConnection::startHandshakeTimer() {
    // Handshakes start from replies and socket events: on the owner thread.
    handshake_timer->start(timeouts.handshake_ms);
}

void CFTPConnection::stopHandshake() {
    // The state is cleared at once even if the timer is stopped later on its own thread; a timeout
    // in between finds None and does nothing.
    handshake = Handshake::None;
    QTimer* timer = handshake_timer;
    if (watcher->OnOwnerThread())
        timer->stop();
    else
        watcher->Post([timer] { timer->stop(); }); // the timer is the watcher's child
}

void CFTPConnection::onHandshakeTimer() {
    LockGuard lock(*this);
    const Handshake which = handshake;
    if (which == Handshake::None)
        return;
    stopHandshake();
    // The same timer serves the handshake and the question about the certificate; an open question
    // means that the user's time ran out, not the server's.
    if (which == Handshake::Control && certificate_question != 0) {
        certificate_question = 0;
        XSOCKET_impl_secured* secured = control ? control->AsSecured() : nullptr;
        if (secured)
            failRefusedCertificate(*secured, "the question about the server's certificate was "
                                             "not answered in time");
        return;
    }
    if (which == Handshake::Control) {
        fail(0, std::string(ftptext::kTlsFailed) + ftptext::kTlsTimedOut);
        Disconnect();
    } else {
        // A data handshake that times out fails the transfer, while the control connection stays
        // up.
        fail(0, std::string(ftptext::kDataTlsFailed) + ftptext::kTlsTimedOut);
    }
}

void CFTPConnection::SetCertificatePrompter(CertificatePrompter prompter) {
    LockGuard lock(*this);
    certificate_prompter = std::move(prompter);
}

void CFTPConnection::askCertificate(XSOCKET_impl_secured& socket) {
    // A prompter set on this connection takes precedence over the one for the whole process.
    CertificatePrompter prompter =
        certificate_prompter ? certificate_prompter : certificatePrompter();
    if (!prompter) {
        failRefusedCertificate(socket, "nobody could be asked to trust it");
        return;
    }
    // Nothing is read from the server until the answer; the deadline
    // bounds the wait.
    watcher->Detach(control);
    // Restarting the timer replaces the short handshake deadline with the one for an answer,
    // 300000 ms or five minutes.
    handshake_timer->start(kCertificateAnswerTimeoutMs);
    // Each question gets a new number, so a late answer to an earlier one cannot be taken for an
    // answer to this one.
    const std::uint64_t serial = ++question_serial;
    certificate_question = serial;
    CertificateQuestion question;
    question.host = settings_.server;
    question.port = settings_.port;
    question.certificate = socket.GetPeerCertificateDetails();
    question.text = certificateQuestionText(question.host, question.port, question.certificate);
    // The reply holds the connection until it is answered; it reaches the
    // owner thread through the watcher, which drops it with the connection.
    auto answered = std::make_shared<std::once_flag>();
    CertificateReply reply = [self = share(this), serial, answered,
                              fingerprint = question.certificate.fingerprint](CertificateAnswer a) {
        // Copies of the reply share one flag, so the first answer counts and later ones do
        // nothing, from whichever thread they come.
        std::call_once(*answered, [&] {
            // Written here, on the answering thread, not on the loop.
            const std::string storeError = a == CertificateAnswer::TrustAlways
                                               ? self->storeTrustedCertificate(fingerprint)
                                               : std::string();
            self->watcher->Post(
                [self, serial, a, storeError] { self->answerCertificate(serial, a, storeError); });
        });
    };
    prompter(question, std::move(reply));
}

void CFTPConnection::answerCertificate(std::uint64_t serial, CertificateAnswer answer,
                                       const std::string& storeError) {
    EventScope scope(*this);
    LockGuard lock(*this);
    // Discards an answer that comes after the timeout, after a disconnect or for an older
    // question; zero in certificate_question stands for no open question.
    if (serial != certificate_question || handshake != Handshake::Control || !control)
        return;
    certificate_question = 0;
    XSOCKET_impl_secured* secured = control->AsSecured();
    if (!secured || !secured->CertificateInQuestion())
        return;
    if (answer == CertificateAnswer::Refuse) {
        failRefusedCertificate(*secured, "the server's certificate was not trusted");
        return;
    }
    if (!storeError.empty())
        NotifyProtocolLine(Direction::Received,
                           "The certificate is trusted for this connection only: " + storeError);
    // Data connections present the same certificate.
    settings_.trusted_certificates.push_back(secured->GetPeerFingerprint());
    secured->TrustPeerCertificate();
    // The long deadline for the user ends here, and the server gets the normal one again. The next
    // step also attaches the socket, which was detached while the question was open.
    handshake_timer->start(timeouts.handshake_ms);
    continueControlHandshake();
}

// Returns an empty string on success and otherwise the reason. A failure to save does not withdraw
// the trust: answerCertificate logs it and goes on with this connection.
std::string CFTPConnection::storeTrustedCertificate(const std::string& fingerprint) {
    const Ref<ServerConfiguration> p = profile();
    if (!p)
        return "the connection has no profile";
    {
        // The profile stays locked from reading the list to writing it, so that two connections
        // adding a fingerprint do not overwrite each other's entry.
        LockGuard lock(*p);
        const std::string key(keys::kConnectTrustedCertificates.name);
        const std::string list = p->Get(key);
        // The list is separated by semicolons: "AA" with "BB" added becomes "AA;BB", and a
        // fingerprint already in it is not added twice.
        if (list.find(fingerprint) == std::string::npos)
            p->Set(key, list.empty() ? fingerprint : list + ";" + fingerprint);
    }
    if (p->temporary())
        return {}; // kept with the profile if it is saved later
    const StoreResult saved = store_.SaveProfile(*p);
    return saved ? std::string() : saved.error;
}

// Shared end for a refusal, a question that timed out and the case where nobody can be asked; the
// three differ only in the reason given.
void CFTPConnection::failRefusedCertificate(XSOCKET_impl_secured& socket, const std::string& why) {
    const std::string fingerprint = socket.GetPeerFingerprint();
    std::string text = ftptext::kTlsFailed + socket.GetTlsErrorText() + "; " + why;
    socket.RefusePeerCertificate();
    stopHandshake();
    if (!fingerprint.empty())
        text += " (SHA-256 " + fingerprint + ")";
    fail(0, text);
    Disconnect();
}

void CFTPConnection::prepareTls(XSOCKET_impl_secured& socket) {
    // The first socket prepared supplies the context and later ones are switched to it, so they
    // share one set of TLS state.
    if (!tls_context)
        tls_context = socket.GetContext();
    else
        socket.SetContext(tls_context);
    socket.SetPeerName(settings_.server);
    socket.SetTrustedFingerprints(settings_.trusted_certificates);
    // Sessions are collected through a callback because TLS 1.3 sends them after the handshake has
    // finished.
    socket.SetNewSessionSink([this](TlsSession session) { keepTlsSession(std::move(session)); });
}

void CFTPConnection::keepTlsSession(TlsSession session) {
    LockGuard lock(*this);
    tls_sessions.keep(std::move(session));
}

TlsSession CFTPConnection::takeResumeSession() {
    // The offer is remembered until noteDataSession reports what became of it.
    data_offer = tls_sessions.take(controlSession());
    return data_offer.session;
}

void CFTPConnection::noteDataSession(bool done) {
    XSOCKET_impl_secured* secured = channel.secured();
    // Taking the offer out clears it even when there is nothing to report, so it is not attributed
    // to the next data connection.
    const TlsSessionPool::Offer offer = std::exchange(data_offer, {});
    if (!secured)
        return;
    const std::string offered = offer.session ? describeTlsSession(offer.session.get()) + " (" +
                                                    TlsSessionPool::sourceText(offer.source) + ")"
                                              : std::string();
    std::string text;
    if (!done) {
        if (offered.empty())
            return;
        text = "Data connection offered " + offered;
    } else if (offered.empty()) {
        text = "Data connection: no TLS session to resume, a new " +
               describeTlsSession(secured->GetSession().get());
    } else if (secured->SessionReused()) {
        // The pool learns which offer worked only when the server really resumed the session.
        tls_sessions.accepted(offer);
        text = "Data connection resumed " + offered;
    } else {
        text = "Data connection: the server did not resume " + offered;
    }
    NotifyProtocolLine(Direction::Received, text);
}

// ---- ending ----

void CFTPConnection::closeControl() {
    if (!control)
        return;
    watcher->Detach(control);
    // Unsent bytes and a half-done TLS write belong to this socket; left behind, they would go out
    // first on the next one.
    send_buffer.clear();
    send_attempt = 0;
    send_waiting = false;
    if (!watcher->OnOwnerThread()) {
        // The watcher lets go of the socket later on its own thread; the
        // peer must see the end now.
        ::shutdown(control->GetHandle(), SHUT_RDWR);
    }
    control.reset();
}

bool CFTPConnection::Disconnect() {
    LockGuard lock(*this);
    if (operationRunning())
        Abort();
    NotifyBegin(OperationCode::Disconnect);
    logged_in = false;
    // feedReplies looks at this after each reply, so clearing it stops a batch that is still being
    // handed out.
    connected = false;
    link_state = LinkState::Down;
    dropDataSockets();
    if (handshake != Handshake::None)
        stopHandshake();
    closeControl();
    tls_sessions.clear();
    // No reply can arrive from a closed link, so none may stay counted; a leftover count would
    // swallow replies of the next one.
    control_state.owed_replies = 0;
    control_state.stale_replies = 0;
    control_state.tunnel_control = false;
    control_state.reader.Reset();
    NotifyEnd(OperationCode::Disconnect);
    return true;
}

void CFTPConnection::Abort() {
    LockGuard lock(*this);
    if (!operationRunning())
        return;
    // Kept because resetOperation returns the state to idle, while the cancel notice has to name
    // the operation.
    const OperationCode op = state();
    // ABOR is sent only while a data socket exists. Any other operation is dropped on this side
    // alone, and its late replies are skipped.
    const bool transferOpen = channel.hasSocket();
    if (transferOpen && connected && control) {
        // Sent outside the command sender: a failure here must not end the
        // operation a second time, and ABOR takes no argument to check.
        NotifyProtocolLine(Direction::Sent, "ABOR");
        // ABOR gets a reply of its own, which has to be counted before resetOperation abandons the
        // owed ones.
        if (queueControlBytes("ABOR\r\n"))
            ++control_state.owed_replies;
    }
    resetOperation();
    NotifyCancel(op);
}

bool CFTPConnection::skipOwedReply(const FtpReply& reply) {
    // A preliminary reply settles nothing, so no count changes; it is skipped as long as an
    // abandoned command still has its final reply to come.
    if (reply.kind() == 1)
        return control_state.stale_replies > 0;
    if (control_state.owed_replies > 0)
        --control_state.owed_replies;
    // With stale_replies at 2, the next two final replies are dropped and the third reaches the
    // current operation.
    if (control_state.stale_replies == 0)
        return false;
    --control_state.stale_replies;
    return true;
}

bool CFTPConnection::Reset() {
    return false;
}

void registerFtpConnections(Configuration& store) {
    // The store is captured by reference, so it has to outlive the use of these registrations.
    auto create = [&store](ServerConfiguration& profile) -> Ref<CConnection> {
        return makeRef<CFTPConnection>(&profile, store);
    };
    ConnectionFactory::registerType(ConnectType::Ftp, create);
    ConnectionFactory::registerType(ConnectType::FtpOverTls, create);
    ConnectionFactory::registerType(ConnectType::FtpImplicitTls, create);
}

} // namespace tarn
