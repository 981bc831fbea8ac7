/*
 * Carries a byte stream to an SFTP server over SSH on a socket it is given, driven by the Qt event
 * loop. Socket notifiers call pump, which runs step for the current stage: handshake, host key,
 * authentication, channel, and then Ready, where queued output is flushed and input goes to the
 * callbacks. A libssh call that answers "again" leaves the stage as it is, and a later pump
 * repeats the call. Dead is the last stage: fail, the end of the channel and close lead there, and
 * pump does nothing after it. close also releases the libssh objects and the socket.
 */
#include "sftp/SshTransport.h"

#include "config/SafeFile.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libssh/libssh.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tarn {

namespace {

// The most that one channel read asks for: 262,144 bytes.
constexpr std::size_t kReadChunk = 256 * 1024;
// How many keyboard-interactive rounds are answered before giving up.
constexpr int kMaxKeyboardRounds = 4;
// A known-hosts file larger than this is not rewritten.
constexpr std::size_t kMaxKnownHostsBytes = std::size_t{64} * 1024 * 1024;

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

// The name is shown in the host key question and is also compared with the type field of
// known_hosts lines in replaceKnownHostsEntry, so it has to be spelled as in that file. For ECDSA
// that includes the curve, as in ecdsa-sha2-nistp256.
std::string keyTypeName(ssh_key key) {
    const enum ssh_keytypes_e type = ssh_key_type(key);
    if (type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 ||
        type == SSH_KEYTYPE_ECDSA_P521) {
        if (const char* name = ssh_pki_key_ecdsa_name(key))
            return name;
    }
    const char* name = ssh_key_type_to_char(type);
    return name ? name : "unknown";
}

// Whether a known_hosts host field names entry ("host" or "[host]:port"),
// in plain or hashed ("|1|salt|hash") form.
bool hostFieldMatches(const std::string& field, const std::string& entry) {
    // The field may list several names separated by commas; one match is enough.
    std::stringstream patterns(field);
    std::string p;
    while (std::getline(patterns, p, ',')) {
        if (p == entry)
            return true;
        if (p.rfind("|1|", 0) == 0) {
            // The search starts at 3, just after the "|1|" prefix, and so finds the bar between
            // salt and hash.
            const std::size_t bar = p.find('|', 3);
            if (bar == std::string::npos)
                continue;
            const QByteArray salt =
                QByteArray::fromBase64(QByteArray::fromStdString(p.substr(3, bar - 3)));
            const QByteArray hash =
                QByteArray::fromBase64(QByteArray::fromStdString(p.substr(bar + 1)));
            // A hashed name cannot be turned back into a host, so entry is hashed in the same way,
            // as HMAC-SHA1 with the line's salt as the key, and the results are compared.
            const QByteArray mine = QMessageAuthenticationCode::hash(
                QByteArray::fromStdString(entry), salt, QCryptographicHash::Sha1);
            if (!hash.isEmpty() && mine == hash)
                return true;
        }
    }
    return false;
}

} // namespace

SshTransport::SshTransport(SshSettings settings, int fd, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)), fd_(fd) {}

SshTransport::~SshTransport() {
    close();
}

void SshTransport::setStage(Stage next) {
    stage_ = next;
}

// libssh may have no text for a failure, and there is no session to ask before start or after
// close; the fixed text covers both cases.
std::string SshTransport::lastError() const {
    const char* e = session_ ? ssh_get_error(session_) : nullptr;
    return e && *e ? e : "SSH session failed";
}

// Sets the options before the first pump, because ssh_connect uses them. If no session can be
// made, the socket is closed here, as nothing else has taken it over yet.
void SshTransport::start() {
    initialiseOnce();
    session_ = ssh_new();
    if (!session_) {
        ::close(fd_);
        fd_ = -1;
        fail("Could not create an SSH session");
        return;
    }
    const int verbosity = SSH_LOG_NOLOG;
    const int noConfig = 0;
    const unsigned int port = settings_.port;
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    // The profile says what to connect to; ~/.ssh/config does not.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(session_, SSH_OPTIONS_HOST, settings_.host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, settings_.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, settings_.known_hosts.c_str());
    socket_t fd = fd_;
    // libssh then talks over this socket instead of opening a connection of its own.
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    // In non-blocking mode the calls return SSH_AGAIN or SSH_AUTH_AGAIN instead of waiting, which
    // the stage functions depend on.
    ssh_set_blocking(session_, 0);

    read_notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(read_notifier_, &QSocketNotifier::activated, this, [this] { pump(); });
    write_notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    // A socket is writable most of the time, so this notifier would fire without pause if left on.
    // updateNotifiers enables it only while libssh has output waiting.
    write_notifier_->setEnabled(false);
    connect(write_notifier_, &QSocketNotifier::activated, this, [this] { pump(); });
    setStage(Stage::Handshake);
    pump();
}

