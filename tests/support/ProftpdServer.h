#pragma once

// ProFTPD with mod_tls on a free port of 127.0.0.1, with one user (an
// AuthUserFile entry) whose home is a temporary directory. TLS is
// required for the login and the data, and data connections must resume
// the control connection's TLS session (mod_tls's default). scripts/setup
// unpacks Debian's proftpd-core and proftpd-mod-crypto into
// /opt/tarn/proftpd (the packages conflict with vsftpd); TARN_PROFTPD_DIR
// names another unpacked tree. Its pid file, scoreboard and logs stay in
// the server's temporary directory; tlsLog() reads mod_tls's log, which
// says of each data connection whether it resumed the session.

#include "tests/support/ServerProcess.h"
#include "tests/support/TextFiles.h"

#include <QDir>
#include <QFileInfo>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn::test {

struct ProftpdOptions {
    // The certificate and key the server presents (EC keys, as
    // TestCertificates makes them).
    std::string certificateFile;
    std::string keyFile;
    // TLS from the first byte (implicit TLS) instead of AUTH TLS.
    bool implicitTls = false;
    // The TLS versions offered, as TLSProtocol takes them.
    std::string protocols = "TLSv1.2 TLSv1.3";
};

class ProftpdServer {
public:
    static constexpr char kUser[] = "tarn";
    static constexpr char kPassword[] = "proftpd-secret";
    // openssl passwd -6 -salt tarnsalt proftpd-secret
    static constexpr char kPasswordHash[] =
        "$6$tarnsalt$2SxKRaNTQGrBVa34Tgc3qnomG9539bbfJQJrDc0sj72eC5Hgqj4fYYP2UOrbENAZikTiLXVfaiwe."
        "fDvKulix1";

    explicit ProftpdServer(const ProftpdOptions& options) {
        const QString server = program();
        if (server.isEmpty()) {
            missing_ = "proftpd not found (scripts/setup unpacks it into /opt/tarn/proftpd)";
            return;
        }
        const std::string d = process_.dir();
        root = d + "/root";
        QDir().mkpath(QString::fromStdString(root));
        const bool asRoot = ::getuid() == 0;
        // Run as root the server drops to nobody for the sessions.
        const unsigned uid = asRoot ? 65534 : ::getuid();
        const unsigned gid = asRoot ? 65534 : ::getgid();
        if (asRoot) {
            // nobody passes through the server's directory into its home.
            ::chmod(d.c_str(), 0711);
            ::chown(root.c_str(), uid, gid);
        }
        const std::string passwd = d + "/users.passwd";
        std::ofstream(passwd) << kUser << ":" << kPasswordHash << ":" << uid << ":" << gid
                              << "::" << root << ":/bin/sh\n";
        ::chmod(passwd.c_str(), 0600);
        port = freeLocalPort();
        std::ofstream out(d + "/proftpd.conf");
        out << "ServerType standalone\nDefaultServer on\nServerName \"Tarn test\"\n"
            << "Port " << port << "\nDefaultAddress 127.0.0.1\nSocketBindTight on\n"
            << "UseIPv6 off\nUseReverseDNS off\n"
            << "PidFile " << d << "/proftpd.pid\nScoreboardFile " << d << "/scoreboard\n"
            << "DelayTable none\nWtmpLog off\nSystemLog " << d << "/system.log\n"
            << "TransferLog none\n";
        if (asRoot)
            out << "User nobody\nGroup nogroup\n";
        out << "ModulePath " << base() << "/usr/lib/proftpd\n"
            << "<IfModule !mod_tls.c>\nLoadModule mod_tls.c\n</IfModule>\n"
            << "AuthUserFile " << passwd << "\nAuthOrder mod_auth_file.c\n"
            << "RequireValidShell off\nDefaultRoot ~\nUmask 022\nAllowOverwrite on\n"
            << "AllowStoreRestart on\nAllowRetrieveRestart on\n"
            << "TLSEngine on\nTLSRequired on\nTLSVerifyClient off\n"
            << "TLSECCertificateFile " << options.certificateFile << "\n"
            << "TLSECCertificateKeyFile " << options.keyFile << "\n"
            << "TLSProtocol " << options.protocols << "\n"
            << "TLSLog " << d << "/tls.log\n";
        if (options.implicitTls)
            out << "TLSOptions UseImplicitSSL\n";
        out.close();
        started_ = process_.start(
            server, {"-n", "-q", "-c", QString::fromStdString(d + "/proftpd.conf")}, port);
    }

    // Empty when proftpd is there; else why a test cannot run.
    const std::string& missing() const { return missing_; }
    bool started() const { return started_; }
    std::string output() {
        return process_.output() + test::readAll(process_.dir() + "/system.log");
    }
    std::string tlsLog() const { return test::readAll(process_.dir() + "/tls.log"); }

    std::uint16_t port = 0;
    std::string root;

private:
    static std::string base() {
        const char* env = std::getenv("TARN_PROFTPD_DIR");
        return env ? std::string(env) : std::string("/opt/tarn/proftpd");
    }
    static QString program() {
        const QString unpacked = QString::fromStdString(base() + "/usr/sbin/proftpd");
        return QFileInfo(unpacked).isExecutable() ? unpacked : QString();
    }

    ServerProcess process_;
    std::string missing_;
    bool started_ = false;
};

} // namespace tarn::test
