// The transfers of CFTPConnection: transfer type, size and protection, the
// passive and active data connection's commands and replies, the events of
// its data channel, Read, Write, CloseTransfer and listings.

#include "config/Configuration.h"
#include "config/TransferModes.h"
#include "core/FtpListingParser.h"
#include "ftp/FtpConnection.h"
#include "ftp/FtpHelpers.h"
#include "ftp/FtpListingOperation.h"
#include "ftp/FtpTransferOperation.h"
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

std::int64_t CFTPConnection::transferredBytes() const {
    LockGuard lock(*this);
    return transferred;
}

// ---- starting ----

bool CFTPConnection::OpenRead(const std::string& path, std::int64_t offset) {
    if (!enterOperation(OperationCode::Download))
        return false;
    LockGuard lock(*this);
    transferred = std::max<std::int64_t>(offset, 0);
    return run(
        std::make_shared<FtpTransferOperation>(*this, OperationCode::Download, path, transferred));
}

bool CFTPConnection::OpenWrite(const std::string& path, bool, std::int64_t offset) {
    if (!enterOperation(OperationCode::Upload))
        return false;
    LockGuard lock(*this);
    cache.Remove(current_directory);
    transferred = std::max<std::int64_t>(offset, 0);
    return run(
        std::make_shared<FtpTransferOperation>(*this, OperationCode::Upload, path, transferred));
}

FtpDataOperation* CFTPConnection::dataOperation() const {
    return operation ? operation->asData() : nullptr;
}

const FtpTransferOperation* CFTPConnection::transferOperation() const {
    FtpDataOperation* data = dataOperation();
    return data ? data->asTransfer() : nullptr;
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

bool CFTPConnection::dataOpenDue() const {
    const FtpDataOperation* data = dataOperation();
    return data && data->dataOpenDue();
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
    const std::shared_ptr<FtpOperation> op = operation; // lives until the call returns
    if (FtpDataOperation* data = op ? op->asData() : nullptr)
        data->onDataReady();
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
    const std::shared_ptr<FtpOperation> op = operation; // lives until the call returns
    if (FtpDataOperation* data = op ? op->asData() : nullptr)
        data->onDataEnded();
    else
        channel.forgetSocket();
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
    const FtpTransferOperation* transfer = transferOperation();
    const std::int64_t expected = transfer ? transfer->expectedSize() : -1;
    if (state() == OperationCode::Download && expected >= 0 && transferred < expected)
        recordFailure(0, ftptext::kTransferShort + std::to_string(transferred) + " of " +
                             std::to_string(expected) + " bytes");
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
        text =
            state() == OperationCode::Download && control_state.current_type == TransferMode::Text;
        const FtpTransferOperation* transfer = transferOperation();
        if (transfer && transfer->sizeBindsData()) {
            size = transfer->expectedSize();
            due = std::max<std::int64_t>(size - transferred, 0);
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
    (void)run(std::make_shared<FtpListingOperation>(*this, current_directory));
    return true;
}

} // namespace tarn
