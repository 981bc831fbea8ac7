// tarn-cli end to end against Samba's smbd on 127.0.0.1: ls, get, put and
// cp -r over smb://, the password from TARN_PASSWORD.

#include "tests/app/CliRunner.h"
#include "tests/support/SmbdServer.h"

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarn {
namespace {

using test::SmbdServer;
namespace fs = std::filesystem;

class SmbCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::getuid() != 0)
            GTEST_SKIP() << "smbd serves the machine's accounts only when run as root";
        ASSERT_TRUE(server.started()) << server.output();
    }

    QString url(const std::string& path) const {
        return QString::fromStdString(server.url(std::string("/") + SmbdServer::kShare + path));
    }
    test::CliResult run(const QStringList& args, const QString& password = SmbdServer::kPassword) {
        return test::runCli(args, local.path(), {{"TARN_PASSWORD", password}});
    }
    std::string localPath(const std::string& name) const {
        return local.path().toStdString() + "/" + name;
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    SmbdServer server;
    QTemporaryDir local;
};

TEST_F(SmbCliTest, ListsGetsAndPutsFiles) {
    write(server.root + "/remote.txt", "from the server");
    fs::create_directory(server.root + "/folder");

    test::CliResult r = run({"ls", url("")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("remote.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("folder"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(SmbdServer::kPassword), std::string::npos);

    r = run({"get", url("/remote.txt"), QString::fromStdString(localPath("got.txt"))});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(read(localPath("got.txt")), "from the server");

    write(localPath("up.bin"), std::string(100000, 'u'));
    r = run({"put", QString::fromStdString(localPath("up.bin")), url("/folder/up.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(read(server.root + "/folder/up.bin"), std::string(100000, 'u'));
}

TEST_F(SmbCliTest, CopiesTreesBothWays) {
    fs::create_directories(localPath("tree/a/b"));
    write(localPath("tree/top.txt"), "top");
    write(localPath("tree/a/b/deep.txt"), "deep");

    test::CliResult r = run({"cp", "-r", QString::fromStdString(localPath("tree")), url("/tree")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(read(server.root + "/tree/top.txt"), "top");
    EXPECT_EQ(read(server.root + "/tree/a/b/deep.txt"), "deep");

    r = run({"cp", "-r", url("/tree"), QString::fromStdString(localPath("back"))});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(read(localPath("back/top.txt")), "top");
    EXPECT_EQ(read(localPath("back/a/b/deep.txt")), "deep");
}

TEST_F(SmbCliTest, RefusalsAreSaid) {
    test::CliResult r = run({"ls", url("")}, "wrong password");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;

    r = run({"ls", QString::fromStdString(server.url("/missing"))});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;

    // A password on the command line is not taken.
    r = run({"ls", QString::fromStdString(
                       "smb://u:secret@127.0.0.1:" + std::to_string(server.port) + "/files")});
    EXPECT_EQ(r.exitCode, 2) << r.err;
}

} // namespace
} // namespace tarn
