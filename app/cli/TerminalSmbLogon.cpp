#include "app/cli/TerminalSmbLogon.h"

#include "local/SmbLogon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <termios.h>

namespace tarn::cli {
namespace {

// One question on the terminal at a time.
std::mutex terminalMutex;

// BLOCKING: reads the password from the terminal, the echo off.
bool askOnTerminal(const SmbLogonQuestion& q, std::string& password) {
    std::lock_guard lock(terminalMutex);
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        return false;
    const std::string who = q.user.empty() ? std::string() : q.user + " on ";
    std::fprintf(tty, "%s\nPassword for %s%s: ", q.text.c_str(), who.c_str(), q.server.c_str());
    std::fflush(tty);
    termios old{};
    const int fd = fileno(tty);
    const bool haveTermios = tcgetattr(fd, &old) == 0;
    if (haveTermios) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    char buffer[1024] = {};
    const bool got = std::fgets(buffer, sizeof buffer, tty) != nullptr;
    if (haveTermios)
        tcsetattr(fd, TCSAFLUSH, &old);
    std::fprintf(tty, "\n");
    std::fclose(tty);
    password = got ? buffer : "";
    explicit_bzero(buffer, sizeof buffer);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return got;
}

} // namespace

void installTerminalSmbLogonPrompter(bool batch) {
    setSmbLogonPrompter([batch](const SmbLogonQuestion& q, SmbLogonReply reply) {
        SmbLogonAnswer answer;
        if (const char* env = std::getenv("TARN_PASSWORD")) {
            answer.accepted = true;
            answer.password = env;
        } else if (!batch) {
            answer.accepted = askOnTerminal(q, answer.password);
        }
        reply(std::move(answer));
    });
}

void removeTerminalSmbLogonPrompter() {
    setSmbLogonPrompter({});
}

} // namespace tarn::cli
