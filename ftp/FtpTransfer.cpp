// The transfers of CFTPConnection: transfer type, size and protection, the
// passive and active data connection's commands and replies, the events of
// its data channel, Read, Write, CloseTransfer and listings.

#include "config/Configuration.h"
#include "config/TransferModes.h"
#include "ftp/FtpConnection.h"
#include "ftp/FtpHelpers.h"
#include "core/FtpListingParser.h"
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
#include <vector>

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
    channel.reset();
    transfer_started = begun_announced = false;
    expected_size = -1;
    size_asked = false;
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
    if (state() == OperationCode::Download && features_.size &&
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
    gate.addPending(); // the data connection's end is owed too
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
    const NetAddress local = channel.listenAddress();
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

FtpDataChannel::Plan CFTPConnection::dataPlan() const {
    FtpDataChannel::Plan plan;
    plan.tls = useTls();
    plan.portRange = settings_.port_range && settings_.method == ProxyMethod::Direct;
    plan.portFrom = settings_.port_from;
    plan.portTo = settings_.port_to;
    return plan;
}

bool CFTPConnection::openPassive(std::uint16_t port) {
    dropDataSockets();
    // The address in the 227 or 229 reply is not trusted: a hostile server
    // could point the client at any host. The data goes to the peer of the
    // control connection (with a tunnel: the proxy, already resolved by the
    // connect), only the port comes from the reply.
    const std::uint16_t proxyPort =
        settings_.method == ProxyMethod::Tunnel ? settings_.proxy_port : 0;
    return channel.openPassive(control->PeerNetAddress(), port, proxyPort, dataPlan(),
                               timeouts.data_ms);
}

bool CFTPConnection::openActive() {
    dropDataSockets();
    return channel.openActive(control->LocalNetAddress(), dataPlan(), timeouts.data_ms);
}

void CFTPConnection::sendTransferCommand() {
    if (state() == OperationCode::List) {
        setStep(Step::Transfer);
        listing_form = features_.mlsd ? ListingForm::Mlsd : ListingForm::List;
        (void)sendCommand(listing_form == ListingForm::Mlsd ? "MLSD" : "LIST", list_argument);
    } else if (resume) {
        resume = false;
        setStep(Step::Rest);
        (void)sendCommand("REST", std::to_string(restart_offset));
    } else {
        setStep(Step::Transfer);
        (void)sendCommand(state() == OperationCode::Download ? "RETR" : "STOR", transfer_path);
    }
}

bool CFTPConnection::dataOpenDue() const {
    // Over TLS the server starts its handshake only once it has said it
    // will transfer (the 1xx reply); a client that started earlier would
    // wait for nothing when the command is refused.
    return channel.connected() && !channel.ready() && (!useTls() || transfer_started);
}

// ---- replies in states 6, 7 and 8 ----

void CFTPConnection::onTransferReply(const FtpReply& reply) {
    if (step == Step::ProbeLink || step == Step::ProbeEmpty) {
        onProbeReply(reply);
        return;
    }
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
        expected_size = parseSizeReply(reply);
        size_asked = expected_size >= 0;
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
        if (!openPassive(static_cast<std::uint16_t>(n[4] * 256 + n[5]))) {
            fail(reply.code, replyEventText(reply));
            return;
        }
        sendTransferCommand();
        return;
    }
    if (step == Step::Epsv) {
        if (reply.code == 229) {
            const std::uint16_t port = parseExtendedPassiveReply(reply.text);
            if (port == 0) {
                fail(0, ftptext::kPassiveCorrupted);
                return;
            }
            if (!openPassive(port)) {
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
        (void)sendCommand(state() == OperationCode::Download ? "RETR" : "STOR", transfer_path);
        return;
    }
    if (reply.kind() == 1) {
        transfer_started = true;
        if (state() == OperationCode::Download && current_type == TransferMode::Binary &&
            expected_size < 0)
            expected_size = sizeInPreliminaryReply(reply.text);
        if (dataOpenDue())
            finishDataOpen();
        else if (state() != OperationCode::List && !channel.ready() && !channel.hasSocket())
            fail(0, ftptext::kConnectionFailed); // the data connection is already gone
        announceTransferIfReady();
        return;
    }
    if (step == Step::Transfer && (reply.code == 226 || reply.code == 250)) {
        complete();
        return;
    }
    if (step == Step::Transfer && state() == OperationCode::List &&
        listing_form == ListingForm::Mlsd && !transfer_started &&
        (reply.code == 500 || reply.code == 502)) {
        // Listed by FEAT but not understood: LIST, on a new data connection,
        // now and from now on.
        features_.mlsd = false;
        dropDataSockets();
        gate.dropPending(); // the data connection owed is opened again
        openDataConnection();
        return;
    }
    fail(reply.code, replyEventText(reply));
}

void CFTPConnection::announceTransferIfReady() {
    if (begun_announced || !transfer_started || !channel.ready() || state() == OperationCode::List)
        return;
    begun_announced = true;
    NotifyTransferBegun(state(), transfer_path);
}

// ---- the data connection ----

void CFTPConnection::onDataTimer() {
    LockGuard lock(*this);
    if (channel.openingTimedOut())
        Abort();
}

void CFTPConnection::onDataEvent(XSOCKET& socket, int event, int error) {
    if (channel.isListener(socket)) {
        if (event == SocketWatcher::kAccept)
            onDataAccepted(error);
        return;
    }
    if (handshake == Handshake::Data && event != SocketWatcher::kConnect) {
        continueDataHandshake();
        return;
    }
    if (channel.tunnelPending() && event != SocketWatcher::kConnect) {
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
    if (channel.connected())
        return;
    if (error != 0) {
        channel.stopOpening();
        fail(error, ftptext::kConnectionFailed);
        return;
    }
    if (channel.tunnelPending()) {
        // The proxy's answer still counts against the data timer.
        startDataTunnel();
        return;
    }
    channel.stopOpening();
    onDataOpen();
}

void CFTPConnection::onDataOpen() {
    channel.markConnected();
    if (dataOpenDue()) {
        finishDataOpen();
        return;
    }
    // Waiting for the server's 1xx before the TLS handshake: only a close
    // matters meanwhile.
    channel.watchForClose();
}

void CFTPConnection::startDataTunnel() {
    const std::string request =
        tunnelRequest(settings_.server, channel.serverPort(), settings_.proxy_need_auth,
                      settings_.proxy_user, settings_.proxy_password) +
        "\r\n";
    std::string error;
    if (!channel.sendTunnelRequest(request, error))
        fail(0, ftptext::kTunnelRefused + error);
}

void CFTPConnection::onDataTunnelReadable() {
    std::string status;
    int code = 0;
    switch (channel.readTunnelAnswer(status, code)) {
    case FtpDataChannel::Tunnel::Waiting:
        return;
    case FtpDataChannel::Tunnel::Refused:
        fail(code, ftptext::kTunnelRefused + status);
        return;
    case FtpDataChannel::Tunnel::Open:
        onDataOpen();
        return;
    }
}

void CFTPConnection::onDataAccepted(int error) {
    if (error != 0) {
        fail(error, ftptext::kConnectionFailed);
        return;
    }
    const NetAddress expected =
        settings_.method == ProxyMethod::Tunnel ? server_address : control->PeerNetAddress();
    std::string why;
    switch (channel.accept(expected, why)) {
    case FtpDataChannel::Accepted::Failed:
        fail(0, why);
        return;
    case FtpDataChannel::Accepted::Foreign:
        NotifyProtocolLine(Direction::Received, "Refused a data connection from a foreign address");
        return;
    case FtpDataChannel::Accepted::Open:
        if (dataOpenDue())
            finishDataOpen();
        return;
    }
}

void CFTPConnection::finishDataOpen() {
    if (!channel.hasDataSocket() || channel.ready() || handshake == Handshake::Data)
        return;
    if (!useTls()) {
        dataReady();
        return;
    }
    XSOCKET_impl_secured* secured = channel.secured();
    if (!secured) {
        fail(0, std::string(ftptext::kDataTlsFailed) + "no TLS socket");
        return;
    }
    prepareTls(*secured);
    std::string error;
    if (!channel.startTls(state() == OperationCode::Download, takeResumeSession(), error)) {
        fail(0, ftptext::kDataTlsFailed + error);
        return;
    }
    handshake = Handshake::Data;
    startHandshakeTimer();
    continueDataHandshake();
}

void CFTPConnection::continueDataHandshake() {
    if (!channel.secured() || handshake != Handshake::Data)
        return;
    switch (channel.continueTls()) {
    case XSOCKET_impl_secured::HandshakeStep::Done:
        stopHandshake();
        noteDataSession(true);
        dataReady();
        return;
    case XSOCKET_impl_secured::HandshakeStep::Failed:
        stopHandshake();
        noteDataSession(false);
        // Never send or take the data in the clear.
        fail(0, ftptext::kDataTlsFailed + channel.tlsErrorText());
        return;
    default:
        return; // the channel waits for what the next step needs
    }
}

void CFTPConnection::dataReady() {
    if (state() == OperationCode::List) {
        channel.handToListing();
        return;
    }
    channel.handToTransfer(state() == OperationCode::Download);
    announceTransferIfReady();
}

void CFTPConnection::onDataReadable() {
    if (!channel.hasDataSocket() || channel.synchronous())
        return;
    if (state() != OperationCode::List || !channel.ready()) {
        if (channel.ready())
            channel.forgetSocket();
        return;
    }
    switch (channel.readListing()) {
    case FtpDataChannel::ListingRead::More:
        return;
    case FtpDataChannel::ListingRead::TooLarge:
        fail(0, ftptext::kListingTooLarge);
        return;
    case FtpDataChannel::ListingRead::Ended:
        onDataClosed();
        return;
    }
}

void CFTPConnection::onDataClosed() {
    if (!channel.hasDataSocket() || channel.synchronous())
        return;
    if (!channel.ready()) {
        // Closed before it was handed over (TLS still owed). A server that
        // refuses the command may close first and answer after: its reply
        // decides, and a 1xx without a data connection fails the transfer.
        channel.closedBeforeReady();
        return;
    }
    if (state() == OperationCode::List) {
        channel.finishListing();
        buildListing();
    } else {
        channel.forgetSocket();
    }
    complete();
}

void CFTPConnection::dropDataSockets() {
    if (handshake == Handshake::Data)
        stopHandshake();
    channel.drop();
}

// ---- the blocking transfer calls ----

void CFTPConnection::dataEnded(const Ref<XSOCKET>& s, const std::string& text) {
    LockGuard lock(*this);
    if (!channel.ended(s, !text.empty()))
        return; // dropped meanwhile (Abort, CloseTransfer)
    if (!text.empty()) {
        recordFailure(0, text);
        return;
    }
    if (state() == OperationCode::Download && expected_size >= 0 && transferred < expected_size)
        recordFailure(0, ftptext::kTransferShort + std::to_string(transferred) + " of " +
                             std::to_string(expected_size) + " bytes");
}

int CFTPConnection::Read(std::span<char> buffer) {
    Ref<XSOCKET> s;
    int timeoutMs;
    bool text;
    // Bytes still due before the file's known size, or -1: a binary
    // download never takes more than that size, so a server that keeps
    // sending cannot fill the disk.
    std::int64_t due = -1;
    std::int64_t size = -1;
    {
        LockGuard lock(*this);
        s = channel.transferSocket();
        if (!s)
            return 0;
        timeoutMs = timeouts.data_ms;
        text = state() == OperationCode::Download && current_type == TransferMode::Text;
        if (state() == OperationCode::Download && current_type == TransferMode::Binary &&
            expected_size >= 0 && (size_asked || restart_offset == 0)) {
            size = expected_size;
            due = std::max<std::int64_t>(expected_size - transferred, 0);
        }
    }
    // At the size, one byte more tells the end of the data from a surplus.
    char probe[1];
    std::span<char> into = buffer;
    if (due == 0)
        into = probe;
    else if (due > 0 && static_cast<std::uint64_t>(due) < buffer.size())
        into = buffer.first(static_cast<std::size_t>(due));
    std::string why;
    const int n = channel.read(*s, into, text, timeoutMs, why);
    if (n > 0 && due == 0) {
        dataEnded(s, ftptext::kTransferLong + std::to_string(size) + " bytes");
        return 0;
    }
    if (n > 0) {
        LockGuard lock(*this);
        transferred += n;
        return n;
    }
    dataEnded(s, why);
    return 0;
}

int CFTPConnection::Write(std::span<const char> data) {
    Ref<XSOCKET> s;
    int timeoutMs;
    {
        LockGuard lock(*this);
        s = channel.transferSocket();
        if (!s)
            return 0;
        timeoutMs = timeouts.data_ms;
    }
    std::string why;
    const int n = FtpDataChannel::write(*s, data, timeoutMs, why);
    if (n > 0) {
        LockGuard lock(*this);
        transferred += n;
        return n;
    }
    dataEnded(s, why);
    return 0;
}

void CFTPConnection::CloseTransfer() {
    Ref<XSOCKET> s;
    int closeMs;
    bool upload;
    {
        LockGuard lock(*this);
        upload = state() == OperationCode::Upload && !gate.failed();
        s = channel.takeForClose();
        const bool hadSocket = static_cast<bool>(s);
        closeMs = timeouts.data_ms;
        // A download is whole only when its data reached the orderly end.
        if (state() == OperationCode::Download && hadSocket &&
            channel.end() != FtpDataChannel::End::Orderly)
            recordFailure(0, ftptext::kTransferUnfinished);
        if (gate.failed() && operationRunning()) {
            // Broken, short or unfinished data: the final reply cannot mend
            // it, so the transfer fails now (its reply is skipped when it
            // comes).
            const int code = gate.failureCode();
            const std::string text = gate.failureText();
            fail(code, text);
        } else if (state() == OperationCode::Download || state() == OperationCode::Upload ||
                   !hadSocket) {
            complete();
        }
    }
    if (!s)
        return;
    FtpDataChannel::finishClose(s, upload, closeMs);
    // The last reference closes the socket.
    s.reset();
}

// ---- the listing ----

bool CFTPConnection::List(const std::string& path) {
    if (!enterOperation(OperationCode::List))
        return false;
    LockGuard lock(*this);
    if (!path.empty())
        current_directory = path;
    listing.clear();
    listing_left_out = {};
    link_probes.clear();
    probe_empty = false;
    links_to_directories = 0;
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
    ListingResult built = parseFtpListing(channel.takeListing(), options);
    if (!built.ok()) {
        fail(0, built.error);
        return;
    }
    if (built.left_out > 0) {
        // Never silent: the user sees that entries are missing, and which.
        NotifyProtocolLine(Direction::Received,
                           leftOutNotice(built.left_out, built.first_left_out));
    }
    listing_left_out = {built.left_out, built.left_out_why, built.first_left_out};
    listing = std::move(built.listing);
    // A LIST line tells a link, not what it leads to. The server is asked
    // by entering it; the commands of this connection all name absolute
    // paths, so the server's own directory may change. A relative current
    // directory would not stay right: its links stay unresolved.
    link_probes.clear();
    links_to_directories = 0;
    if (!current_directory.starts_with("/"))
        return;
    probe_empty =
        current_directory != "/" && built.left_out == 0 &&
        std::none_of(listing.begin(), listing.end(), [](const auto& e) {
            return e.first != kParentIndex && e.second.name != "." && e.second.name != "..";
        });
    for (const auto& [key, entry] : listing) {
        if (entry.is_link && !entry.is_directory)
            link_probes.push_back(key);
    }
}

bool CFTPConnection::probeNextLink() {
    if (probe_empty) {
        probe_empty = false;
        gate.addPending();
        setStep(Step::ProbeEmpty);
        (void)sendCommand("CWD", current_directory);
        return true;
    }
    if (link_probes.empty()) {
        publishListing();
        return false;
    }
    const FileDetails& link = listing.at(link_probes.front());
    gate.addPending();
    setStep(Step::ProbeLink);
    (void)sendCommand("CWD", joinedPath(link.name));
    return true;
}

void CFTPConnection::onProbeReply(const FtpReply& reply) {
    if (reply.kind() == 1)
        return;
    if (step == Step::ProbeEmpty) {
        // Not entered: the empty listing stood for a directory that is
        // missing or closed to this user.
        if (reply.kind() != 2)
            fail(reply.code, replyEventText(reply));
        complete();
        return;
    }
    // Entered: a directory. Refused: a file, a dangling link, or one
    // the server will not follow; it stays a link to be read as a file.
    if (reply.kind() == 2 && !link_probes.empty()) {
        FileDetails& link = listing.at(link_probes.front());
        link.is_directory = true;
        link.size = 0;
        ++links_to_directories;
    }
    if (!link_probes.empty())
        link_probes.pop_front();
    complete();
}

void CFTPConnection::publishListing() {
    if (links_to_directories > 0) {
        // Directories take the directory sequence: number the entries
        // again, in the order they came.
        Listing renumbered;
        ListingBuilder builder(renumbered);
        std::vector<FileDetails*> files;
        for (auto& [key, entry] : listing) {
            if (key == kParentIndex)
                builder.addParent(std::move(entry));
            else if (isDirectoryIndex(key))
                builder.addDirectory(std::move(entry));
            else
                files.push_back(&entry);
        }
        for (FileDetails* entry : files)
            builder.add(std::move(*entry));
        listing = std::move(renumbered);
        links_to_directories = 0;
    }
    if (use_cache)
        cache.Store(current_directory, listing);
}

} // namespace tarn
