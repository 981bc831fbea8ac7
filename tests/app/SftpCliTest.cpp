// tarn-cli end to end against sshd on 127.0.0.1: host keys, key logins and
// every command over sftp://.

#include "tests/app/CliRunner.h"
#include "tests/support/SshdServer.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {
namespace {

using test::SshdServer;
namespace fs = std::filesystem;

using Result = test::CliResult;

class SftpCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.output();
        fs::create_directories(home.path().toStdString() + "/.ssh");
    }

    std::string url(const std::string& path) const {
        return "sftp://" + server.user + "@127.0.0.1:" + std::to_string(server.port) + server.root +
               path;
    }

    void trustServer() { std::ofstream(knownHosts()) << server.knownHostsLine(); }
    std::string knownHosts() const { return home.path().toStdString() + "/.ssh/known_hosts"; }

    // Runs tarn-cli without a controlling terminal, with HOME in a
    // throwaway directory (its known_hosts is the one checked).
    Result run(QStringList args, const QString& password = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.remove("SSH_AUTH_SOCK");
        if (password.isEmpty())
            env.remove("TARN_PASSWORD");
        else
            env.insert("TARN_PASSWORD", password);
        return test::runCli(args, local.path(), env);
    }

    QStringList withKey(QStringList args, const std::string& key = {}) {
        args.prepend(QString::fromStdString(key.empty() ? server.clientKey : key));
        args.prepend("--key");
        return args;
    }

    SshdServer server;
    QTemporaryDir home;
    QTemporaryDir local;
};

TEST_F(SftpCliTest, UnknownHostKeyIsRefusedWithItsFingerprint) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        // A refusal is final: retries do not ask again.
        QStringList args = withKey({"--retries", "2", "ls", QString::fromStdString(url("/"))});
        if (batch)
            args.prepend("--batch");
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 3) << "3: no connection or login";
        EXPECT_EQ(r.err.find("Connecting again"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("SHA256:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("is not known"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(knownHosts()), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(knownHosts())) << "nothing stored without an answer";
}

TEST_F(SftpCliTest, EveryCommandWithAKey) {
    trustServer();
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(local.filePath("original.bin").toStdString(), std::ios::binary) << data;

    Result r =
        run(withKey({"--log", "put", "original.bin", QString::fromStdString(url("/up.bin"))}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("> PUT " + server.root + "/up.bin"), std::string::npos) << r.err;
    EXPECT_EQ(SshdServer::readText(server.root + "/up.bin"), data);

    r = run(withKey({"get", QString::fromStdString(url("/up.bin")), "back.bin"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(SshdServer::readText(local.filePath("back.bin").toStdString()), data);

    ASSERT_EQ(run(withKey({"mkdir", QString::fromStdString(url("/d"))})).exitCode, 0);
    EXPECT_TRUE(fs::is_directory(server.root + "/d"));
    r = run(withKey({"mkdir", QString::fromStdString(url("/d"))}));
    EXPECT_EQ(r.exitCode, 1) << "a refused mkdir fails the command";
    EXPECT_NE(r.err.find("mkdir " + server.root + "/d: failure"), std::string::npos) << r.err;

    ASSERT_EQ(run(withKey({"mv", QString::fromStdString(url("/up.bin")), "moved.bin"})).exitCode,
              0);
    ASSERT_EQ(run(withKey({"chmod", "600", QString::fromStdString(url("/moved.bin"))})).exitCode,
              0);
    struct stat st {};
    ASSERT_EQ(::stat((server.root + "/moved.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r = run(withKey({"ls", QString::fromStdString(url("/"))}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("moved.bin"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" d\n"), std::string::npos) << r.out;

    ASSERT_EQ(run(withKey({"rm", QString::fromStdString(url("/moved.bin"))})).exitCode, 0);
    ASSERT_EQ(run(withKey({"rmdir", QString::fromStdString(url("/d"))})).exitCode, 0);
    EXPECT_FALSE(fs::exists(server.root + "/moved.bin"));
    EXPECT_FALSE(fs::exists(server.root + "/d"));
}

TEST_F(SftpCliTest, ATreeWithOddNamesAndLinksComesDownWholeOrSaysWhatIsMissing) {
    // A link to a directory failed the copy in mid-tree ("ended after 0 of
    // 4 bytes"); a name no path can hold was left out with exit 0.
    trustServer();
    const fs::path tree = server.root + "/tree";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "notes ") << "with a blank";
    std::ofstream(tree / "notes") << "without";
    std::ofstream(tree / "a\\b") << "backslash";
    std::ofstream(tree / "sub" / "inner") << "inner";
    fs::create_directory_symlink("sub", tree / "to dir");
    fs::create_symlink("notes", tree / "to file");
    const fs::path down = local.filePath("down").toStdString();
    Result r = run(withKey({"cp", "-r", QString::fromStdString(url("/tree")), "down"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::map<std::string, std::string> whole = {
        {"notes ", "with a blank"}, {"notes", "without"},   {"a\\b", "backslash"},
        {"sub", "<dir>"},           {"sub/inner", "inner"}, {"to file", "without"}};
    std::map<std::string, std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(down))
        got[fs::relative(e.path(), down).string()] =
            e.is_directory() ? "<dir>" : SshdServer::readText(e.path().string());
    EXPECT_EQ(got, whole);
    EXPECT_FALSE(fs::exists(fs::symlink_status(down / "to dir")));
    // SFTP's long names do not carry the targets.
    EXPECT_NE(r.err.find("to dir: a link to a directory, left as a link"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("to file is a link: the content"), std::string::npos) << r.err;

    std::ofstream(tree / "sub" / "new\nline") << "x";
    fs::remove_all(down);
    r = run(withKey({"cp", "-r", QString::fromStdString(url("/tree")), "down"}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("tarn-cli: Failed: 1 entry left out"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/tree/sub/: 1 entry left out, a name that is not a single path "
                         "component: new\nline"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(SshdServer::readText((down / "notes ").string()), "with a blank")
        << "the rest is copied";
}

TEST_F(SftpCliTest, EncryptedKeyTakesItsPassphraseFromTheEnvironment) {
    trustServer();
    const QString target = QString::fromStdString(url("/"));
    EXPECT_EQ(
        run(withKey({"ls", target}, server.encryptedKey), SshdServer::kKeyPassphrase).exitCode, 0);
    const Result wrong = run(withKey({"--batch", "ls", target}, server.encryptedKey), "nope");
    EXPECT_EQ(wrong.exitCode, 3) << "3: no connection or login";
    EXPECT_NE(wrong.err.find("wrong passphrase"), std::string::npos) << wrong.err;
}

} // namespace
} // namespace tarn
