// The SFTP connection against OpenSSH's sshd on 127.0.0.1.

#include "platform/EventLoopThread.h"
#include "tests/sftp/PasswordSshServer.h"
#include "tests/sftp/SftpSession.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ServerProcess.h"

#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarn {
namespace {

using test::SftpSession;
using test::SshdServer;
namespace fs = std::filesystem;

// Runs the SFTP connection against live SSH servers on the loopback address and checks its events,
// the files on disk and the known_hosts file. An operation is started, its events collect in a log
// as text, and the tests compare the outcome: "end:6" is a finished listing, "error:11:2,..." a
// failed rmdir with code 2 and its message. The fixture tests share one sshd but have their own
// known_hosts file and directory, while the other tests start a server of their own with the
// options they need. Where a log holds several operations, its size is noted first so that an
// older outcome is not taken for the new one.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Unsigned arithmetic wraps, so the same n and seed give the same bytes in each run, and a
    // transferred file can be compared with a freshly made string.
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after very few
        // steps. A short cycle could hide blocks that arrive in the wrong order.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string fileText(const std::string& path) {
    return SshdServer::readText(path);
}

// Has ssh-keygen work out the fingerprint, so the connection's own text is checked against an
// independent source. The output reads like "256 SHA256:... comment (ED25519)", and the second
// blank-separated field is the wanted one. With fewer than two fields the result is empty, so
// callers have to check it before searching for it.
std::string fingerprintOf(const std::string& publicKey) {
    const test::ProgramResult r =
        test::runProgram("ssh-keygen", {"-l", "-E", "sha256", "-f", publicKey}, {}, 10000);
    const QStringList fields = QString::fromStdString(r.out).split(' ');
    return fields.size() > 1 ? fields[1].toStdString() : std::string();
}

// One sshd serves the whole suite, since starting it for each test would be slow. GoogleTest
// builds a new fixture object per test, so the temporary home, and with it known_hosts, starts out
// empty each time. The server's files do persist between tests, which is why each test works in a
// directory named after itself.
class SftpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("SSH_AUTH_SOCK"); // no agent of the person running the tests
        server = new SshdServer();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a server that did not
        // start is reported once here with its output.
        ASSERT_TRUE(server->started()) << server->output();
        knownHosts = home.filePath("known_hosts").toStdString();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = server->root + "/" + info->name();
        fs::create_directories(dir);
    }

    // With trust true the connect goes through without a host key question. The host key tests
    // pass false, so that the key is unknown unless known_hosts already has it. The extra pairs
    // are profile settings such as store_key or keyfile.
    std::unique_ptr<SftpSession> session(bool trust = true,
                                         const std::map<std::string, std::string>& extra = {}) {
        return std::make_unique<SftpSession>(*server, knownHosts, trust, extra);
    }

    // Static because SetUpTestSuite runs before there is a fixture object. It is owned here and
    // deleted in TearDownTestSuite, after the last test of the suite.
    static SshdServer* server;
    QTemporaryDir home;
    std::string knownHosts;
    std::string dir;
};

SshdServer* SftpServerTest::server = nullptr;

TEST_F(SftpServerTest, KeyLoginStartsInTheHomeDirectoryAndLists) {
    std::ofstream(dir + "/b.txt") << "12345";
    fs::create_directories(dir + "/sub");
    // The target of a symlink is relative to the directory that holds the link, so this one points
    // to the b.txt beside it.
    fs::create_symlink("b.txt", dir + "/link");
    auto s = session();
    ASSERT_EQ(s->connect(), "end:2");
    EXPECT_TRUE(s->connection->isLoggedIn());
    EXPECT_EQ(s->connection->currentDirectory(), server->root);
    ASSERT_EQ(s->run(OperationCode::List, [&] { return s->connection->List(dir); }), "end:6");
    EXPECT_TRUE(s->log->contains("sent:LIST " + dir));
    Listing listing;
    s->connection->GetListing(listing);
    std::map<std::string, std::pair<std::uint32_t, std::int64_t>> seen;
    for (const auto& [index, e] : listing)
        seen[e.name] = {index, e.size};
    // The four are "..", "sub", "b.txt" and "link". The parent entry is part of a listing although
    // the test never made it.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[".."].first, kParentIndex);
    // Index ranges tell the kinds apart: directories start at kFirstDirectoryIndex and files at
    // kFirstFileIndex. "sub" is the only directory here, so its index is exact. "b.txt" shares the
    // file range with "link" and their order is not fixed, so only the lower bound is checked.
    EXPECT_EQ(seen["sub"].first, kFirstDirectoryIndex);
    EXPECT_GE(seen["b.txt"].first, kFirstFileIndex);
    EXPECT_EQ(seen["b.txt"].second, 5);
    EXPECT_TRUE(seen.count("link"));

    // A directory that cannot be opened lists as ".." alone.
    ASSERT_EQ(s->run(OperationCode::List, [&] { return s->connection->List(dir + "/none"); }),
              "end:6");
    s->connection->GetListing(listing);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.begin()->second.name, "..");
    EXPECT_TRUE(s->log->contains("received:ls " + dir + "/none: no such file or directory"));
}