// Runs one step at a time and never nests. A call made from within a callback only sets
// pump_again_ and returns, and the loop then does another step once the current one is through.
void SshTransport::pump() {
    if (stage_ == Stage::Dead)
        return;
    // A callback may call back in (send); the outer pump goes round again.
    if (in_pump_) {
        pump_again_ = true;
        return;
    }
    in_pump_ = true;
    do {
        pump_again_ = false;
        step();
    } while (pump_again_ && stage_ != Stage::Dead);
    in_pump_ = false;
    updateNotifiers();
}

void SshTransport::step() {
    switch (stage_) {
    case Stage::Handshake:
        stepHandshake();
        return;
    case Stage::HostKey:
        checkHostKey();
        return;
    case Stage::AwaitAnswer:
        // Keep the session's input moving while the user thinks.
        ssh_blocking_flush(session_, 0);
        return;
    case Stage::AuthNone:
    case Stage::AuthKey:
    case Stage::AuthAgent:
    case Stage::AuthPassword:
    case Stage::AuthKeyboard:
        stepAuth();
        return;
    case Stage::OpenChannel:
    case Stage::Subsystem:
    case Stage::OpenFallback:
    case Stage::Exec:
        stepChannel();
        return;
    case Stage::Ready:
        flush();
        readChannel();
        return;
    case Stage::Dead:
        return;
    }
}

// Called after each outermost pump, and after writes made outside one, since those are the points
// where libssh may have gained or lost pending output.
void SshTransport::updateNotifiers() {
    if (stage_ == Stage::Dead || !session_)
        return;
    const bool wantWrite = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
    if (write_notifier_)
        write_notifier_->setEnabled(wantWrite);
}

// The first failure wins: once the stage is Dead, later calls return at once, so fatal is reported
// no more than once. The stage is set before the callback runs, so a send or pump from inside it
// does nothing. The session itself stays until close.
void SshTransport::fail(const std::string& text) {
    if (stage_ == Stage::Dead)
        return;
    setStage(Stage::Dead);
    // The notifier would keep firing for a socket that has unread data or was closed by the peer,
    // as nobody reads it any more.
    if (read_notifier_)
        read_notifier_->setEnabled(false);
    if (write_notifier_)
        write_notifier_->setEnabled(false);
    if (!silenced_ && callbacks_.fatal)
        callbacks_.fatal(text);
}

void SshTransport::stepHandshake() {
    const int rc = ssh_connect(session_);
    if (rc == SSH_AGAIN)
        return;
    if (rc != SSH_OK) {
        fail(lastError());
        return;
    }
    setStage(Stage::HostKey);
    checkHostKey();
}

// Takes the server's key, puts its type and SHA-256 fingerprint into question_ and lets libssh
// compare it with the known_hosts file. A known key goes straight on to authentication; a new or
// changed one waits for answerHostKey, and a file that cannot be checked ends the session.
void SshTransport::checkHostKey() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK) {
        fail(lastError());
        return;
    }
    unsigned char* hash = nullptr;
    size_t hashLength = 0;
    const int hashed = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength);
    question_ = {};
    question_.host = settings_.host;
    question_.port = settings_.port;
    question_.key_type = keyTypeName(key);
    question_.known_hosts = settings_.known_hosts;
    // The name and the hash are already taken, so the key is released before the result is checked
    // and both paths are covered.
    ssh_key_free(key);
    if (hashed != SSH_OK) {
        fail(lastError());
        return;
    }
    char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
    ssh_clean_pubkey_hash(&hash);
    question_.fingerprint = fingerprint ? fingerprint : "";
    ssh_string_free_char(fingerprint);

    // CHANGED means another key of the same type is on file, and OTHER that the host is on file
    // with a different type of key. Both count as changed, so that the user gets the stronger
    // warning instead of the question for an unknown host.
    switch (ssh_session_is_known_server(session_)) {
    case SSH_KNOWN_HOSTS_OK:
        setStage(Stage::AuthNone);
        stepAuth();
        return;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        question_.changed = true;
        question_.text =
            changedKeyWarning(question_.key_type, question_.fingerprint, settings_.known_hosts);
        if (!silenced_ && callbacks_.log)
            callbacks_.log(question_.text);
        break;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        question_.text = unknownKeyQuestion(question_);
        break;
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        fail("Cannot check the host key against " + settings_.known_hosts + ": " + lastError());
        return;
    }
    // The stage is set before asking because the callback may answer at once, and answerHostKey
    // ignores answers in other stages. With nobody to ask, the key is refused.
    setStage(Stage::AwaitAnswer);
    if (!silenced_ && callbacks_.askHostKey)
        callbacks_.askHostKey(question_);
    else
        answerHostKey(HostKeyAnswer::Cancel);
}

