// tarn-cli cp over an existing file on each real server, both ways: the
// new file is written under "NAME.tarn-part" and renamed over the old one
// (RNFR/RNTO, posix-rename@openssh.com, SMB rename), keeps the old file's
// mode where the server changes modes, and leaves no temporary file.

#include "tests/app/CliRunner.h"
#include "tests/support/FtpsServers.h"
#include "tests/support/SmbdServer.h"
#include "tests/support/SshdServer.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

enum class Kind { Vsftpd, Proftpd, PureFtpd, Sshd, Samba };

// One row of the table at the end of the file: which server to start and what its run must show.
struct ReplaceCase {
    const char* name;
    Kind kind;
    // The server changes a file's mode (vsftpd never lets an anonymous
    // user; modes mean nothing on a share).
    bool keepsMode;
    // What the protocol log shows of the rename ("": nothing is shown).
    const char* renameLine;
};

// googletest prints a parameter through this operator when a test fails. Without it the struct
// would appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const ReplaceCase& c) {
    return out << c.name;
}

// Truncates an existing file. The temporary stream closes before the function returns, so the text
// is there for whatever runs next.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, which then fails a comparison with the
// expected text.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Permission bits only. A failed stat gives 0, which equals neither of the modes the test expects,
// so a missing file fails the check too.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Looks at the directory's own entries and not below them, which is enough because the test copies
// straight into it. "up.txt.tarn-part" would count.
bool anyPart(const std::string& directory) {
    for (const auto& e : fs::directory_iterator(directory)) {
        if (e.path().filename().string().ends_with(".tarn-part"))
            return true;
    }
    return false;
}

// One server of the case's kind, with what tarn-cli needs to reach it.
class Server {
public:
    // Starts the one server and fills in the public fields. A non-empty missing means the case
    // cannot run here, and the caller has to look at it before started.
    Server(Kind kind, const test::TestCertificates& certs, const std::string& home) {
        switch (kind) {
        case Kind::Vsftpd:
        case Kind::Proftpd:
        case Kind::PureFtpd: {
            const test::FtpsKind k = kind == Kind::Vsftpd    ? test::FtpsKind::Vsftpd
                                     : kind == Kind::Proftpd ? test::FtpsKind::Proftpd
                                                             : test::FtpsKind::PureFtpd;
            ftp_ = std::make_unique<test::FtpsServer>(k, certs);
            missing = ftp_->missing();
            started = ftp_->started();
            root = ftp_->root;
            env.insert("TARN_PASSWORD", QString::fromStdString(ftp_->password));
            // OpenSSL takes its default trusted certificates from the file this variable names, so
            // the test's own authority can vouch for the server.
            env.insert("SSL_CERT_FILE", QString::fromStdString(certs.caCert));
            break;
        }
        case Kind::Sshd:
            sshd_ = std::make_unique<test::SshdServer>();
            started = sshd_->started();
            root = sshd_->root;
            fs::create_directories(home + "/.ssh");
            std::ofstream(home + "/.ssh/known_hosts") << sshd_->knownHostsLine();
            env.insert("HOME", QString::fromStdString(home));
            env.remove("SSH_AUTH_SOCK");
            options = {"--key", QString::fromStdString(sshd_->clientKey)};
            break;
        case Kind::Samba:
            // Returns before any server is made, so all three pointers stay null. url() and
            // output() would then dereference a null smbd_, which is why missing is checked first.
            if (::getuid() != 0) {
                missing = "smbd serves the machine's accounts only when run as root";
                return;
            }
            smbd_ = std::make_unique<test::SmbdServer>();
            started = smbd_->started();
            root = smbd_->root;
            env.insert("TARN_PASSWORD", test::SmbdServer::kPassword);
            break;
        }
    }

    // Gives the URL of a file directly below root, in the form its protocol needs: sftp takes the
    // absolute path on disk, Samba the share's name instead of root.
    std::string url(const std::string& name) const {
        if (ftp_)
            return ftp_->url(name);
        if (sshd_)
            return "sftp://" + sshd_->user + "@127.0.0.1:" + std::to_string(sshd_->port) + root +
                   "/" + name;
        return smbd_->url(std::string("/") + test::SmbdServer::kShare + "/" + name);
    }
    std::string output() {
        return ftp_ ? ftp_->output() : sshd_ ? sshd_->output() : smbd_->output();
    }

