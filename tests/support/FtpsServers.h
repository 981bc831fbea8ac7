#pragma once

// One FTP-over-TLS server of each kind the tests start on 127.0.0.1, behind
// one face: vsftpd (explicit and implicit TLS), ProFTPD (TLS 1.3 and 1.2,
// explicit and implicit) and pure-ftpd. vsftpd and ProFTPD refuse a data
// connection that does not resume a TLS session of the same client;
// pure-ftpd does not ask for it.

#include "tests/support/ProftpdServer.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"

#include <memory>
#include <ostream>
#include <string>

namespace tarn::test {

enum class FtpsKind {
    Vsftpd,
    VsftpdImplicit,
    Proftpd,
    ProftpdTls12,
    ProftpdImplicit,
    PureFtpd,
};

struct FtpsCase {
    const char* name;
    FtpsKind kind;
};

inline std::ostream& operator<<(std::ostream& out, const FtpsCase& c) {
    return out << c.name;
}

class FtpsServer {
public:
    FtpsServer(FtpsKind kind, const TestCertificates& certs) : kind_(kind) {
        switch (kind) {
        case FtpsKind::Vsftpd:
        case FtpsKind::VsftpdImplicit: {
            VsftpdOptions o;
            o.tls = true;
            o.implicitTls = kind == FtpsKind::VsftpdImplicit;
            o.certificateFile = certs.serverCert;
            o.keyFile = certs.serverKey;
            // Reuse required is vsftpd's default, spelt out; its default
            // TLS 1.2 ciphers take no EC key.
            o.extra = "require_ssl_reuse=YES\ndebug_ssl=YES\nssl_ciphers=HIGH\n";
            vsftpd_ = std::make_unique<VsftpdServer>(o);
            started_ = vsftpd_->started();
            port = vsftpd_->port;
            root = vsftpd_->root;
            user = "anonymous";
            password = "tarn@example.org";
            break;
        }
        case FtpsKind::Proftpd:
        case FtpsKind::ProftpdTls12:
        case FtpsKind::ProftpdImplicit: {
            ProftpdOptions o;
            o.certificateFile = certs.serverCert;
            o.keyFile = certs.serverKey;
            o.implicitTls = kind == FtpsKind::ProftpdImplicit;
            if (kind == FtpsKind::ProftpdTls12)
                o.protocols = "TLSv1.2";
            proftpd_ = std::make_unique<ProftpdServer>(o);
            missing_ = proftpd_->missing();
            started_ = proftpd_->started();
            port = proftpd_->port;
            root = proftpd_->root;
            user = ProftpdServer::kUser;
            password = ProftpdServer::kPassword;
            break;
        }
        case FtpsKind::PureFtpd:
            pure_ = std::make_unique<PureFtpdServer>(certs.serverCert, certs.serverKey);
            missing_ = pure_->missing();
            started_ = pure_->started();
            port = pure_->port;
            root = pure_->root;
            user = PureFtpdServer::kUser;
            password = PureFtpdServer::kPassword;
            break;
        }
    }

    // Empty when the server is installed; else why a test cannot run.
    const std::string& missing() const { return missing_; }
    bool started() const { return started_; }
    std::string output() {
        return vsftpd_ ? vsftpd_->output() : proftpd_ ? proftpd_->output() : pure_->output();
    }

    bool implicitTls() const {
        return kind_ == FtpsKind::VsftpdImplicit || kind_ == FtpsKind::ProftpdImplicit;
    }
    // Whether data connections must resume a session.
    bool requiresReuse() const { return kind_ != FtpsKind::PureFtpd; }
    // The profile's connect_type and the URL scheme.
    std::string connectType() const { return implicitTls() ? "4" : "2"; }
    std::string scheme() const { return implicitTls() ? "ftps" : "ftpes"; }
    // The server's path of name in root (vsftpd serves the whole file
    // system, the others only the user's home).
    std::string path(const std::string& name) const {
        return (vsftpd_ ? root : std::string()) + "/" + name;
    }
    std::string url(const std::string& name) const {
        return scheme() + "://" + user + "@127.0.0.1:" + std::to_string(port) + path(name);
    }

    std::uint16_t port = 0;
    std::string root;
    std::string user;
    std::string password;

private:
    FtpsKind kind_;
    std::unique_ptr<VsftpdServer> vsftpd_;
    std::unique_ptr<ProftpdServer> proftpd_;
    std::unique_ptr<PureFtpdServer> pure_;
    std::string missing_;
    bool started_ = false;
};

} // namespace tarn::test
