// Logins against real servers started by the tests on 127.0.0.1: vsftpd,
// plain and with explicit TLS, and tinyproxy for the HTTP CONNECT tunnel.

#include "config/Keys.h"
#include "net/SecureSocket.h"
#include "tests/ftp/FtpSession.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyproxyServer.h"
#include "tests/support/VsftpdServer.h"

#include <QDir>
#include <fstream>
#include <gtest/gtest.h>

namespace tarn {
namespace {

using test::FtpSession;
using test::TinyproxyServer;
using test::VsftpdOptions;
using test::VsftpdServer;

// Profile values are strings, so the numbers are converted here. In these tests type 1 gives an
// unsecured login and type 2 one that sends AUTH TLS first.
std::map<std::string, std::string> anonymous(std::uint16_t port, int type,
                                             const std::string& password = "tarn@example.org") {
    return {{"server", "127.0.0.1"},
            {"port", std::to_string(port)},
            {"user", "anonymous"},
            {"password", password},
            {"connect_type", std::to_string(type)}};
}

// Resolves symbolic links and dot segments, so two spellings of one directory compare equal.
// canonicalPath() gives an empty string for a path that does not exist, so two missing directories
// would compare equal as well.
std::string canonical(const std::string& path) {
    return QDir(QString::fromStdString(path)).canonicalPath().toStdString();
}

TEST(FtpRealServerTest, PlainLoginAndRefusedPassword) {
    VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    {
        // The scope ends this session before the second login; its destructor disconnects.
        FtpSession s(anonymous(server.port, 1));
        EXPECT_EQ(s.connectAndLogin(), "ftp:end:4:0");
        EXPECT_EQ(canonical(s.connection->currentDirectory()), canonical(server.root));
        EXPECT_FALSE(s.connection->isSecured());
        // The log must show the PASS line masked. has() matches a prefix, so nine asterisks or
        // more pass.
        EXPECT_TRUE(s.has("ftp:line:1:PASS *********"));
    }
    FtpSession refused(anonymous(server.port, 1, VsftpdServer::kBannedPassword));
    // The event reads operation, code, text: 4 is OperationCode::Login and 530 is the server's own
    // reply code.
    EXPECT_EQ(refused.connectAndLogin(), "ftp:error:4:530,Server rejected the authentication");
    EXPECT_FALSE(refused.connection->isConnected());
}

// vsftpd lists a missing or unreadable directory as empty and ends it with
// 226: an empty listing counts only once the directory could be entered.
TEST(FtpRealServerTest, EmptyListingOfADirectoryThatCannotBeEnteredFails) {
    VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    QDir().mkpath(QString::fromStdString(server.root + "/empty"));
    FtpSession s(anonymous(server.port, 1));
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    // The paths start from the directory the server reported, whose spelling may differ from
    // server.root.
    const std::string root = s.connection->currentDirectory();
    // The order matters: root is listed last to show that the connection still works after the 550
    // for the missing directory.
    const struct {
        std::string path;
        std::string outcome;
    } cases[] = {{root + "/empty", "ftp:end:6:0"},
                 {root + "/missing", "ftp:error:6:550"},
                 {root, "ftp:end:6:0"}};
    for (const auto& c : cases) {
        // outcome() returns the first matching event in the log. Without the clear, the
        // "ftp:end:6:0" left by /empty would be taken as the answer for /missing.
        s.log.clear();
        ASSERT_TRUE(s.connection->List(c.path)) << c.path;
        // Cut to the expected length, so the text after the 550 is not compared.
        EXPECT_EQ(s.outcome(OperationCode::List).substr(0, c.outcome.size()), c.outcome) << c.path;
    }
}

class FtpTlsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certs.ok()); }

    // With stranger set, the server gets the certificate that the tests expect to fail
    // verification against the CA held by trust.
    VsftpdOptions tlsOptions(bool stranger = false) {
        VsftpdOptions o;
        o.tls = true;
        o.certificateFile = stranger ? certs.strangerCert : certs.serverCert;
        o.keyFile = stranger ? certs.strangerKey : certs.serverKey;
        return o;
    }

    test::TestCertificates certs;
    // Must stay below certs: members are built in order of declaration, and this one reads
    // certs.caCert.
    test::ScopedCertFile trust{certs.caCert};
};

TEST_F(FtpTlsTest, ExplicitTlsLogin) {
    // The server refuses logins outside TLS, so success proves TLS was used.
    VsftpdServer server(tlsOptions());
    ASSERT_TRUE(server.started()) << server.output();
    FtpSession s(anonymous(server.port, 2));
    EXPECT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    EXPECT_TRUE(s.connection->isSecured());
    EXPECT_EQ(s.sentLines().front(), "AUTH TLS");
    // The condition never holds, so events are processed for the full 100 ms. TLS 1.3 sends
    // tickets after the handshake, so the login alone does not guarantee a session.
    test::processEventsUntil([] { return false; }, 100); // let a TLS 1.3 ticket arrive
    EXPECT_TRUE(s.connection->controlSession()) << "a session for data connections to resume";
}

