#pragma once

// How an SFTP connection reaches its server, up to the SSH transport: the
// TCP connect (name lookup and connect BLOCK, so they run on a thread of
// their own beside the connection thread), the deadline of the whole
// connect, and the host-key question with its own deadline. Used on the
// connection thread, but for the destructor.

#include "sftp/HostKeys.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class QObject;
class QTimer;

namespace tarn::sftp {

class SftpConnector {
public:
    // Queues a call on the connection thread; false when it is dropped.
    using Post = std::function<bool(std::function<void()>)>;

    // context: a receiver on the connection thread, which parents the
    // timers; onDeadline runs when a connect outlasts its deadline.
    SftpConnector(QObject* context, std::function<void()> onDeadline);
    // Joins the TCP threads still running (BLOCKING, within their deadline).
    ~SftpConnector();
    SftpConnector(const SftpConnector&) = delete;
    SftpConnector& operator=(const SftpConnector&) = delete;

    // Connects to host and port beside the loop; done(fd, error, text)
    // then runs through post, with the socket (or -1 and why). A socket
    // whose call is dropped is closed. An earlier attempt still running is
    // left to end; its result is stale. Arms the deadline.
    void connect(std::string host, std::uint16_t port, Post post,
                 std::function<void(int fd, int error, const std::string& text)> done);
    // The connect deadline, again from now or stopped.
    void armDeadline();
    void stopDeadline();
    // Asks question through prompter; the first answer (or Cancel, when
    // none comes within kHostKeyAnswerTimeoutMs) reaches answer through
    // post unless forgetQuestion() came first. The deadline waits meanwhile.
    void ask(const HostKeyQuestion& question, const HostKeyPrompter& prompter, Post post,
             std::function<void(HostKeyAnswer)> answer);
    // A question still open is answered into the void.
    void forgetQuestion() { ++question_serial_; }
    // On the connection thread, before its context goes.
    void teardown();

private:
    QObject* context_;
    QTimer* deadline_ = nullptr; // a child of context_
    std::thread connector_;
    std::vector<std::thread> retired_connectors_;
    std::uint64_t question_serial_ = 0;
};

} // namespace tarn::sftp
