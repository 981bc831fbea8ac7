#include "ftp/FtpDataChannel.h"

#include "ftp/FtpConnection.h"
#include "platform/Tick.h"

#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <utility>

namespace tarn {

FtpDataChannel::FtpDataChannel(SocketWatcher& watcher, std::function<void()> onTimeout)
    : watcher_(watcher) {
    timer_ = new QTimer(&watcher); // deleted with the watcher, on its thread
    timer_->setSingleShot(true);
    timer_->setInterval(kDataTimeoutMs);
    QObject::connect(timer_, &QTimer::timeout, &watcher, std::move(onTimeout));
}

FtpDataChannel::~FtpDataChannel() = default;

void FtpDataChannel::release() {
    if (watcher_.OnOwnerThread())
        timer_->stop();
    QObject::disconnect(timer_, nullptr, &watcher_, nullptr);
}

// ---- opening ----

void FtpDataChannel::reset() {
    connected_ = ready_ = synchronous_ = false;
    end_ = End::Open;
    text_.reset();
}

bool FtpDataChannel::openPassive(NetAddress peer, std::uint16_t port, std::uint16_t proxyPort,
                                 const Plan& plan, int timeoutMs) {
    drop();
    port_ = port;
    if (!peer.valid())
        return false;
    Ref<XSOCKET> s = XSOCKET::Create(peer.family(), SOCK_STREAM, plan.tls ? kTlsExplicit : 0);
    if (!(s->GetFlags() & sockflag::kValid))
        return false;
    s->SetBlocking(false);
    if (plan.portRange) {
        bool bound = false;
        for (std::uint32_t p = plan.portFrom; p <= plan.portTo && !bound; ++p)
            bound = s->BindTo(NetAddress::any(peer.family(), static_cast<std::uint16_t>(p)));
        if (!bound)
            return false;
    }
    tunnel_ = proxyPort != 0;
    peer.setPort(tunnel_ ? proxyPort : port);
    socket_ = s;
    watcher_.Attach(s, SocketWatcher::kRead | SocketWatcher::kConnect | SocketWatcher::kClose);
    if (!s->ConnectTo(peer)) {
        drop();
        return false;
    }
    armTimer(timeoutMs);
    return true;
}

bool FtpDataChannel::openActive(NetAddress local, const Plan& plan, int timeoutMs) {
    drop();
    if (!local.valid())
        return false;
    Ref<XSOCKET> s = XSOCKET::Create(local.family(), SOCK_STREAM, plan.tls ? kTlsExplicit : 0);
    if (!(s->GetFlags() & sockflag::kValid))
        return false;
    s->SetBlocking(false);
    bool bound = false;
    if (plan.portRange) {
        for (std::uint32_t p = plan.portFrom; p <= plan.portTo && !bound; ++p) {
            local.setPort(static_cast<std::uint16_t>(p));
            bound = s->BindTo(local);
        }
    } else {
        local.setPort(0);
        bound = s->BindTo(local);
    }
    if (!bound || !s->Listen())
        return false;
    listener_ = s;
    tunnel_ = false;
    watcher_.Attach(s, SocketWatcher::kAccept | SocketWatcher::kClose);
    armTimer(timeoutMs);
    return true;
}

NetAddress FtpDataChannel::listenAddress() const {
    return listener_ ? listener_->LocalNetAddress() : NetAddress();
}

bool FtpDataChannel::owns(const XSOCKET& s) const {
    return (socket_ && &s == socket_.get()) || isListener(s);
}

bool FtpDataChannel::isListener(const XSOCKET& s) const {
    return listener_ && &s == listener_.get();
}

void FtpDataChannel::armTimer(int ms) {
    opening_ = true;
    QTimer* timer = timer_;
    if (watcher_.OnOwnerThread())
        timer->start(ms);
    else
        watcher_.Post([timer, ms] { timer->start(ms); }); // the timer is the watcher's child
}

bool FtpDataChannel::openingTimedOut() {
    if (!opening_ || !hasSocket())
        return false;
    opening_ = false;
    return true;
}

void FtpDataChannel::watchForClose() {
    watcher_.Attach(socket_, SocketWatcher::kClose);
}

bool FtpDataChannel::sendTunnelRequest(const std::string& request, std::string& error) {
    Ref<XSOCKET> s = socket_;
    // A new connection has room for a request this small.
    if (s->Send(request.data(), static_cast<int>(request.size()), 0, 0, nullptr) !=
        static_cast<int>(request.size())) {
        error = s->GetErrorText();
        return false;
    }
    tunnel_answer_.clear();
    watcher_.Attach(s, SocketWatcher::kRead | SocketWatcher::kClose);
    return true;
}

FtpDataChannel::Tunnel FtpDataChannel::readTunnelAnswer(std::string& status, int& code) {
    Ref<XSOCKET> s = socket_;
    // One byte at a time: what follows the answer is already file data.
    char c;
    while (tunnelAnswerEnd(tunnel_answer_) == std::string::npos) {
        const int n = s->Receive(&c, 1, -1, 0, nullptr);
        if (n < 0 && s->WouldBlock())
            return Tunnel::Waiting; // the rest comes later, within the data timer
        if (n != 1 || tunnel_answer_.size() >= kMaxTunnelAnswer) {
            status = n == 1 ? "answer too long" : "no answer";
            code = 0;
            return Tunnel::Refused;
        }
        tunnel_answer_ += c;
    }
    status = tunnelStatusLine(tunnel_answer_);
    tunnel_answer_.clear();
    code = tunnelStatusCode(status);
    if (code != 200)
        return Tunnel::Refused;
    tunnel_ = false;
    opening_ = false;
    return Tunnel::Open;
}

FtpDataChannel::Accepted FtpDataChannel::accept(const NetAddress& expected, std::string& error) {
    NetAddress peer;
    Ref<XSOCKET> s = listener_->AcceptFrom(&peer);
    if (!s) {
        error = listener_->GetErrorText();
        return Accepted::Failed;
    }
    // Only the server may connect: anyone else could feed or steal the data.
    if (!peer.sameHost(expected))
        return Accepted::Foreign; // dropped; the server may still come
    opening_ = false;
    watcher_.Detach(listener_);
    listener_.reset();
    s->SetBlocking(false);
    socket_ = s;
    connected_ = true;
    return Accepted::Open;
}

void FtpDataChannel::closedBeforeReady() {
    forgetSocket();
    connected_ = false;
}

void FtpDataChannel::forgetSocket() {
    watcher_.Detach(socket_);
    socket_.reset();
}

// ---- TLS ----

XSOCKET_impl_secured* FtpDataChannel::secured() const {
    return socket_ ? socket_->AsSecured() : nullptr;
}

bool FtpDataChannel::startTls(bool download, TlsSession resume, std::string& error) {
    XSOCKET_impl_secured* s = secured();
    if (!s) {
        error = "no TLS socket";
        return false;
    }
    s->SetKeyUpdates(false);
    if (download)
        s->SetBulkReadBuffer(kBulkReadBuffer);
    // Servers require the data connection to resume the control
    // connection's session: it proves the same client made both.
    s->SetResumeSession(std::move(resume));
    socket_->SetBlocking(false);
    if (!s->StartClientHandshake()) {
        error = s->GetTlsErrorText();
        return false;
    }
    return true;
}

XSOCKET_impl_secured::HandshakeStep FtpDataChannel::continueTls() {
    XSOCKET_impl_secured* s = secured();
    if (!s)
        return XSOCKET_impl_secured::HandshakeStep::Failed;
    const auto step = s->ContinueHandshake();
    if (step == XSOCKET_impl_secured::HandshakeStep::WantRead ||
        step == XSOCKET_impl_secured::HandshakeStep::WantWrite)
        watcher_.Attach(socket_, (step == XSOCKET_impl_secured::HandshakeStep::WantWrite
                                      ? SocketWatcher::kWrite
                                      : SocketWatcher::kRead) |
                                     SocketWatcher::kClose);
    return step;
}

std::string FtpDataChannel::tlsErrorText() const {
    XSOCKET_impl_secured* s = secured();
    return s ? s->GetTlsErrorText() : std::string("no TLS socket");
}

// ---- hand-over ----

void FtpDataChannel::handToListing() {
    ready_ = true;
    listing_text_.clear();
    synchronous_ = false;
    socket_->SetBlocking(false);
    watcher_.Attach(socket_, SocketWatcher::kRead | SocketWatcher::kClose);
}

namespace {

// An upload keeps at most this much unsent data in its socket. Each write
// then goes out at once, from the writing thread, while the server still
// has room; a full socket would instead be drained later, as the server's
// acknowledgements come in, in the server's time (on loopback the server
// then pays for both ends, and uploads ran some 25 % slower). It bounds
// only the data not yet sent, not the data in flight, so it costs nothing
// on long links.
constexpr int kUploadUnsentLowWater = 32 * 1024;

} // namespace

void FtpDataChannel::handToTransfer(bool download) {
    ready_ = true;
    // The operation engine owns the socket now. It stays non-blocking: read
    // and write wait for it themselves, each wait bounded by the data timer.
    watcher_.Detach(socket_);
    socket_->SetBlocking(false);
    if (XSOCKET_impl_secured* s = socket_->AsSecured(); s && download)
        s->StartBulkReads();
    if (!download) {
        // A kernel without the option sends as before.
        (void)socket_->SetOption(TCP_NOTSENT_LOWAT, &kUploadUnsentLowWater,
                                 sizeof(kUploadUnsentLowWater), IPPROTO_TCP);
    }
    synchronous_ = true;
}

// ---- a listing ----

FtpDataChannel::ListingRead FtpDataChannel::readListing() {
    char buffer[kReceiveChunk];
    const int n = socket_->Receive(buffer, sizeof(buffer), 0, 0, nullptr);
    if (n > 0) {
        if (listing_text_.size() + static_cast<std::size_t>(n) > kMaxListingBytes)
            return ListingRead::TooLarge;
        listing_text_.append(buffer, static_cast<std::size_t>(n));
        return ListingRead::More;
    }
    if (n < 0 && socket_->WouldBlock())
        return ListingRead::More;
    return ListingRead::Ended;
}

void FtpDataChannel::finishListing() {
    // Bytes still inside the TLS layer or the socket belong to the listing.
    char buffer[kReceiveChunk];
    int n;
    while ((n = socket_->Receive(buffer, sizeof(buffer), 0, 0, nullptr)) > 0 &&
           listing_text_.size() < kMaxListingBytes)
        listing_text_.append(buffer, static_cast<std::size_t>(n));
    forgetSocket();
}

std::string FtpDataChannel::takeListing() {
    std::string text = std::move(listing_text_);
    listing_text_.clear();
    listing_text_.shrink_to_fit(); // up to 64 MiB, not kept for the next listing
    return text;
}

// ---- a transfer's blocking calls ----

Ref<XSOCKET> FtpDataChannel::transferSocket() const {
    return socket_ && synchronous_ ? socket_ : Ref<XSOCKET>();
}

namespace {

// Why a data socket failed, in words.
std::string brokenText(XSOCKET& s) {
    std::string why = s.GetErrorText();
    if (XSOCKET_impl_secured* secured = s.AsSecured();
        secured && s.GetLastError() == EPROTO && !secured->GetTlsErrorText().empty())
        why = secured->GetTlsErrorText();
    return ftptext::kDataBroken + why;
}

} // namespace

int FtpDataChannel::read(XSOCKET& s, std::span<char> buffer, bool text, int timeoutMs,
                         std::string& why) {
    // A text download's lines end in CR LF on the wire and in LF here; the
    // conversion needs room for a held CR beside one new byte.
    text = text && buffer.size() >= 2;
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const std::uint64_t deadline = tickCount() + static_cast<std::uint64_t>(timeoutMs);
    for (;;) {
        const int room = text ? static_cast<int>(text_.room()) : 0;
        const int n = s.Receive(buffer.data() + room, size - room, 0, 0, nullptr);
        if (n > 0) {
            std::size_t got = static_cast<std::size_t>(n);
            if (text) {
                got = text_.decode(buffer.data(), got + static_cast<std::size_t>(room));
                if (got == 0)
                    continue; // a lone CR, held until the next byte comes
            }
            return static_cast<int>(got);
        }
        if (n == 0) {
            // A CR held at the very end is the file's own.
            if (text && text_.finish(buffer.data()) == 1)
                return 1;
            // EOF, or the TLS close_notify: the orderly end of the data.
            why.clear();
            return 0;
        }
        if (!s.WouldBlock()) {
            // A reset, or a TLS stream that ended without its close.
            why = brokenText(s);
            return 0;
        }
        // Nothing yet, or half a TLS record: wait, but never past the deadline.
        const std::uint64_t now = tickCount();
        int mask = waitmask::kRead;
        if (now >= deadline || !s.Wait(mask, static_cast<int>(deadline - now))) {
            why = ftptext::kDataTimedOut;
            return 0;
        }
    }
}

int FtpDataChannel::write(XSOCKET& s, std::span<const char> data, int timeoutMs, std::string& why) {
    const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    const std::uint64_t deadline = tickCount() + static_cast<std::uint64_t>(timeoutMs);
    for (;;) {
        // A TLS write that would block is repeated with the same bytes.
        const int n = s.Send(data.data(), size, 0, 0, nullptr);
        if (n > 0)
            return n;
        if (n < 0 && !s.WouldBlock()) {
            why = brokenText(s);
            return 0;
        }
        const std::uint64_t now = tickCount();
        int mask = waitmask::kWrite;
        if (now >= deadline || !s.Wait(mask, static_cast<int>(deadline - now))) {
            why = ftptext::kDataTimedOut;
            return 0;
        }
    }
}

bool FtpDataChannel::ended(const Ref<XSOCKET>& s, bool broken) {
    if (socket_ != s)
        return false; // dropped meanwhile (Abort, CloseTransfer)
    socket_.reset();
    synchronous_ = false;
    end_ = broken ? End::Broken : End::Orderly;
    return true;
}

Ref<XSOCKET> FtpDataChannel::takeForClose() {
    Ref<XSOCKET> s = std::exchange(socket_, Ref<XSOCKET>());
    synchronous_ = false;
    ready_ = false;
    if (s)
        watcher_.Detach(s);
    return s;
}

void FtpDataChannel::finishClose(const Ref<XSOCKET>& s, bool upload, int closeMs) {
    if (XSOCKET_impl_secured* secured = s->AsSecured()) {
        // An upload never reads: the ticket the server sent after the
        // handshake is still unread, and the next data connection needs it.
        secured->ProcessPendingRecords();
        // The TLS close tells the server an upload is complete.
        secured->CloseNotify(closeMs);
    }
    if (!upload)
        return;
    // Closed while bytes from the server (a late TLS ticket, its
    // close_notify) sit unread, the socket would answer with a reset, and
    // the server would lose the end of the upload it had not read yet.
    // Half-close, then take what comes until the server closes.
    ::shutdown(s->GetHandle(), SHUT_WR);
    const std::uint64_t deadline =
        tickCount() + static_cast<std::uint64_t>(std::min(closeMs, kUploadCloseWaitMs));
    char scratch[4096];
    for (;;) {
        const std::uint64_t now = tickCount();
        int mask = waitmask::kRead;
        if (now >= deadline || !s->Wait(mask, static_cast<int>(deadline - now)) || mask == 0)
            break;
        const ssize_t n = ::recv(s->GetHandle(), scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break; // the server's end, or a reset
    }
}

void FtpDataChannel::drop() {
    opening_ = false;
    tunnel_ = false;
    for (Ref<XSOCKET>* slot : {&socket_, &listener_}) {
        if (!*slot)
            continue;
        watcher_.Detach(*slot);
        // Wakes a read or write blocked on it in another thread.
        ::shutdown((*slot)->GetHandle(), SHUT_RDWR);
        slot->reset();
    }
    synchronous_ = false;
    ready_ = false;
    connected_ = false;
}

} // namespace tarn
