// Many data connections in a row over one FTP-over-TLS connection, against
// each server that checks that data connections resume a TLS session of
// the same client (vsftpd, ProFTPD) and one that does not (pure-ftpd).
// Small uploads are the hard case: the upload may be over before the
// server has sent the ticket that the next data connection must offer.

#include "tests/ftp/FtpSession.h"
#include "tests/support/FtpsServers.h"
#include "tests/support/TextFiles.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using test::FtpsCase;
using test::FtpSession;
using test::FtpsKind;
using test::FtpsServer;
using test::readAll;

// Distinct bytes for file i: 0 bytes for the first, then up to 3 KB.
std::string content(int i) {
    std::string s(static_cast<std::size_t>(i * 61 % 3000), '\0');
    for (std::size_t k = 0; k < s.size(); ++k)
        s[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i)) & 0xFF);
    return s;
}

class FtpsSessionReuseTest : public ::testing::TestWithParam<FtpsCase> {};

TEST_P(FtpsSessionReuseTest, FiftySmallUploadsInARowWithDownloadsAndListingsBetween) {
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    test::ScopedCertFile trust{certs.caCert};
    FtpsServer server(GetParam().kind, certs);
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    FtpSession s({{"server", "127.0.0.1"},
                  {"port", std::to_string(server.port)},
                  {"user", server.user},
                  {"password", server.password},
                  {"connect_type", server.connectType()}});
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");

    // What each data connection said of its session, over the whole run.
    std::vector<std::string> sessionLines;
    const auto keepSessionLines = [&] {
        for (const std::string& l : s.log) {
            if (l.find(":line:0:Data connection") != std::string::npos)
                sessionLines.push_back(l);
        }
    };
    int dataConnections = 0;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        const std::string name = "up-" + std::to_string(i) + ".bin";
        ASSERT_EQ(s.upload(server.path(name), content(i)), "ftp:end:8:0") << server.output();
        keepSessionLines();
        ++dataConnections;
        if (i % 7 == 6) {
            ASSERT_EQ(s.download(server.path(name)), content(i));
            keepSessionLines();
            ++dataConnections;
        }
        if (i % 16 == 15) {
            s.log.clear();
            ASSERT_TRUE(s.connection->List(server.path("")));
            ASSERT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
            keepSessionLines();
            ++dataConnections;
        }
    }
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(readAll(server.root + "/up-" + std::to_string(i) + ".bin"), content(i)) << i;

    // Each data connection logged which session it offered and whether the
    // server took it; a server that requires it took every one.
    EXPECT_EQ(sessionLines.size(), static_cast<std::size_t>(dataConnections));
    if (server.requiresReuse()) {
        for (const std::string& l : sessionLines)
            EXPECT_NE(l.find("Data connection resumed TLS 1."), std::string::npos) << l;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpsSessionReuseTest,
                         ::testing::Values(FtpsCase{"vsftpd", FtpsKind::Vsftpd},
                                           FtpsCase{"vsftpd_implicit", FtpsKind::VsftpdImplicit},
                                           FtpsCase{"proftpd", FtpsKind::Proftpd},
                                           FtpsCase{"proftpd_tls12", FtpsKind::ProftpdTls12},
                                           FtpsCase{"pure_ftpd", FtpsKind::PureFtpd}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarn
