/*
 * Runs a throwaway SSH server on its own thread for as long as the object lives. The constructor
 * makes a host key, listens on a free local port and starts serve(), which accepts clients one
 * after another and hands them to handle(). That method does the key exchange, then answers login
 * and channel messages until the client asks for the sftp subsystem, and answerSftp() takes over
 * from there. The test's thread and the server thread share stop_, which is atomic, and logins_,
 * which mutex_ guards. Check started() before using the port or the known-hosts line, because a
 * failed setup leaves the object inert instead of throwing.
 */
#pragma once

// A small SSH server for password and keyboard-interactive logins, built on
// libssh's server side: the test sshd cannot check passwords without
// touching the system's accounts, so these two methods are tested here. It
// serves one session at a time on 127.0.0.1 and answers just enough SFTP
// (VERSION and REALPATH) for a connection to complete.

#include "sftp/SftpPacket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"

#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

class PasswordSshServer {
public:
    // keyboardOnly: the server offers keyboard-interactive alone.
    // homeFails: REALPATH is answered with a failure status.
    PasswordSshServer(std::string user, std::string password, bool keyboardOnly,
                      bool homeFails = false)
        : user_(std::move(user)), password_(std::move(password)), keyboard_only_(keyboardOnly),
          home_fails_(homeFails) {
        // ssh-keygen writes the private key here and the public one beside it with .pub added,
        // which knownHostsLine() reads. Both vanish with dir_.
        hostKey_ = dir_.path().toStdString() + "/host_ed25519";
        // On failure the constructor stops with bind_ null and no thread, so the destructor has
        // nothing to undo.
        if (test::runProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKey_}, {},
                             10000)
                .exitCode != 0)
            return;
        port = freeLocalPort();
        bind_ = ssh_bind_new();
        const std::string address = "127.0.0.1";
        // libssh reads this option through a pointer to unsigned int. The 16-bit port member is
        // too narrow to be passed directly.
        const unsigned int p = port;
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, address.c_str());
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &p);
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, hostKey_.c_str());
        if (ssh_bind_listen(bind_) != SSH_OK)
            return;
        // Listening has begun by now, so a client may connect even before the thread reaches its
        // first accept.
        started_ = true;
        thread_ = std::thread([this] { serve(); });
    }

    ~PasswordSshServer() {
        // Must come before the wake-up connection, so that serve() sees the flag when accept
        // returns and does not treat that connection as a client.
        stop_ = true;
        if (thread_.joinable()) {
            // Wakes the blocking accept.
            waitForListener(port, 1000);
            thread_.join();
        }
        // Freed after the join because the server thread uses bind_ in its accept call.
        if (bind_)
            ssh_bind_free(bind_);
    }

    bool started() const { return started_; }

    std::string knownHostsLine() const {
        std::ifstream in(hostKey_ + ".pub");
        std::string type;
        std::string key;
        in >> type >> key;
        // The known_hosts format writes a host on a port other than 22 as [host]:port. The comment
        // that ends the .pub line is left out.
        return "[127.0.0.1]:" + std::to_string(port) + " " + type + " " + key + "\n";
    }

    // The methods that logged someone in, in order.
    std::vector<std::string> logins() {
        std::lock_guard lock(mutex_);
        return logins_;
    }

    std::uint16_t port = 0;

