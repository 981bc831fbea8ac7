#include "sftp/SftpConnection.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "core/ConnectionFactory.h"
#include "net/SockManager.h"
#include "platform/CrossThreadCall.h"
#include "platform/EventLoopThread.h"
#include "platform/PathUtil.h"
#include "sftp/DirectoryReader.h"
#include "sftp/SftpConnector.h"
#include "sftp/SshTransport.h"

#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn {

using namespace sftp;

namespace {

std::string storeKeySetting(const ServerConfiguration& profile, const Configuration& store) {
    const std::string own = profile.Get(keys::kStoreKey.name);
    if (!own.empty())
        return own;
    return store.GetValue(keys::kSystem, keys::kStoreKey.name, keys::kStoreKey.absent);
}

} // namespace

CSFTPConnection::CSFTPConnection(ServerConfiguration* profile, Configuration& store)
    : CConnection(profile), store_(store) {
    remote = true;
    thread_ = std::make_unique<EventLoopThread>("sftp");
    thread_->start();
    thread_->invoke([this] {
        context_ = new CallTarget(); // runs what the mailbox posts
        {
            std::lock_guard lock(mailbox_->mutex);
            mailbox_->context = context_;
        }
        connector_ = std::make_unique<SftpConnector>(context_, [this] { onConnectTimeout(); });
        keep_alive_timer_ = new QTimer(context_);
        keep_alive_timer_->setSingleShot(true);
        QObject::connect(keep_alive_timer_, &QTimer::timeout, context_,
                         [this] { onKeepAliveTimer(); });
    });
}

void CSFTPConnection::LastReleased() {
    if (owner_.here() || (!owner_.takesCalls() && QThread::currentThread() != thread_->thread())) {
        delete this;
        return;
    }
    if (owner_.takesCalls()) {
        owner_.post([this] { delete this; });
        return;
    }
    // On the connection thread, perhaps inside one of its events, with no
    // owner to take it: deleting waits for that thread to end.
    std::thread([this] { delete this; }).detach();
}

CSFTPConnection::~CSFTPConnection() {
    thread_->invoke([this] { teardown(); });
    thread_->stop();
    connector_.reset();
}

void CSFTPConnection::teardown() {
    dropSession();
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->context = nullptr;
    }
    connector_->teardown();
    // Calls still queued for the connection die with their receiver.
    delete std::exchange(context_, nullptr);
    keep_alive_timer_ = nullptr;
}

bool CSFTPConnection::Mailbox::post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (!context)
        return false;
    postCall(context, std::move(fn));
    return true;
}

bool CSFTPConnection::post(std::function<void()> fn) {
    return mailbox_->post(std::move(fn));
}

bool CSFTPConnection::postForOperation(std::function<void()> fn) {
    std::uint64_t serial = 0;
    {
        LockGuard lock(*this);
        serial = gate_.serial();
    }
    return post([this, serial, fn = std::move(fn)] {
        {
            LockGuard lock(*this);
            // A call for an operation that has ended since is stale.
            if (serial != gate_.serial())
                return;
        }
        fn();
    });
}

// ---- settings ----

bool CSFTPConnection::LoadSettings() {
    LockGuard lock(*this);
    if (!profile_)
        return false;
    const ServerConfiguration& p = *profile_;
    Settings s;
    s.user = readSetting(p, keys::kUser);
    s.password = readSetting(p, keys::kPassword);
    s.server = readSetting(p, keys::kServer).substr(0, 511);
    const std::uint32_t port = settingInteger(readSetting(p, keys::kPort));
    s.port = port > 65535 ? 0 : static_cast<std::uint16_t>(port);
    s.connect_type = static_cast<int>(
        parseSettingInteger(p.Get(keys::kConnectType.name, keys::kConnectTypeAbsentForClients)));
    s.key_file = readSetting(p, keys::kKeyFile);
    s.store_key = settingFlag(storeKeySetting(p, store_));
    settings_ = s;
    host_name = s.server;
    time_offset = static_cast<int>(settingInteger(readSetting(p, keys::kTimeDiff)));
    const Ref<ServerConfiguration> system = store_.GetProfile(keys::kSystem, true);
    const bool useSystem = settingFlag(readSetting(p, keys::kConnectUseSystem));
    const ServerConfiguration& c = useSystem && system ? *system : p;
    retries = settingFlag(readSetting(c, keys::kConnectEnableRetries))
                  ? static_cast<int>(settingInteger(readSetting(c, keys::kConnectRetriesCount)))
                  : 0;
    settings_.keep_alives = settingFlag(readSetting(c, keys::kConnectKeepAlives));
    settings_.keep_alive_timeout =
        static_cast<int>(settingInteger(readSetting(c, keys::kConnectKeepAliveTimeout)));
    settings_.keep_alive_duration =
        static_cast<int>(settingInteger(readSetting(c, keys::kConnectKeepAliveDuration)));
    return !s.user.empty() && !s.server.empty() && s.port != 0;
}