// Yes goes on and stores the key if the settings say so. No goes on without storing, but only for
// a changed key; for an unknown one it ends the session, as Cancel does. A second or late answer
// finds another stage and is ignored.
void SshTransport::answerHostKey(HostKeyAnswer answer) {
    if (stage_ != Stage::AwaitAnswer)
        return;
    if (answer == HostKeyAnswer::Yes) {
        acceptKey(settings_.store_key);
    } else if (answer == HostKeyAnswer::No && question_.changed) {
        acceptKey(false);
    } else {
        // Set before fail, so the flag already holds when the fatal callback runs.
        refused_ = true;
        fail(refusedKeyText(question_));
        return;
    }
    // If the answer came from inside the askHostKey callback, this only asks the running pump for
    // another round.
    pump();
}

// Storing is a convenience: if it fails, the reason is logged and the connection goes on. An
// unknown key is added by libssh itself, while a changed one needs the old line taken out first.
void SshTransport::acceptKey(bool store) {
    if (store) {
        std::string why;
        bool ok = false;
        if (question_.changed) {
            ok = replaceKnownHostsEntry(why);
        } else {
            ok = ssh_session_update_known_hosts(session_) == SSH_OK;
            if (!ok)
                why = lastError();
        }
        if (!ok && !silenced_ && callbacks_.log)
            callbacks_.log("Could not store the host key in " + settings_.known_hosts + ": " + why);
    }
    setStage(Stage::AuthNone);
}

