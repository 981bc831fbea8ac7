// tarn-cli's tree commands (cp -r, rm -r, mv, chmod -R) against vsftpd on
// 127.0.0.1, plain and with explicit TLS.

#include "tests/app/CliFtpFixture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TextFiles.h"
#include "tests/support/VsftpdServer.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace tarn {
namespace {

namespace fs = std::filesystem;

using Result = test::CliResult;

using test::snapshotTree;

// Runs each test against a fresh server and a fresh local directory. The commands run in that
// directory, so a relative argument such as "tree" and the path base / "tree" mean the same place.
class CliCopyTest : public test::CliFtpFixture {
protected:
    void SetUp() override {
        // Starts the server first; at() needs its port and root.
        CliFtpFixture::SetUp();
        base = local.path().toStdString();
    }

    // Nothing is escaped here: a caller whose name holds a blank writes it as %20.
    QString at(const std::string& path) const { return QString::fromStdString(url(path)); }

    fs::path base;
};

TEST_P(CliCopyTest, TreesGoUpAndBackAndAreRemoved) {
    fs::create_directories(base / "tree" / "sub dir" / "ïnner");
    fs::create_directories(base / "tree" / "empty");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command starts.
    std::ofstream(base / "tree" / "a.bin", std::ios::binary) << std::string(70000, 'a');
    std::ofstream(base / "tree" / "sub dir" / "ïnner" / "b c.dat") << "bee";

    // A missing destination becomes the copy; options may follow the arguments.
    const auto tree = snapshotTree(base / "tree");
    Result r = run({"cp", "tree", at("up"), "-r"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the 70000-byte file.
    EXPECT_TRUE(snapshotTree(server->root + "/up") == tree);
    r = run({"-r", "cp", at("up"), "back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(snapshotTree(base / "back") == tree);
    // An existing directory takes the copy inside.
    r = run({"-r", "cp", at("up"), "back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The arguments are those of the run before, but "back" exists by now, so the copy lands in
    // back/up, named after the last part of the source.
    EXPECT_TRUE(snapshotTree(base / "back" / "up") == tree);

    // vsftpd refuses SITE CHMOD to anonymous users: the refusal fails the
    // command and says why.
    r = run({"chmod", "-R", "700", at("up")});
    // The refused chmod leaves the tree in place, which the move and the removal below still need.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("550"), std::string::npos) << r.err;

    // The target is written with %20 and must arrive on the server as a real blank, which the
    // check on "sub dir" shows.
    r = run({"mv", at("up/a.bin"), at("up/sub%20dir/moved.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(server->root + "/up/sub dir/moved.bin"));

    r = run({"rm", "-r", "--", at("up")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The removal has to reach nested and empty directories and the file just moved, or "up" would
    // remain.
    EXPECT_FALSE(fs::exists(server->root + "/up"));
}

TEST_P(CliCopyTest, ExitCodesTellWhatFailedAndExistingFilesFollowTheOption) {
    fs::create_directories(base / "dir");
    std::ofstream(base / "new.txt") << "old and new";
    std::ofstream(server->root + "/old.txt") << "OLD";
    // The cases share one old.txt and run in order, so each content is also the starting point of
    // the next case. Skip has to come before append, and append before the overwrite, which would
    // hide what the earlier ones did.
    const struct {
        const char* label;
        QStringList args;
        // 0 is success, 2 a command used wrongly, 3 a refused login and 4 a missing source. The
        // failing cases must also leave old.txt as it was.
        int exitCode;
        std::string content;
    } cases[] = {
        {"no such source", {"cp", at("missing"), "x"}, 4, "OLD"},
        {"a directory without -r", {"cp", "dir", at("dir")}, 2, "OLD"},
        {"wrong option value", {"--on-exists", "maybe", "cp", "new.txt", at("old.txt")}, 2, "OLD"},
        {"skip", {"--on-exists", "skip", "cp", "new.txt", at("old.txt")}, 0, "OLD"},
        {"append resumes",
         {"cp", "new.txt", at("old.txt"), "--on-exists", "append"},
         0,
         "OLD and new"},
        {"no terminal: the system default overwrites",
         {"cp", "new.txt", at("old.txt")},
         0,
         "old and new"},
        {"refused login", {"ls", at("")}, 3, "old and new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Expecting exit code 3 is what selects the password the server refuses. For append,
        // old.txt holds 3 bytes and new.txt 11, so only the last 8, " and new", are sent; the
        // capitals of "OLD" show that the start was not written again.
        const Result r =
            run(c.args, c.exitCode == 3 ? test::VsftpdServer::kBannedPassword : "tarn@example.org");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        std::ifstream in(server->root + "/old.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
    }
}

TEST_P(CliCopyTest, OddNamesAndLinksGoDownAndUpWhole) {
    // "notes " came down as the content of "notes", "a\\b" was left out
    // without a word, and a link to a directory left an empty file after
    // a 550.
    const fs::path tree = server->root + "/tree";
    fs::create_directories(tree / "sub");
    // This name and the next differ only in the trailing blank, and their contents differ too, so
    // a trimmed name shows up as wrong content or a missing entry.
    std::ofstream(tree / "notes ") << "with a blank";
    std::ofstream(tree / "notes") << "without";
    std::ofstream(tree / "tab\t") << "tab";
    std::ofstream(tree / "a\\b") << "backslash";
    std::ofstream(tree / "sub" / "inner") << "inner";
    fs::create_directory_symlink("sub", tree / "to dir");
    // The link's target ends in a blank as well, so following it to the wrong file would give
    // "without".
    fs::create_symlink("notes ", tree / "to file");
    Result r = run({"cp", "-r", at("tree"), "down"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "to file" arrives with the content of its target, while "to dir" is absent from the map.
    EXPECT_EQ(snapshotTree(base / "down"), (std::map<std::string, std::string>{
                                               {"notes ", "with a blank"},
                                               {"notes", "without"},
                                               {"tab\t", "tab"},
                                               {"a\\b", "backslash"},
                                               {"sub", "<dir>"},
                                               {"sub/inner", "inner"},
                                               {"to file", "with a blank"},
                                           }));
    // symlink_status looks at the entry itself, so even a dangling link left under this name would
    // fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "down" / "to dir")));
    EXPECT_NE(r.err.find("to dir: a link to a directory (sub), left as a link"), std::string::npos)
        << r.err;

    // Up: the same rules for local links; one to a file outside the tree
    // takes that file's content.
    fs::create_directories(base / "up" / "sub");
    std::ofstream(base / "outside") << "from outside";
    std::ofstream(base / "up" / "x ") << "blank";
    // The target is absolute; a relative "outside" would be looked up inside "up".
    fs::create_symlink(base / "outside", base / "up" / "out");
    fs::create_directory_symlink("sub", base / "up" / "to dir");
    r = run({"cp", "-r", "up", at("up")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "to dir" is missing here too: a link to a directory is not uploaded, neither as a link nor
    // as a second copy of "sub".
    EXPECT_EQ(snapshotTree(server->root + "/up"),
              (std::map<std::string, std::string>{
                  {"x ", "blank"}, {"out", "from outside"}, {"sub", "<dir>"}}));
    EXPECT_NE(r.err.find("/up/out is a link to " + (base / "outside").string() +
                         ": the content of the file it leads to is copied"),
              std::string::npos)
        << r.err;

    // A name no listing line can carry is missing from the copy: said, and
    // no success.
    std::ofstream(tree / "new\nline") << "x";
    // Without this the existing "down" would take the copy inside as down/tree, and the last check
    // would look in the wrong place.
    fs::remove_all(base / "down");
    r = run({"cp", "-r", at("tree"), "down"});
    // One entry left out is enough to turn the result of the whole copy into a failure.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("entry left out"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(base / "down" / "new")) << "no empty file for the name cut short";
}

// Bool() gives false and true, which the fixture uses for both the server's TLS option and the URL
// scheme, so each test runs once as Plain and once as Tls.
INSTANTIATE_TEST_SUITE_P(Modes, CliCopyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

} // namespace
} // namespace tarn
