// tarn-cli cp -r of a tree of small files to each FTP-over-TLS server and
// back: every data connection of the run must offer a TLS session the
// server takes again. The tests run one tree of 40 files on vsftpd,
// ProFTPD and pure-ftpd; with TARN_FTPS_MATRIX=1 (scripts/ftps-matrix)
// they run 300 files on every server, with implicit TLS and with TLS 1.2
// too.

#include "tests/app/CliRunner.h"
#include "tests/support/FtpsServers.h"
#include "tests/support/TextFiles.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace tarn {
namespace {

namespace fs = std::filesystem;

using test::FtpsKind;
using test::FtpsServer;

struct TreeCase {
    const char* name;
    FtpsKind kind;
    // tarn-cli offers TLS 1.2 at most (through OpenSSL's configuration).
    bool tls12 = false;
    // Only in the full matrix.
    bool matrixOnly = false;
};

std::ostream& operator<<(std::ostream& out, const TreeCase& c) {
    return out << c.name;
}

bool fullMatrix() {
    const char* m = std::getenv("TARN_FTPS_MATRIX");
    return m && *m && std::string(m) != "0";
}

using test::snapshotTree;

// files small files (0 to 5 KB, and every 50th 200 KB) in directories of
// up to 20, two levels deep.
void makeTree(const fs::path& root, int files) {
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / 20)) / ("e" + std::to_string(i % 3));
        fs::create_directories(dir);
        const std::size_t size = i % 50 == 49 ? 200000 : static_cast<std::size_t>(i * 97 % 5000);
        std::string data(size, '\0');
        for (std::size_t k = 0; k < size; ++k)
            data[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(i) * 7) & 0xFF);
        std::ofstream(dir / ("f " + std::to_string(i) + ".bin"), std::ios::binary) << data;
    }
}

class CliFtpsTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(CliFtpsTreeTest, ATreeGoesUpAndComesBackByteForByte) {
    const TreeCase& c = GetParam();
    if (c.matrixOnly && !fullMatrix())
        GTEST_SKIP() << "only in the full matrix (scripts/ftps-matrix)";
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    FtpsServer server(c.kind, certs);
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();

    QTemporaryDir local;
    const fs::path base = local.path().toStdString();
    makeTree(base / "tree", fullMatrix() ? 300 : 40);
    std::vector<std::pair<QString, QString>> env{
        {"TARN_PASSWORD", QString::fromStdString(server.password)},
        {"SSL_CERT_FILE", QString::fromStdString(certs.caCert)}};
    if (c.tls12) {
        const std::string conf = (base / "openssl.cnf").string();
        std::ofstream(conf) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n"
                               "[ssl]\nsystem_default = defaults\n"
                               "[defaults]\nMaxProtocol = TLSv1.2\n";
        env.emplace_back("OPENSSL_CONF", QString::fromStdString(conf));
    }
    const QString remote = QString::fromStdString(server.url("tree"));

    test::CliResult up = test::runCli({"--log", "cp", "-r", "tree", remote}, local.path(), env);
    // The end of a long protocol log says what went wrong.
    const auto tail = [](const std::string& log) {
        return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    };
    ASSERT_EQ(up.exitCode, 0) << tail(up.err);
    const auto tree = snapshotTree(base / "tree");
    EXPECT_TRUE(snapshotTree(server.root + "/tree") == tree) << "on the server";
    test::CliResult down = test::runCli({"--log", "cp", "-r", remote, "back"}, local.path(), env);
    ASSERT_EQ(down.exitCode, 0) << tail(down.err);
    EXPECT_TRUE(snapshotTree(base / "back") == tree) << "back home";

    const std::string log = up.err + down.err;
    if (server.requiresReuse()) {
        EXPECT_EQ(log.find("did not resume"), std::string::npos);
        const bool tls12 = c.tls12 || c.kind == FtpsKind::ProftpdTls12;
        EXPECT_NE(
            log.find(tls12 ? "Data connection resumed TLS 1.2" : "Data connection resumed TLS 1.3"),
            std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CliFtpsTreeTest,
    ::testing::Values(TreeCase{"vsftpd", FtpsKind::Vsftpd}, TreeCase{"proftpd", FtpsKind::Proftpd},
                      TreeCase{"pure_ftpd", FtpsKind::PureFtpd},
                      TreeCase{"vsftpd_implicit", FtpsKind::VsftpdImplicit, false, true},
                      TreeCase{"vsftpd_tls12", FtpsKind::Vsftpd, true, true},
                      TreeCase{"proftpd_tls12", FtpsKind::ProftpdTls12, false, true},
                      TreeCase{"proftpd_implicit", FtpsKind::ProftpdImplicit, false, true},
                      TreeCase{"pure_ftpd_tls12", FtpsKind::PureFtpd, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarn
