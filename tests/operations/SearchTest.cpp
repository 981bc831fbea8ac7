/*
 * Runs searches through an OperationExecutor against small directory trees built for each test,
 * then checks the counters on the Schedule and the lines of the result file. A test gets its
 * Schedule from record(), which packs expression, start directory and result path as keyed
 * entries, and hands it to run(), which starts it, waits and returns the last status. Expected
 * match lines are rebuilt from the disk by line() and dateOf(). The connection types have to be
 * registered before the first run, so that happens once for the whole suite.
 */
#include "operations/Search.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "local/LocalConnection.h"
#include "operations/OperationExecutor.h"
#include "sftp/SftpConnection.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TextFiles.h"

#include <QTemporaryDir>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Upper bound for waiting on one run, in milliseconds: two minutes.
constexpr int kRunLimitMs = 120000;

using test::lines;
using test::readAll;

// The local asctime text of path's time, made here rather than by the code
// under test.
std::string dateOf(const fs::path& p) {
    // stat follows links, so the date of report-loop is that of the directory it leads to. If stat
    // fails, the check reports it and the text is made from time 0.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    std::tm local{};
    localtime_r(&st.st_mtime, &local);
    char text[64] = "";
    asctime_r(&local, text);
    std::string s = text;
    // asctime_r ends its text with a newline, which is not part of a match line.
    s.pop_back();
    return s;
}

// Here the index is no listing position: it tells which search parameter the name holds.
FileDetails keyed(std::uint32_t key, const std::string& name) {
    FileDetails e;
    e.index = key;
    e.name = name;
    return e;
}

class SearchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registerLocalConnection();
        registerSftpConnection(Configuration::Instance());
    }
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = dir.path().toStdString();
        // start/: report.txt (1234 bytes), REPORTS/ (empty), report-loop ->
        // . (a link back to start), sub/other.bin, sub/deep/report2.txt.
        start = base / "start";
        fs::create_directories(start / "REPORTS");
        fs::create_directories(start / "sub" / "deep");
        std::ofstream(start / "report.txt") << std::string(1234, 'r');
        std::ofstream(start / "sub" / "other.bin") << "x";
        std::ofstream(start / "sub" / "deep" / "report2.txt") << "deep";
        // The target is relative to the link's own directory, so "." leads back to start and would
        // make an unguarded walk endless.
        fs::create_directory_symlink(".", start / "report-loop");
        // Kept beside start, not in it, so that the search neither finds its own output nor
        // changes the time of start.
        result = base / "result.txt";
    }

    // A depth of 0 sets no limit; 1 tests just the entries of the start directory itself.
    Ref<Schedule> record(const std::string& expression, const std::string& startDirectory,
                         int depth) {
        auto r = makeRef<Schedule>(OperationKind::Search);
        ServerConfiguration local;
        local.Set("connect_type", "0");
        r->sourceProfile = local.Serialize();
        r->addFile(keyed(engine::kSearchExpressionKey, expression));
        r->addFile(keyed(engine::kSearchDirectoryKey, startDirectory));
        r->addFile(keyed(engine::kSearchResultKey, result.string()));
        r->searchDepth = depth;
        return r;
    }

    std::string run(const Ref<Schedule>& r) {
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(executor.start(r));
        EXPECT_TRUE(executor.waitFinished(*r, kRunLimitMs));
        return r->lastStatus();
    }

    // The match line of an entry of start (or below), as the result file
    // has it.
    std::string line(const std::string& relative, const std::string& size) {
        // For "sub/deep/report2.txt" and "4" this gives the full path of sub/deep, a slash, the
        // name, six blanks, the size, eight blanks and the date.
        const fs::path p = start / relative;
        return p.parent_path().string() + "/" + p.filename().string() + "      " + size +
               "        " + dateOf(p);
    }

    QTemporaryDir dir;
    fs::path base;
    fs::path start;
    fs::path result;
    OperationExecutor executor;
};

TEST_F(SearchTest, UnlimitedDepthWritesMatchLinesCountersAndSummaryAndStopsAtALinkLoop) {
    // Upper case and blanks: case-insensitive, extended syntax.
    const auto r = record("R E P", start.string(), 0);
    ASSERT_EQ(run(r), statustext::kFinishedOk);
    // What the tree holds: three files; four directories searched (start,
    // REPORTS, sub, deep); the link is tested but neither.
    EXPECT_EQ(r->filesChecked, 3u);
    EXPECT_EQ(r->directoriesChecked, 4u);
    std::vector<std::string> got = lines(readAll(result));
    // Four match lines, an empty line and the summary.
    ASSERT_EQ(got.size(), 6u) << readAll(result);
    const std::string summary = got.back();
    EXPECT_EQ(got[got.size() - 2], "");
    got.resize(got.size() - 2);
    // A directory is read in no fixed order, so both lists are sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = {
        line("REPORTS", "<DIR>"),
        line("report-loop", "<DIR>"),
        line("report.txt", "1234"),
        line("sub/deep/report2.txt", "4"),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(summary.rfind("*** Search for R E P finished, 3 files and 4 directories have been "
                            "checked in ",
                            0),
              0u)
        << summary;
    // " seconds ***" has 12 characters. The measured time in front of it differs from run to run
    // and is left unchecked.
    EXPECT_EQ(summary.substr(summary.size() - 12), " seconds ***") << summary;
}

TEST_F(SearchTest, DepthOneTestsTheStartEntriesAndCountsTheLevelBelow) {
    const auto r = record("rep", start.string(), 1);
    ASSERT_EQ(run(r), statustext::kFinishedOk);
    // report.txt; the start directory, and REPORTS and sub, listed but
    // their entries not tested.
    EXPECT_EQ(r->filesChecked, 1u);
    EXPECT_EQ(r->directoriesChecked, 3u);
    // Three matches (REPORTS, report-loop, report.txt), then the empty line and the summary.
    EXPECT_EQ(lines(readAll(result)).size(), 3u + 2u) << readAll(result);
}

TEST_F(SearchTest, ARejectedExpressionMatchesNothingButTheTreeIsWalked) {
    // The group is left open, so this is no valid expression.
    const auto r = record("rep(", start.string(), 0);
    ASSERT_EQ(run(r), statustext::kFinishedOk);
    EXPECT_EQ(r->filesChecked, 3u);
    const std::vector<std::string> got = lines(readAll(result));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].rfind("*** Search for rep( finished, 3 files and 4 directories", 0), 0u)
        << got[1];
}

TEST_F(SearchTest, OverSftpALinkLoopIsNotEnteredAndAMissingStartFails) {
    test::SshdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    const fs::path root = server.root;
    fs::create_directories(root / "tree" / "sub");
    std::ofstream(root / "tree" / "sub" / "report.txt") << "x";
    // Seen from tree/sub, ".." is tree, so entering the link would start the walk over.
    fs::create_directory_symlink("..", root / "tree" / "sub" / "up");
    const std::string knownHosts = server.dir() + "/known_hosts";
    std::ofstream(knownHosts) << server.knownHostsLine();
    // This setting lives in the Configuration instance shared by the tests of the process, which
    // is why the end of the test sets it to "0".
    Configuration::Instance().GetProfile(keys::kSystem, false)->Set("links_as_directories", "1");
    auto profile = makeRef<ServerConfiguration>();
    profile->Set("connect_type", "3");
    profile->Set("server", "127.0.0.1");
    profile->Set("port", std::to_string(server.port));
    profile->Set("user", server.user);
    profile->Set("keyfile", server.clientKey);
    Ref<CConnection> c = executor.createConnection(*profile);
    dynamic_cast<CSFTPConnection&>(*c).SetKnownHostsFile(knownHosts);

    // "u" is in "sub" and "up" but not in "report.txt", so two matches are expected and their
    // order is fixed by the nesting.
    auto r = record("u", server.root + "/tree", 0);
    // The connection is handed over ready made, so the local profile from record() is dropped.
    r->sourceProfile.clear();
    r->setSourceConnection(c);
    EXPECT_EQ(run(r), statustext::kFinishedOk);
    // sub and up (tested, up not entered) are no files; report.txt is.
    EXPECT_EQ(r->filesChecked, 1u);
    EXPECT_EQ(r->directoriesChecked, 2u);
    const std::vector<std::string> got = lines(readAll(result));
    ASSERT_EQ(got.size(), 4u) << readAll(result);
    EXPECT_NE(got[0].find("/tree/sub      <DIR>        "), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("/tree/sub/up      <DIR>        "), std::string::npos) << got[1];

    auto missing = record("u", server.root + "/no such directory", 0);
    missing->sourceProfile.clear();
    missing->setSourceConnection(executor.createConnection(*profile));
    dynamic_cast<CSFTPConnection&>(*missing->sourceConnection()).SetKnownHostsFile(knownHosts);
    const std::string status = run(missing);
    // rfind with position 0 looks at the start only, so this is a prefix test; the rest of the
    // status may vary.
    EXPECT_EQ(status.rfind(statustext::kFailed, 0), 0u) << status;
    Configuration::Instance().GetProfile(keys::kSystem, false)->Set("links_as_directories", "0");
}

} // namespace
} // namespace tarn
