// The extensions against real servers on 127.0.0.1 (and ::1): pure-ftpd
// (MLSD, MFMT), vsftpd (MDTM with a time argument, EPSV and EPRT over IPv6,
// implicit TLS).

#include "config/Keys.h"
#include "tests/ftp/FtpSession.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TimeZone.h"
#include "tests/support/VsftpdServer.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace tarn {
namespace {

using test::FtpSession;
using test::PureFtpdServer;
using test::VsftpdServer;

// Runs the client against real FTP servers and checks listings, file times, transfers and TLS,
// partly by looking at the server's files on disk. A test starts the server, logs in through
// FtpSession, and waits for the outcome of each operation before it uses the result. Event texts
// carry the operation code in their third field: ftp:end:4:0 ends the login, ftp:end:6:0 a
// listing. The last test reads settings and needs no server.
constexpr std::int64_t kJuly2024 = 1721046896; // 2024-07-15 12:34:56 UTC
constexpr std::int64_t kSeptember2001 = 1000000000;

// Gives -1 when stat fails, so a missing file cannot match either of the expected times.
std::int64_t mtimeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

// The result points into the listing and is valid only while that listing lives unchanged; null
// means no entry has the name.
const FileDetails* find(const Listing& listing, const std::string& name) {
    for (const auto& [index, e] : listing) {
        if (e.name == name)
            return &e;
    }
    return nullptr;
}

// Moves data to path and back through Read and Write on a worker thread,
// as the operation engine does; the bytes downloaded, or the failed event.
std::string roundTrip(FtpSession& s, const std::string& path, const std::string& data) {
    // A failed upload comes back as text that differs from the data, so the caller's single
    // comparison covers both directions.
    if (const std::string o = s.upload(path, data); o != "ftp:end:8:0")
        return "<upload: " + o + ">";
    return s.download(path);
}

TEST(FtpPureFtpdTest, MlsdShowsTheMtimesInAnyZoneAndMfmtSetsThem) {
    PureFtpdServer server;
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    server.writeFile("a b;c.txt", "hello", kJuly2024);
    // POSIX zone strings count west as positive: XST-13 is 13 hours ahead of UTC, YST+11 is 11
    // behind. 12:34:56 UTC is 01:34:56 the next day in the first and 01:34:56 the same day in the
    // second, so a time wrongly read as local would miss kJuly2024 by those hours.
    for (const char* zone : {"UTC0", "XST-13", "YST+11"}) {
        SCOPED_TRACE(zone);
        test::TimeZone tz(zone);
        FtpSession s({{"server", "127.0.0.1"},
                      {"port", std::to_string(server.port)},
                      {"user", PureFtpdServer::kUser},
                      {"password", PureFtpdServer::kPassword}});
        ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
        const FtpFeatures f = s.connection->features();
        EXPECT_TRUE(f.mlsd && f.mfmt && f.utf8 && f.epsv) << f.summary();
        ASSERT_TRUE(s.connection->List("/"));
        ASSERT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
        // The time check below says something about MLSD only if the listing did not come from
        // LIST.
        EXPECT_EQ(s.connection->lastListingForm(), ListingForm::Mlsd);
        Listing listing;
        ASSERT_TRUE(s.connection->GetListing(listing));
        const FileDetails* e = find(listing, "a b;c.txt");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->modified, kJuly2024);
        EXPECT_EQ(e->size, 5);
        EXPECT_EQ(e->attributes.substr(0, 4), "-rw-") << e->attributes;
    }
    FtpSession s({{"server", "127.0.0.1"},
                  {"port", std::to_string(server.port)},
                  {"user", PureFtpdServer::kUser},
                  {"password", PureFtpdServer::kPassword}});
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s.connection->SetFileTime("/a b;c.txt", kSeptember2001));
    EXPECT_EQ(s.outcome(OperationCode::SetFileTime), "ftp:end:16:0");
    // Read from disk and not through a listing, so an error made alike in sending and reading
    // times cannot cancel out.
    EXPECT_EQ(mtimeOf(server.root + "/a b;c.txt"), kSeptember2001);
}

TEST(FtpVsftpdTest, MdtmWithATimeSetsTheMtime) {
    test::VsftpdOptions o;
    o.extra = "mdtm_write=YES\n";
    VsftpdServer server(o);
    ASSERT_TRUE(server.started()) << server.output();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // session starts. Its mtime is then the current time, not the one set below.
    std::ofstream(server.root + "/t.txt") << "x";
    FtpSession s({{"server", "127.0.0.1"},
                  {"port", std::to_string(server.port)},
                  {"user", "anonymous"},
                  {"password", "tarn@example.org"}});
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    // With MFMT on offer the time could be set without MDTM, and the test would not show what it
    // is meant to.
    ASSERT_FALSE(s.connection->features().mfmt);
    ASSERT_TRUE(s.connection->SetFileTime("t.txt", kSeptember2001));
    EXPECT_EQ(s.outcome(OperationCode::SetFileTime), "ftp:end:16:0");
    EXPECT_EQ(mtimeOf(server.root + "/t.txt"), kSeptember2001);
}