void CSFTPConnection::SetHostKeyPrompter(HostKeyPrompter prompter) {
    LockGuard lock(*this);
    prompter_ = std::move(prompter);
}

void CSFTPConnection::refuseQuestions() {
    SetHostKeyPrompter(
        [](const HostKeyQuestion&, const HostKeyReply& reply) { reply(HostKeyAnswer::Cancel); });
}

void CSFTPConnection::SetKnownHostsFile(std::string path) {
    LockGuard lock(*this);
    known_hosts_override_ = std::move(path);
}

PipelineSettings CSFTPConnection::pipeline() {
    return pipe_.settings();
}

void CSFTPConnection::SetPipeline(PipelineSettings settings) {
    pipe_.setSettings(settings);
}

std::int64_t CSFTPConnection::transferredBytes() const {
    return pipe_.position();
}

OperationCode CSFTPConnection::operationState() const {
    LockGuard lock(*this);
    return gate_.operation();
}

// ---- the operation gate ----

bool CSFTPConnection::enterOperation(OperationCode op) {
    // The connection's own thread counts as the owner: it never waits.
    return tarn::enterOperation(*this, gate_, thread_->thread(), kSftpGateTimeoutMs, op);
}

void CSFTPConnection::complete() {
    LockGuard lock(*this);
    notifyEnding(*this, gate_.complete());
}

void CSFTPConnection::failOperation(int code, const std::string& text) {
    LockGuard lock(*this);
    notifyEnding(*this, gate_.fail(code, text));
}

void CSFTPConnection::cancelOperation() {
    LockGuard lock(*this);
    notifyEnding(*this, gate_.cancel());
}

// ---- connect ----

bool CSFTPConnection::Connect() {
    {
        LockGuard lock(*this);
        if (connected)
            return true;
    }
    if (!enterOperation(OperationCode::Connect))
        return false;
    LockGuard lock(*this);
    LoadSettings();
    logged_in = false;
    link_state = LinkState::Connecting;
    NotifyBegin(OperationCode::Connect);
    const std::string knownHosts =
        known_hosts_override_.empty() ? userKnownHostsFile() : known_hosts_override_;
    if (!postForOperation([this, s = settings_, knownHosts] { connectHere(s, knownHosts); })) {
        link_state = LinkState::Down;
        failOperation(0, sftptext::kErrorConnecting);
        return false;
    }
    return true;
}

void CSFTPConnection::connectHere(Settings settings, std::string knownHosts) {
    dropSession();
    const std::string host = settings.server;
    const std::uint16_t port = settings.port;
    connector_->connect(
        host, port, [this](std::function<void()> fn) { return postForOperation(std::move(fn)); },
        [this, settings, knownHosts](int fd, int error, const std::string& text) {
            if (fd >= 0) {
                SshSettings ssh;
                ssh.host = settings.server;
                ssh.port = settings.port;
                ssh.user = settings.user;
                ssh.password = settings.password;
                ssh.key_file = settings.key_file;
                ssh.known_hosts = knownHosts;
                ssh.store_key = settings.store_key;
                SshTransport::Callbacks c;
                c.ready = [this] { onTransportReady(); };
                c.data = [this](std::string_view b) { onTransportData(b); };
                c.errorData = [this](std::string_view b) {
                    NotifyProtocolLine(Direction::Received, std::string(b));
                };
                c.fatal = [this](const std::string& t) { onTransportFatal(t); };
                c.closed = [this] { onTransportClosed(); };
                c.log = [this](const std::string& t) { NotifyProtocolLine(Direction::Sent, t); };
                c.askHostKey = [this](const HostKeyQuestion& q) { askHostKey(q); };
                dropSession();
                transport_ = new SshTransport(std::move(ssh), fd, std::move(c));
                transport_->setParent(context_);
            }
            onTcpConnected(fd, error, text);
        });
}

void CSFTPConnection::onTcpConnected(int fd, int, const std::string& text) {
    if (fd < 0) {
        connector_->stopDeadline();
        {
            LockGuard lock(*this);
            link_state = LinkState::Down;
        }
        NotifyProtocolLine(Direction::Received, text);
        failOperation(0, std::string(sftptext::kErrorConnecting) + ": " + text);
        return;
    }
    transport_->start();
}