TEST_F(SftpServerTest, ListingsTellLinksToDirectoriesAndCountWhatTheyLeaveOut) {
    // Links to directories were listed as files (a copy then failed in
    // mid-tree); "a\\b" was left out, and so, without a word, was a name
    // no path can hold.
    std::ofstream(dir + "/notes ") << "with a blank";
    std::ofstream(dir + "/a\\b") << "backslash";
    std::ofstream(dir + "/new\nline") << "x";
    fs::create_directories(dir + "/sub");
    // The three links cover the cases the listing has to tell apart: a target that is a directory,
    // one that is a file whose name ends in a blank, and one that does not exist.
    fs::create_symlink("sub", dir + "/to dir");
    fs::create_symlink("notes ", dir + "/to file");
    fs::create_symlink("missing", dir + "/dangling");
    auto s = session();
    ASSERT_EQ(s->connect(), "end:2");
    CConnection& c = *s->connection;
    ASSERT_EQ(s->run(OperationCode::List, [&] { return c.List(dir); }), "end:6");
    Listing listing;
    c.GetListing(listing);
    std::map<std::string, FileDetails> byName;
    for (const auto& [index, e] : listing)
        byName[e.name] = e;
    // Eight names are on offer, counting "..", and the one with the line break is left out, which
    // leaves seven.
    EXPECT_EQ(byName.size(), 7u);
    EXPECT_GE(byName["notes "].index, kFirstFileIndex);
    // "with a blank" is 12 bytes long. Finding the entry under "notes " also shows that the
    // trailing blank of the name was kept.
    EXPECT_EQ(byName["notes "].size, 12);
    EXPECT_GE(byName["a\\b"].index, kFirstFileIndex);
    // A link to a directory gets an index from the directory range and carries both flags, so code
    // that looks only at the index treats it as a directory too.
    EXPECT_LT(byName["to dir"].index, kFirstFileIndex);
    EXPECT_TRUE(byName["to dir"].is_link && byName["to dir"].is_directory);
    // A dangling link has no target to ask, so it counts as a file, like the link that leads to
    // one.
    for (const char* name : {"to file", "dangling"}) {
        EXPECT_GE(byName[name].index, kFirstFileIndex) << name;
        EXPECT_TRUE(byName[name].is_link && !byName[name].is_directory) << name;
    }
    const ListingLeftOut leftOut = c.listingLeftOut();
    EXPECT_EQ(leftOut.count, 1u);
    EXPECT_EQ(leftOut.first, "new\nline");
    EXPECT_TRUE(s->log->contains("received:1 listing line was left out, the first: new\nline"));

    // "\\" is no separator: the file of that name goes, not "a/b".
    ASSERT_EQ(s->run(OperationCode::ChangeDirectory, [&] { return c.ChangeDirectory(dir); }),
              "end:9");
    ASSERT_EQ(s->run(OperationCode::DeleteFile, [&] { return c.DeleteFile("a\\b"); }), "end:12");
    EXPECT_FALSE(fs::exists(dir + "/a\\b"));
}

TEST_F(SftpServerTest, UploadAndDownloadWithResume) {
    auto s = session();
    ASSERT_EQ(s->connect(), "end:2");
    // The extra 123 bytes keep the size off any round block boundary, so the last piece of the
    // transfer is a short one.
    const std::string data = pattern(3 * 1024 * 1024 + 123, 1);
    ASSERT_EQ(s->upload(dir + "/big.bin", data, 0), "end:8");
    EXPECT_EQ(fileText(dir + "/big.bin"), data) << "byte for byte";
    EXPECT_TRUE(s->log->contains("sent:PUT " + dir + "/big.bin"));

    std::string outcome;
    EXPECT_EQ(s->download(dir + "/big.bin", 0, outcome), data);
    EXPECT_EQ(outcome, "end:7");
    EXPECT_EQ(s->connection->transferredBytes(), static_cast<std::int64_t>(data.size()));
    // Starting at 1000001 leaves 3145851 - 1000001 = 2145850 bytes. The odd offset would show a
    // resume that rounds to a block.
    EXPECT_EQ(s->download(dir + "/big.bin", 1000001, outcome), data.substr(1000001));
    EXPECT_EQ(outcome, "end:7");

    // A resumed upload neither creates nor truncates: it writes from 1000 on.
    std::ofstream(dir + "/resume.bin") << std::string(2000, 'a');
    // 500 bytes written at 1000 cover 1000 to 1499. The 500 old bytes from 1500 on must survive,
    // which a truncating open would lose.
    ASSERT_EQ(s->upload(dir + "/resume.bin", std::string(500, 'B'), 1000), "end:8");
    EXPECT_EQ(fileText(dir + "/resume.bin"),
              std::string(1000, 'a') + std::string(500, 'B') + std::string(500, 'a'));

    EXPECT_EQ(s->download(dir + "/missing", 0, outcome), "");
    // A failed open reports code 0 with the bare reason, while the directory commands carry the
    // SFTP status, such as 2 for a missing file, and name the command in the text.
    EXPECT_EQ(outcome, "error:7:0,no such file or directory");
    EXPECT_TRUE(s->log->contains("received:open " + dir + "/missing: no such file or directory"));
    // An upload from offset 0 creates the file but not the directories above it.
    ASSERT_EQ(s->upload(dir + "/nodir/x", "x", 0), "error:8:0,no such file or directory");
}

