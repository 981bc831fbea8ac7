// tarn-cli's --parallel: a tree copied up and back over several connections
// per server, against vsftpd (which allows two connections per address) and
// sshd on 127.0.0.1.

#include "tests/app/CliRunner.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TextFiles.h"
#include "tests/support/VsftpdServer.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace tarn {
namespace {

namespace fs = std::filesystem;

using test::snapshotTree;

// A few hundred small files in some directories, an empty one among them.
void makeTree(const fs::path& root) {
    // The fixed seed makes each run build the same names, sizes and bytes, so a failure can be
    // repeated.
    std::mt19937 random(11);
    // The empty name puts files directly into root. The space and the non-ASCII letters make paths
    // that have to survive quoting in a URL and on the server.
    const char* dirs[] = {"", "a", "a/b c", "a/b c/ünï", "d"};
    for (const char* d : dirs)
        fs::create_directories(root / d);
    fs::create_directories(root / "empty");
    // i % 5 deals the files out evenly, 60 to a directory. File 7 goes to dirs[2] and becomes "a/b
    // c/f 7".
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 0 to 2999 bytes, so an empty file may occur as well.
        std::string bytes(random() % 3000, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        std::ofstream(root / dirs[i % 5] / ("f " + std::to_string(i)), std::ios::binary) << bytes;
    }
}

class CliParallelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(local.isValid());
        base = local.path().toStdString();
        makeTree(base / "tree");
    }

    // Up into root/up and back into base/back; both as the tree was.
    void upAndBack(const std::string& root, const std::string& url, const QProcessEnvironment& env,
                   const QStringList& options, const std::string& expectedLine) {
        // The relative names "tree" and "back" resolve against local.path(), the directory the
        // program is run in.
        QStringList up = options;
        up << "--parallel"
           << "4"
           << "-r"
           << "cp"
           << "tree" << QString::fromStdString(url + "/up");
        test::CliResult r = test::runCli(up, local.path(), env);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // An empty expectedLine would be found in any output, so a caller can leave this check out
        // that way.
        EXPECT_NE(r.err.find(expectedLine), std::string::npos) << r.err;
        // Without a terminal there is no progress line.
        EXPECT_EQ(r.err.find(" files "), std::string::npos) << r.err;
        const auto tree = snapshotTree(base / "tree");
        // 300 files and the five directories below the root: a, a/b c, a/b c/ünï, d and empty. The
        // count shows that the snapshot itself is complete before two snapshots are compared.
        EXPECT_EQ(tree.size(), 305u);
        EXPECT_TRUE(snapshotTree(root + "/up") == tree);

        QStringList down = options;
        down << "-r"
             << "--parallel"
             << "4"
             << "cp" << QString::fromStdString(url + "/up") << "back";
        r = test::runCli(down, local.path(), env);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(snapshotTree(base / "back") == tree);
    }

    QTemporaryDir local;
    fs::path base;
};

TEST_F(CliParallelTest, AServerAllowingTwoConnectionsStillGetsTheWholeTree) {
    test::VsftpdOptions options;
    // Two connections are fewer than the four asked for, so the server has to turn some away while
    // the copy still ends with exit code 0.
    options.extra = "max_per_ip=2\n";
    test::VsftpdServer server(options);
    ASSERT_TRUE(server.started()) << server.output();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARN_PASSWORD", "tarn@example.org");
    upAndBack(server.root, "ftp://127.0.0.1:" + std::to_string(server.port) + server.root, env, {},
              "took no further connection (421");
}

TEST_F(CliParallelTest, AnSftpTreeGoesOverFourConnectionsWithTheSameKeyAndHostKeys) {
    test::SshdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    QTemporaryDir home;
    fs::create_directories(home.path().toStdString() + "/.ssh");
    // The stream is a temporary, closed at the end of this statement, so the line is on disk
    // before the program starts.
    std::ofstream(home.path().toStdString() + "/.ssh/known_hosts") << server.knownHostsLine();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    // With no agent and no password in the environment, the key given by --key has to do the
    // login.
    env.remove("SSH_AUTH_SOCK");
    env.remove("TARN_PASSWORD");
    // With the protocol log of every connection.
    upAndBack(server.root,
              "sftp://" + server.user + "@127.0.0.1:" + std::to_string(server.port) + server.root,
              env, {"--log", "--key", QString::fromStdString(server.clientKey)}, "");
}

} // namespace
} // namespace tarn
