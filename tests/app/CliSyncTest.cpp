// tarn-cli sync and find: the first-run confirmation, the plan of a dry
// run, the state file, and a second run that changes nothing, between two
// local trees, local and pure-ftpd (MLSD, MFMT) and local and sshd.

#include "tests/app/CliRunner.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TextFiles.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Result = test::CliResult;

using test::lines;
using test::readAll;

// Sets both the access and the modification time, in whole seconds. Call it after the file is
// written and closed, as a later write would move the time again.
void setTime(const fs::path& p, std::int64_t t) {
    utimbuf times{static_cast<time_t>(t), static_cast<time_t>(t)};
    ::utime(p.c_str(), &times);
}

// Every entry below root: content and time of files, "<dir>" for
// directories (whose times a listing changes on some servers).
std::map<std::string, std::string> state(const fs::path& root) {
    // Keys are paths relative to root, so two trees in different places can be compared. The map
    // sorts them, so the order in which the directory is read does not matter.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // An entry of this name is left out at any depth, so it can exist on one side without
        // making two trees differ.
        if (e.path().filename() == ".owner")
            continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        // A file holding "alpha" becomes "alpha @1700000000" if that is its modification time.
        // Anything below a second is dropped, so two writes within the same second and with the
        // same text look alike.
        out[rel] =
            e.is_directory() ? "<dir>" : readAll(e.path()) + " @" + std::to_string(st.st_mtime);
    }
    return out;
}

// state() without the times, for comparing two sides whose files may be dated differently. The
// last " @" is the one state() added, so the same characters inside a file's text are kept.
// "<dir>" has none: rfind gives npos and substr keeps the whole string.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : state(root))
        out[k] = v.substr(0, v.rfind(" @"));
    return out;
}