TEST(FtpIpv6Test, PassiveThroughEpsvAndActiveThroughEprt) {
    if (!test::haveIpv6Loopback())
        GTEST_SKIP() << "IPv6 is off on this machine (no ::1): the IPv6 tests cannot run";
    test::VsftpdOptions o;
    o.ipv6 = true;
    VsftpdServer server(o);
    ASSERT_TRUE(server.started()) << server.output();
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        FtpSession s({{"server", "::1"},
                      {"port", std::to_string(server.port)},
                      {"user", "anonymous"},
                      {"password", "tarn@example.org"},
                      {"connect.passive", passive ? "1" : "0"}});
        s.connection->setTransferMode(TransferMode::Binary);
        ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
        // Each mode has its own letter, so the file left by the passive pass cannot satisfy the
        // active one.
        const std::string data(300000, passive ? 'p' : 'a');
        // vsftpd runs without chroot: paths are the machine's own.
        EXPECT_TRUE(roundTrip(s, server.root + "/v6.bin", data) == data);
        bool extended = false;
        // EPRT gives the address family (2 is IPv6), the address and the port. The port is not
        // known beforehand, so the comparison stops before it.
        for (const std::string& line : s.sentLines())
            extended = extended || line == "EPSV" || line.rfind("EPRT |2|::1|", 0) == 0;
        EXPECT_TRUE(extended);
        ASSERT_TRUE(s.connection->List(server.root));
        ASSERT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
        Listing listing;
        s.connection->GetListing(listing);
        ASSERT_NE(find(listing, "v6.bin"), nullptr);
        EXPECT_EQ(find(listing, "v6.bin")->size, 300000);
    }
}

// Holds the certificates and the profile for the implicit TLS tests. Members are initialised in
// the order of declaration, and trust reads certs.caCert, so certs has to stay ahead of it.
class FtpImplicitTlsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no server is started without
    // usable certificates.
    void SetUp() override { ASSERT_TRUE(certs.ok()); }

    test::VsftpdOptions options(bool stranger) const {
        test::VsftpdOptions o;
        o.tls = true;
        o.implicitTls = true;
        o.certificateFile = stranger ? certs.strangerCert : certs.serverCert;
        o.keyFile = stranger ? certs.strangerKey : certs.serverKey;
        return o;
    }

    std::map<std::string, std::string> profile(std::uint16_t port) const {
        return {{"server", "127.0.0.1"},
                {"port", std::to_string(port)},
                {"user", "anonymous"},
                {"password", "tarn@example.org"},
                {"connect_type", std::to_string(static_cast<int>(ConnectType::FtpImplicitTls))}};
    }

    test::TestCertificates certs;
    test::ScopedCertFile trust{certs.caCert};
};

TEST_F(FtpImplicitTlsTest, TheWholeSessionIsInsideTls) {
    VsftpdServer server(options(false));
    ASSERT_TRUE(server.started()) << server.output();
    FtpSession s(profile(server.port));
    s.connection->setTransferMode(TransferMode::Binary);
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    EXPECT_TRUE(s.connection->isSecured());
    EXPECT_EQ(s.sentLines().front(), "USER anonymous") << "no AUTH TLS inside TLS";
    const std::string data(100000, 'i');
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 100000-byte strings on a
    // mismatch.
    EXPECT_TRUE(roundTrip(s, server.root + "/implicit.bin", data) == data);
}

TEST_F(FtpImplicitTlsTest, AnUntrustedCertificateEndsTheConnectBeforeAnyCommand) {
    VsftpdServer server(options(true));
    ASSERT_TRUE(server.started()) << server.output();
    FtpSession s(profile(server.port));
    // Connect returns true although the connection will fail: it reports the start, and the TLS
    // error arrives as the event.
    ASSERT_TRUE(s.connection->Connect());
    const std::string outcome = s.outcome(OperationCode::Connect);
    // rfind from position 0 tests for a prefix, as the details of the failure follow it.
    EXPECT_EQ(outcome.rfind(std::string("ftp:error:2:0,") + ftptext::kTlsFailed, 0), 0u) << outcome;
    EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << outcome;
    // Neither the user name nor the password has been sent when the certificate is refused.
    EXPECT_TRUE(s.sentLines().empty());
    EXPECT_FALSE(s.connection->isConnected());
}

TEST(FtpImplicitTlsSettings, Port990UnlessTheProfileNamesOne) {
    ServerConfiguration p;
    p.Set(keys::kConnectType.name, "4");
    EXPECT_EQ(readFtpSettings(p, nullptr).port, 990);
    // Same profile with a port added: 990 is a default that an explicit port replaces.
    p.Set(keys::kPort.name, "2990");
    EXPECT_EQ(readFtpSettings(p, nullptr).port, 2990);
}

} // namespace
} // namespace tarn
