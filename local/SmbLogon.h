#pragma once

// The question the local connection asks when an SMB server refuses it, and
// the front end that answers it. Like the host-key questions, the question
// leaves as a request and the answer comes back through the reply function,
// from any thread, at most once. With no front end registered nobody can
// answer and the server's refusal stands.

#include <functional>
#include <string>

namespace tarn {

struct SmbLogonQuestion {
    std::string server;
    std::string share; // empty while the server's shares are listed
    std::string user;  // the user name the path gave, or empty
    // "Connecting to smb://server/share"
    std::string text;
};

struct SmbLogonAnswer {
    bool accepted = false; // false: cancelled
    std::string user;
    std::string password;
};

using SmbLogonReply = std::function<void(SmbLogonAnswer)>;
using SmbLogonPrompter = std::function<void(const SmbLogonQuestion&, SmbLogonReply)>;

// The process's front end for logon questions; an empty function removes it.
// Thread-safe.
void setSmbLogonPrompter(SmbLogonPrompter prompter);
SmbLogonPrompter smbLogonPrompter();

} // namespace tarn