// Each test gets fresh directories for its trees, the program's data and its home. The data
// directory lasts for the whole test, so a later run() finds the state an earlier one saved, and
// the first sync of a pair is a first run.
class CliSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid() && data.isValid() && home.isValid());
        base = work.path().toStdString();
        // Made here because an ofstream does not create directories, and the sftp test writes
        // known_hosts into this one.
        fs::create_directories(home.path().toStdString() + "/.ssh");
    }

    // Runs the program with its data and home directories inside the fixture, so neither the state
    // nor the known hosts of the user who runs the tests play a part. Relative names in args
    // resolve against work.
    Result run(QStringList args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARN_DATA_DIR", data.path());
        env.insert("HOME", home.path());
        env.remove("SSH_AUTH_SOCK");
        // Removed and not merely left alone: the environment starts as a copy of the test's own,
        // which may hold a value already.
        if (password.empty())
            env.remove("TARN_PASSWORD");
        else
            env.insert("TARN_PASSWORD", QString::fromStdString(password));
        // The extra options go in front, so they come before the command word.
        args = extra + args;
        return test::runCli(args, work.path(), env);
    }

    // A local source tree with a file, a directory and a nested file, a
    // little older than now.
    fs::path makeSource() {
        const fs::path source = base / "source";
        fs::create_directories(source / "dir" / "sub");
        std::ofstream(source / "a.txt") << "alpha";
        std::ofstream(source / "dir" / "sub" / "c.txt") << "charlie";
        // An hour back, so a file rewritten during the test gets a clearly different time even
        // when times are kept in whole seconds.
        const std::int64_t old = std::time(nullptr) - 3600;
        setTime(source / "a.txt", old);
        setTime(source / "dir" / "sub" / "c.txt", old);
        return source;
    }

    // A first run (confirmed), then a second one that changes nothing and
    // whose dry run prints nothing; then a change on each side.
    void twoRuns(const fs::path& source, const QString& destination,
                 const fs::path& destinationOnDisk) {
        // destination is what the program is given, a path or a URL; destinationOnDisk is the same
        // directory as the test sees it. Both must name the same place, or the comparisons look at
        // the wrong tree. An ASSERT in here leaves only this function, so nothing should follow
        // the call in a test.
        const QString src = QString::fromStdString(source.string());
        // --yes answers the first-run confirmation, which cannot be asked without a terminal. Only
        // contents are compared after it; the times are recorded below for the second run.
        Result r = run({"sync", src, destination, "--yes"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(contents(destinationOnDisk), contents(source));
        // Taken after the first run with times included, so a file that the second run copied
        // again with another time would show up even though its text is the same.
        const auto after = std::make_pair(state(source), state(destinationOnDisk));

        // The dry run goes first, while only the first run has touched the trees. An empty plan
        // here and the unchanged trees below check the same thing in two ways.
        r = run({"sync", src, destination, "--dry-run"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "") << "in step: no plan";
        r = run({"sync", src, destination});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(std::make_pair(state(source), state(destinationOnDisk)), after)
            << "the second run changes nothing";

        // One change on each side: new text in the source, a deletion in the destination. The
        // saved state is what lets the program tell a file deleted there from one that is new in
        // the source.
        std::ofstream(source / "a.txt") << "alpha, changed";
        fs::remove(destinationOnDisk / "dir" / "sub" / "c.txt");
        r = run({"sync", src, destination, "--dry-run"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The deletion runs towards the source, the side that still has c.txt, and the edit
        // towards the destination. The lines are compared in order, so a change in how a plan is
        // sorted fails here.
        EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                    "delete " + source.string() + "/dir/sub/c.txt",
                                    "copy \u2192 a.txt",
                                }));
        r = run({"sync", src, destination});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(fs::exists(source / "dir" / "sub" / "c.txt"));
        EXPECT_EQ(readAll(destinationOnDisk / "a.txt"), "alpha, changed");
        // Both changes are settled and recorded, so nothing is left to plan.
        r = run({"sync", src, destination, "--dry-run"});
        EXPECT_EQ(r.out, "");
    }

    QTemporaryDir work;
    QTemporaryDir data;
    QTemporaryDir home;
    fs::path base;
    // Set it before run(). While it is empty the program gets no TARN_PASSWORD at all.
    std::string password;
    // Options for each run() of a test, such as the key for sftp.
    QStringList extra;
};

TEST_F(CliSyncTest, AFirstRunThatDeletesNeedsYesAndTheStateFileKeepsTheLastRun) {
    const fs::path source = makeSource();
    const fs::path destination = base / "destination";
    // An empty directory and a file that exist only in the destination, so that a first run has
    // something to remove of both kinds.
    fs::create_directories(destination / "old dir");
    std::ofstream(destination / "only here.txt") << "x";
    const auto before = std::make_pair(state(source), state(destination));
    const QString src = QString::fromStdString(source.string());
    const QString dst = QString::fromStdString(destination.string());

    // The plan, one action a line, and nothing else on standard output.
    Result r = run({"sync", src, dst, "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Kept in a variable because the tree is changed before the comparison further down. The plan
    // belongs to the tree without "kept dir".
    const std::vector<std::string> plan = lines(r.out);
    const std::vector<std::string> expected = {
        "make directory " + destination.string() + "/dir",
        "make directory " + destination.string() + "/dir/sub",
        "copy \u2192 dir/sub/c.txt",
        "remove directory " + destination.string() + "/old dir",
        "copy \u2192 a.txt",
        "delete " + destination.string() + "/only here.txt",
    };
    // Only the entries the run names are deleted: what is inside a
    // destination-only directory is copied back.
    fs::create_directories(destination / "kept dir");
    std::ofstream(destination / "kept dir" / "inner.txt") << "inner";
    r = run({"sync", src, dst, "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the two added lines are looked for, since this plan also holds the lines of the earlier
    // one. The left arrow marks a copy into the source.
    const std::vector<std::string> withKept = lines(r.out);
    for (const std::string& line : {"make directory " + source.string() + "/kept dir",
                                    std::string("copy \u2190 kept dir/inner.txt")})
        EXPECT_NE(std::find(withKept.begin(), withKept.end(), line), withKept.end()) << r.out;
    // Has to go before the runs below, which are compared with the state taken at the start of the
    // test.
    fs::remove_all(destination / "kept dir");
    EXPECT_EQ(plan, expected) << r.out;

    // Without a terminal and without --yes: the deletions are listed and
    // nothing is done.
    r = run({"sync", src, dst});
    // A refusal for want of confirmation has its own exit code, apart from the 1 of a failed run
    // and the 2 of a bad argument.
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.err.find("only here.txt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("old dir"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    EXPECT_EQ(std::make_pair(state(source), state(destination)), before);
    // Neither the dry runs nor the refused run may leave a state file. If one did, the next run
    // would no longer count as a first run and would delete without asking.
    EXPECT_TRUE(QDir(data.path() + "/sync").isEmpty());

    r = run({"sync", src, dst, "--yes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(contents(destination), contents(source));
    // One state file per pair of roots, in the data directory.
    const QStringList states = QDir(data.path() + "/sync").entryList(QDir::Files);
    ASSERT_EQ(states.size(), 1);
    const std::string saved = readAll((data.path() + "/sync/" + states[0]).toStdString());
    // rfind with position 0 tests for a prefix. These are the words an SQLite database file begins
    // with.
    EXPECT_EQ(saved.rfind("SQLite format 3", 0), 0u);

    // The second run is no first run: it deletes a file removed on the
    // other side without asking.
    fs::remove(source / "a.txt");
    // No --yes this time: the saved state shows that a.txt was on both sides, so its absence from
    // the source is a deletion and not an unknown.
    r = run({"sync", src, dst});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(destination / "a.txt"));
}

TEST_F(CliSyncTest, BadStateFilesAndAMissingRootAreRefusedBeforeAnyChange) {
    const fs::path source = makeSource();
    fs::create_directories(base / "destination");
    const fs::path stateFile = base / "state";
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The first case names other roots than the run does. The other two name the right roots, so
    // only the time can be at fault: -5 is below the range and 4294967296, which is 2 to the 32nd,
    // is one past its end.
    const Case cases[] = {
        {"another pair", "source=/elsewhere\ndestination=/there\nlast_sync=5\n", "belongs to"},
        {"a negative time",
         "source=" + source.string() + "\ndestination=" + (base / "destination").string() +
             "\nlast_sync=-5\n",
         "holds no time"},
        {"past 32 bits",
         "source=" + source.string() + "\ndestination=" + (base / "destination").string() +
             "\nlast_sync=4294967296\n",
         "holds no time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(stateFile) << c.text;
        // With --yes the run cannot stop for want of confirmation, so the failure has to come from
        // the state file.
        const Result r = run({"sync", QString::fromStdString(source.string()),
                              QString::fromStdString((base / "destination").string()), "--state",
                              QString::fromStdString(stateFile.string()), "--yes"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // Had any of the runs gone ahead, a.txt would have been copied. The destination stays
        // empty through all the cases, so the check holds for each of them.
        EXPECT_FALSE(fs::exists(base / "destination" / "a.txt"));
    }
    // A root that is no directory plans nothing: it would delete the other side.
    Result missing = run({"sync", QString::fromStdString((base / "missing").string()),
                          QString::fromStdString(source.string()), "--dry-run"});
    EXPECT_EQ(missing.exitCode, 4) << missing.err;
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("no such directory"), std::string::npos) << missing.err;
    // A time past 2038 is read as the unsigned 32-bit number it is.
    std::ofstream(stateFile) << "source=" << source.string()
                             << "\ndestination=" << (base / "destination").string()
                             << "\nlast_sync=4000000000\n";
    // 4000000000 is above 2147483647, the largest signed 32-bit number, and below 4294967296, so
    // it is valid only when read as unsigned.
    const Result r = run({"sync", QString::fromStdString(source.string()),
                          QString::fromStdString((base / "destination").string()), "--state",
                          QString::fromStdString(stateFile.string()), "--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A time alone agrees on no entry: every source entry, older than that
    // time or not, is copied, none deleted.
    EXPECT_NE(r.out.find("copy \u2192 a.txt"), std::string::npos) << r.out;
    // The source files are an hour old and thus older than the time in the state file. Going by
    // the time alone, a file missing from the destination would look deleted there, and the plan
    // would remove it from the source.
    EXPECT_EQ(r.out.find("delete"), std::string::npos) << r.out;
    // One below and one above the range, then a number with something after it and one with a
    // blank before it: the whole argument has to be a number.
    for (const char* bad : {"-1", "101", "5x", " 5"}) {
        SCOPED_TRACE(bad);
        const Result refused = run({"sync", QString::fromStdString(source.string()),
                                    QString::fromStdString((base / "destination").string()),
                                    "--max-delete", bad, "--dry-run"});
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_NE(refused.err.find("--max-delete"), std::string::npos) << refused.err;
    }
}

TEST_F(CliSyncTest, TheBoundOnDeletionsStopsARunUntilItIsRaised) {
    const fs::path source = base / "source";
    const fs::path destination = base / "destination";
    fs::create_directories(source);
    fs::create_directories(destination);
    for (int i = 0; i < 12; ++i)
        std::ofstream(source / ("f" + std::to_string(i))) << i;
    const QString src = QString::fromStdString(source.string());
    const QString dst = QString::fromStdString(destination.string());
    // Works without --yes although it is a first run, because the destination is empty and there
    // is nothing to delete.
    ASSERT_EQ(run({"sync", src, dst}).exitCode, 0);
    // f0 to f10 go and f11 stays, so the next run would delete 11 of 12 files from the source.
    for (int i = 0; i < 11; ++i)
        fs::remove(destination / ("f" + std::to_string(i)));
    Result r = run({"sync", src, dst, "--dry-run"});
    EXPECT_EQ(r.exitCode, 1);
    // The exit code already says that the run would be stopped, yet all eleven deletions are
    // listed so that they can be judged.
    EXPECT_EQ(lines(r.out).size(), 11u) << "the plan is printed all the same";
    EXPECT_NE(r.err.find("would delete 11 of the 12"), std::string::npos) << r.err;
    r = run({"sync", src, dst});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Stopped before deleting"), std::string::npos) << r.err;
    // The run is stopped before the first deletion and not partway through, so even f0 is still
    // there.
    EXPECT_TRUE(fs::exists(source / "f0"));
    // 100 is the highest value taken, as 101 is refused in the test above. The refused run must
    // not have saved a new state, or the deletions would no longer be due here.
    r = run({"sync", src, dst, "--max-delete", "100"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(source / "f0"));
    EXPECT_TRUE(fs::exists(source / "f11"));
}

TEST_F(CliSyncTest, LocalToLocalTwiceChangesNothingTheSecondTime) {
    const fs::path destination = base / "destination";
    fs::create_directories(destination);
    twoRuns(makeSource(), QString::fromStdString(destination.string()), destination);
}

TEST_F(CliSyncTest, LocalToPureFtpdTwiceChangesNothingTheSecondTime) {
    test::PureFtpdServer server;
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    password = test::PureFtpdServer::kPassword;
    // The path "/" in this URL is server.root on disk, because the server shows its user that
    // directory as the root. The sftp URL further down has to spell out the full path.
    const QString url = QString::fromStdString("ftp://" + std::string(test::PureFtpdServer::kUser) +
                                               "@127.0.0.1:" + std::to_string(server.port) + "/");
    twoRuns(makeSource(), url, server.root);
}

TEST_F(CliSyncTest, APlanNeverShowsThePasswordOfAUrl) {
    test::PureFtpdServer server;
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    // A file only the server has gives the plan a deletion, the kind of line that prints the
    // destination's URL.
    std::ofstream(server.root + "/only-there.txt") << "x";
    const std::string secret = test::PureFtpdServer::kPassword;
    password = secret;
    const QString url =
        QString::fromStdString("ftp://" + std::string(test::PureFtpdServer::kUser) + ":" + secret +
                               "@127.0.0.1:" + std::to_string(server.port) + "/");
    const Result r = run({"sync", QString::fromStdString(makeSource().string()), url, "--dry-run"});
    // Without this check the next one could pass on an empty plan. The URL is printed with its
    // user but without the password.
    EXPECT_NE(r.out.find("delete ftp://tarn@127.0.0.1:"), std::string::npos) << r.out << r.err;
    // Both streams are searched, since a message on standard error could give the password away
    // just as well.
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
}

TEST_F(CliSyncTest, LocalToSftpTwiceChangesNothingTheSecondTime) {
    test::SshdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    // Written to the home directory that run() hands to the program. It has to be there before the
    // first run, or the server's host key would be unknown.
    std::ofstream(home.path().toStdString() + "/.ssh/known_hosts") << server.knownHostsLine();
    extra = {"--key", QString::fromStdString(server.clientKey)};
    const QString url = QString::fromStdString(
        "sftp://" + server.user + "@127.0.0.1:" + std::to_string(server.port) + server.root);
    twoRuns(makeSource(), url, server.root);
}

TEST_F(CliSyncTest, FindPrintsMatchesAndTheSummaryOrWritesThemToAFile) {
    const fs::path tree = base / "tree";
    fs::create_directories(tree / "Reports");
    std::ofstream(tree / "Reports" / "q1.txt") << "12345";
    std::ofstream(tree / "notes.txt") << "n";
    const QString at = QString::fromStdString(tree.string());

    // The expression is matched without regard to case: REPORT finds the directory Reports, and q1
    // the file in it.
    Result r = run({"find", at, "REPORT|q1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    // Two matches, an empty line and the summary.
    ASSERT_EQ(got.size(), 4u) << r.out;
    // Only the start of each line is compared, because the entry's time follows and changes from
    // run to run.
    EXPECT_EQ(got[0].rfind(tree.string() + "/Reports      <DIR>        ", 0), 0u) << got[0];
    EXPECT_EQ(got[1].rfind(tree.string() + "/Reports/q1.txt      5        ", 0), 0u) << got[1];
    EXPECT_EQ(got[2], "");
    // The summary counts what was searched, not what matched: notes.txt is among the two files,
    // and the start directory has to be counted to make two directories.
    EXPECT_EQ(got[3].rfind("*** Search for REPORT|q1 finished, 2 files and 2 directories", 0), 0u)
        << got[3];

    // Depth 1: the start directory's entries only; to a file.
    r = run({"find", at, "q1|notes", "--depth", "1", "-o", "found.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The relative name given to -o resolves against the directory the program runs in, which is
    // base.
    got = lines(readAll(base / "found.txt"));
    // One match, an empty line and the summary. q1.txt fits the expression too, but lies one level
    // deeper than the search goes.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("/notes.txt      1        "), std::string::npos) << got[0];

    r = run({"find", at, "x", "--depth", "10001"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    r = run({"find", (base / "missing").string().c_str(), "x"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("No such directory"), std::string::npos) << r.err;
    // An expression the engine rejects found nothing and still exited 0.
    r = run({"find", at, "q1("});
    // The group is never closed. The code is 2, as for the depth above, since the argument is at
    // fault and not the search.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("not a valid regular expression: q1("), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CliSyncTest, FindGoesOnPastADirectoryItCannotListAndFailsNamingIt) {
    // The walk stopped at the first directory it could not list: later
    // siblings were never searched, and the exit code said success.
    test::PureFtpdServer server;
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    if (::getuid() != 0)
        GTEST_SKIP() << "only root makes a directory pure-ftpd's user cannot read";
    const fs::path root = server.root;
    // b-locked sorts between the other two, so in name order, forwards or backwards, a readable
    // directory still comes after it.
    for (const char* d : {"a-open", "b-locked", "c-open"})
        fs::create_directories(root / d);
    std::ofstream(root / "a-open" / "hit-a.txt") << "a";
    std::ofstream(root / "b-locked" / "hit-b.txt") << "b";
    std::ofstream(root / "c-open" / "hit-c.txt") << "c";
    ::chmod((root / "b-locked").c_str(), 0);
    password = test::PureFtpdServer::kPassword;
    const QString url = QString::fromStdString("ftp://" + std::string(test::PureFtpdServer::kUser) +
                                               "@127.0.0.1:" + std::to_string(server.port) + "/");
    const Result r = run({"find", url, "hit"});
    ::chmod((root / "b-locked").c_str(), 0755);
    // The exit code reports the gap although matches were printed, so a script can tell a partial
    // search from a complete one.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("/a-open/hit-a.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/c-open/hit-c.txt"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hit-b"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("/b-locked/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("could not be listed"), std::string::npos) << r.err;
}

} // namespace
} // namespace tarn
