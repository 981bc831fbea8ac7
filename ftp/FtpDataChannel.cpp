// The data channel of CFTPConnection: transfer type, protection, passive
// and active data connections, transfers through Read and Write, listings,
// CloseTransfer and the data timer.

#include "config/Configuration.h"
#include "config/TransferModes.h"
#include "ftp/FtpConnection.h"
#include "ftp/FtpHelpers.h"
#include "ftp/FtpListingParser.h"
#include "ftp/ListingSettings.h"
#include "platform/Tick.h"

#include <QByteArray>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/socket.h>
#include <sys/time.h>

namespace tarn {

namespace {

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": false without six numbers
// each within a byte.
bool parsePassiveReply(const std::string& text, unsigned (&n)[6]) {
    const std::size_t open = text.find('(');
    if (open == std::string::npos)
        return false;
    if (std::sscanf(text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2], &n[3], &n[4],
                    &n[5]) != 6)
        return false;
    return std::all_of(std::begin(n), std::end(n), [](unsigned v) { return v <= 255; });
}

// "229 Entering Extended Passive Mode (|||port|)" (RFC 2428): the port, or
// 0 when the reply holds none. Any printable delimiter may stand for "|".
std::uint16_t parseExtendedPassiveReply(const std::string& text) {
    const std::size_t open = text.find('(');
    if (open == std::string::npos || open + 5 > text.size())
        return 0;
    const char d = text[open + 1];
    if (d < 33 || d > 126 || text[open + 2] != d || text[open + 3] != d)
        return 0;
    std::size_t at = open + 4;
    std::uint32_t port = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
        port = port * 10 + static_cast<std::uint32_t>(text[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || at + 1 >= text.size() || text[at] != d || text[at + 1] != ')' || port == 0 ||
        port > 65535)
        return 0;
    return static_cast<std::uint16_t>(port);
}

// "213 1234": the size, or -1.
std::int64_t parseSizeReply(const FtpReply& reply) {
    if (reply.code != 213 || reply.text.size() < 5)
        return -1;
    std::int64_t value = 0;
    std::size_t at = 4;
    std::size_t digits = 0;
    while (at < reply.text.size() && reply.text[at] >= '0' && reply.text[at] <= '9') {
        if (++digits > 18)
            return -1;
        value = value * 10 + (reply.text[at] - '0');
        ++at;
    }
    return digits == 0 ? -1 : value;
}

// The size servers put in the 1xx reply to RETR: "... (1234 bytes)"; -1
// when the text has none.
std::int64_t sizeInPreliminaryReply(const std::string& text) {
    const std::size_t end = text.rfind(" bytes)");
    if (end == std::string::npos)
        return -1;
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9')
        --begin;
    if (begin == end || begin == 0 || text[begin - 1] != '(' || end - begin > 18)
        return -1;
    return std::stoll(text.substr(begin, end - begin));
}

} // namespace

std::int64_t CFTPConnection::transferredBytes() const {
    LockGuard lock(*this);
    return transferred;
}

// ---- starting ----

bool CFTPConnection::OpenRead(const std::string& path, std::int64_t offset) {
    if (!enterOperation(OperationCode::Download))
        return false;
    LockGuard lock(*this);
    transfer_path = path;
    restart_offset = transferred = std::max<std::int64_t>(offset, 0);
    resume = restart_offset != 0;
    startDataOperation(OperationCode::Download);
    return true;
}

bool CFTPConnection::OpenWrite(const std::string& path, bool, std::int64_t offset) {
    if (!enterOperation(OperationCode::Upload))
        return false;
    LockGuard lock(*this);
    cache.Remove(current_directory);
    transfer_path = path;
    restart_offset = transferred = std::max<std::int64_t>(offset, 0);
    resume = restart_offset != 0;
    startDataOperation(OperationCode::Upload);
    return true;
}

void CFTPConnection::startDataOperation(OperationCode op) {
    channel.connected = channel.ready = transfer_started = begun_announced = false;
    channel.expected_size = -1;
    channel.end = FtpDataChannel::End::Open;
    channel.text.reset();
    channel.synchronous = false;
    NotifyBegin(op);
    if (!connected || !control) {
        fail(0, ftptext::kConnectionBroken);
        return;
    }
    if (op == OperationCode::List) {
        continueAfterType();
        return;
    }
    // Binary or Text; Automatic picks it from the file's extension.
    const TransferMode wanted = transferModeForFile(*this, transfer_path);
    if (current_type == wanted) {
        continueAfterType();
        return;
    }
    wanted_type = wanted;
    setStep(Step::Type);
    (void)sendCommand("TYPE", transferTypeArgument(wanted));
}

void CFTPConnection::continueAfterType() {
    // The size the data must reach, for the check that nothing was lost at
    // the end; only a binary transfer moves the bytes SIZE counts.
    if (state == OperationCode::Download && features_.size &&
        current_type == TransferMode::Binary) {
        setStep(Step::Size);
        (void)sendCommand("SIZE", transfer_path);
        return;
    }
    continueAfterSize();
}

void CFTPConnection::continueAfterSize() {
    if (control && control->IsSecured()) {
        setStep(Step::Pbsz);
        (void)sendCommand("PBSZ", "0");
        return;
    }
    openDataConnection();
}

void CFTPConnection::openDataConnection() {
    ++pending_count; // the data connection's end is owed too
    const bool ipv6 = control->PeerNetAddress().family() == AF_INET6;
    if (passive) {
        // PASV cannot name an IPv6 port.
        const bool extended = ipv6 || (features_.epsv && !epsv_refused);
        setStep(extended ? Step::Epsv : Step::Pasv);
        (void)sendCommand(extended ? "EPSV" : "PASV");
        return;
    }
    if (!openActive()) {
        fail(0, ftptext::kEstablishmentFailed);
        return;
    }
    const NetAddress local = channel.listener->LocalNetAddress();
    const std::uint16_t port = local.port();
    if (local.family() == AF_INET6) {
        // RFC 2428: "|2|address|port|".
        setStep(Step::Eprt);
        (void)sendCommand("EPRT", "|2|" + local.hostText() + "|" + std::to_string(port) + "|");
        return;
    }
    setStep(Step::Port);
    const std::uint32_t ip =
        ntohl(reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr.s_addr);
    const std::string arg = std::to_string(ip >> 24) + "," + std::to_string((ip >> 16) & 255) +
                            "," + std::to_string((ip >> 8) & 255) + "," + std::to_string(ip & 255) +
                            "," + std::to_string(port >> 8) + "," + std::to_string(port & 255);
    (void)sendCommand("PORT", arg);
}

bool CFTPConnection::openPassive() {
    dropDataSockets();
    // The address in the 227 or 229 reply is not trusted: a hostile server
    // could point the client at any host. The data goes to the peer of the
    // control connection (with a tunnel: the proxy, already resolved by the
    // connect), only the port comes from the reply.
    NetAddress peer = control->PeerNetAddress();
    if (!peer.valid())
        return false;
    Ref<XSOCKET> s = XSOCKET::Create(peer.family(), SOCK_STREAM, useTls() ? kTlsExplicit : 0);
    if (!(s->GetFlags() & sockflag::kValid))
        return false;
    s->SetBlocking(false);
    if (settings_.port_range && settings_.method == ProxyMethod::Direct) {
        bool bound = false;
        for (std::uint32_t p = settings_.port_from; p <= settings_.port_to && !bound; ++p)
            bound = s->BindTo(NetAddress::any(peer.family(), static_cast<std::uint16_t>(p)));
        if (!bound)
            return false;
    }
    channel.tunnel = settings_.method == ProxyMethod::Tunnel;
    peer.setPort(channel.tunnel ? settings_.proxy_port : channel.port);
    channel.socket = s;
    watcher->Attach(s, SocketWatcher::kRead | SocketWatcher::kConnect | SocketWatcher::kClose);
    if (!s->ConnectTo(peer)) {
        dropDataSockets();
        return false;
    }
    armDataTimer();
    return true;
}

bool CFTPConnection::openActive() {
    dropDataSockets();
    NetAddress local = control->LocalNetAddress();
    if (!local.valid())
        return false;
    Ref<XSOCKET> s = XSOCKET::Create(local.family(), SOCK_STREAM, useTls() ? kTlsExplicit : 0);
    if (!(s->GetFlags() & sockflag::kValid))
        return false;
    s->SetBlocking(false);
    bool bound = false;
    if (settings_.port_range && settings_.method == ProxyMethod::Direct) {
        for (std::uint32_t p = settings_.port_from; p <= settings_.port_to && !bound; ++p) {
            local.setPort(static_cast<std::uint16_t>(p));
            bound = s->BindTo(local);
        }
    } else {
        local.setPort(0);
        bound = s->BindTo(local);
    }
    if (!bound || !s->Listen())
        return false;
    channel.listener = s;
    channel.tunnel = false;
    watcher->Attach(s, SocketWatcher::kAccept | SocketWatcher::kClose);
    armDataTimer();
    return true;
}

void CFTPConnection::sendTransferCommand() {
    if (state == OperationCode::List) {
        setStep(Step::Transfer);
        listing_form = features_.mlsd ? ListingForm::Mlsd : ListingForm::List;
        (void)sendCommand(listing_form == ListingForm::Mlsd ? "MLSD" : "LIST", list_argument);
    } else if (resume) {
        resume = false;
        setStep(Step::Rest);
        (void)sendCommand("REST", std::to_string(restart_offset));
    } else {
        setStep(Step::Transfer);
        (void)sendCommand(state == OperationCode::Download ? "RETR" : "STOR", transfer_path);
    }
}

bool CFTPConnection::dataOpenDue() const {
    // Over TLS the server starts its handshake only once it has said it
    // will transfer (the 1xx reply); a client that started earlier would
    // wait for nothing when the command is refused.
    return channel.connected && !channel.ready && (!useTls() || transfer_started);
}

// ---- replies in states 6, 7 and 8 ----

void CFTPConnection::onTransferReply(const FtpReply& reply) {
    if (step == Step::Type) {
        if (reply.kind() < 3) {
            current_type = wanted_type;
            continueAfterType();
        } else {
            // Going on would move the file in the wrong type; ending without
            // an error would report a transfer that never happened.
            fail(reply.code, replyEventText(reply));
        }
        return;
    }
    if (step == Step::Size) {
        // A refused SIZE leaves the size to the 1xx reply.
        channel.expected_size = parseSizeReply(reply);
        continueAfterSize();
        return;
    }
    if (step == Step::Pbsz && reply.code == 200) {
        setStep(Step::Prot);
        (void)sendCommand("PROT", "P");
        return;
    }
    if ((step == Step::Pbsz || step == Step::Prot) &&
        (reply.code == 200 || reply.kind() == 5 || reply.code == 431)) {
        // A refused PROT P leaves the data in the clear on the server's
        // side: the TLS handshake on the data connection then fails, and
        // so does the transfer.
        openDataConnection();
        return;
    }
    if (step == Step::Pasv && reply.code == 227) {
        unsigned n[6];
        if (!parsePassiveReply(reply.text, n)) {
            fail(0, ftptext::kPassiveCorrupted);
            return;
        }
        channel.port = static_cast<std::uint16_t>(n[4] * 256 + n[5]);
        if (!openPassive()) {
            fail(reply.code, replyEventText(reply));
            return;
        }
        sendTransferCommand();
        return;
    }
    if (step == Step::Epsv) {
        if (reply.code == 229) {
            channel.port = parseExtendedPassiveReply(reply.text);
            if (channel.port == 0) {
                fail(0, ftptext::kPassiveCorrupted);
                return;
            }
            if (!openPassive()) {
                fail(reply.code, replyEventText(reply));
                return;
            }
            sendTransferCommand();
            return;
        }
        if (reply.kind() == 5 && control->PeerNetAddress().family() == AF_INET) {
            // Refused: PASV from now on, this once and for later transfers.
            epsv_refused = true;
            setStep(Step::Pasv);
            (void)sendCommand("PASV");
            return;
        }
    }
    if ((step == Step::Port || step == Step::Eprt) && reply.code == 200) {
        sendTransferCommand();
        return;
    }
    if (step == Step::Rest && (reply.code == 350 || reply.code == 200)) {
        setStep(Step::Transfer);
        (void)sendCommand(state == OperationCode::Download ? "RETR" : "STOR", transfer_path);
        return;
    }
    if (reply.kind() == 1) {
        transfer_started = true;
        if (state == OperationCode::Download && current_type == TransferMode::Binary &&
            channel.expected_size < 0)
            channel.expected_size = sizeInPreliminaryReply(reply.text);
        if (dataOpenDue())
            finishDataOpen();
        else if (state != OperationCode::List && !channel.ready && !channel.socket &&
                 !channel.listener)
            fail(0, ftptext::kConnectionFailed); // the data connection is already gone
        announceTransferIfReady();
        return;
    }
    if (step == Step::Transfer && (reply.code == 226 || reply.code == 250)) {
        complete();
        return;
    }
    if (step == Step::Transfer && state == OperationCode::List &&
        listing_form == ListingForm::Mlsd && !transfer_started &&
        (reply.code == 500 || reply.code == 502)) {
        // Listed by FEAT but not understood: LIST, on a new data connection,
        // now and from now on.
        features_.mlsd = false;
        dropDataSockets();
        --pending_count; // the data connection owed is opened again
        openDataConnection();
        return;
    }
    fail(reply.code, replyEventText(reply));
}

void CFTPConnection::announceTransferIfReady() {
    if (begun_announced || !transfer_started || !channel.ready || state == OperationCode::List)
        return;
    begun_announced = true;
    NotifyTransferBegun(state, transfer_path);
}

// ---- the data connection ----

void CFTPConnection::armDataTimer() {
    channel.opening = true;
    QTimer* timer = channel.timer;
    const int ms = timeouts.data_ms;
    if (watcher->OnOwnerThread())
        timer->start(ms);
    else
        watcher->Post([timer, ms] { timer->start(ms); }); // the timer is the watcher's child
}

void CFTPConnection::onDataTimer() {
    LockGuard lock(*this);
    if (!channel.opening || !(channel.socket || channel.listener))
        return;
    channel.opening = false;
    Abort();
}

void CFTPConnection::onDataEvent(XSOCKET& socket, int event, int error) {
    if (channel.listener && &socket == channel.listener.get()) {
        if (event == SocketWatcher::kAccept)
            onDataAccepted(error);
        return;
    }
    if (handshake == Handshake::Data && event != SocketWatcher::kConnect) {
        continueDataHandshake();
        return;
    }
    if (channel.tunnel && event != SocketWatcher::kConnect) {
        onDataTunnelReadable(); // a close reads as no answer
        return;
    }
    switch (event) {
    case SocketWatcher::kConnect:
        onDataConnected(error);
        break;
    case SocketWatcher::kRead:
        onDataReadable();
        break;
    case SocketWatcher::kClose:
        onDataClosed();
        break;
    default:
        break;
    }
}

void CFTPConnection::onDataConnected(int error) {
    if (channel.connected)
        return;
    if (error != 0) {
        channel.opening = false;
        fail(error, ftptext::kConnectionFailed);
        return;
    }
    if (channel.tunnel) {
        // The proxy's answer still counts against the data timer.
        startDataTunnel();
        return;
    }
    channel.opening = false;
    onDataOpen();
}

void CFTPConnection::onDataOpen() {
    channel.connected = true;
    if (dataOpenDue()) {
        finishDataOpen();
        return;
    }
    // Waiting for the server's 1xx before the TLS handshake: only a close
    // matters meanwhile.
    watcher->Attach(channel.socket, SocketWatcher::kClose);
}

void CFTPConnection::startDataTunnel() {
    Ref<XSOCKET> s = channel.socket;
    const std::string request =
        tunnelRequest(settings_.server, channel.port, settings_.proxy_need_auth,
                      settings_.proxy_user, settings_.proxy_password) +
        "\r\n";
    // A new connection has room for a request this small.
    if (s->Send(request.data(), static_cast<int>(request.size()), 0, 0, nullptr) !=
        static_cast<int>(request.size())) {
        fail(0, std::string(ftptext::kTunnelRefused) + s->GetErrorText());
        return;
    }
    channel.tunnel_answer.clear();
    watcher->Attach(s, SocketWatcher::kRead | SocketWatcher::kClose);
}

void CFTPConnection::onDataTunnelReadable() {
    Ref<XSOCKET> s = channel.socket;
    // One byte at a time: what follows the answer is already file data.
    char c;
    while (tunnelAnswerEnd(channel.tunnel_answer) == std::string::npos) {
        const int n = s->Receive(&c, 1, -1, 0, nullptr);
        if (n < 0 && s->WouldBlock())
            return; // the rest comes later, within the data timer
        if (n != 1 || channel.tunnel_answer.size() >= kMaxTunnelAnswer) {
            fail(0,
                 std::string(ftptext::kTunnelRefused) + (n == 1 ? "answer too long" : "no answer"));
            return;
        }
        channel.tunnel_answer += c;
    }
    const std::string status = tunnelStatusLine(channel.tunnel_answer);
    channel.tunnel_answer.clear();
    const int code = tunnelStatusCode(status);
    if (code != 200) {
        fail(code, ftptext::kTunnelRefused + status);
        return;
    }
    channel.tunnel = false;
    channel.opening = false;
    onDataOpen();
}

void CFTPConnection::onDataAccepted(int error) {
    if (error != 0) {
        fail(error, ftptext::kConnectionFailed);
        return;
    }
    NetAddress peer;
    Ref<XSOCKET> s = channel.listener->AcceptFrom(&peer);
    if (!s) {
        fail(0, channel.listener->GetErrorText());
        return;
    }
    // Only the server may connect: anyone else could feed or steal the data.
    const NetAddress expected =
        settings_.method == ProxyMethod::Tunnel ? server_address : control->PeerNetAddress();
    if (!peer.sameHost(expected)) {
        NotifyProtocolLine(Direction::Received, "Refused a data connection from a foreign address");
        return; // dropped; the server may still come
    }
    channel.opening = false;
    watcher->Detach(channel.listener);
    channel.listener.reset();
    s->SetBlocking(false);
    channel.socket = s;
    channel.connected = true;
    if (dataOpenDue())
        finishDataOpen();
}

void CFTPConnection::finishDataOpen() {
    Ref<XSOCKET> s = channel.socket;
    if (!s || channel.ready || handshake == Handshake::Data)
        return;
    if (!useTls()) {
        dataReady();
        return;
    }
    XSOCKET_impl_secured* secured = s->AsSecured();
    if (!secured) {
        fail(0, std::string(ftptext::kDataTlsFailed) + "no TLS socket");
        return;
    }
    prepareTls(*secured);
    secured->SetKeyUpdates(false);
    if (state == OperationCode::Download)
        secured->SetBulkReadBuffer(kBulkReadBuffer);
    // Servers require the data connection to resume the control
    // connection's session: it proves the same client made both.
    secured->SetResumeSession(takeResumeSession());
    s->SetBlocking(false);
    if (!secured->StartClientHandshake()) {
        fail(0, ftptext::kDataTlsFailed + secured->GetTlsErrorText());
        return;
    }
    handshake = Handshake::Data;
    startHandshakeTimer();
    continueDataHandshake();
}

void CFTPConnection::continueDataHandshake() {
    Ref<XSOCKET> s = channel.socket;
    XSOCKET_impl_secured* secured = s ? s->AsSecured() : nullptr;
    if (!secured || handshake != Handshake::Data)
        return;
    const auto step = secured->ContinueHandshake();
    switch (step) {
    case XSOCKET_impl_secured::HandshakeStep::Done:
        stopHandshake();
        dataReady();
        return;
    case XSOCKET_impl_secured::HandshakeStep::Failed:
        stopHandshake();
        // Never send or take the data in the clear.
        fail(0, ftptext::kDataTlsFailed + secured->GetTlsErrorText());
        return;
    default:
        attachForHandshake(s, step);
        return;
    }
}

void CFTPConnection::dataReady() {
    Ref<XSOCKET> s = channel.socket;
    channel.ready = true;
    if (state == OperationCode::List) {
        channel.listing_text.clear();
        channel.synchronous = false;
        s->SetBlocking(false);
        watcher->Attach(s, SocketWatcher::kRead | SocketWatcher::kClose);
        return;
    }
    // The operation engine owns the socket now. It stays non-blocking: Read
    // and Write wait for it themselves, each wait bounded by the data timer.
    watcher->Detach(s);
    s->SetBlocking(false);
    if (XSOCKET_impl_secured* secured = s->AsSecured(); secured && state == OperationCode::Download)
        secured->StartBulkReads();
    channel.synchronous = true;
    announceTransferIfReady();
}

void CFTPConnection::onDataReadable() {
    Ref<XSOCKET> s = channel.socket;
    if (!s || channel.synchronous)
        return;
    if (state != OperationCode::List || !channel.ready) {
        if (channel.ready) {
            watcher->Detach(s);
            channel.socket.reset();
        }
        return;
    }
    char buffer[kReceiveChunk];
    const int n = s->Receive(buffer, sizeof(buffer), 0, 0, nullptr);
    if (n > 0) {
        if (channel.listing_text.size() + static_cast<std::size_t>(n) > kMaxListingBytes) {
            fail(0, ftptext::kListingTooLarge);
            return;
        }
        channel.listing_text.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && s->WouldBlock())
        return;
    onDataClosed();
}

void CFTPConnection::onDataClosed() {
    Ref<XSOCKET> s = channel.socket;
    if (!s || channel.synchronous)
        return;
    if (!channel.ready) {
        // Closed before it was handed over (TLS still owed). A server that
        // refuses the command may close first and answer after: its reply
        // decides, and a 1xx without a data connection fails the transfer.
        watcher->Detach(s);
        channel.socket.reset();
        channel.connected = false;
        return;
    }
    if (state == OperationCode::List) {
        // Bytes still inside the TLS layer or the socket belong to the listing.
        char buffer[kReceiveChunk];
        int n;
        while ((n = s->Receive(buffer, sizeof(buffer), 0, 0, nullptr)) > 0 &&
               channel.listing_text.size() < kMaxListingBytes)
            channel.listing_text.append(buffer, static_cast<std::size_t>(n));
    }
    watcher->Detach(s);
    channel.socket.reset();
    if (state == OperationCode::List)
        buildListing();
    complete();
}

void CFTPConnection::dropDataSockets() {
    channel.opening = false;
    if (handshake == Handshake::Data)
        stopHandshake();
    for (Ref<XSOCKET>* slot : {&channel.socket, &channel.listener}) {
        if (!*slot)
            continue;
        watcher->Detach(*slot);
        // Wakes a Read or Write blocked on it in another thread.
        ::shutdown((*slot)->GetHandle(), SHUT_RDWR);
        slot->reset();
    }
    channel.synchronous = false;
    channel.ready = false;
    channel.connected = false;
}

// ---- the blocking transfer calls ----

void CFTPConnection::dataEnded(const Ref<XSOCKET>& s, const std::string& text) {
    LockGuard lock(*this);
    if (channel.socket != s)
        return; // dropped meanwhile (Abort, CloseTransfer)
    channel.socket.reset();
    channel.synchronous = false;
    if (!text.empty()) {
        channel.end = FtpDataChannel::End::Broken;
        recordFailure(0, text);
        return;
    }
    channel.end = FtpDataChannel::End::Orderly;
    if (state == OperationCode::Download && channel.expected_size >= 0 &&
        transferred < channel.expected_size)
        recordFailure(0, ftptext::kTransferShort + std::to_string(transferred) + " of " +
                             std::to_string(channel.expected_size) + " bytes");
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

int CFTPConnection::Read(std::span<char> buffer) {
    Ref<XSOCKET> s;
    int timeoutMs;
    bool text;
    {
        LockGuard lock(*this);
        if (!channel.socket || !channel.synchronous)
            return 0;
        s = channel.socket;
        timeoutMs = timeouts.data_ms;
        // A text download's lines end in CR LF on the wire and in LF here;
        // the conversion needs room for a held CR beside one new byte.
        text = state == OperationCode::Download && current_type == TransferMode::Text &&
               buffer.size() >= 2;
    }
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const std::uint64_t deadline = tickCount() + static_cast<std::uint64_t>(timeoutMs);
    for (;;) {
        const int room = text ? static_cast<int>(channel.text.room()) : 0;
        const int n = s->Receive(buffer.data() + room, size - room, 0, 0, nullptr);
        if (n > 0) {
            std::size_t got = static_cast<std::size_t>(n);
            if (text) {
                got = channel.text.decode(buffer.data(), got + static_cast<std::size_t>(room));
                if (got == 0)
                    continue; // a lone CR, held until the next byte comes
            }
            LockGuard lock(*this);
            transferred += static_cast<std::int64_t>(got);
            return static_cast<int>(got);
        }
        if (n == 0) {
            // A CR held at the very end is the file's own.
            if (text && channel.text.finish(buffer.data()) == 1) {
                LockGuard lock(*this);
                transferred += 1;
                return 1;
            }
            // EOF, or the TLS close_notify: the orderly end of the data.
            dataEnded(s, {});
            return 0;
        }
        if (!s->WouldBlock()) {
            // A reset, or a TLS stream that ended without its close.
            dataEnded(s, brokenText(*s));
            return 0;
        }
        // Nothing yet, or half a TLS record: wait, but never past the deadline.
        const std::uint64_t now = tickCount();
        int mask = waitmask::kRead;
        if (now >= deadline || !s->Wait(mask, static_cast<int>(deadline - now))) {
            dataEnded(s, ftptext::kDataTimedOut);
            return 0;
        }
    }
}

int CFTPConnection::Write(std::span<const char> data) {
    Ref<XSOCKET> s;
    int timeoutMs;
    {
        LockGuard lock(*this);
        if (!channel.socket || !channel.synchronous)
            return 0;
        s = channel.socket;
        timeoutMs = timeouts.data_ms;
    }
    const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    const std::uint64_t deadline = tickCount() + static_cast<std::uint64_t>(timeoutMs);
    for (;;) {
        // A TLS write that would block is repeated with the same bytes.
        const int n = s->Send(data.data(), size, 0, 0, nullptr);
        if (n > 0) {
            LockGuard lock(*this);
            transferred += n;
            return n;
        }
        if (n < 0 && !s->WouldBlock()) {
            dataEnded(s, brokenText(*s));
            return 0;
        }
        const std::uint64_t now = tickCount();
        int mask = waitmask::kWrite;
        if (now >= deadline || !s->Wait(mask, static_cast<int>(deadline - now))) {
            dataEnded(s, ftptext::kDataTimedOut);
            return 0;
        }
    }
}

void CFTPConnection::CloseTransfer() {
    Ref<XSOCKET> s;
    int closeMs;
    bool upload;
    {
        LockGuard lock(*this);
        upload = state == OperationCode::Upload && !failed;
        const bool hadSocket = static_cast<bool>(channel.socket);
        s = channel.socket;
        closeMs = timeouts.data_ms;
        channel.socket.reset();
        channel.synchronous = false;
        channel.ready = false;
        if (s)
            watcher->Detach(s);
        // A download is whole only when its data reached the orderly end.
        if (state == OperationCode::Download && hadSocket &&
            channel.end != FtpDataChannel::End::Orderly)
            recordFailure(0, ftptext::kTransferUnfinished);
        if (failed && operationRunning()) {
            // Broken, short or unfinished data: the final reply cannot mend
            // it, so the transfer fails now (its reply is skipped when it
            // comes).
            const int code = error_code;
            const std::string text = error_text;
            fail(code, text);
        } else if (state == OperationCode::Download || state == OperationCode::Upload ||
                   !hadSocket) {
            complete();
        }
    }
    if (!s)
        return;
    if (XSOCKET_impl_secured* secured = s->AsSecured()) {
        // An upload never reads: the ticket the server sent after the
        // handshake is still unread, and the next data connection needs it.
        secured->ProcessPendingRecords();
        // The TLS close tells the server an upload is complete.
        secured->CloseNotify(closeMs);
    }
    if (upload) {
        // Closed while bytes from the server (a late TLS ticket, its
        // close_notify) sit unread, the socket would answer with a reset,
        // and the server would lose the end of the upload it had not read
        // yet. Half-close, then take what comes until the server closes.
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
    // The last reference closes the socket.
    s.reset();
}

// ---- the listing ----

bool CFTPConnection::List(const std::string& path) {
    if (!enterOperation(OperationCode::List))
        return false;
    LockGuard lock(*this);
    if (!path.empty()) {
        current_directory = path;
        std::replace(current_directory.begin(), current_directory.end(), '\\', '/');
    }
    listing.clear();
    if (use_cache && cache.Lookup(current_directory, listing)) {
        NotifyBegin(OperationCode::List);
        complete();
        return true;
    }
    // The path as it is: servers take the whole argument as the path, and
    // a "\\" before a blank would become part of the name.
    list_argument = current_directory;
    startDataOperation(OperationCode::List);
    return true;
}

void CFTPConnection::buildListing() {
    ListingOptions options = currentListingOptions(store_, current_directory);
    options.form = listing_form;
    ListingResult built = parseFtpListing(channel.listing_text, options);
    channel.listing_text.clear();
    channel.listing_text.shrink_to_fit(); // up to 64 MiB, not kept for the next listing
    if (!built.ok()) {
        fail(0, built.error);
        return;
    }
    if (built.left_out > 0) {
        // Never silent: the user sees that entries are missing, and which.
        NotifyProtocolLine(Direction::Received,
                           std::to_string(built.left_out) +
                               (built.left_out == 1 ? " listing line was" : " listing lines were") +
                               " left out, the first: " + built.first_left_out);
    }
    listing = std::move(built.listing);
    if (use_cache)
        cache.Store(current_directory, listing);
}

} // namespace tarn