// Drops the entries of this host with the key's type and appends the new
// key, so that the old key no longer counts. The file is written anew
// beside the old one and renamed over it: a crash or a full disk leaves
// either the old file or the new one, never a cut one.
bool SshTransport::replaceKnownHostsEntry(std::string& why) {
    // On port 22 the entry is the bare host name; on another port it looks like "[example]:2222".
    const std::string entry = settings_.port == 22
                                  ? settings_.host
                                  : "[" + settings_.host + "]:" + std::to_string(settings_.port);
    char* exported = nullptr;
    if (ssh_session_export_known_hosts_entry(session_, &exported) != SSH_OK || !exported) {
        why = lastError();
        return false;
    }
    std::string added = exported;
    ssh_string_free_char(exported);
    // The line ends are cut here because exactly one is added again when the entry is appended.
    while (!added.empty() && (added.back() == '\n' || added.back() == '\r'))
        added.pop_back();

    std::string old;
    // A missing file counts as an empty one, so the new entry becomes its only line. errno is read
    // right after the failed call, before other calls can change it.
    if (const std::optional<std::string> text =
            readWholeFile(settings_.known_hosts, kMaxKnownHostsBytes)) {
        old = *text;
    } else if (errno != ENOENT) {
        // Never replace a file that could not be read whole: its other
        // entries would be lost.
        why = std::strerror(errno);
        return false;
    }
    std::string kept;
    std::size_t at = 0;
    while (at < old.size()) {
        std::size_t end = old.find('\n', at);
        // A last line without a line end runs to the end of the file; at then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos)
            end = old.size();
        const std::string line = old.substr(at, end - at);
        at = end + 1;
        std::stringstream fields(line);
        std::string hosts;
        std::string type;
        fields >> hosts >> type;
        // Comments, blank lines and lines with a marker such as @revoked or @cert-authority are
        // kept. The type must match as well: when an ssh-ed25519 key has changed, the host's
        // ecdsa-sha2-nistp256 line stays.
        const bool drop = !hosts.empty() && hosts[0] != '#' && hosts[0] != '@' &&
                          type == question_.key_type && hostFieldMatches(hosts, entry);
        if (!drop)
            kept += line + "\n";
    }
    kept += added + "\n";
    if (!replaceFileKeepingMode(settings_.known_hosts, kept)) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// Runs the method of the current stage. Again returns and keeps the stage, success opens the
// channel, and an error ends the session. Any other result asks for the method list anew and moves
// on to nextAuthMethod.
void SshTransport::stepAuth() {
    int rc = SSH_AUTH_ERROR;
    switch (stage_) {
    case Stage::AuthNone:
        // The "none" request comes first because the server's list of methods is only known after
        // a request was answered. Some servers accept it outright.
        rc = ssh_userauth_none(session_, nullptr);
        if (rc == SSH_AUTH_AGAIN)
            return;
        if (rc == SSH_AUTH_ERROR) {
            fail(lastError());
            return;
        }
        if (rc == SSH_AUTH_SUCCESS)
            break;
        auth_methods_ = ssh_userauth_list(session_, nullptr);
        nextAuthMethod();
        return;
    case Stage::AuthKey:
        rc = ssh_userauth_publickey(session_, nullptr, static_cast<ssh_key>(key_));
        if (rc == SSH_AUTH_AGAIN)
            return;
        // The key has to live through the repeated calls while libssh answers "again"; it is freed
        // only when the outcome is known.
        ssh_key_free(static_cast<ssh_key>(key_));
        key_ = nullptr;
        break;
    case Stage::AuthAgent:
        rc = ssh_userauth_agent(session_, nullptr);
        if (rc == SSH_AUTH_AGAIN)
            return;
        break;
    case Stage::AuthPassword:
        rc = ssh_userauth_password(session_, nullptr, settings_.password.c_str());
        if (rc == SSH_AUTH_AGAIN)
            return;
        break;
    case Stage::AuthKeyboard:
        rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
        // Each round answers all its prompts with the password, and a server may send rounds
        // without prompts. The count is a member, so it carries on when an "again" leaves the
        // function in between. After four rounds the result is still SSH_AUTH_INFO, which counts
        // as denied below.
        while (rc == SSH_AUTH_INFO && keyboard_rounds_++ < kMaxKeyboardRounds) {
            const int prompts = ssh_userauth_kbdint_getnprompts(session_);
            for (int i = 0; i < prompts; ++i)
                ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i),
                                              settings_.password.c_str());
            rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
        }
        if (rc == SSH_AUTH_AGAIN)
            return;
        break;
    default:
        return;
    }
    if (rc == SSH_AUTH_SUCCESS) {
        setStage(Stage::OpenChannel);
        stepChannel();
        return;
    }
    if (rc == SSH_AUTH_ERROR) {
        fail(lastError());
        return;
    }
    // Denied or partial: the server may list other methods now.
    auth_methods_ = ssh_userauth_list(session_, nullptr);
    nextAuthMethod();
}

