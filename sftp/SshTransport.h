#pragma once

// The SSH-2 transport under an SFTP connection: a libssh session in
// non-blocking mode on a socket the connection has already connected,
// driven from the connection's own event-loop thread. It runs the handshake,
// checks the host key (asking through a callback when it is unknown or has
// changed), authenticates (key file, ssh-agent, password,
// keyboard-interactive answered with the password), opens one session
// channel with the "sftp" subsystem (or the fallback command), and then
// carries channel bytes both ways.
//
// Readiness comes from QSocketNotifiers on the session's socket rather than
// the socket watcher of net/: libssh must be woken when the socket becomes
// writable while its own output buffer holds data (the watcher reports
// writability only for a connect), and libssh owns the descriptor, which an
// XSOCKET would close on its own.
//
// Everything here runs on the owner thread only: construction, every call,
// the callbacks, and destruction (never inside a callback of its own).

#include "sftp/HostKeys.h"

#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;

struct ssh_session_struct;
struct ssh_channel_struct;

namespace tarn {

// The command run when the server refuses the "sftp" subsystem.
inline constexpr char kSftpFallbackCommand[] =
    "test -x /usr/lib/sftp-server && exec /usr/lib/sftp-server\n"
    "test -x /usr/local/lib/sftp-server && exec /usr/local/lib/sftp-server\n"
    "exec sftp-server";

struct SshSettings {
    std::string host; // the name the user gave; it keys the known-hosts entry
    std::uint16_t port = 22;
    std::string user;
    std::string password; // also the passphrase of the key file
    std::string key_file;
    std::string known_hosts;
    bool store_key = true;
};

class SshTransport : public QObject {
public:
    struct Callbacks {
        std::function<void()> ready;                     // the channel carries SFTP
        std::function<void(std::string_view)> data;      // channel bytes
        std::function<void(std::string_view)> errorData; // the error stream
        std::function<void(const std::string&)> fatal;   // the session failed
        std::function<void()> closed;                    // the channel ended
        std::function<void(const std::string&)> log;     // progress lines
        // Ask about a host key; the answer comes back through answerHostKey.
        std::function<void(const HostKeyQuestion&)> askHostKey;
    };

    // fd: a connected TCP socket, handed over (the session closes it).
    SshTransport(SshSettings settings, int fd, Callbacks callbacks);
    ~SshTransport() override;

    // Starts the handshake; the outcome arrives as ready or fatal.
    void start();
    // Queues bytes on the channel.
    void send(std::string bytes);
    // Bytes queued and not yet taken by the channel.
    std::size_t pendingBytes() const { return out_bytes_; }
    // Sends an SSH_MSG_IGNORE, which servers take without an answer:
    // traffic that keeps an idle session from being dropped. False when the
    // session is not ready or failed (fatal has been called then).
    bool sendKeepAlive();
    void answerHostKey(HostKeyAnswer answer);
    // Sends end-of-file on the channel and disconnects; no callback follows.
    void close();
    bool isReady() const { return stage_ == Stage::Ready; }
    // The session failed because the authentication or the host key was
    // refused: connecting again gets the same answer.
    bool refused() const { return refused_; }

private:
    enum class Stage {
        Handshake,
        HostKey,
        AwaitAnswer,
        AuthNone,
        AuthKey,
        AuthAgent,
        AuthPassword,
        AuthKeyboard,
        OpenChannel,
        Subsystem,
        OpenFallback,
        Exec,
        Ready,
        Dead,
    };

    void setStage(Stage next);
    void pump();
    void step();
    void stepHandshake();
    void checkHostKey();
    void stepAuth();
    void nextAuthMethod();
    void stepChannel();
    void readChannel();
    void flush();
    void updateNotifiers();
    void fail(const std::string& text);
    void acceptKey(bool store);
    bool replaceKnownHostsEntry(std::string& why);
    std::string lastError() const;

    SshSettings settings_;
    Callbacks callbacks_;
    ssh_session_struct* session_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
    int fd_ = -1;
    Stage stage_ = Stage::Handshake;
    bool in_pump_ = false;
    bool pump_again_ = false;
    bool pump_queued_ = false;
    QSocketNotifier* read_notifier_ = nullptr;
    QSocketNotifier* write_notifier_ = nullptr;
    std::deque<std::string> out_;
    std::vector<char> read_buffer_;
    std::size_t out_front_ = 0; // bytes of out_.front() already sent
    std::size_t out_bytes_ = 0;
    int auth_methods_ = 0;
    int keyboard_rounds_ = 0;
    bool tried_key_ = false;
    bool tried_agent_ = false;
    bool tried_password_ = false;
    bool tried_keyboard_ = false;
    std::string key_problem_;
    void* key_ = nullptr; // ssh_key of the key file while it is offered
    HostKeyQuestion question_;
    bool fallback_ = false;
    bool silenced_ = false;
    bool refused_ = false;
};

} // namespace tarn
