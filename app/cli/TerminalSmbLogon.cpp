/*
 * Answers SMB logon questions with a password from the environment or the terminal. The reply is
 * called before the prompter returns, so the asking thread waits while the user types.
 */
#include "app/cli/TerminalSmbLogon.h"

#include "app/cli/CliShared.h"
#include "local/SmbLogon.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tarn::cli {
namespace {

// One question on the terminal at a time.
std::mutex terminalMutex;

// BLOCKING: reads the password from the terminal, the echo off.
bool askOnTerminal(const SmbLogonQuestion& q, std::string& password) {
    std::lock_guard lock(terminalMutex);
    // User "ann" on server "nas" gives "Password for ann on nas: "; without a user it is "Password
    // for nas: ".
    const std::string who = q.user.empty() ? std::string() : q.user + " on ";
    std::optional<std::string> line =
        readHiddenLine(q.text + "\nPassword for " + who + q.server + ": ");
    if (!line)
        return false;
    password = std::move(*line);
    return true;
}

} // namespace

void installTerminalSmbLogonPrompter(bool batch) {
    setSmbLogonPrompter([batch](const SmbLogonQuestion& q, SmbLogonReply reply) {
        SmbLogonAnswer answer;
        // Checked before batch mode, so it applies there too; a variable set to nothing is
        // accepted as an empty password.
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