void CSFTPConnection::askHostKey(const HostKeyQuestion& question) {
    HostKeyPrompter prompter;
    {
        LockGuard lock(*this);
        prompter = prompter_;
    }
    if (!prompter)
        prompter = hostKeyPrompter();
    if (!prompter) {
        connector_->stopDeadline();
        transport_->answerHostKey(HostKeyAnswer::Cancel);
        return;
    }
    // The answer reaches the connection only through the mailbox, which
    // drops it once the connection is gone.
    connector_->ask(
        question, prompter,
        [mailbox = mailbox_](std::function<void()> fn) { return mailbox->post(std::move(fn)); },
        [this](HostKeyAnswer a) {
            if (transport_)
                transport_->answerHostKey(a);
        });
}

void CSFTPConnection::onConnectTimeout() {
    if (operationState() != OperationCode::Connect)
        return;
    dropSession();
    {
        LockGuard lock(*this);
        link_state = LinkState::Down;
    }
    failOperation(0, std::string(sftptext::kErrorConnecting) + ": " + sftptext::kTimedOut);
}

void CSFTPConnection::onTransportReady() {
    layer_ = std::make_unique<SftpLayer>([this](std::string bytes) {
        if (transport_)
            transport_->send(std::move(bytes));
    });
    pending_ = Pending::Version;
    layer_->sendInit();
}

void CSFTPConnection::onTransportData(std::string_view bytes) {
    if (!layer_)
        return;
    layer_->feed(bytes);
    processPackets();
}

void CSFTPConnection::onTransportFatal(const std::string& text) {
    connector_->stopDeadline();
    failTransfer(text);
    const bool wasConnecting = operationState() == OperationCode::Connect;
    const int code = transport_ && transport_->refused() ? kLoginRefusedCode : -1;
    // Listeners see the connection down when they hear of the failure.
    markDisconnected();
    failOperation(code,
                  wasConnecting ? std::string(sftptext::kErrorConnecting) + ": " + text : text);
    disconnectHere();
}

void CSFTPConnection::onTransportClosed() {
    failTransfer(sftptext::kChannelClosed);
    markDisconnected();
    failOperation(-1, sftptext::kChannelClosed);
    disconnectHere();
}

void CSFTPConnection::processPackets() {
    Packet packet;
    while (layer_) {
        const SftpLayer::Next next = layer_->nextPacket(packet);
        if (next == SftpLayer::Next::None)
            return;
        if (next == SftpLayer::Next::Broken) {
            onTransportFatal(layer_->errorText());
            return;
        }
        if (pending_ == Pending::Version) {
            pending_ = Pending::None;
            if (!layer_->takeVersion(packet)) {
                onTransportFatal(layer_->errorText());
                return;
            }
            {
                LockGuard lock(*this);
                posix_rename_ = layer_->offers(kPosixRename);
            }
            pending_ = Pending::Home;
            pending_id_ = layer_->sendRealpath(".");
            continue;
        }
        const std::optional<Request> request = layer_->findRequest(packet);
        if (request)
            dispatch(*request, packet);
    }
}

void CSFTPConnection::dispatch(const Request& request, const Packet& packet) {
    switch (request.type) {
    case kRead:
    case kWrite:
        onTransferReply(request, packet);
        return;
    case kFstat:
        onSizeReply(request, packet);
        return;
    default:
        break;
    }
    if (request.id != pending_id_ || pending_ == Pending::None)
        return; // a reply nobody waits for any more
    switch (pending_) {
    case Pending::Home:
        onHomeReply(packet);
        return;
    case Pending::List:
        onListReply(packet);
        return;
    case Pending::Open:
        onOpenReply(packet);
        return;
    case Pending::CloseFile:
        onFileCloseReply(packet);
        return;
    case Pending::Command:
        onCommandReply(packet);
        return;
    default:
        return;
    }
}

void CSFTPConnection::onHomeReply(const Packet& packet) {
    pending_ = Pending::None;
    connector_->stopDeadline();
    const std::optional<std::string> home = layer_->takeRealpath(packet);
    LockGuard lock(*this);
    if (home) {
        current_directory = *home;
    } else {
        NotifyError(OperationCode::Connect, 0, sftptext::kHomeUnresolved);
        current_directory = ".";
    }
    connected = true;
    logged_in = true;
    link_state = LinkState::LoggedIn;
    complete();
    armKeepAlive();
}

// ---- keep-alives ----

void CSFTPConnection::armKeepAlive() {
    keep_alive_timer_->stop();
    LockGuard lock(*this);
    if (!settings_.keep_alives || settings_.keep_alive_timeout <= 0 ||
        settings_.keep_alive_duration <= 0)
        return;
    last_keep_alive_ = {};
    keep_alive_timer_->start(settings_.keep_alive_timeout * 1000);
}