// Picks the next method in a fixed order: key file, agent, password, keyboard-interactive. Each
// tried_ flag is set before its attempt, so no method runs twice and the mutual calls with
// stepAuth come to an end. Only methods that the server lists at this moment are considered, so
// after a partial success with a key the password can follow.
void SshTransport::nextAuthMethod() {
    if (!tried_key_ && !settings_.key_file.empty() && (auth_methods_ & SSH_AUTH_METHOD_PUBLICKEY)) {
        tried_key_ = true;
        ssh_key key = nullptr;
        // The one password setting also serves as the passphrase of the key file; when it is
        // empty, libssh gets none.
        const char* passphrase = settings_.password.empty() ? nullptr : settings_.password.c_str();
        const int rc = ssh_pki_import_privkey_file(settings_.key_file.c_str(), passphrase, nullptr,
                                                   nullptr, &key);
        if (rc == SSH_OK) {
            key_ = key;
            setStage(Stage::AuthKey);
            stepAuth();
            return;
        }
        // A key that cannot be loaded does not end the attempt. The reason is kept and only
        // appears in the final message if the other methods fail too.
        key_problem_ = rc == SSH_EOF ? "the key file " + settings_.key_file + " cannot be read"
                                     : "the key file " + settings_.key_file +
                                           " cannot be opened (wrong passphrase?)";
    }
    if (!tried_agent_ && std::getenv("SSH_AUTH_SOCK") &&
        (auth_methods_ & SSH_AUTH_METHOD_PUBLICKEY)) {
        tried_agent_ = true;
        setStage(Stage::AuthAgent);
        stepAuth();
        return;
    }
    if (!tried_password_ && !settings_.password.empty() &&
        (auth_methods_ & SSH_AUTH_METHOD_PASSWORD)) {
        tried_password_ = true;
        setStage(Stage::AuthPassword);
        stepAuth();
        return;
    }
    if (!tried_keyboard_ && !settings_.password.empty() &&
        (auth_methods_ & SSH_AUTH_METHOD_INTERACTIVE)) {
        tried_keyboard_ = true;
        setStage(Stage::AuthKeyboard);
        stepAuth();
        return;
    }
    std::string text = "Authentication failed for " + settings_.user;
    if (!key_problem_.empty())
        text += ": " + key_problem_;
    refused_ = true;
    fail(text);
}

// Opens a session channel and starts the SFTP server on it. The first pass asks for the subsystem
// and the second, after a refusal, runs a command; both share the code for opening.
void SshTransport::stepChannel() {
    if (stage_ == Stage::OpenChannel || stage_ == Stage::OpenFallback) {
        // The channel is kept while the opening answers "again", so that repeated calls go on with
        // the same one.
        if (!channel_)
            channel_ = ssh_channel_new(session_);
        if (!channel_) {
            fail(lastError());
            return;
        }
        const int rc = ssh_channel_open_session(channel_);
        if (rc == SSH_AGAIN)
            return;
        if (rc != SSH_OK) {
            fail(lastError());
            return;
        }
        setStage(stage_ == Stage::OpenChannel ? Stage::Subsystem : Stage::Exec);
    }
    int rc = SSH_ERROR;
    if (stage_ == Stage::Subsystem) {
        rc = ssh_channel_request_subsystem(channel_, "sftp");
        if (rc == SSH_AGAIN)
            return;
        // A status of 0 means that the connection itself is still up and only the request was
        // turned down. With a lost connection a new channel would be no use, so that case falls
        // through to fail.
        if (rc != SSH_OK && ssh_get_status(session_) == 0) {
            // Refused: run the server program through the shell on a new
            // channel instead.
            if (!silenced_ && callbacks_.log)
                callbacks_.log("The server refused the sftp subsystem; trying sftp-server");
            ssh_channel_close(channel_);
            ssh_channel_free(channel_);
            channel_ = nullptr;
            fallback_ = true;
            setStage(Stage::OpenFallback);
            stepChannel();
            return;
        }
    } else if (stage_ == Stage::Exec) {
        rc = ssh_channel_request_exec(channel_, kSftpFallbackCommand);
        if (rc == SSH_AGAIN)
            return;
    }
    if (rc != SSH_OK) {
        fail(lastError());
        return;
    }
    // Ready is set before the callback. Packets sent from inside it are queued and go out in the
    // flush below.
    setStage(Stage::Ready);
    if (!silenced_ && callbacks_.ready)
        callbacks_.ready();
    // The callback may have called close, which frees the channel.
    if (stage_ == Stage::Ready) {
        flush();
        readChannel();
    }
}

// Queues the bytes in order; they wait there until the stage is Ready. During a pump the data is
// left to that pump, otherwise it is written at once as far as the channel takes it.
void SshTransport::send(std::string bytes) {
    if (bytes.empty() || stage_ == Stage::Dead)
        return;
    out_bytes_ += bytes.size();
    out_.push_back(std::move(bytes));
    if (in_pump_) {
        pump_again_ = true;
        return;
    }
    if (stage_ == Stage::Ready)
        flush();
    updateNotifiers();
    // Writing lets libssh read the socket too: channel data it took in then
    // waits in its buffers, and the socket will not report it again. A
    // pump on the next turn of the loop delivers it (never from inside the
    // caller, whose request is not yet recorded).
    if (!pump_queued_) {
        pump_queued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                pump_queued_ = false;
                pump();
            },
            Qt::QueuedConnection);
    }
}

