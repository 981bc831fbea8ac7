#include "sftp/HostKeys.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tarn {

namespace {

struct PrompterSlot {
    std::mutex mutex;
    HostKeyPrompter prompter; // guarded by mutex
};

PrompterSlot& slot() {
    static PrompterSlot s;
    return s;
}

// "host" for port 22, "[host]:port" otherwise, as known_hosts writes it.
std::string hostEntryName(const HostKeyQuestion& q) {
    return q.port == 22 ? q.host : "[" + q.host + "]:" + std::to_string(q.port);
}

std::string format(const char* pattern, std::initializer_list<const char*> args) {
    std::string out;
    auto it = args.begin();
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && it != args.end()) {
            out += *it++;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

} // namespace

void setHostKeyPrompter(HostKeyPrompter prompter) {
    std::lock_guard lock(slot().mutex);
    slot().prompter = std::move(prompter);
}

HostKeyPrompter hostKeyPrompter() {
    std::lock_guard lock(slot().mutex);
    return slot().prompter;
}

std::string changedKeyWarning(const std::string& keyType, const std::string& fingerprint,
                              const std::string& knownHosts) {
    // The first and last %s name the application, the second the key type,
    // the third the fingerprint; the cache is the known-hosts file.
    const std::string pattern =
        "WARNING - POTENTIAL SECURITY BREACH!\n\nThe server's host key does not match the one "
        "%s has\ncached in " +
        knownHosts +
        ". This means that either the\nserver administrator has changed the host key, or "
        "you\nhave actually connected to another computer pretending\nto be the server.\nThe "
        "new %s key fingerprint is:\n%s\nIf you were expecting this change and trust the new "
        "key,\nhit Yes to update %s's cache and continue connecting.\nIf you want to carry on "
        "connecting but without updating\nthe cache, hit No.\nIf you want to abandon the "
        "connection completely, hit\nCancel. Hitting Cancel is the ONLY guaranteed "
        "safe\nchoice.\n";
    return format(pattern.c_str(),
                  {kApplicationName, keyType.c_str(), fingerprint.c_str(), kApplicationName});
}

std::string unknownKeyQuestion(const HostKeyQuestion& q) {
    return "The server " + q.host + " (port " + std::to_string(q.port) +
           ") is not known yet.\nIts " + q.key_type + " key fingerprint is:\n" + q.fingerprint +
           "\nTrust this key and continue connecting?\n";
}

std::string refusedKeyText(const HostKeyQuestion& q) {
    const std::string entry = hostEntryName(q);
    if (q.changed) {
        return "Host key verification failed: the " + q.key_type + " key of " + entry +
               " does not match the one in " + q.known_hosts + " (new fingerprint " +
               q.fingerprint +
               "). If you trust the new key, remove the old one with ssh-keygen -R '" + entry +
               "' and connect again from a terminal.";
    }
    return "Host key verification failed: the " + q.key_type + " key of " + entry +
           " is not known (fingerprint " + q.fingerprint +
           "). To trust it, compare the "
           "fingerprint with the server's and connect once from a terminal to answer the "
           "question, or add the key to " +
           q.known_hosts + " (ssh-keyscan -p " + std::to_string(q.port) + " " + q.host + " >> " +
           q.known_hosts + ").";
}

std::string userKnownHostsFile() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        std::vector<char> buffer(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
            home = found->pw_dir;
    }
    return home + "/.ssh/known_hosts";
}

} // namespace tarn
