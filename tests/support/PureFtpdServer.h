#pragma once

// pure-ftpd on a free port of 127.0.0.1 with one virtual user (a puredb
// file made with pure-pw) whose home is a temporary directory. It offers
// MLSD, MFMT, SIZE, EPSV, EPRT and UTF8; given a certificate and key, TLS
// too, required for logins (it never asks data connections to resume a
// session). scripts/setup unpacks it into
// /opt/tarn/pure-ftpd (Debian's package conflicts with vsftpd);
// TARN_PURE_FTPD_DIR names another unpacked tree, and an installed
// pure-ftpd serves too. Run as root (CI) the user's files belong to nobody;
// otherwise pure-ftpd runs unprivileged as the user who starts the tests.

#include "tests/support/ServerProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace tarn::test {

class PureFtpdServer {
public:
    static constexpr char kUser[] = "tarn";
    static constexpr char kPassword[] = "pure-secret";
    // openssl passwd -6 -salt tarnsalt pure-secret
    static constexpr char kPasswordHash[] =
        "$6$tarnsalt$AVOfqwUQdqXMEvLcSwB9II/lwVhvUIqUxIDFe9Tf/M7Y/UurkY03KCDO.oeI2iCDRqfiaaqqDNokNO"
        "aO5hzLY/";

    explicit PureFtpdServer(const std::string& certificateFile = {},
                            const std::string& keyFile = {}) {
        const QString server = program("usr/sbin", "pure-ftpd");
        const QString pw = program("usr/bin", "pure-pw");
        if (server.isEmpty() || pw.isEmpty()) {
            missing_ = "pure-ftpd not found (scripts/setup unpacks it into /opt/tarn/pure-ftpd)";
            return;
        }
        const std::string d = process_.dir();
        root = d + "/root";
        QDir().mkpath(QString::fromStdString(root));
        if (::getuid() == 0) {
            // pure-ftpd refuses root logins: the virtual user is nobody.
            uid_ = gid_ = 65534;
            ::chmod(root.c_str(), 0777);
        } else {
            uid_ = ::getuid();
            gid_ = ::getgid();
        }
        // The password as SHA-512 crypt: pure-pw's own argon2 hash takes
        // seconds to check on a busy machine.
        const std::string db = d + "/users.pdb";
        const std::string passwd = d + "/users.passwd";
        std::ofstream(passwd) << kUser << ":" << kPasswordHash << ":" << uid_ << ":" << gid_
                              << "::" << root << "/./::::::::::::\n";
        // Fork and exec, never QProcess: see ChildProcess.h.
        const ProgramResult make =
            runProgram(pw.toStdString(), {"mkdb", db, "-f", passwd}, {}, 10000);
        if (make.exitCode != 0) {
            missing_ = "pure-pw mkdb failed: " + make.out + make.err;
            return;
        }
        port = freeLocalPort();
        // -E: no anonymous logins; -H: no name look-ups; -4: IPv4 only.
        QStringList arguments{"-S", QString::fromStdString("127.0.0.1," + std::to_string(port)),
                              "-l", QString::fromStdString("puredb:" + db),
                              "-E", "-H",
                              "-4"};
        if (!certificateFile.empty()) // -Y 2: TLS required; -2: its certificate and key
            arguments << "-Y"
                      << "2"
                      << "-2" << QString::fromStdString(certificateFile + "," + keyFile);
        started_ = process_.start(server, arguments, port);
    }

    // Empty when pure-ftpd is there; else why a test cannot run.
    const std::string& missing() const { return missing_; }
    bool started() const { return started_; }
    std::string output() { return process_.output(); }

    // A file in the user's home that the server's user may change, with
    // the given modification time (seconds since 1970 UTC).
    void writeFile(const std::string& name, const std::string& content, std::int64_t mtime) {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        ::chown(path.c_str(), uid_, gid_);
        utimbuf times{static_cast<std::time_t>(mtime), static_cast<std::time_t>(mtime)};
        ::utime(path.c_str(), &times);
    }

    std::uint16_t port = 0;
    std::string root;

private:
    static QString program(const char* sub, const char* name) {
        const char* env = std::getenv("TARN_PURE_FTPD_DIR");
        const QString base = env ? QString::fromLocal8Bit(env) : QString("/opt/tarn/pure-ftpd");
        const QString unpacked = base + "/" + sub + "/" + name;
        if (QFileInfo(unpacked).isExecutable())
            return unpacked;
        QString path = QStandardPaths::findExecutable(name);
        if (path.isEmpty())
            path = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin"});
        return path;
    }

    ServerProcess process_;
    std::string missing_;
    bool started_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

} // namespace tarn::test
