#pragma once

// Samba's smbd on a free port of 127.0.0.1, configured from a temporary
// directory: its own smb.conf, private, lock, state, cache and pid
// directories, one writable share "files" on a temporary folder, and the
// login user (root in CI) with the password kPassword in its own password
// database. Nothing of the system's Samba configuration is read or
// changed. The share list is served by samba-dcerpcd, started beside it
// on the same configuration (smbd's own on-demand start would read the
// system's).
//
// smbd serves accounts of the machine only and needs root; started() is
// false otherwise.

#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"

#include <QDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tarn::test {

class SmbdServer {
public:
    static constexpr char kShare[] = "files";
    static constexpr char kPassword[] = "tarn smb password";

    SmbdServer() {
        if (::getuid() != 0)
            return;
        const std::string d = process_.dir();
        root = d + "/share";
        for (const char* sub : {"/share", "/private", "/lock", "/state", "/cache", "/pid", "/rpc"})
            QDir().mkpath(QString::fromStdString(d + sub));
        const passwd* pw = ::getpwuid(::getuid());
        user = pw ? pw->pw_name : "root";
        port = freeLocalPort();
        conf = d + "/smb.conf";
        std::ofstream(conf) << "[global]\n"
                            << "workgroup = TARNTEST\nnetbios name = TARNTEST\n"
                            << "server role = standalone server\n"
                            << "smb ports = " << port << "\n"
                            << "bind interfaces only = yes\ninterfaces = 127.0.0.1\n"
                            << "private dir = " << d << "/private\n"
                            << "lock directory = " << d << "/lock\n"
                            << "state directory = " << d << "/state\n"
                            << "cache directory = " << d << "/cache\n"
                            << "pid directory = " << d << "/pid\n"
                            << "ncalrpc dir = " << d << "/rpc\n"
                            << "logging = stdout\nlog level = 1\n"
                            << "passdb backend = tdbsam\nmap to guest = never\n"
                            << "disable netbios = yes\nload printers = no\nprinting = bsd\n"
                            << "printcap name = /dev/null\ndisable spoolss = yes\n"
                            << "rpc start on demand helpers = no\n"
                            << "[" << kShare << "]\npath = " << root << "\n"
                            << "read only = no\ncomment = Test files\n";
        // smbpasswd -s reads the password twice from standard input.
        const std::string add =
            "printf '%s\\n%s\\n' \"$1\" \"$1\" | smbpasswd -c \"$2\" -s -a \"$3\"";
        if (runProgram("/bin/sh", {"-c", add, "sh", kPassword, conf, user}, {}, 30000).exitCode !=
            0)
            return;
        ChildOptions rpcOptions;
        rpcOptions.directory = d;
        rpcOptions.outputFile = d + "/rpc.log";
        // It signals its whole process group when it ends.
        rpcOptions.ownSession = true;
        if (!rpc_.start("/usr/libexec/samba/samba-dcerpcd",
                        {"--foreground", "--libexec-rpcds", "-s", conf, "--debug-stdout"},
                        rpcOptions))
            return;
        // The share list needs the server-service pipe in place.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(d + "/rpc/np/srvsvc")) {
            if (std::chrono::steady_clock::now() > end || !rpc_.running())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        started_ = process_.start(
            "smbd", {"--foreground", "-s", QString::fromStdString(conf), "--debug-stdout"}, port);
    }

    ~SmbdServer() {
        process_.stop();
        if (rpc_.running()) {
            rpc_.signal(SIGTERM);
            if (rpc_.wait(5000) < 0 && rpc_.running()) {
                rpc_.signal(SIGKILL);
                rpc_.wait(3000);
            }
        }
    }

    bool started() const { return started_; }
    std::string output() const { return process_.output(); }

    // "smb://[user@]127.0.0.1:port" and the path after it.
    std::string url(const std::string& path = {}, bool withUser = true) const {
        return "smb://" + (withUser ? user + "@" : std::string()) +
               "127.0.0.1:" + std::to_string(port) + path;
    }

    std::uint16_t port = 0;
    std::string root; // the share's folder
    std::string user;
    std::string conf;

private:
    ServerProcess process_;
    ChildProcess rpc_;
    bool started_ = false;
};

} // namespace tarn::test
