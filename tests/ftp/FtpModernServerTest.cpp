// The extensions against real servers on 127.0.0.1: pure-ftpd (MLSD, MFMT)
// and vsftpd (MDTM with a time argument).

#include "tests/ftp/FtpSession.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/TimeZone.h"
#include "tests/support/VsftpdServer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarn {
namespace {

using test::FtpSession;
using test::PureFtpdServer;
using test::VsftpdServer;

constexpr std::int64_t kJuly2024 = 1721046896; // 2024-07-15 12:34:56 UTC
constexpr std::int64_t kSeptember2001 = 1000000000;

std::int64_t mtimeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

const FileDetails* find(const Listing& listing, const std::string& name) {
    for (const auto& [index, e] : listing) {
        if (e.name == name)
            return &e;
    }
    return nullptr;
}

TEST(FtpPureFtpdTest, MlsdShowsTheMtimesInAnyZoneAndMfmtSetsThem) {
    PureFtpdServer server;
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    server.writeFile("a b;c.txt", "hello", kJuly2024);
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
    EXPECT_EQ(mtimeOf(server.root + "/a b;c.txt"), kSeptember2001);
}

TEST(FtpVsftpdTest, MdtmWithATimeSetsTheMtime) {
    test::VsftpdOptions o;
    o.extra = "mdtm_write=YES\n";
    VsftpdServer server(o);
    ASSERT_TRUE(server.started()) << server.output();
    std::ofstream(server.root + "/t.txt") << "x";
    FtpSession s({{"server", "127.0.0.1"},
                  {"port", std::to_string(server.port)},
                  {"user", "anonymous"},
                  {"password", "tarn@example.org"}});
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    ASSERT_FALSE(s.connection->features().mfmt);
    ASSERT_TRUE(s.connection->SetFileTime("t.txt", kSeptember2001));
    EXPECT_EQ(s.outcome(OperationCode::SetFileTime), "ftp:end:16:0");
    EXPECT_EQ(mtimeOf(server.root + "/t.txt"), kSeptember2001);
}

} // namespace
} // namespace tarn