TEST_F(SftpServerTest, DirectoryCommandsAndTheirRefusals) {
    std::ofstream(dir + "/file") << "x";
    std::ofstream(dir + "/old") << "y";
    fs::create_directories(dir + "/gone");
    auto s = session();
    ASSERT_EQ(s->connect(), "end:2");
    CSFTPConnection& c = *s->connection;
    // The commands below use bare names, which are resolved against this directory. The full paths
    // in the expected log lines depend on it.
    ASSERT_EQ(s->run(OperationCode::ChangeDirectory, [&] { return c.ChangeDirectory(dir); }),
              "end:9");
    // The cases run in order on one connection and build on each other: "gone" is removed and then
    // missing, and "old" becomes "renamed", which chmod then changes. Moving or dropping a case
    // changes what later ones should see. An empty logLine means that no log line is checked.
    struct Case {
        const char* name;
        OperationCode op;
        std::function<bool()> start;
        std::string outcome;
        std::string logLine;
    } cases[] = {
        {"mkdir", OperationCode::MakeDirectory, [&] { return c.MakeDirectory("new"); }, "end:10",
         "sent:MKDIR " + dir + "/new"},
        // Without the mend a refused command ended with the end event.
        {"mkdir existing", OperationCode::MakeDirectory, [&] { return c.MakeDirectory("new"); },
         "error:10:4,mkdir " + dir + "/new: failure", "received:mkdir " + dir + "/new: failure"},
        {"rmdir", OperationCode::RemoveDirectory, [&] { return c.RemoveDirectory("gone"); },
         "end:11", "sent:RMDIR " + dir + "/gone"},
        {"rmdir missing", OperationCode::RemoveDirectory, [&] { return c.RemoveDirectory("gone"); },
         "error:11:2,rmdir " + dir + "/gone: no such file or directory", ""},
        {"rm", OperationCode::DeleteFile, [&] { return c.DeleteFile("file"); }, "end:12",
         "sent:RM " + dir + "/file"},
        {"rm missing", OperationCode::DeleteFile, [&] { return c.DeleteFile("file"); },
         "error:12:2,rm " + dir + "/file: no such file or directory", ""},
        {"mv", OperationCode::Rename, [&] { return c.Rename("old", "renamed"); }, "end:15",
         "sent:MV " + dir + "/old => " + dir + "/renamed"},
        {"mv missing", OperationCode::Rename, [&] { return c.Rename("old", "x"); },
         "error:15:2,rename " + dir + "/old->" + dir + "/x: no such file or directory", ""},
        {"chmod", OperationCode::Chmod, [&] { return c.Chmod("640", "renamed"); }, "end:17",
         "sent:CHMOD 640 " + dir + "/renamed"},
        {"chmod missing", OperationCode::Chmod, [&] { return c.Chmod("640", "nothing"); },
         "error:17:2,chmod 640 " + dir + "/nothing: no such file or directory", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(s->run(k.op, k.start), k.outcome);
        if (!k.logLine.empty()) {
            EXPECT_TRUE(s->log->contains(k.logLine));
        }
    }
    EXPECT_TRUE(fs::is_directory(dir + "/new"));
    EXPECT_FALSE(fs::exists(dir + "/gone"));
    EXPECT_FALSE(fs::exists(dir + "/file"));
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/renamed").c_str(), &st), 0);
    // The mode "640" is read as octal, so owner read and write plus group read must be set on the
    // server's file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Names that are no entries are refused before anything is sent.
    EXPECT_FALSE(c.MakeDirectory(".."));
    // "9" is no octal digit, so the call returns false although "renamed" exists.
    EXPECT_FALSE(c.Chmod("9", "renamed"));
}

TEST_F(SftpServerTest, EncryptedKeyTakesThePasswordAsItsPassphrase) {
    auto good = session(
        true, {{"keyfile", server->encryptedKey}, {"password", SshdServer::kKeyPassphrase}});
    EXPECT_EQ(good->connect(), "end:2");
    auto bad = session(true, {{"keyfile", server->encryptedKey}, {"password", "wrong"}});
    const std::string outcome = bad->connect();
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The
    // wording after the code is checked separately.
    EXPECT_EQ(outcome.rfind("error:2:", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("wrong passphrase"), std::string::npos) << outcome;
    EXPECT_FALSE(bad->connection->isConnected());
}

TEST_F(SftpServerTest, HostKeyQuestions) {
    const std::string fingerprint = fingerprintOf(server->hostKey + ".pub");
    // An empty fingerprint would be found in any text and make the searches below pass for
    // nothing, so its form is checked first.
    ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u);

    // Nobody to ask: refused, with the fingerprint and how to trust it.
    {
        auto s = session(false);
        const std::string outcome = s->connect();
        EXPECT_EQ(outcome.rfind("error:2:530,", 0), 0u) << outcome << " (refused for good)";
        EXPECT_NE(outcome.find(fingerprint), std::string::npos) << outcome;
        EXPECT_NE(outcome.find("is not known"), std::string::npos) << outcome;
        EXPECT_NE(outcome.find(knownHosts), std::string::npos) << outcome;
    }
    // Records the questions put to a prompter. The lock guards the recording because the prompter
    // may be called from another thread; the test reads the list once connect() has returned. The
    // prompter keeps a reference, so an Asked has to be declared before its session and so outlive
    // it.
    struct Asked {
        std::mutex mutex;
        std::vector<HostKeyQuestion> questions;
    };
    // Builds a prompter that notes the question and replies at once with a fixed answer. The lock
    // is released before reply runs, so nothing the reply sets off happens while it is held.
    auto answering = [](Asked& asked, HostKeyAnswer answer) {
        return [&asked, answer](const HostKeyQuestion& q, HostKeyReply reply) {
            {
                std::lock_guard lock(asked.mutex);
                asked.questions.push_back(q);
            }
            reply(answer);
        };
    };
    // Accepted with store_key 0: connects, nothing stored.
    {
        Asked asked;
        auto s = session(false, {{"store_key", "0"}});
        s->connection->SetHostKeyPrompter(answering(asked, HostKeyAnswer::Yes));
        EXPECT_EQ(s->connect(), "end:2");
        ASSERT_EQ(asked.questions.size(), 1u);
        EXPECT_FALSE(asked.questions[0].changed);
        EXPECT_EQ(asked.questions[0].fingerprint, fingerprint);
        EXPECT_EQ(fileText(knownHosts), "");
    }
    // store_key 0 in the system profile of the connection's own store, not
    // the process's: nothing stored (the process's store said to store it).
    {
        Asked asked;
        const std::filesystem::path base = home.filePath("own-store").toStdString();
        Configuration own(base, base / "keys");
        own.GetProfile("system", false)->Set("store_key", "0");
        SftpSession s(*server, knownHosts, false, {}, own);
        s.connection->SetHostKeyPrompter(answering(asked, HostKeyAnswer::Yes));
        EXPECT_EQ(s.connect(), "end:2");
        EXPECT_EQ(asked.questions.size(), 1u);
        EXPECT_EQ(fileText(knownHosts), "");
    }
    // Accepted with store_key set: stored, and the next connection asks nothing.
    {
        Asked asked;
        // No store_key is passed here, so the stored configuration decides, and the accepted key
        // is written to known_hosts.
        auto s = session(false);
        s->connection->SetHostKeyPrompter(answering(asked, HostKeyAnswer::Yes));
        EXPECT_EQ(s->connect(), "end:2");
        EXPECT_EQ(asked.questions.size(), 1u);
        // This session has no prompter, and an unknown key without one is refused, as the first
        // block shows. That it connects proves the key was read back from known_hosts.
        auto again = session(false);
        EXPECT_EQ(again->connect(), "end:2");
    }
    // A changed key: another key of the same type is on file.
    const std::string other = SshdServer::readText(server->clientKey + ".pub");
    // Builds a known_hosts entry for this server with the wrong key. Cutting at the last blank
    // drops the comment from the public key line, leaving the type and the key. The address is
    // written as "[host]:port", the form OpenSSH uses for ports other than 22.
    const std::string forged =
        "[127.0.0.1]:" + std::to_string(server->port) + " " + other.substr(0, other.rfind(' '));
    // Truncating also removes the right key stored by the block above, so the wrong one is the
    // only entry left.
    std::ofstream(knownHosts, std::ios::trunc) << forged << "\n";
    {
        // With nobody to ask, a changed key fails the connect, and the message has to tell the
        // user how to remove the old entry.
        auto s = session(false);
        const std::string outcome = s->connect();
        EXPECT_NE(outcome.find("does not match"), std::string::npos) << outcome;
        EXPECT_NE(outcome.find("ssh-keygen -R"), std::string::npos) << outcome;
    }
    {
        // No: connects without updating, so the warning comes back next time.
        Asked asked;
        auto s = session(false);
        s->connection->SetHostKeyPrompter(answering(asked, HostKeyAnswer::No));
        EXPECT_EQ(s->connect(), "end:2");
        ASSERT_EQ(asked.questions.size(), 1u);
        EXPECT_TRUE(asked.questions[0].changed);
        EXPECT_NE(asked.questions[0].text.find("WARNING - POTENTIAL SECURITY BREACH!"),
                  std::string::npos);
        EXPECT_NE(asked.questions[0].text.find("cached in " + knownHosts), std::string::npos);
        EXPECT_TRUE(s->log->contains("sent:WARNING - POTENTIAL SECURITY BREACH!"));
        EXPECT_EQ(fileText(knownHosts), forged + "\n");
    }
    {
        Asked asked;
        auto s = session(false);
        // Unlike No, which connects without storing the key, Cancel gives up the connect.
        s->connection->SetHostKeyPrompter(answering(asked, HostKeyAnswer::Cancel));
        EXPECT_EQ(s->connect().rfind("error:2:", 0), 0u);
    }
    {
        // Yes with store_key 0: connects, and the old key stays.
        Asked asked;
        auto s = session(false, {{"store_key", "0"}});
        s->connection->SetHostKeyPrompter(answering(asked, HostKeyAnswer::Yes));
        EXPECT_EQ(s->connect(), "end:2");
        EXPECT_EQ(fileText(knownHosts), forged + "\n");
    }
    {
        // Yes replaces the old key.
        Asked asked;
        auto s = session(false);
        s->connection->SetHostKeyPrompter(answering(asked, HostKeyAnswer::Yes));
        EXPECT_EQ(s->connect(), "end:2");
        EXPECT_EQ(fileText(knownHosts).find(forged), std::string::npos);
        // No prompter again: this connects only if the replaced entry now matches the server's
        // key.
        auto again = session(false);
        EXPECT_EQ(again->connect(), "end:2");
    }
}

// Trusting a changed key rewrites known_hosts: whole or not at all, with
// the other hosts' entries and the file's mode kept.
TEST_F(SftpServerTest, ChangedKeyReplacesKnownHostsWholeOrNotAtAll) {
    std::string others;
    // Sixty lines of about 80 bytes make well over 4 KB, so a rewrite of the file must run into
    // the 1 KiB limit set below, and a partial one would visibly lack entries.
    for (int i = 0; i < 60; ++i)
        others += "host" + std::to_string(i) +
                  ".example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBdzCkYJ0Dy2Y6kDr0lXOMRBhd7b8H\n";
    const std::string other = SshdServer::readText(server->clientKey + ".pub");
    const std::string forged =
        "[127.0.0.1]:" + std::to_string(server->port) + " " + other.substr(0, other.rfind(' '));
    const std::string original = others + forged + "\n";
    std::ofstream(knownHosts) << original;
    ASSERT_EQ(::chmod(knownHosts.c_str(), 0644), 0);
    const auto yes = [](const HostKeyQuestion&, HostKeyReply reply) { reply(HostKeyAnswer::Yes); };
    // Lists the directory of known_hosts, so that a temporary file left over from a rewrite shows
    // up as a second name.
    const auto filesBeside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::path(knownHosts).parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    };
    {
        // A full disk, as far as this process goes: no file grows past 1 KiB.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        // Only the soft limit is lowered. An unprivileged process may raise it again up to the
        // hard limit, but could not undo a lowered hard limit.
        small.rlim_cur = 1024;
        // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write fails with EFBIG instead and the connection gets an error to
        // handle.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        auto s = session(false);
        s->connection->SetHostKeyPrompter(yes);
        // The limit holds for the whole process, so it is set just before the connect and lifted
        // right after it, ahead of the checks. The sshd is a process of its own that was already
        // running and is not affected.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string outcome = s->connect();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        // Failing to store the key does not fail the connect. The user accepted the key, so the
        // problem is only reported in the log.
        EXPECT_EQ(outcome, "end:2");
        EXPECT_EQ(fileText(knownHosts), original);
        EXPECT_TRUE(s->log->contains("sent:Could not store the host key in " + knownHosts + ": "));
        EXPECT_EQ(filesBeside(), std::vector<std::string>{"known_hosts"});
    }
    {
        auto s = session(false);
        s->connection->SetHostKeyPrompter(yes);
        EXPECT_EQ(s->connect(), "end:2");
        // Only the entry of this server is exchanged. The other sixty lines must be there byte for
        // byte and in the same order.
        EXPECT_EQ(fileText(knownHosts), others + server->knownHostsLine());
        struct stat st {};
        ASSERT_EQ(::stat(knownHosts.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(filesBeside(), std::vector<std::string>{"known_hosts"});
    }
}

TEST_F(SftpServerTest, AbortInMidDownloadLeavesTheConnectionUsable) {
    // 20 MiB is far more than the one read of at most 10000 bytes below, so the download is still
    // under way when it is aborted.
    std::ofstream(dir + "/big.bin", std::ios::binary) << pattern(20 * 1024 * 1024, 2);
    auto s = session();
    ASSERT_EQ(s->connect(), "end:2");
    // The outcome is searched from this position on, so only events after the login count.
    const std::size_t mark = s->log->size();
    ASSERT_TRUE(s->connection->OpenRead(dir + "/big.bin", 0));
    std::vector<char> buffer(10000);
    ASSERT_GT(s->connection->Read(buffer), 0);
    s->connection->Abort();
    EXPECT_EQ(s->log->outcome(OperationCode::Download, mark), "cancel:7");
    EXPECT_TRUE(s->log->contains("sent:Cancelling operation..."));
    // After an abort a read gives 0, as at the end of a file, so a caller's read loop stops by
    // itself. The reason is found in the events.
    EXPECT_EQ(s->connection->Read(buffer), 0);
    // Replies to the abandoned reads are still arriving; none may be taken
    // for the next requests.
    ASSERT_EQ(s->run(OperationCode::List, [&] { return s->connection->List(dir); }), "end:6");
    Listing listing;
    s->connection->GetListing(listing);
    // The two entries are ".." and "big.bin". A late data reply mistaken for a listing reply would
    // break this count or the outcome above.
    EXPECT_EQ(listing.size(), 2u);
    // No ChangeDirectory came before, so "after" is made in the login directory and not in this
    // test's own one.
    ASSERT_EQ(
        s->run(OperationCode::MakeDirectory, [&] { return s->connection->MakeDirectory("after"); }),
        "end:10");
    std::string outcome;
    // A full download on the same connection shows that no read state is left over from the
    // aborted one.
    EXPECT_EQ(s->download(dir + "/big.bin", 0, outcome).size(), 20u * 1024 * 1024);
    EXPECT_EQ(outcome, "end:7");
}

TEST_F(SftpServerTest, ServerGoneInMidTransferFailsTheTransfer) {
    std::ofstream(dir + "/big.bin", std::ios::binary) << pattern(20 * 1024 * 1024, 3);
    auto s = session();
    ASSERT_EQ(s->connect(), "end:2");
    const std::size_t mark = s->log->size();
    ASSERT_TRUE(s->connection->OpenRead(dir + "/big.bin", 0));
    std::vector<char> buffer(10000);
    ASSERT_GT(s->connection->Read(buffer), 0);
    // Just the session processes are killed. The listening server is shared by the suite and has
    // to go on for the other tests.
    for (int pid : server->sessionPids())
        ::kill(pid, SIGKILL);
    std::size_t total = 0;
    while (int n = s->connection->Read(buffer))
        total += static_cast<std::size_t>(n);
    EXPECT_LT(total, 20u * 1024 * 1024);
    // The reads end with 0 here just as they do at the end of a file, so the outcome after closing
    // is what tells a lost connection from a finished transfer.
    s->connection->CloseTransfer();
    const std::string outcome = s->log->outcome(OperationCode::Download, mark);
    EXPECT_EQ(outcome.rfind("error:7:", 0), 0u) << outcome;
    EXPECT_FALSE(s->connection->isConnected());
}

TEST(SftpFallback, RefusedSubsystemRunsTheServerProgram) {
    unsetenv("SSH_AUTH_SOCK");
    if (!SshdServer::userHasShell())
        GTEST_SKIP() << "the login user has no shell to run the fallback command";
    test::SshdOptions options;
    // Without the subsystem the server turns down the usual request, and the client has to start
    // the SFTP server program as a command. That needs an account with a working shell, hence the
    // skip above.
    options.subsystem = false;
    SshdServer server(options);
    ASSERT_TRUE(server.started()) << server.output();
    QTemporaryDir home;
    SftpSession s(server, home.filePath("known_hosts").toStdString());
    ASSERT_EQ(s.connect(), "end:2");
    EXPECT_TRUE(s.log->contains("refused the sftp subsystem"));
    std::ofstream(server.root + "/f") << "x";
    ASSERT_EQ(s.run(OperationCode::List, [&] { return s.connection->List(server.root); }), "end:6");
    Listing listing;
    s.connection->GetListing(listing);
    EXPECT_EQ(listing.size(), 2u);
}

// An idle session sends SSH keep-alives when the profile asks for them;
// sshd logs each one it receives at DEBUG3.
TEST(SftpKeepAlive, IdleSessionSendsKeepAlivesWhenAsked) {
    unsetenv("SSH_AUTH_SOCK");
    test::SshdOptions options;
    options.logLevel = "DEBUG3";
    SshdServer server(options);
    ASSERT_TRUE(server.started()) << server.output();
    // Counts the keep-alive messages in the server's whole output so far. Both passes use the same
    // server and its output keeps growing, so only the difference between two counts means
    // anything.
    const auto received = [&server] {
        const std::string out = server.output();
        std::size_t n = 0;
        for (std::size_t at = out.find("SSH2_MSG_IGNORE"); at != std::string::npos;
             at = out.find("SSH2_MSG_IGNORE", at + 1))
            ++n;
        return n;
    };
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "keep-alives on" : "keep-alives off");
        QTemporaryDir home;
        SftpSession s(server, home.filePath("known_hosts").toStdString(), true,
                      {{"connect.keep_alives", on ? "1" : "0"},
                       {"connect.keep_alive_timeout", "1"},
                       {"connect.keep_alive_duration", "1"}});
        ASSERT_EQ(s.connect(), "end:2");
        // Taken after the login, so that messages sent while connecting are not counted as
        // keep-alives.
        const std::size_t before = received();
        // The test sends nothing during this time, so a new message can only come from the
        // connection itself. The pass without keep-alives demands an unchanged count, the other at
        // least one more.
        std::this_thread::sleep_for(std::chrono::milliseconds(2600));
        if (on) {
            EXPECT_GE(received(), before + 1) << server.output();
        } else {
            EXPECT_EQ(received(), before);
        }
        EXPECT_TRUE(s.connection->isLoggedIn());
    }
}