    // A file of the server's own user, as one it holds would be.
    void placeFile(const std::string& name, const std::string& text, unsigned mode) const {
        const std::string path = root + "/" + name;
        write(path, text);
        // The owner and group are copied from the root directory. The mode is set explicitly
        // because the one a new file gets depends on the umask.
        struct stat st {};
        ::stat(root.c_str(), &st);
        (void)::chown(path.c_str(), st.st_uid, st.st_gid);
        ::chmod(path.c_str(), mode);
    }

    std::string missing;
    bool started = false;
    std::string root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList options;

private:
    // At most one of these is set, and url() and output() tell the server's kind by which one it
    // is.
    std::unique_ptr<test::FtpsServer> ftp_;
    std::unique_ptr<test::SshdServer> sshd_;
    std::unique_ptr<test::SmbdServer> smbd_;
};

class CliReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

// One upload and one download, each over an existing file with other text, another length and a
// mode of its own.
TEST_P(CliReplaceTest, AFileReplacesTheOldOneBothWaysKeepingItsMode) {
    const ReplaceCase& c = GetParam();
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    QTemporaryDir home;
    QTemporaryDir local;
    Server server(c.kind, certs, home.path().toStdString());
    // A server that is not available skips the case; one that is available but does not start
    // fails it.
    if (!server.missing.empty())
        GTEST_SKIP() << server.missing;
    ASSERT_TRUE(server.started) << server.output();
    const std::string here = local.path().toStdString();
    // Either argument may be a local path or a URL, so the same call copies both ways. --log puts
    // the protocol lines on standard error, where the rename is looked for.
    const auto cli = [&](const std::string& from, const std::string& to) {
        QStringList args = server.options;
        args << "--log"
             << "cp" << QString::fromStdString(from) << QString::fromStdString(to);
        return test::runCli(args, local.path(), server.env);
    };

    // The old text has 47 characters and the new one 10, so writing over it without truncating
    // would leave a tail. 0640 is not the 0644 a new file gets under the common umask 022, so a
    // kept mode can be told from a default one.
    server.placeFile("up.txt", "the old file on the server, longer than the new", 0640);
    write(here + "/up.txt", "new upload");
    test::CliResult r = cli(here + "/up.txt", server.url("up.txt"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(read(server.root + "/up.txt"), "new upload");
    // find() returns 0 for an empty string, so a row without a rename line passes here and relies
    // on the other checks.
    EXPECT_NE(r.err.find(c.renameLine), std::string::npos) << "not renamed: " << r.err;
    if (c.keepsMode) {
        EXPECT_EQ(modeOf(server.root + "/up.txt"), 0640u) << r.err;
    }
    EXPECT_FALSE(anyPart(server.root));

    // The server's file is 0644 and the local one 0600, so the 0600 expected below can come only
    // from the old local file. This holds for each server, whatever keepsMode says, because the
    // file replaced is local.
    server.placeFile("down.txt", "new download", 0644);
    write(here + "/down.txt", "the old local file, longer than the new one");
    ::chmod((here + "/down.txt").c_str(), 0600);
    r = cli(server.url("down.txt"), here + "/down.txt");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(read(here + "/down.txt"), "new download");
    EXPECT_EQ(modeOf(here + "/down.txt"), 0600u);
    EXPECT_FALSE(anyPart(here));
}

// The last argument names each case after its row. googletest allows only letters, digits and
// underscores there, hence pure_ftpd and not pure-ftpd.
INSTANTIATE_TEST_SUITE_P(
    Servers, CliReplaceTest,
    ::testing::Values(ReplaceCase{"vsftpd", Kind::Vsftpd, false, "> RNTO "},
                      ReplaceCase{"proftpd", Kind::Proftpd, true, "> RNTO "},
                      ReplaceCase{"pure_ftpd", Kind::PureFtpd, true, "> RNTO "},
                      ReplaceCase{"sshd", Kind::Sshd, true, "(posix-rename@openssh.com)"},
                      ReplaceCase{"samba", Kind::Samba, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarn
