#pragma once

// The question a connection asks when a server's host key is unknown or has
// changed, and the front end that answers it. Protocol code never talks to
// the user: the question leaves as a request, and the answer comes back
// through the reply function, from any thread, at most once. With no front
// end registered nobody can answer, and the key is refused.

#include <functional>
#include <string>

namespace tarn {

inline constexpr char kApplicationName[] = "TARN";

struct HostKeyQuestion {
    std::string host;
    int port = 22;
    std::string key_type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
    std::string fingerprint; // as OpenSSH prints it: "SHA256:" and base64
    bool changed = false;    // a different key is on file
    std::string known_hosts; // the file that holds trusted keys
    // The text to show: the warning for a changed key, the question for an
    // unknown one.
    std::string text;
};

// Yes: trust the key (stored when "store_key" allows). No: for a changed
// key, connect this once without storing; for an unknown key, refuse.
// Cancel: abandon the connection.
enum class HostKeyAnswer { Yes, No, Cancel };

using HostKeyReply = std::function<void(HostKeyAnswer)>;
using HostKeyPrompter = std::function<void(const HostKeyQuestion&, HostKeyReply)>;

// The process's front end for host-key questions; an empty function removes
// it. Thread-safe.
void setHostKeyPrompter(HostKeyPrompter prompter);
HostKeyPrompter hostKeyPrompter();

// The warning for a changed key, naming the known-hosts file.
std::string changedKeyWarning(const std::string& keyType, const std::string& fingerprint,
                              const std::string& knownHosts);
// The question for an unknown key.
std::string unknownKeyQuestion(const HostKeyQuestion& q);
// Why a key was refused when nobody could be asked (or the answer was no):
// names the fingerprint and how to trust the key.
std::string refusedKeyText(const HostKeyQuestion& q);

// The user's known-hosts file: $HOME/.ssh/known_hosts (the password
// database's home when HOME is unset).
std::string userKnownHostsFile();

} // namespace tarn