private:
    void serve() {
        while (!stop_) {
            ssh_session session = ssh_new();
            // stop_ is tested again after the accept because the destructor may have set it while
            // this call was blocking.
            if (ssh_bind_accept(bind_, session) == SSH_OK && !stop_)
                handle(session);
            ssh_disconnect(session);
            ssh_free(session);
        }
    }

    void handle(ssh_session session) {
        if (ssh_handle_key_exchange(session) != SSH_OK)
            return;
        const int methods = keyboard_only_ ? SSH_AUTH_METHOD_INTERACTIVE
                                           : SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE;
        // Kept from the channel-open message until the subsystem request, which arrives later. It
        // belongs to the session and goes with ssh_free() in serve().
        ssh_channel channel = nullptr;
        bool sftp = false;
        // Starts false, so answers sent without a preceding interactive request cannot log in.
        bool kbdintUserOk = false;
        while (!sftp && !stop_) {
            // Blocks for the next message and gives null once the connection has ended or failed.
            ssh_message m = ssh_message_get(session);
            if (!m)
                return;
            const int type = ssh_message_type(m);
            const int subtype = ssh_message_subtype(m);
            bool replied = false;
            if (type == SSH_REQUEST_AUTH) {
                const bool userOk =
                    user_ == (ssh_message_auth_user(m) ? ssh_message_auth_user(m) : "");
                // A wrong user, a wrong password or a keyboard-only server makes this false, and
                // the attempt drops to the shared refusal below.
                if (subtype == SSH_AUTH_METHOD_PASSWORD && !keyboard_only_ && userOk &&
                    password_ == passwordOf(m)) {
                    // Recorded before the success reply, so a client that knows it is logged in
                    // already finds the entry in logins().
                    record("password");
                    ssh_message_auth_reply_success(m, 0);
                    replied = true;
                } else if (subtype == SSH_AUTH_METHOD_INTERACTIVE) {
                    // The answers carry no user name; the request did.
                    if (!ssh_message_auth_kbdint_is_response(m)) {
                        kbdintUserOk = userOk;
                        const char* prompts[] = {"Password: "};
                        // One flag per prompt; zero asks the client not to show what is typed.
                        char echo[] = {0};
                        ssh_message_auth_interactive_request(m, "", "", 1, prompts, echo);
                        replied = true;
                    } else if (kbdintUserOk && ssh_userauth_kbdint_getnanswers(session) == 1 &&
                               password_ == ssh_userauth_kbdint_getanswer(session, 0)) {
                        record("keyboard-interactive");
                        ssh_message_auth_reply_success(m, 0);
                        replied = true;
                    }
                }
                // Refused logins end here. The reply lists the methods still on offer, so a
                // password attempt on a keyboard-only server is pointed to keyboard-interactive.
                if (!replied) {
                    ssh_message_auth_set_methods(m, methods);
                    ssh_message_reply_default(m);
                    replied = true;
                }
            } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
                channel = ssh_message_channel_request_open_reply_accept(m);
                replied = true;
            } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM &&
                       std::string(ssh_message_channel_request_subsystem(m)) == "sftp") {
                ssh_message_channel_request_reply_success(m);
                replied = true;
                sftp = true;
            }
            // Requests not handled above still get libssh's default answer, so the client is not
            // left waiting.
            if (!replied)
                ssh_message_reply_default(m);
            ssh_message_free(m);
        }
        if (channel)
            answerSftp(channel);
    }

    void answerSftp(ssh_channel channel) {
        sftp::PacketFramer framer;
        char buffer[4096];
        while (!stop_ && ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel)) {
            // The 100 ms limit keeps a silent client from holding this thread, and with it the
            // destructor's join, indefinitely.
            const int n = ssh_channel_read_timeout(channel, buffer, sizeof(buffer), 0, 100);
            if (n < 0)
                return;
            framer.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            sftp::Packet p;
            // One read may bring several packets or part of one; the framer keeps an unfinished
            // rest for the next round.
            while (framer.next(p) == sftp::PacketFramer::Result::Complete) {
                sftp::PacketReader r(p.payload);
                // In INIT this number is the client's version, not an id, and the VERSION reply
                // does not use it.
                const std::uint32_t id = r.u32().value_or(0);
                std::string reply;
                if (p.type == sftp::kInit) {
                    reply = sftp::PacketWriter(sftp::kVersion).u32(3).finish();
                } else if (p.type == sftp::kRealPath && !home_fails_) {
                    reply = sftp::PacketWriter(sftp::kName)
                                .u32(id)
                                .u32(1)
                                .string("/srv")
                                .string("")
                                .u32(0)
                                .finish();
                } else {
                    // Code 8 means "operation unsupported". REALPATH lands here too when
                    // home_fails_ is set.
                    reply = sftp::PacketWriter(sftp::kStatus).u32(id).u32(8).finish();
                }
                ssh_channel_write(channel, reply.data(), static_cast<std::uint32_t>(reply.size()));
            }
        }
    }

    // The message loop's way to read a password; libssh prefers callbacks
    // for new servers but keeps this.
    static std::string passwordOf(ssh_message m) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const char* p = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
        return p ? p : "";
    }

    void record(const std::string& method) {
        // Runs on the server thread while a test may be copying the list through logins().
        std::lock_guard lock(mutex_);
        logins_.push_back(method);
    }

    std::string user_;
    std::string password_;
    bool keyboard_only_;
    bool home_fails_;
    QTemporaryDir dir_;
    std::string hostKey_;
    ssh_bind bind_ = nullptr;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> logins_;
};

} // namespace tarn::test