TEST_F(FtpTlsTest, UntrustedCertificateIsRefusedUnlessItsFingerprintIsTrusted) {
    VsftpdServer server(tlsOptions(/*stranger=*/true));
    ASSERT_TRUE(server.started()) << server.output();
    // Declared outside the scope because the second login needs it after the refused session is
    // gone.
    std::string fingerprint;
    {
        FtpSession s(anonymous(server.port, 2));
        const std::string outcome = s.connectAndLogin();
        // Code 0 stands where a server reply code would be: the handshake failed, no reply did.
        // rfind from position 0 tests for a prefix.
        EXPECT_EQ(outcome.rfind(std::string("ftp:error:4:0,") + ftptext::kTlsFailed, 0), 0u)
            << outcome;
        EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << outcome;
        EXPECT_EQ(s.sentLines(), (std::vector<std::string>{"AUTH TLS"}))
            << "nothing after the refused handshake";
        const std::size_t at = outcome.find("(SHA-256 ");
        ASSERT_NE(at, std::string::npos);
        // "(SHA-256 " has 9 characters, and the 10 also drops the closing character. With at = 50
        // and a size of 155, this takes 95 characters, from 59 to 153. It relies on the
        // fingerprint ending the message.
        fingerprint = outcome.substr(at + 9, outcome.size() - at - 10);
    }
    FtpSession trusted(anonymous(server.port, 2));
    // The first entry does not match, so the login works only if later entries of the list are
    // compared too.
    trusted.profile->Set(keys::kConnectTrustedCertificates.name, "00:11; " + fingerprint);
    EXPECT_EQ(trusted.connectAndLogin(), "ftp:end:4:0");
}

TEST_F(FtpTlsTest, AuthTlsRefusedEndsTheLogin) {
    VsftpdServer server; // no TLS at all
    ASSERT_TRUE(server.started()) << server.output();
    FtpSession s(anonymous(server.port, 2));
    const std::string outcome = s.connectAndLogin();
    // The prefix accepts any reply code that starts with 5.
    EXPECT_EQ(outcome.rfind("ftp:error:4:5", 0), 0u) << outcome;
    EXPECT_NE(outcome.find(ftptext::kTlsRefused), std::string::npos) << outcome;
    // No USER or PASS may follow the refusal, as they would go out unencrypted.
    EXPECT_EQ(s.sentLines(), (std::vector<std::string>{"AUTH TLS"}));
}

TEST(FtpTunnelTest, LogsInThroughAnHttpConnectTunnel) {
    VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    TinyproxyServer open;
    ASSERT_TRUE(open.started());
    auto settings = anonymous(server.port, 1);
    settings["connect.method"] = "2";
    settings["connect.proxy_address"] = "127.0.0.1";
    settings["connect.proxy_port"] = std::to_string(open.port);
    FtpSession s(settings);
    EXPECT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    EXPECT_EQ(canonical(s.connection->currentDirectory()), canonical(server.root));

    // The data connection goes through its own tunnel.
    std::ofstream(server.root + "/through.txt") << "x";
    // The temporary stream closed at the end of its statement, so the file is complete before the
    // listing. The empty path lists the current directory, which is server.root.
    ASSERT_TRUE(s.connection->List(""));
    EXPECT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
    Listing listing;
    s.connection->GetListing(listing);
    bool found = false;
    for (const auto& [index, e] : listing)
        found = found || e.name == "through.txt";
    EXPECT_TRUE(found);
}

TEST(FtpTunnelTest, AuthenticatingProxy) {
    VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    TinyproxyServer proxy("alice", "s3cret");
    ASSERT_TRUE(proxy.started());
    auto settings = anonymous(server.port, 1);
    settings["connect.method"] = "2";
    settings["connect.proxy_address"] = "127.0.0.1";
    settings["connect.proxy_port"] = std::to_string(proxy.port);
    settings["connect.proxy_user"] = "alice";
    settings["connect.proxy_password"] = "s3cret";
    {
        // User and password are set but connect.proxy_need_auth is not, and the proxy still
        // answers 407. The error belongs to operation 2, Connect, so connectAndLogin() returns
        // before Login.
        FtpSession withoutAuth(settings);
        const std::string outcome = withoutAuth.connectAndLogin();
        EXPECT_EQ(outcome.rfind("ftp:error:2:407,", 0), 0u) << outcome;
        EXPECT_FALSE(withoutAuth.connection->isConnected());
    }
    settings["connect.proxy_need_auth"] = "1";
    FtpSession s(settings);
    EXPECT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    // The proxy password must not show up in any logged event, including those of the tunnel's
    // setup.
    for (const auto& line : s.log)
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

} // namespace
} // namespace tarn