// Sends an SSH "ignore" message, which the server discards, so there is traffic without touching
// the SFTP stream. A failed send ends the session through fail.
bool SshTransport::sendKeepAlive() {
    if (stage_ != Stage::Ready)
        return false;
    if (ssh_send_ignore(session_, "") != SSH_OK) {
        fail(lastError());
        return false;
    }
    updateNotifiers();
    return true;
}

// Writes the queue front to back. The channel may take only part of a block: of 100,000 bytes with
// 32,768 taken, out_front_ becomes 32,768 and the next write starts there with 67,232 left.
// out_bytes_ always falls by what was taken and so counts the unsent bytes.
void SshTransport::flush() {
    while (stage_ == Stage::Ready && !out_.empty()) {
        const std::string& front = out_.front();
        const std::size_t left = front.size() - out_front_;
        const int n = ssh_channel_write(channel_, front.data() + out_front_,
                                        static_cast<std::uint32_t>(left));
        if (n == SSH_ERROR) {
            fail(lastError());
            return;
        }
        if (n <= 0)
            break; // the channel's window is full; the server will open it
        out_front_ += static_cast<std::size_t>(n);
        out_bytes_ -= static_cast<std::size_t>(n);
        if (out_front_ == front.size()) {
            out_.pop_front();
            out_front_ = 0;
        }
    }
}

// Drains both streams of the channel, ordinary data first and error output when there is none. The
// views given to the callbacks point into read_buffer_, which the next read overwrites, so a
// callback must copy what it wants to keep.
void SshTransport::readChannel() {
    std::vector<char>& buffer = read_buffer_;
    buffer.resize(kReadChunk);
    const auto size = static_cast<std::uint32_t>(buffer.size());
    for (;;) {
        // Checked on each round, since a callback may have called close and flush may have failed;
        // the channel must not be touched after that.
        if (stage_ != Stage::Ready)
            return;
        const int n = ssh_channel_read_nonblocking(channel_, buffer.data(), size, 0);
        if (n > 0) {
            if (!silenced_ && callbacks_.data)
                callbacks_.data(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            // Writes freed by the replies may go out at once.
            flush();
            continue;
        }
        if (n == SSH_ERROR) {
            fail(lastError());
            return;
        }
        const int e = ssh_channel_read_nonblocking(channel_, buffer.data(), size, 1);
        if (e > 0) {
            if (!silenced_ && callbacks_.errorData)
                callbacks_.errorData(std::string_view(buffer.data(), static_cast<std::size_t>(e)));
            continue;
        }
        // Every read lets libssh take in what the socket holds: data for the
        // other stream may now wait in its buffers, which the socket will
        // not report again.
        if (stage_ == Stage::Ready && ssh_channel_poll(channel_, 0) > 0)
            continue;
        break;
    }
    if (stage_ != Stage::Ready)
        return;
    // The end of the stream is looked at only after the loop has drained what was left, so the
    // last replies still arrive. It is reported through closed and not through fatal.
    if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) ||
        (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        setStage(Stage::Dead);
        if (read_notifier_)
            read_notifier_->setEnabled(false);
        if (write_notifier_)
            write_notifier_->setEnabled(false);
        if (!silenced_ && callbacks_.closed)
            callbacks_.closed();
    }
}

// Can be called more than once: each pointer is cleared after its release, so a second call finds
// nothing to free. The destructor relies on this.
void SshTransport::close() {
    // The callbacks stay: close may run inside one of them.
    silenced_ = true;
    setStage(Stage::Dead);
    for (QSocketNotifier** n : {&read_notifier_, &write_notifier_}) {
        // deleteLater is used because close may run inside the notifier's own activated signal,
        // where deleting it directly would pull the object from under its caller.
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    }
    if (key_) {
        ssh_key_free(static_cast<ssh_key>(key_));
        key_ = nullptr;
    }
    // The channel belongs to the session and so is released before it.
    if (channel_) {
        if (ssh_channel_is_open(channel_)) {
            ssh_channel_send_eof(channel_);
            ssh_channel_close(channel_);
        }
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
        fd_ = -1; // closed by the session
    } else if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    out_.clear();
    out_bytes_ = 0;
}

} // namespace tarn
