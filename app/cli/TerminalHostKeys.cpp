/*
 * Puts host-key and certificate questions to the user on the controlling terminal. Each question
 * gets its own thread, which opens the terminal, prints the text, reads one line and passes the
 * resulting answer to the reply callback. The threads sit in a list guarded by a mutex, so that
 * removal can raise the stop flag and join them. A time-out, a stop, a failed read or an
 * unrecognised word ends in Cancel or Refuse, never in trust.
 */
#include "app/cli/TerminalHostKeys.h"

#include "ftp/CertificateQuestions.h"
#include "sftp/HostKeys.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn::cli {

namespace {

// Also bounds how long a waiting question takes to notice the stop flag: about 200 ms.
constexpr int kPollStepMs = 200;
// The connection gives up on a question after its own time-out; the
// terminal stops asking a little later at the latest.
constexpr int kAnswerWaitMs = 310000;

std::mutex threadsMutex;
std::vector<std::thread> threads; // guarded by threadsMutex
std::atomic<bool> stopping{false};

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// BLOCKING up to kAnswerWaitMs: one line from the terminal, lower-cased.
std::string readAnswer(int fd) {
    std::string line;
    for (int waited = 0; waited < kAnswerWaitMs && !stopping; waited += kPollStepMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollStepMs) <= 0)
            continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        // Characters past 64 are read but dropped, so an overlong line is still consumed up to its
        // newline. The cast matters because tolower is undefined for negative char values.
        if (line.size() < 64)
            line.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // A partly typed line is discarded: "yes" without Enter counts as no answer.
    return {};
}

HostKeyAnswer ask(const HostKeyQuestion& q) {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return HostKeyAnswer::Cancel;
    writeAll(fd, "\n" + q.text);
    const std::string prompt = q.changed ? "Update the cached key and connect (yes), connect "
                                           "without updating (no), or abandon (cancel)? "
                                         : "Trust this key (yes/no)? ";
    writeAll(fd, prompt);
    const std::string answer = readAnswer(fd);
    ::close(fd);
    if (answer == "yes" || answer == "y")
        return HostKeyAnswer::Yes;
    // For a new key "no" falls through to Cancel; only a changed key can be accepted without
    // updating the cache.
    if (q.changed && (answer == "no" || answer == "n"))
        return HostKeyAnswer::No;
    return HostKeyAnswer::Cancel;
}

CertificateAnswer askCertificate(const CertificateQuestion& q) {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return CertificateAnswer::Refuse;
    writeAll(fd, "\n" + q.text + "\n");
    writeAll(fd, "Trust the certificate once (once), always (always), or refuse it (no)? ");
    const std::string answer = readAnswer(fd);
    ::close(fd);
    if (answer == "once")
        return CertificateAnswer::TrustOnce;
    if (answer == "always")
        return CertificateAnswer::TrustAlways;
    return CertificateAnswer::Refuse;
}

bool haveTerminal() {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

void installTerminalHostKeyPrompter(bool batch) {
    if (batch || !haveTerminal())
        return;
    setHostKeyPrompter([](const HostKeyQuestion& q, HostKeyReply reply) {
        std::lock_guard lock(threadsMutex);
        // Captures the question by copy, since the thread outlives this call and the reference may
        // not.
        threads.emplace_back([q, reply] { reply(ask(q)); });
    });
    setCertificatePrompter([](const CertificateQuestion& q, CertificateReply reply) {
        std::lock_guard lock(threadsMutex);
        threads.emplace_back([q, reply] { reply(askCertificate(q)); });
    });
}

void removeTerminalHostKeyPrompter() {
    // Cleared before the list is swapped out: a thread added after the swap would not be joined
    // here.
    setHostKeyPrompter({});
    setCertificatePrompter({});
    stopping = true;
    std::vector<std::thread> waiting;
    {
        std::lock_guard lock(threadsMutex);
        // Swapped out under the lock but joined after its release, so the mutex is not held while
        // threads finish.
        waiting.swap(threads);
    }
    for (std::thread& t : waiting)
        t.join();
}

} // namespace tarn::cli
