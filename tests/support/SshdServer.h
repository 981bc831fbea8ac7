#pragma once

// OpenSSH's sshd on a free port of 127.0.0.1, configured from a temporary
// directory: its own host key, authorized keys and pid file, the "sftp"
// subsystem served in-process and starting in a root directory of its own.
// Nothing of the system's ssh configuration is read or changed. It runs as
// the user who starts the tests (root in CI), who is also the login user;
// logins are by key (the user's password is not the tests' to know).
//
// Two client keys come with it: a plain one and one encrypted with
// kKeyPassphrase; both are authorized.

#include "tests/support/ServerProcess.h"

#include <QDir>
#include <QFile>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarn::test {

struct SshdOptions {
    // false: no "sftp" subsystem; a session then finds sftp-server only
    // through the fallback command, on a PATH the server sets.
    bool subsystem = true;
    // The program serving the "sftp" subsystem; empty: sshd's own.
    std::string subsystemCommand;
    std::string logLevel = "ERROR"; // DEBUG3 logs every packet's type
    std::string extra;              // more lines for sshd_config
};

class SshdServer {
public:
    static constexpr char kKeyPassphrase[] = "tarn test passphrase";

    explicit SshdServer(const SshdOptions& options = {}) {
        const std::string d = process_.dir();
        root = d + "/root";
        QDir().mkpath(QString::fromStdString(root));
        hostKey = d + "/host_ed25519";
        clientKey = d + "/client_ed25519";
        encryptedKey = d + "/client_encrypted";
        if (!keygen(hostKey, "") || !keygen(clientKey, "") || !keygen(encryptedKey, kKeyPassphrase))
            return;
        std::ofstream(d + "/authorized_keys")
            << readText(clientKey + ".pub") << readText(encryptedKey + ".pub");
        user = currentUser();
        port = freeLocalPort();
        if (getuid() == 0) {
            // The privilege-separation directory sshd insists on when it
            // runs as root; the package's boot-time set-up makes the same.
            ::mkdir("/run/sshd", 0755);
        }
        const std::string conf = d + "/sshd_config";
        std::ofstream out(conf);
        out << "ListenAddress 127.0.0.1\nPort " << port << "\n"
            << "HostKey " << hostKey << "\nPidFile " << d << "/sshd.pid\n"
            << "AuthorizedKeysFile " << d << "/authorized_keys\n"
            << "StrictModes no\nPubkeyAuthentication yes\n"
            // As root sshd checks the account itself. A plain user's sshd
            // cannot read the shadow file and takes accounts without a
            // password for locked ones; the system's PAM account check
            // (only keys are ever accepted) lets them in.
            << "UsePAM " << (getuid() == 0 ? "no" : "yes") << "\n"
            << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            << "PermitRootLogin prohibit-password\nAllowUsers " << user << "\n"
            << "LogLevel " << options.logLevel << "\nMaxStartups 50\nMaxSessions 50\n";
        if (!options.subsystemCommand.empty()) {
            out << "Subsystem sftp " << options.subsystemCommand << "\n";
        } else if (options.subsystem) {
            out << "Subsystem sftp internal-sftp -d " << root << "\n";
        } else {
            const std::string bin = d + "/bin";
            QDir().mkpath(QString::fromStdString(bin));
            QFile::link("/usr/lib/openssh/sftp-server",
                        QString::fromStdString(bin + "/sftp-server"));
            out << "SetEnv PATH=" << bin << ":/usr/bin:/bin\n";
        }
        out << options.extra;
        out.close();
        started_ = process_.start("/usr/sbin/sshd",
                                  {"-D", "-e", "-f", QString::fromStdString(conf)}, port);
    }

    bool started() const { return started_; }
    std::string output() { return process_.output(); }
    std::string dir() const { return process_.dir(); }

    // The known_hosts line that trusts this server.
    std::string knownHostsLine() const {
        std::string pub = readText(hostKey + ".pub");
        std::istringstream fields(pub);
        std::string type;
        std::string key;
        fields >> type >> key;
        return "[127.0.0.1]:" + std::to_string(port) + " " + type + " " + key + "\n";
    }

    // The process ids of the sessions the server runs now: every process
    // below the listener (a session may be several processes deep).
    std::vector<int> sessionPids() const {
        std::vector<int> pids;
        const std::string pid = readText(process_.dir() + "/sshd.pid");
        if (pid.empty())
            return pids;
        std::vector<int> parents{std::stoi(pid)};
        while (!parents.empty()) {
            const int parent = parents.back();
            parents.pop_back();
            std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                                   std::to_string(parent) + "/children");
            int child = 0;
            while (children >> child) {
                pids.push_back(child);
                parents.push_back(child);
            }
        }
        return pids;
    }

    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Whether the login user has a shell that runs commands (the fallback
    // command needs one).
    static bool userHasShell() {
        const passwd* pw = ::getpwuid(::getuid());
        const std::string shell = pw && pw->pw_shell ? pw->pw_shell : "";
        return shell.find("nologin") == std::string::npos && shell != "/bin/false";
    }

    static std::string currentUser() {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? pw->pw_name : "root";
    }

    std::uint16_t port = 0;
    std::string root;
    std::string user;
    std::string hostKey;
    std::string clientKey;
    std::string encryptedKey;

private:
    static bool keygen(const std::string& path, const std::string& passphrase) {
        return runProgram("ssh-keygen",
                          {"-q", "-t", "ed25519", "-N", passphrase, "-C", "tarn-test", "-f", path},
                          {}, 10000)
                   .exitCode == 0;
    }

    ServerProcess process_;
    bool started_ = false;
};

} // namespace tarn::test