// A listing that cannot be had whole fails, so that no caller takes the
// names it lacks for deleted ones; entries that do not read are named in
// the log. The listings come from a scripted server behind sshd.
TEST(SftpScriptedListing, ListingsThatCannotBeWholeFailAndLeftOutNamesAreLogged) {
    unsetenv("SSH_AUTH_SOCK");
    if (!SshdServer::userHasShell())
        GTEST_SKIP() << "the login user has no shell to run the subsystem";
    test::SshdOptions options;
    options.subsystemCommand = TARN_SCRIPTED_SFTP_SERVER;
    SshdServer server(options);
    ASSERT_TRUE(server.started()) << server.output();
    QTemporaryDir home;
    SftpSession s(server, home.filePath("known_hosts").toStdString());
    ASSERT_EQ(s.connect(), "end:2");
    struct Case {
        std::string directory;
        std::string outcome;
        std::string logged;
        // Must match in the listing's own order. For a listing that fails it is empty, so the
        // names read before the failure may not be handed out.
        std::vector<std::string> names; // of a complete listing
    };
    const Case cases[] = {
        {"/fails",
         "error:6:3,ls /fails: permission denied",
         "received:ls /fails: permission denied",
         {}},
        {"/huge", "error:6:0,Listing too large: more than 64 MiB of names", "", {}},
        {"/odd",
         "end:6",
         "received:1 listing line was left out, the first: garbage",
         {"a.txt", "b\\c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        // The cases share one log, and both "/fails" and "/odd" look for a line in it. Searching
        // from the mark keeps a line of an earlier case from passing for this one.
        const std::size_t mark = s.log->size();
        EXPECT_EQ(s.run(OperationCode::List, [&] { return s.connection->List(c.directory); }),
                  c.outcome);
        EXPECT_TRUE(c.logged.empty() || s.log->contains(c.logged, mark)) << c.logged;
        Listing listing;
        s.connection->GetListing(listing);
        std::vector<std::string> names;
        for (const auto& [index, e] : listing)
            names.push_back(e.name);
        EXPECT_EQ(names, c.names);
        // A failed listing ends the operation but not the session, and the next case relies on
        // that.
        EXPECT_TRUE(s.connection->isLoggedIn());
    }
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// Password and keyboard-interactive logins, against the libssh test server.
TEST(SftpPasswordLogin, PasswordThenKeyboardInteractiveAnsweredWithThePassword) {
    unsetenv("SSH_AUTH_SOCK");
    // The logins field holds the methods expected to have let the user in. It stays empty for the
    // wrong password, because a failed attempt is not listed.
    struct Case {
        const char* name;
        bool keyboardOnly;
        std::string password;
        std::string outcome;
        std::vector<std::string> logins;
    } cases[] = {
        {"password", false, "secret", "end:2", {"password"}},
        {"keyboard-interactive", true, "secret", "end:2", {"keyboard-interactive"}},
        {"wrong password",
         false,
         "guess",
         "error:2:530,Error connecting: Authentication failed for tester",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PasswordSshServer server("tester", "secret", c.keyboardOnly);
        ASSERT_TRUE(server.started());
        QTemporaryDir home;
        const std::string knownHosts = home.filePath("known_hosts").toStdString();
        // The server's key is put on file before connecting, so no host key question gets in the
        // way of the login being tested.
        std::ofstream(knownHosts) << server.knownHostsLine();
        auto profile = makeRef<ServerConfiguration>();
        profile->Set("connect_type", "3");
        profile->Set("server", "127.0.0.1");
        profile->Set("port", std::to_string(server.port));
        profile->Set("user", "tester");
        profile->Set("password", c.password);
        auto connection = makeRef<CSFTPConnection>(profile.get(), Configuration::Instance());
        connection->SetKnownHostsFile(knownHosts);
        auto log = makeRef<test::EventLog>();
        connection->AddListener(log.get());
        // Connect returning true means only that the connect has started. Whether the login worked
        // is read from the event log.
        ASSERT_TRUE(connection->Connect());
        EXPECT_EQ(log->outcome(OperationCode::Connect, 0), c.outcome);
        EXPECT_EQ(server.logins(), c.logins);
        if (c.outcome == "end:2") {
            EXPECT_EQ(connection->currentDirectory(), "/srv");
        }
        // The listener is removed after the disconnect, so it still receives the events of that
        // step.
        connection->Disconnect();
        connection->RemoveListener(log.get());
    }
}

// Here the connect produces two events: an error about the home directory and then the normal end.
// The session stays logged in with "." as its directory, so a listener may not treat the error as
// the end of the connect.
TEST(SftpHome, UnresolvedHomeLeavesTheConnectionInDot) {
    test::PasswordSshServer server("tester", "secret", false, true);
    ASSERT_TRUE(server.started());
    QTemporaryDir home;
    const std::string knownHosts = home.filePath("known_hosts").toStdString();
    std::ofstream(knownHosts) << server.knownHostsLine();
    auto profile = makeRef<ServerConfiguration>();
    profile->Set("server", "127.0.0.1");
    profile->Set("port", std::to_string(server.port));
    profile->Set("user", "tester");
    profile->Set("password", "secret");
    auto connection = makeRef<CSFTPConnection>(profile.get(), Configuration::Instance());
    connection->SetKnownHostsFile(knownHosts);
    auto log = makeRef<test::EventLog>();
    connection->AddListener(log.get());
    ASSERT_TRUE(connection->Connect());
    const std::string error = "error:2:0,Unable to resolve home directory";
    EXPECT_EQ(log->outcome(OperationCode::Connect, 0), error);
    const auto lines = log->lines();
    // The search from 0 stops at the error, so the end event has to be looked for from the next
    // line on. If the error is at index 5, the second search starts at 6.
    const auto at = std::find(lines.begin(), lines.end(), error) - lines.begin();
    EXPECT_EQ(log->outcome(OperationCode::Connect, static_cast<std::size_t>(at) + 1), "end:2")
        << "the connect still completes";
    EXPECT_TRUE(connection->isLoggedIn());
    EXPECT_EQ(connection->currentDirectory(), ".");
    connection->Disconnect();
    connection->RemoveListener(log.get());
}

// A server that takes the TCP connection and says nothing keeps the connect
// running. A call from a thread that runs an event loop is refused at once,
// in words; it used to wait out the 5 s gate on that loop and then fail
// without a word.
TEST(SftpGate, BusyConnectionRefusesACallFromAnEventLoopAtOnce) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind lets the system choose a free one. getsockname then writes
    // the chosen port back into address, where the profile below takes it from.
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto profile = makeRef<ServerConfiguration>();
    profile->Set("server", "127.0.0.1");
    profile->Set("port", std::to_string(ntohs(address.sin_port)));
    profile->Set("user", "tester");
    profile->Set("password", "secret");
    auto connection = makeRef<CSFTPConnection>(profile.get(), Configuration::Instance());
    auto log = makeRef<test::EventLog>();
    connection->AddListener(log.get());
    ASSERT_TRUE(connection->Connect());
    pollfd p{listener, POLLIN, 0};
    // Waits up to 10 s for the client's TCP connection, so that accept cannot block for ever. From
    // then on the client waits for a greeting that never comes, and the connection stays busy.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    EventLoopThread loop("caller");
    loop.start();
    // Starts out true, so the check below fails unless the call really ran on the loop's thread
    // and was refused.
    bool started = true;
    loop.invoke([&] { started = connection->KeepAlive(); });
    EXPECT_FALSE(started);
    EXPECT_TRUE(log->contains(std::string("error:14:0,") + sftptext::kBusy));

    ::close(peer);
    ::close(listener);
    // Both sockets are already closed at this point, so the pending connect sees its stream end
    // and need not be waited out.
    connection->Disconnect();
    connection->RemoveListener(log.get());
}

// Hands the connection's last reference away from inside its connect
// error, on the connection's own thread.
class DropOnError : public test::EventLog {
public:
    explicit DropOnError(Ref<CSFTPConnection>& held) : held_(held) {}
    void OnError(CConnection& c, OperationCode op, int code, const std::string& text) override {
        // The event is logged first, while the connection is certain to exist. After the reset
        // below c may be gone, so nothing may use it from there on.
        EventLog::OnError(c, op, code, text);
        held_.reset();
    }

private:
    // Refers to the test's own variable, not to a copy. A copy would add a reference, and
    // resetting it would leave the connection alive.
    Ref<CSFTPConnection>& held_;
};

TEST(SftpLifetime, LastReferenceDroppedDuringTheConnectionsOwnEvent) {
    // Deleted there, the connection waited for its own thread to end.
    for (const bool madeOnMainThread : {true, false}) {
        SCOPED_TRACE(madeOnMainThread ? "made on the main thread"
                                      : "made on a thread without a loop, since ended");
        auto profile = makeRef<ServerConfiguration>();
        profile->Set("connect_type", "3");
        profile->Set("server", "127.0.0.1");
        profile->Set("port", std::to_string(test::freeLocalPort())); // nobody listens
        profile->Set("user", "nobody");
        Ref<CSFTPConnection> connection;
        const auto make = [&] {
            connection = makeRef<CSFTPConnection>(profile.get(), Configuration::Instance());
        };
        // In the second pass the thread that made the connection has ended before Connect is
        // called, so the cleanup cannot depend on that thread.
        if (madeOnMainThread)
            make();
        else
            std::thread(make).join();
        ASSERT_TRUE(connection->LoadSettings());
        auto listener = makeRef<DropOnError>(connection);
        connection->AddListener(listener.get());
        // The listener resets the shared variable from another thread, possibly before Connect has
        // returned. Calling through a plain pointer fetched beforehand keeps this thread from
        // reading the variable at the same time.
        CSFTPConnection* raw = connection.get();
        ASSERT_TRUE(raw->Connect());
        // The connection holds the listener: one reference left means it is gone.
        EXPECT_TRUE(test::processEventsUntil([&] { return listener->GetRefCount() == 1; }, 20000));
        // The connection no longer exists here, so only the listener may be asked. Its own
        // reference keeps the log alive.
        EXPECT_TRUE(listener->contains("error:2:"));
    }
}

} // namespace
} // namespace tarn
