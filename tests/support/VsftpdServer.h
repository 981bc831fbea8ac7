#pragma once

// vsftpd on a free port of 127.0.0.1 with anonymous logins into a temporary
// directory. It runs as the user who starts the tests (also root in CI),
// without chroot. Anonymous passwords listed in bannedPasswords are
// refused, which gives a login the server rejects.

#include "tests/support/ServerProcess.h"

#include <QDir>
#include <QStandardPaths>
#include <fstream>
#include <string>

namespace tarn::test {

struct VsftpdOptions {
    bool tls = false;
    // With tls: the certificate and key the server presents.
    std::string certificateFile;
    std::string keyFile;
    // With tls: logins and data must use TLS.
    bool requireTls = true;
    // Listings show local times instead of UTC. vsftpd reads its zone's
    // offset once, at start-up, and prints every date with it.
    bool useLocalTime = false;
    // TZ for the server process; empty keeps the tests' own.
    std::string timeZone;
    // Listens on ::1 instead of 127.0.0.1.
    bool ipv6 = false;
    // TLS from the first byte (implicit TLS) instead of AUTH TLS.
    bool implicitTls = false;
    std::string extra; // more lines for vsftpd.conf
};

class VsftpdServer {
public:
    static constexpr char kBannedPassword[] = "banned@example.org";

    explicit VsftpdServer(const VsftpdOptions& options = {}) {
        const std::string d = process_.dir();
        root = d + "/root";
        QDir().mkpath(QString::fromStdString(root));
        QDir().mkpath(QString::fromStdString(d + "/empty"));
        std::ofstream(d + "/banned") << kBannedPassword << "\n";
        port = freeLocalPort();
        const std::string conf = d + "/vsftpd.conf";
        std::ofstream out(conf);
        if (options.ipv6)
            out << "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n";
        else
            out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n";
        out << "listen_port=" << port << "\n"
            << "background=NO\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
            << "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=NO\n"
            << "anon_root=" << root << "\n"
            << "secure_chroot_dir=" << d << "/empty\n"
            << "deny_email_enable=YES\nbanned_email_file=" << d << "/banned\n"
            << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
            << "anon_other_write_enable=YES\nanon_umask=022\n"
            << "xferlog_enable=NO\nsyslog_enable=NO\nvsftpd_log_file=" << d << "/vsftpd.log\n"
            << "pasv_enable=YES\npasv_address=127.0.0.1\n";
        if (options.tls) {
            out << "ssl_enable=YES\nallow_anon_ssl=YES\nssl_request_cert=NO\n"
                << "rsa_cert_file=" << options.certificateFile << "\n"
                << "rsa_private_key_file=" << options.keyFile << "\n";
            const char* force = options.requireTls ? "YES" : "NO";
            out << "force_anon_logins_ssl=" << force << "\nforce_anon_data_ssl=" << force << "\n";
            if (options.implicitTls)
                out << "implicit_ssl=YES\n";
        }
        if (options.useLocalTime)
            out << "use_localtime=YES\n";
        out << options.extra;
        out.close();
        ipv6_ = options.ipv6;
        if (options.timeZone.empty()) {
            program_ = "vsftpd";
            arguments_ = {QString::fromStdString(conf)};
            started_ = process_.start(program_, arguments_, port, ipv6_);
            return;
        }
        // env replaces itself with vsftpd, so the process stopped is vsftpd.
        QString program = QStandardPaths::findExecutable("vsftpd");
        if (program.isEmpty())
            program = QStandardPaths::findExecutable("vsftpd", {"/usr/sbin", "/sbin", "/usr/bin"});
        program_ = "env";
        arguments_ = {QString::fromStdString("TZ=" + options.timeZone), program,
                      QString::fromStdString(conf)};
        started_ = process_.start(program_, arguments_, port, ipv6_);
    }

    // Kills the server with every session it serves, as a crash would.
    void kill() { process_.killWithChildren(); }
    // Starts it again with the same port, root and settings.
    bool restart() {
        started_ = process_.start(program_, arguments_, port, ipv6_);
        return started_;
    }

    bool started() const { return started_; }
    std::string output() { return process_.output(); }

    std::uint16_t port = 0;
    std::string root;

private:
    ServerProcess process_;
    QString program_;
    QStringList arguments_;
    bool ipv6_ = false;
    bool started_ = false;
};

} // namespace tarn::test