void CSFTPConnection::onKeepAliveTimer() {
    using Clock = std::chrono::steady_clock;
    if (!transport_ || !transport_->isReady())
        return; // the next connect arms it again
    Clock::duration interval;
    Clock::duration duration;
    Clock::time_point lastOperation;
    bool running;
    {
        LockGuard lock(*this);
        if (!settings_.keep_alives || settings_.keep_alive_timeout <= 0 ||
            settings_.keep_alive_duration <= 0)
            return;
        interval = std::chrono::seconds(settings_.keep_alive_timeout);
        duration = std::chrono::minutes(settings_.keep_alive_duration);
        lastOperation = gate_.lastChange();
        running = operationRunning();
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point due = std::max(lastOperation, last_keep_alive_) + interval;
    if (now >= due) {
        // Only between operations, with no request waiting for its reply.
        const bool quiet = !running && pending_ == Pending::None &&
                           !(file_ && (file_->download || file_->upload)) &&
                           transport_->pendingBytes() == 0;
        if (quiet && now - lastOperation < duration) {
            // A failure has been reported as a drop by the transport's fatal
            // callback, which also stopped this timer.
            if (!transport_->sendKeepAlive())
                return;
            last_keep_alive_ = now;
        }
        due = now + interval;
    }
    keep_alive_timer_->start(
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
}

// ---- login and the operations without a request ----

bool CSFTPConnection::Login() {
    NotifyBegin(OperationCode::Login);
    if (!enterOperation(OperationCode::Login))
        return false;
    complete();
    return true;
}

bool CSFTPConnection::Reset() {
    return false;
}

bool CSFTPConnection::KeepAlive() {
    if (!enterOperation(OperationCode::KeepAlive))
        return false;
    NotifyBegin(OperationCode::KeepAlive);
    complete();
    return true;
}

bool CSFTPConnection::SetFileTime(const std::string& path, std::int64_t time) {
    if (!enterOperation(OperationCode::SetFileTime))
        return false;
    LockGuard lock(*this);
    NotifyBegin(OperationCode::SetFileTime);
    // The protocol carries the times as unsigned 32-bit seconds.
    if (path.empty() || time < 0 || time > 0xFFFFFFFFll) {
        failOperation(500, sftptext::kNotSupported);
        return false;
    }
    const std::string target = path[0] == '/' ? path : joinedPath(path);
    const auto t = static_cast<std::uint32_t>(time);
    NotifyProtocolLine(Direction::Sent, "MTIME " + std::to_string(t) + " " + target);
    startCommand(
        OperationCode::SetFileTime, [target, t](SftpLayer& l) { return l.sendSetTimes(target, t); },
        "set time " + std::to_string(t) + " " + target + ": ");
    return true;
}

bool CSFTPConnection::ChangeDirectory(const std::string& path) {
    if (!enterOperation(OperationCode::ChangeDirectory))
        return false;
    LockGuard lock(*this);
    std::string dir = current_directory;
    if (path == "..") {
        if (dir.empty()) {
            gate_.end();
            return false;
        }
        dir += "/..";
    } else if (!path.empty() && path[0] == '/') {
        dir = path;
    } else {
        dir += "/" + path;
    }
    NotifyBegin(OperationCode::ChangeDirectory);
    current_directory = canonicalizePath(dir);
    while (current_directory.size() > 1 && current_directory.back() == '/')
        current_directory.pop_back();
    complete();
    return true;
}

// ---- disconnect ----

bool CSFTPConnection::Disconnect() {
    LockGuard lock(*this);
    if (gate_.operation() == OperationCode::Connect)
        failOperation(0, sftptext::kDisconnectRequested);
    else
        failOperation(-1, sftptext::kDisconnected);
    NotifyBegin(OperationCode::Disconnect);
    connected = false;
    logged_in = false;
    link_state = LinkState::Down;
    pipe_.breakOff();
    post([this] { disconnectHere(); });
    NotifyEnd(OperationCode::Disconnect);
    return true;
}

void CSFTPConnection::disconnectHere() {
    dropSession();
    markDisconnected();
}

void CSFTPConnection::markDisconnected() {
    LockGuard lock(*this);
    connected = false;
    logged_in = false;
    link_state = LinkState::Down;
}

void CSFTPConnection::dropSession() {
    if (keep_alive_timer_)
        keep_alive_timer_->stop();
    if (layer_)
        layer_->abandonAll();
    reader_.reset();
    layer_.reset();
    if (file_) {
        file_->download.reset();
        file_->upload.reset();
    }
    pending_ = Pending::None;
    connector_->forgetQuestion();
    if (transport_) {
        transport_->close();
        // It may be the caller of this very function.
        transport_->deleteLater();
        transport_ = nullptr;
    }
}

// ---- listing ----

bool CSFTPConnection::List(const std::string& path) {
    const bool links =
        parseSettingInteger(store_.GetValue(keys::kSystem, keys::kLinksAsDirectories.name,
                                            keys::kLinksAsDirectories.absent)) != 0;
    if (!enterOperation(OperationCode::List))
        return false;
    LockGuard lock(*this);
    if (!path.empty()) {
        std::string dir = path;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        current_directory = dir;
    }
    NotifyProtocolLine(Direction::Sent, "LIST " + current_directory);
    NotifyBegin(OperationCode::List);
    listing.clear();
    listing_left_out = {};
    if (use_cache && cache.Lookup(current_directory, listing)) {
        complete();
        return true;
    }
    if (!postForOperation([this, dir = current_directory, links] { startList(dir, links); })) {
        failOperation(0, sftptext::kNotConnected);
        return false;
    }
    return true;
}

void CSFTPConnection::startList(std::string directory, bool linksAsDirectories) {
    if (!layer_) {
        failOperation(0, sftptext::kNotConnected);
        return;
    }
    reader_ = std::make_unique<DirectoryReader>(
        *layer_, std::move(directory), linksAsDirectories,
        [this](const std::string& line) { NotifyProtocolLine(Direction::Received, line); });
    pending_ = Pending::List;
    pending_id_ = reader_->start();
}

void CSFTPConnection::onListReply(const Packet& packet) {
    if (const std::uint32_t next = reader_->takeReply(packet); next != 0) {
        pending_id_ = next;
        return;
    }
    pending_ = Pending::None;
    const std::unique_ptr<DirectoryReader> reader = std::move(reader_);
    DirectoryReader::Result& r = reader->result();
    using Kind = DirectoryReader::Result::Kind;
    {
        LockGuard lock(*this);
        if (r.left_out)
            listing_left_out = std::move(*r.left_out);
        if (r.kind == Kind::Listed || r.kind == Kind::Unreadable)
            listing = std::move(r.listing);
        if (r.kind == Kind::Listed && use_cache)
            cache.Store(reader->directory(), listing);
    }
    switch (r.kind) {
    case Kind::Failed:
        failOperation(r.code, r.text);
        return;
    case Kind::Cancelled:
        cancelOperation();
        return;
    case Kind::Listed:
    case Kind::Unreadable:
        complete();
        return;
    }
}

// ---- transfers ----

bool CSFTPConnection::OpenRead(const std::string& path, std::int64_t offset) {
    if (offset < 0 || !enterOperation(OperationCode::Download))
        return false;
    {
        LockGuard lock(*this);
        NotifyProtocolLine(Direction::Sent, "GET " + path);
        NotifyBegin(OperationCode::Download);
    }
    pipe_.start(offset);
    return openTransfer(path, kOpenRead, offset, false);
}

bool CSFTPConnection::OpenWrite(const std::string& path, bool, std::int64_t offset) {
    if (offset < 0 || !enterOperation(OperationCode::Upload))
        return false;
    {
        LockGuard lock(*this);
        cache.Remove(current_directory);
        NotifyProtocolLine(Direction::Sent, "PUT " + path);
    }
    pipe_.start(offset);
    const std::uint32_t flags = offset != 0 ? kOpenWrite : kOpenWrite | kOpenCreate | kOpenTruncate;
    return openTransfer(path, flags, offset, true);
}

bool CSFTPConnection::openTransfer(const std::string& path, std::uint32_t flags,
                                   std::int64_t offset, bool upload) {
    if (!postForOperation([this, path, flags, offset, upload] {
            startOpen(path, flags, static_cast<std::uint64_t>(offset), upload);
        })) {
        failOperation(0, sftptext::kNotConnected);
        return false;
    }
    bool timedOut = false;
    const bool open = pipe_.waitOpen(kSftpTransferTimeoutMs, timedOut);
    if (timedOut) {
        postForOperation([this] {
            failTransfer(sftptext::kTimedOut);
            closeTransferHere(true);
            failOperation(0, sftptext::kTimedOut);
        });
        return false;
    }
    return open;
}

void CSFTPConnection::startOpen(std::string path, std::uint32_t flags, std::uint64_t offset,
                                bool upload) {
    auto refuse = [this](const std::string& text) {
        pipe_.opened(false);
        failOperation(0, text);
    };
    if (!layer_) {
        refuse(sftptext::kNotConnected);
        return;
    }
    file_ = std::make_unique<OpenFile>();
    pending_ = Pending::Open;
    pending_id_ = layer_->sendOpen(path, flags);
    // What the reply needs to go on.
    file_->offset = offset;
    file_->upload_side = upload;
    file_->path = std::move(path);
}

void CSFTPConnection::onOpenReply(const Packet& packet) {
    pending_ = Pending::None;
    if (!file_)
        return;
    const std::optional<std::string> handle = layer_->takeHandle(packet, false);
    if (!handle) {
        const std::string text = layer_->errorText();
        NotifyProtocolLine(Direction::Received, "open " + file_->path + ": " + text);
        file_.reset();
        pipe_.opened(false);
        failOperation(0, text);
        return;
    }
    file_->handle = *handle;
    if (file_->cancel) {
        maybeSendFileClose();
        return;
    }
    if (file_->upload_side) {
        file_->upload = std::make_unique<Upload>(*layer_, file_->handle, file_->offset, pipeline());
    } else {
        // Asked before the reads, so that a server that answers in order
        // gives the size first.
        file_->size_request = layer_->sendFstat(file_->handle);
        file_->download =
            std::make_unique<Download>(*layer_, file_->handle, file_->offset, pipeline());
    }
    pipe_.opened(true);
    NotifyTransferBegun(file_->upload_side ? OperationCode::Upload : OperationCode::Download,
                        file_->path);
}

void CSFTPConnection::failTransfer(const std::string& text) {
    pipe_.fail(text);
}

void CSFTPConnection::onTransferReply(const Request& request, const Packet& packet) {
    if (!file_)
        return;
    if (request.type == kRead && file_->download) {
        if (!file_->download->takeReply(request, packet)) {
            const std::string text = layer_->errorText();
            NotifyProtocolLine(Direction::Received, "reading " + file_->path + " error: " + text);
            failTransfer(text);
            file_->download->setFailed();
        }
        deliverDownload();
        return;
    }
    if (request.type == kWrite && file_->upload) {
        if (!file_->upload->takeReply(request, packet)) {
            const std::string text = layer_->errorText();
            NotifyProtocolLine(Direction::Received, "writing " + file_->path + " error: " + text);
            failTransfer(text);
        }
        pumpUpload();
    }
}

void CSFTPConnection::onSizeReply(const Request& request, const Packet& packet) {
    if (!file_ || request.id != file_->size_request)
        return; // a transfer that is over
    file_->size_request = 0;
    if (!file_->download)
        return;
    // Without a size (refused, or not in the reply) the data is not bounded.
    const std::optional<Attributes> a = layer_->takeAttributes(packet);
    if (a && (a->flags & kAttrSize) && !file_->download->setSize(a->size)) {
        const std::string text = layer_->errorText();
        NotifyProtocolLine(Direction::Received, "reading " + file_->path + " error: " + text);
        failTransfer(text);
    }
    deliverDownload();
}

void CSFTPConnection::deliverDownload() {
    if (!file_ || !file_->download || file_->size_request != 0)
        return;
    bool end = false;
    std::deque<std::string> blocks;
    while (!end) {
        bool blockEnd = false;
        std::optional<std::string> data = file_->download->takeNext(blockEnd);
        if (!data)
            break;
        if (blockEnd)
            end = true;
        else
            blocks.push_back(std::move(*data));
    }
    const bool paused = pipe_.deliver(std::move(blocks), end);
    if (end) {
        // Reads beyond the end are still in flight; their replies are owed.
        file_->download->cleanup();
    } else if (!paused && !file_->download->failed()) {
        file_->download->queueReads();
    }
    if (file_->closing)
        maybeSendFileClose();
}

int CSFTPConnection::Read(std::span<char> buffer) {
    bool resumeReads = false;
    const int done = pipe_.read(buffer, kSftpTransferTimeoutMs, resumeReads);
    if (resumeReads) {
        post([this] {
            if (file_ && file_->download && !file_->download->failed()) {
                file_->download->queueReads();
            }
        });
    }
    return done;
}

int CSFTPConnection::Write(std::span<const char> data) {
    bool schedulePump = false;
    const int done = pipe_.write(data, kSftpTransferTimeoutMs, schedulePump);
    if (schedulePump)
        post([this] { pumpUpload(); });
    return done;
}

void CSFTPConnection::pumpUpload() {
    if (!file_ || !file_->upload || !layer_)
        return;
    pipe_.drainUpload(
        file_->closing, [this] { return file_->upload->ready(); },
        [this](std::string block) { file_->upload->queueWrite(std::move(block)); });
    if (file_->closing)
        maybeSendFileClose();
}

void CSFTPConnection::CloseTransfer() {
    {
        LockGuard lock(*this);
        if (gate_.operation() != OperationCode::Download &&
            gate_.operation() != OperationCode::Upload)
            return;
    }
    postForOperation([this] { closeTransferHere(false); });
}

void CSFTPConnection::closeTransferHere(bool cancel) {
    if (!file_)
        file_ = std::make_unique<OpenFile>();
    file_->closing = true;
    file_->cancel = file_->cancel || cancel;
    if (file_->upload && !file_->cancel) {
        // The last, partly filled block goes out now; the file closes once
        // every write is answered.
        pumpUpload();
        return;
    }
    {
        // Replies still owed for reads (or cancelled writes) are dropped
        // when they come, and their ids stay taken until then.
        if (file_->download)
            file_->download->cleanup();
        if (file_->upload)
            file_->upload->cleanup();
        pipe_.clearUpload();
    }
    maybeSendFileClose();
}

void CSFTPConnection::maybeSendFileClose() {
    if (!file_ || !file_->closing || pending_ == Pending::CloseFile || pending_ == Pending::Open)
        return;
    if (file_->upload && !file_->cancel) {
        const bool failed = pipe_.failed();
        // Every written byte must be on the server before the file closes.
        if (!failed && (pipe_.uploadWaiting() || !file_->upload->done()))
            return;
        // After a refused write the replies still owed are dropped when
        // they come, so that the next transfer never takes them.
        if (failed)
            file_->upload->cleanup();
    }
    if (!layer_ || file_->handle.empty()) {
        onFileCloseReply({});
        return;
    }
    pending_ = Pending::CloseFile;
    pending_id_ = layer_->sendClose(file_->handle);
}

void CSFTPConnection::onFileCloseReply(const Packet& packet) {
    pending_ = Pending::None;
    const bool closedOk = packet.type != 0 && layer_ && layer_->decodeStatus(packet) == Status::Ok;
    const std::string closeError = layer_ ? layer_->errorText() : sftptext::kNotConnected;
    const bool cancelRequested = file_ && file_->cancel;
    file_.reset();
    const TransferPipe::Outcome outcome = pipe_.finish();
    if (outcome.cancelled || cancelRequested) {
        cancelOperation();
    } else if (outcome.failed) {
        failOperation(0, outcome.error);
    } else if (!closedOk && packet.type != 0) {
        // A server may refuse the data only when the file closes.
        failOperation(0, closeError);
    } else {
        complete();
    }
}

// ---- abort ----

void CSFTPConnection::Abort() {
    OperationCode op;
    {
        LockGuard lock(*this);
        if (!gate_.startAbort())
            return;
        op = gate_.operation();
    }
    if (op == OperationCode::Download || op == OperationCode::Upload) {
        pipe_.cancel();
        postForOperation([this] { abortHere(); });
        return;
    }
    if (op == OperationCode::List) {
        // The reply still owed (to OPENDIR or READDIR) closes the handle
        // and ends the listing as cancelled.
        postForOperation([this] {
            if (reader_)
                reader_->cancel();
        });
        return;
    }
    NotifyCancel(op);
}

void CSFTPConnection::abortHere() {
    NotifyProtocolLine(Direction::Sent, sftptext::kCancelling);
    closeTransferHere(true);
}

// ---- directory commands ----

std::string CSFTPConnection::joinedPath(const std::string& name) const {
    // "/" is the only separator: "\\" is a character of UNIX names.
    std::string target = current_directory;
    if (target.empty() || target.back() != '/')
        target += "/";
    target += name;
    return target;
}

void CSFTPConnection::startCommand(OperationCode op, std::function<std::uint32_t(SftpLayer&)> send,
                                   std::string failureLine) {
    if (!postForOperation([this, send = std::move(send), failureLine = std::move(failureLine)] {
            if (!layer_) {
                failOperation(0, sftptext::kNotConnected);
                return;
            }
            command_failure_ = failureLine;
            pending_ = Pending::Command;
            pending_id_ = send(*layer_);
        })) {
        failOperation(0, sftptext::kNotConnected);
    }
    (void)op;
}

void CSFTPConnection::onCommandReply(const Packet& packet) {
    pending_ = Pending::None;
    if (layer_->decodeStatus(packet) == Status::Ok) {
        complete();
        return;
    }
    const std::string line = command_failure_ + layer_->errorText();
    NotifyProtocolLine(Direction::Received, line);
    failOperation(layer_->errorCode(), line);
}

namespace {
bool refusedName(const std::string& name) {
    return name.empty() || name == "." || name == ".." || name == "/";
}
} // namespace

bool CSFTPConnection::MakeDirectory(const std::string& name) {
    if (refusedName(name) || !enterOperation(OperationCode::MakeDirectory))
        return false;
    LockGuard lock(*this);
    cache.Remove(current_directory);
    NotifyBegin(OperationCode::MakeDirectory);
    const std::string target = canonicalizePath(joinedPath(name));
    NotifyProtocolLine(Direction::Sent, "MKDIR " + target);
    startCommand(
        OperationCode::MakeDirectory, [target](SftpLayer& l) { return l.sendMkDir(target); },
        "mkdir " + target + ": ");
    return true;
}

bool CSFTPConnection::RemoveDirectory(const std::string& name) {
    if (refusedName(name) || !enterOperation(OperationCode::RemoveDirectory))
        return false;
    LockGuard lock(*this);
    cache.Remove(current_directory);
    NotifyBegin(OperationCode::RemoveDirectory);
    const std::string target = canonicalizePath(joinedPath(name));
    NotifyProtocolLine(Direction::Sent, "RMDIR " + target);
    startCommand(
        OperationCode::RemoveDirectory, [target](SftpLayer& l) { return l.sendRmDir(target); },
        "rmdir " + target + ": ");
    return true;
}

bool CSFTPConnection::DeleteFile(const std::string& name) {
    if (name.empty() || !enterOperation(OperationCode::DeleteFile))
        return false;
    LockGuard lock(*this);
    NotifyBegin(OperationCode::DeleteFile);
    const std::string target = joinedPath(name);
    NotifyProtocolLine(Direction::Sent, "RM " + target);
    startCommand(
        OperationCode::DeleteFile, [target](SftpLayer& l) { return l.sendRemove(target); },
        "rm " + target + ": ");
    return true;
}

bool CSFTPConnection::Rename(const std::string& oldName, const std::string& newName) {
    if (oldName.empty() || newName.empty() || !enterOperation(OperationCode::Rename))
        return false;
    LockGuard lock(*this);
    cache.Remove(current_directory);
    NotifyBegin(OperationCode::Rename);
    const std::string from = joinedPath(oldName);
    const std::string to = joinedPath(newName);
    NotifyProtocolLine(Direction::Sent, "MV " + from + " => " + to);
    startCommand(
        OperationCode::Rename, [from, to](SftpLayer& l) { return l.sendRename(from, to); },
        "rename " + from + "->" + to + ": ");
    return true;
}

bool CSFTPConnection::ReplaceFile(const std::string& name, const std::string& target) {
    if (!replacesOnRename())
        return Rename(name, target);
    if (name.empty() || target.empty() || !enterOperation(OperationCode::Rename))
        return false;
    LockGuard lock(*this);
    cache.Remove(current_directory);
    NotifyBegin(OperationCode::Rename);
    const std::string from = joinedPath(name);
    const std::string to = joinedPath(target);
    NotifyProtocolLine(Direction::Sent, "MV " + from + " => " + to + " (" + kPosixRename + ")");
    startCommand(
        OperationCode::Rename, [from, to](SftpLayer& l) { return l.sendPosixRename(from, to); },
        "rename " + from + "->" + to + ": ");
    return true;
}

bool CSFTPConnection::replacesOnRename() const {
    LockGuard lock(*this);
    return posix_rename_;
}

bool CSFTPConnection::Chmod(const std::string& mode, const std::string& name) {
    if (refusedName(name) || mode.empty() ||
        mode.find_first_not_of("01234567") != std::string::npos || mode.size() > 6)
        return false;
    if (!enterOperation(OperationCode::Chmod))
        return false;
    LockGuard lock(*this);
    NotifyBegin(OperationCode::Chmod);
    const std::uint32_t permissions = static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8));
    const std::string target = joinedPath(name);
    NotifyProtocolLine(Direction::Sent, "CHMOD " + mode + " " + target);
    char octal[16];
    std::snprintf(octal, sizeof(octal), "%o", permissions);
    startCommand(
        OperationCode::Chmod,
        [target, permissions](SftpLayer& l) { return l.sendSetPermissions(target, permissions); },
        "chmod " + std::string(octal) + " " + target + ": ");
    return true;
}

void registerSftpConnection(Configuration& store) {
    // libssh works through OpenSSL on the loop threads: the socket set-up
    // has their per-thread OpenSSL state freed when their loops end.
    SOCKMANAGER::Initialize();
    ConnectionFactory::registerType(ConnectType::Sftp, [&store](ServerConfiguration& profile) {
        return Ref<CConnection>(makeRef<CSFTPConnection>(&profile, store));
    });
}

} // namespace tarn
