/*
 * Tests synchronization from the single decision up to whole runs: decideSync on a table of entry
 * pairs, the plan and the stored state by themselves, then runs on local, FTP and SFTP endpoints.
 * SynchronizeTest::run() builds a Schedule from the fixture's fields, so a test sets those fields,
 * arranges both trees and calls it. The state file and lastSync carry over from one run to the
 * next, which makes the order of runs within a test matter. Special connections imitate endpoints
 * that break, hide a directory, ignore case or can't set times. The model tests at the end apply
 * random changes and check that no version gets lost.
 */
#include "operations/Synchronize.h"

#include "config/Configuration.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "operations/OperationExecutor.h"
#include "operations/SyncState.h"
#include "sftp/SftpConnection.h"
#include "tests/support/FtpsServers.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TextFiles.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <sys/stat.h>
#include <utime.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using engine::SyncAction;

// ---- the decisions ----

constexpr std::int64_t T = 1700000000; // the source file's listed time
// In seconds, the unit of the listed times, tolerances and offsets in the table.
constexpr std::int64_t kMinute = 60;

// One side of a table row. None stands for no entry of that name, and a time of 0 for an entry
// whose time is unknown.
struct Side {
    enum Kind { None, File, Directory } kind = None;
    std::int64_t time = 0;
};
constexpr Side none{};
Side fileAt(std::int64_t t) {
    return {Side::File, t};
}
Side dirAt(std::int64_t t) {
    return {Side::Directory, t};
}

// Both sides get the same name, as decideSync compares two entries for one path. The index is set
// to match is_directory, so that the two ways of telling a directory agree.
FileDetails entryOf(const Side& s) {
    FileDetails e;
    e.name = "x";
    e.modified = s.time;
    e.is_directory = s.kind == Side::Directory;
    e.index = e.is_directory ? kFirstDirectoryIndex : kFirstFileIndex;
    return e;
}

TEST(SyncDecision, FollowsListingsTimesToleranceAndLastSynchronization) {
    // The rows below are filled by position, and four neighbouring fields share one type: swapping
    // two of them would still compile and silently change what the rows mean.
    struct Row {
        const char* name;
        Side source;
        Side destination;
        std::int64_t tolerance;
        std::int64_t lastSync;
        std::int64_t sourceOffset;
        std::int64_t destinationOffset;
        SyncAction expected;
    };
    // An offset is added to its side's time before anything is compared. With the source at T and
    // +60 minutes against a destination at T + 30 minutes, the source is 30 minutes newer: more
    // than a tolerance of 29, so it is copied, but not more than 30, so nothing happens. A
    // lastSync of 0 means never synchronized. Otherwise an entry on one side only counts as new
    // when its time is later than lastSync, and as deleted on the other side when it is equal or
    // earlier; an unknown time leads to a copy.
    const Row rows[] = {
        {"on neither side", none, none, 0, 0, 0, 0, SyncAction::None},
        // Files on the source only.
        {"source only, never synchronized", fileAt(T), none, 0, 0, 0, 0,
         SyncAction::CopyToDestination},
        {"source only, made after the last sync", fileAt(T), none, 0, T - 1, 0, 0,
         SyncAction::CopyToDestination},
        {"source only, there at the last sync: deleted on the destination", fileAt(T), none, 0, T,
         0, 0, SyncAction::DeleteOnSource},
        {"source only, its offset makes it newer than the last sync", fileAt(T), none, 0,
         T + 30 * kMinute, 60 * kMinute, 0, SyncAction::CopyToDestination},
        {"source only, unknown time: never deleted for it", fileAt(0), none, 0, T, 0, 0,
         SyncAction::CopyToDestination},
        // Files on the destination only.
        {"destination only, never synchronized: first-run deletion", none, fileAt(T), 0, 0, 0, 0,
         SyncAction::DeleteOnDestination},
        {"destination only, there at the last sync", none, fileAt(T), 0, T + 5, 0, 0,
         SyncAction::DeleteOnDestination},
        {"destination only, made after the last sync", none, fileAt(T), 0, T - 5, 0, 0,
         SyncAction::CopyToSource},
        {"destination only, unknown time after a sync", none, fileAt(0), 0, T, 0, 0,
         SyncAction::CopyToSource},
        // Files on both sides.
        {"source newer", fileAt(T), fileAt(T - 10), 0, 0, 0, 0, SyncAction::CopyToDestination},
        {"destination newer", fileAt(T - 10), fileAt(T), 0, 0, 0, 0, SyncAction::CopyToSource},
        {"equal, tolerance 0", fileAt(T), fileAt(T), 0, 0, 0, 0, SyncAction::None},
        {"source newer within the tolerance", fileAt(T), fileAt(T - 90), 2 * kMinute, 0, 0, 0,
         SyncAction::None},
        {"source newer by exactly the tolerance", fileAt(T), fileAt(T - 120), 2 * kMinute, 0, 0, 0,
         SyncAction::None},
        {"source newer beyond the tolerance", fileAt(T), fileAt(T - 121), 2 * kMinute, 0, 0, 0,
         SyncAction::CopyToDestination},
        {"destination newer within the tolerance", fileAt(T - 90), fileAt(T), 2 * kMinute, 0, 0, 0,
         SyncAction::None},
        {"source newer but changed before the last sync", fileAt(T), fileAt(T - 100), 0, T, 0, 0,
         SyncAction::None},
        {"source changed after the last sync", fileAt(T), fileAt(T - 100), 0, T - 50, 0, 0,
         SyncAction::CopyToDestination},
        {"destination newer but changed before the last sync", fileAt(T - 100), fileAt(T), 0, T + 1,
         0, 0, SyncAction::None},
        {"destination changed after the last sync", fileAt(T - 100), fileAt(T), 0, T - 1, 0, 0,
         SyncAction::CopyToSource},
        {"both changed after the last sync: the newer wins", fileAt(T - 10), fileAt(T), 0, T - 20,
         0, 0, SyncAction::CopyToSource},
        // 10:00 on a server 60 minutes behind against 10:30: 11:00 is newer.
        {"time differences +60 and 0, tolerance 29", fileAt(T), fileAt(T + 30 * kMinute),
         29 * kMinute, 0, 60 * kMinute, 0, SyncAction::CopyToDestination},
        {"time differences +60 and 0, tolerance 30", fileAt(T), fileAt(T + 30 * kMinute),
         30 * kMinute, 0, 60 * kMinute, 0, SyncAction::None},
        {"a destination offset makes it the newer", fileAt(T), fileAt(T - 10), 0, 0, 0, 60,
         SyncAction::CopyToSource},
        {"one time unknown: nothing is copied", fileAt(T), fileAt(0), 0, 0, 0, 0, SyncAction::None},
        // Directories.
        {"directory on the source only, never synchronized", dirAt(T), none, 0, 0, 0, 0,
         SyncAction::MakeDirectoryOnDestination},
        {"directory on the source only, newer than the last sync", dirAt(T), none, 0, T - 1, 0, 0,
         SyncAction::MakeDirectoryOnDestination},
        {"directory on the source only, there at the last sync", dirAt(T), none, 0, T, 0, 0,
         SyncAction::RemoveDirectoryOnSource},
        {"directory on the destination only, never synchronized", none, dirAt(T), 0, 0, 0, 0,
         SyncAction::RemoveDirectoryOnDestination},
        {"directory on the destination only, there at the last sync", none, dirAt(T), 0, T, 0, 0,
         SyncAction::RemoveDirectoryOnDestination},
        {"directory on the destination only, made after the last sync", none, dirAt(T), 0, T - 1, 0,
         0, SyncAction::MakeDirectoryOnSource},
        {"directory on both sides, whatever the times", dirAt(T), dirAt(T - 1000), 0, T, 0, 0,
         SyncAction::Descend},
        {"a file against a directory", fileAt(T), dirAt(T), 0, 0, 0, 0, SyncAction::Conflict},
        {"a directory against a file", dirAt(T), fileAt(T), 0, T, 0, 0, SyncAction::Conflict},
    };
    for (const Row& r : rows) {
        // Puts the row's name into a failure message. The check below is an EXPECT, so the
        // remaining rows still run.
        SCOPED_TRACE(r.name);
        const FileDetails s = entryOf(r.source);
        const FileDetails d = entryOf(r.destination);
        // Filled by position: tolerance, last synchronization, source offset, destination offset.
        engine::SyncClock clock{r.tolerance, r.lastSync, r.sourceOffset, r.destinationOffset};
        // A missing entry is passed as a null pointer; the entry built for such a side above is
        // not used.
        EXPECT_EQ(engine::decideSync(r.source.kind == Side::None ? nullptr : &s,
                                     r.destination.kind == Side::None ? nullptr : &d, clock),
                  r.expected);
    }
}

// ---- runs on real endpoints ----

constexpr int kRunLimitMs = 120000;

using test::readAll;

// Writes a file; a new one takes the owner of its directory's owner file
// (the FTP server's user must be able to change it).
void writeFile(const fs::path& p, const std::string& bytes) {
    // Has to be asked before the stream opens, since opening creates the file.
    const bool existed = fs::exists(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    // The marker is looked for in the file's own directory only. Without one, as in the purely
    // local tests, the owner stays as it is.
    struct stat owner {};
    if (!existed && ::stat((p.parent_path() / ".owner").c_str(), &owner) == 0)
        (void)::chown(p.c_str(), owner.st_uid, owner.st_gid);
}

// Sets access and modification time alike, in whole seconds.
void setTime(const fs::path& p, std::int64_t t) {
    utimbuf times{static_cast<time_t>(t), static_cast<time_t>(t)};
    ::utime(p.c_str(), &times);
}

// Gives -1 for a path that can't be read, which differs from the times the tests set.
std::int64_t mtimeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

// Every entry below root with its content ("<dir>" for a directory),
// without the ownership marker.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // A map is sorted by path, so two trees compare equal whatever order their directories are
    // read in. Times are left out: equal snapshots mean equal names and contents, including empty
    // directories.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.path().filename() != ".owner")
            out[rel] = e.is_directory() ? "<dir>" : readAll(e.path());
    }
    return out;
}

// Counts what a run did: every copy, deletion and directory change shows
// its path first.
class CountingFrontEnd : public OperationFrontEnd {
public:
    // Answers the plan's question; without it the question is cancelled.
    std::function<void(const Ref<UserRequest>&)> onAsk;
    // A question without a handler is cancelled rather than left open, as a run waiting for its
    // answer would only end at the time limit.
    void ask(Schedule&, const Ref<UserRequest>& request) override {
        if (onAsk)
            onAsk(request);
        else
            request->cancel();
    }
    // The lock lets a run on another thread report while the test's thread reads.
    void currentFile(Schedule&, const std::string& path) override {
        std::lock_guard lock(mutex_);
        touched_.push_back(path);
    }
    void engineLine(Schedule&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        log_ += "engine: " + text + "\n";
    }
    // Lines sent and received are marked "> " and "< ", so that a failed run's log reads as a
    // dialogue.
    void logLine(Schedule&, CConnection&, Direction d, const std::string& text) override {
        std::lock_guard lock(mutex_);
        log_ += (d == Direction::Sent ? "> " : "< ") + text + "\n";
    }
    // Returns a copy made under the lock, which stays valid while more paths come in.
    std::vector<std::string> touched() {
        std::lock_guard lock(mutex_);
        return touched_;
    }
    std::string log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> touched_;
    std::string log_;
};

std::string localProfile() {
    ServerConfiguration p;
    p.Set("connect_type", "0");
    return p.Serialize();
}

// Base of the tests that run whole synchronizations. Its fields are the settings for the next
// run(), and lastSync and the state file are its memory between runs.
class SynchronizeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registerLocalConnection();
        registerFtpConnections(Configuration::Instance());
        registerSftpConnection(Configuration::Instance());
    }
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = dir.path().toStdString();
        // Beside the two trees, not in them, or it would itself be synchronized. The temporary
        // directory is new for each test, so the first run finds no state.
        stateFile = (base / "sync.state").string();
    }

    // One run between the local directory source and the destination, over
    // the union of both top levels. The destination is a profile, or a
    // connection from makeDestination. Returns the status and what it did.
    std::pair<std::string, std::vector<std::string>> run(const fs::path& source,
                                                         const fs::path& destinationOnDisk) {
        // A new Schedule and front end for each call: nothing carries over but what the fixture's
        // fields and the state file hold.
        auto r = makeRef<Schedule>(OperationKind::Synch);
        const auto frontEnd = makeRef<CountingFrontEnd>();
        frontEnd->onAsk = onAsk;
        r->setFrontEnd(frontEnd);
        // A factory, when set, takes precedence over the profile. It is called once per run, so a
        // connection broken in one run is not met again in the next.
        if (makeSource)
            r->setSourceConnection(makeSource());
        else
            r->sourceProfile = localProfile();
        r->sourceDirectory = source.string();
        r->syncStateFile = stateFile;
        r->maxDeletePercent = maxDelete;
        // Setting onAsk is all a test needs for a reviewed run: the same field answers the
        // question and turns the review on.
        r->reviewSync = static_cast<bool>(onAsk);
        if (makeDestination)
            r->setDestinationConnection(makeDestination());
        else
            r->destinationProfile = destinationProfile;
        r->destinationDirectory = destinationPath;
        // The time of the last successful run, or 0 before it.
        r->lastSyncTime = lastSync;
        r->syncTolerance = tolerance;
        // Collects the names already added, so that an entry on both sides is given to the run
        // once.
        std::set<std::string> names;
        for (const fs::path& root : {source, destinationOnDisk}) {
            // directory_iterator throws on a missing directory, and one test passes a source that
            // does not exist.
            if (!fs::exists(root))
                continue;
            for (const auto& e : fs::directory_iterator(root)) {
                const std::string name = e.path().filename().string();
                // The marker is tested first, so it never gets into the set and does not count in
                // the index below.
                if (name == ".owner" || !names.insert(name).second)
                    continue;
                FileDetails entry;
                entry.name = name;
                // The size of the set, just grown by this name, keeps the indexes distinct: the
                // third name, if a directory, gets kFirstDirectoryIndex + 3. For a name on both
                // sides the source decides between file and directory, since its tree is read
                // first.
                entry.index = static_cast<std::uint32_t>(
                    (e.is_directory() ? kFirstDirectoryIndex : kFirstFileIndex) + names.size());
                r->addFile(entry);
            }
        }
        EXPECT_TRUE(executor.start(r));
        EXPECT_TRUE(executor.waitFinished(*r, kRunLimitMs));
        // A failed run leaves lastSync alone, so the next one starts from the last success.
        if (r->lastStatus() != statustext::kFinishedOk) {
            if (!quiet)
                std::fprintf(stderr, "%s\n%s", r->lastStatus().c_str(), frontEnd->log().c_str());
        } else {
            // The run wrote its own stamp into the Schedule. Tests compare file times with it, and
            // the next run gets it as its starting point.
            lastSync = r->lastSyncTime;
        }
        // Kept for failed runs and good ones alike, as some tests look for a message in the log of
        // a run that succeeded.
        lastLog = frontEnd->log();
        return {r->lastStatus(), frontEnd->touched()};
    }

    // A first run, a change and a deletion on each side, and after each
    // run a second one that does nothing.
    void scenario(const fs::path& destination) {
        // Expects an empty destination apart from a possible ownership marker: the snapshots are
        // compared as whole trees.
        const fs::path source = base / "source";
        fs::create_directories(source / "dir" / "sub");
        writeFile(source / "a.txt", "alpha");
        writeFile(source / "d.txt", "delta");
        writeFile(source / "dir" / "b.txt", "bravo");
        writeFile(source / "dir" / "sub" / "c.txt", "charlie");
        // An empty directory has no file whose copy would create it, so it shows whether
        // directories are made for their own sake.
        fs::create_directories(source / "empty");
        writeFile(destination / "stale.txt", "only on the destination");
        // An hour back, well away from the stamp of the coming run. Otherwise a time that the run
        // failed to set could pass for its stamp by chance.
        const std::int64_t old = std::time(nullptr) - 3600;
        for (const char* f : {"a.txt", "d.txt", "dir/b.txt", "dir/sub/c.txt"})
            setTime(source / f, old);

        const auto first = run(source, destination);
        ASSERT_EQ(first.first, statustext::kFinishedOk);
        EXPECT_NE(lastSync, 0);
        EXPECT_EQ(snapshot(destination), snapshot(source));
        EXPECT_FALSE(fs::exists(destination / "stale.txt")) << "the first-run rule deletes it";
        for (const char* f : {"a.txt", "d.txt", "dir/b.txt", "dir/sub/c.txt"}) {
            SCOPED_TRACE(f);
            EXPECT_EQ(mtimeOf(source / f), lastSync) << "both files carry the run's stamp";
            EXPECT_EQ(mtimeOf(destination / f), lastSync);
        }
        const auto second = run(source, destination);
        EXPECT_EQ(second.first, statustext::kFinishedOk);
        // This is the check for convergence: a run that copied something back and forth would
        // still leave equal trees, but it would show a path here. The message is built only on
        // failure, so front() is not called on an empty list.
        EXPECT_TRUE(second.second.empty()) << second.second.front();

        // Five changes at once: one file rewritten on each side, one made on the destination and
        // one deleted on each side. The rewritten files also change their length, so the change
        // doesn't show in the time alone.
        writeFile(source / "a.txt", "alpha, changed on the source");
        writeFile(destination / "dir" / "b.txt", "bravo, changed on the destination");
        writeFile(destination / "new.txt", "made on the destination");
        fs::remove(source / "dir" / "sub" / "c.txt");
        fs::remove(destination / "d.txt");
        const auto third = run(source, destination);
        ASSERT_EQ(third.first, statustext::kFinishedOk);
        // c.txt was deleted on the source and d.txt on the destination, so both are gone. dir/sub
        // stays although it is now empty: only its file was deleted.
        const std::map<std::string, std::string> expected = {
            {"a.txt", "alpha, changed on the source"},
            {"dir", "<dir>"},
            {"dir/b.txt", "bravo, changed on the destination"},
            {"dir/sub", "<dir>"},
            {"empty", "<dir>"},
            {"new.txt", "made on the destination"},
        };
        EXPECT_EQ(snapshot(source), expected);
        EXPECT_EQ(snapshot(destination), expected);
        const auto fourth = run(source, destination);
        EXPECT_EQ(fourth.first, statustext::kFinishedOk);
        EXPECT_TRUE(fourth.second.empty()) << fourth.second.front();
        EXPECT_EQ(snapshot(destination), expected);
    }

    QTemporaryDir dir;
    fs::path base;
    OperationExecutor executor;
    // Used while makeDestination is empty. The default is a second local endpoint.
    std::string destinationProfile = localProfile();
    // Left empty, the source is a local connection made from localProfile().
    std::function<Ref<CConnection>()> makeSource;
    std::function<Ref<CConnection>()> makeDestination;
    std::function<void(const Ref<UserRequest>&)> onAsk;
    std::string stateFile;
    // Handed to the run as maxDeletePercent. Tests that delete much on purpose raise it to 100.
    int maxDelete = 50;
    // Keeps the log of an expected failure off stderr.
    bool quiet = false;
    std::string lastLog;
    // The directory as the destination's connection names it. It can differ from the path on disk
    // given to run(): a server may show its root directory as "/".
    std::string destinationPath;
    // Updated only by a successful run; 0 marks the first one.
    std::int64_t lastSync = 0;
    int tolerance = 0;
};

TEST_F(SynchronizeTest, LocalToLocalConvergesAndASecondRunDoesNothing) {
    const fs::path destination = base / "destination";
    fs::create_directories(destination);
    destinationPath = destination.string();
    scenario(destination);
}

TEST_F(SynchronizeTest, LocalToPureFtpdConvergesAndASecondRunDoesNothing) {
    // Lives until the end of the test, as each of the four runs in scenario() needs the server.
    test::PureFtpdServer server;
    // Without the server's program the test is skipped, not failed.
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    // Files made here belong to the server's user, as its own do.
    server.writeFile(".owner", "", 0);
    destinationProfile =
        Configuration::Instance()
            .CreateTemporaryProfile("127.0.0.1", server.port, test::PureFtpdServer::kUser,
                                    test::PureFtpdServer::kPassword, 1, {})
            ->Serialize();
    // The FTP user sees server.root as "/", while the checks on disk use the real path.
    destinationPath = "/";
    scenario(server.root);
}

TEST_F(SynchronizeTest, LocalToSftpConvergesAndASecondRunDoesNothing) {
    test::SshdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    const std::string knownHosts = server.dir() + "/known_hosts";
    std::ofstream(knownHosts) << server.knownHostsLine();
    auto profile = makeRef<ServerConfiguration>();
    profile->Set("connect_type", "3");
    profile->Set("server", "127.0.0.1");
    profile->Set("port", std::to_string(server.port));
    profile->Set("user", server.user);
    profile->Set("keyfile", server.clientKey);
    // Captures by reference, which holds because scenario() makes its runs before these locals go
    // out of scope. A profile alone would not do here: the known hosts file has to be set on the
    // connection itself.
    makeDestination = [&] {
        Ref<CConnection> c = executor.createConnection(*profile);
        dynamic_cast<CSFTPConnection&>(*c).SetKnownHostsFile(knownHosts);
        return c;
    };
    destinationPath = server.root;
    scenario(server.root);
}

// An endpoint that cannot set times: its copy keeps the time it was written.
class NoTimesConnection : public CLocalConnection {
public:
    NoTimesConnection() : CLocalConnection(nullptr) {}
    // Reports failure and leaves the file alone, so the copy keeps the moment of writing as its
    // time.
    bool SetFileTime(const std::string&, std::int64_t) override { return false; }
};

TEST_F(SynchronizeTest, WhenOneSideCannotSetTimesTheOtherTakesItsTime) {
    const fs::path source = base / "source";
    const fs::path destination = base / "destination";
    fs::create_directories(source);
    fs::create_directories(destination);
    writeFile(source / "a.txt", "alpha");
    // Far in the past, so the copy's time of writing differs from it and the equality below can
    // only come from the run changing the source.
    setTime(source / "a.txt", T);
    destinationPath = destination.string();
    makeDestination = [] { return Ref<CConnection>(makeRef<NoTimesConnection>()); };
    ASSERT_EQ(run(source, destination).first, statustext::kFinishedOk);
    EXPECT_EQ(readAll(destination / "a.txt"), "alpha");
    // The usual stamp can't be put on the destination, so the source file is given the time the
    // destination has.
    EXPECT_EQ(mtimeOf(source / "a.txt"), mtimeOf(destination / "a.txt"));
    // Without that the copy, newer than the last run, went back each time.
    const auto second = run(source, destination);
    EXPECT_EQ(second.first, statustext::kFinishedOk);
    EXPECT_TRUE(second.second.empty()) << second.second.front();
}

// ---- decisions from the agreed state ----

// A local disk that takes names as an SMB share does: "A.txt" is "a.txt".
class CaseBlindConnection : public CLocalConnection {
public:
    CaseBlindConnection() : CLocalConnection(nullptr) {}
    // Only the answer changes. The disk below still keeps "A.txt" and "a.txt" apart, so a test can
    // check that neither was touched.
    bool tellsCaseApart(const std::string&) const override { return false; }
};

// A server that lists the directory hidden as empty and refuses to enter
// it, as vsftpd does with a directory it cannot read.
class HidingConnection : public CLocalConnection {
public:
    // The path is normalized here once and again for each path compared with it, so two spellings
    // that normalize alike are the same directory.
    explicit HidingConnection(std::string hidden)
        : CLocalConnection(nullptr), hidden_(engine::normalizeDirectory(std::move(hidden))) {}
    bool List(const std::string& path) override {
        if (engine::normalizeDirectory(path) != hidden_)
            return CLocalConnection::List(path);
        // Imitates a successful listing with the same begin and end notices around it, so that
        // nothing in it hints at the missing entries.
        NotifyBegin(OperationCode::List);
        {
            // Guards the directory and the listing while both are replaced. The block ends before
            // NotifyEnd, so listeners are called after this lock is released.
            LockGuard lock(*this);
            current_directory = path;
            listing.clear();
            listing_left_out = {};
            FileDetails parent;
            // The parent entry alone is what a really empty directory lists.
            parent.name = "..";
            parent.is_directory = true;
            ListingBuilder(listing).addParent(parent);
        }
        NotifyEnd(OperationCode::List);
        return true;
    }
    bool ChangeDirectory(const std::string& path) override {
        if (engine::normalizeDirectory(path) != hidden_)
            return CLocalConnection::ChangeDirectory(path);
        NotifyBegin(OperationCode::ChangeDirectory);
        // The refusal is told to the listeners as an error; the return value stays true. Together
        // with the empty listing this is the one sign that the directory is not really empty.
        NotifyError(OperationCode::ChangeDirectory, 550, "550 Failed to change directory.");
        return true;
    }

private:
    const std::string hidden_;
};

// A session that breaks: after the given number of changes (a file opened
// for writing, a deletion, a directory made or removed, a rename), or of
// bytes written, every further one fails. Negative: no limit.
class BreakingConnection : public CLocalConnection {
public:
    // Either limit can be used alone by passing a negative number for the other.
    BreakingConnection(int actions, std::int64_t bytes)
        : CLocalConnection(nullptr), actions_(actions), bytes_(bytes) {
        // A broken session stays broken: the run ends at the first break.
        retries = 0;
    }
    bool OpenWrite(const std::string& path, bool create, std::int64_t offset) override {
        // The budget is asked first, so a refused change never reaches the disk. The same holds
        // for the four changes below.
        return spend() && CLocalConnection::OpenWrite(path, create, offset);
    }
    int Write(std::span<const char> data) override {
        if (bytes_ < 0)
            return CLocalConnection::Write(data);
        // With 5000 bytes left, a block of 4096 is written whole and leaves 904. Of the next 4096
        // only the first 904 are written, then the session breaks. A block that fits exactly still
        // succeeds, and the break comes with the one after it.
        if (static_cast<std::int64_t>(data.size()) > bytes_) {
            if (bytes_ > 0)
                (void)CLocalConnection::Write(data.first(static_cast<std::size_t>(bytes_)));
            bytes_ = 0;
            // Ends the other budget too, even an unlimited one: after the break no file can be
            // opened for writing, renamed or deleted, so the run can't tidy up what it left
            // behind.
            actions_ = 0;
            NotifyError(OperationCode::Upload, EIO, "the session broke off");
            return 0;
        }
        bytes_ -= static_cast<std::int64_t>(data.size());
        return CLocalConnection::Write(data);
    }
    bool DeleteFile(const std::string& name) override {
        return spend() && CLocalConnection::DeleteFile(name);
    }
    bool MakeDirectory(const std::string& name) override {
        return spend() && CLocalConnection::MakeDirectory(name);
    }
    bool RemoveDirectory(const std::string& name) override {
        return spend() && CLocalConnection::RemoveDirectory(name);
    }
    bool Rename(const std::string& from, const std::string& to) override {
        return spend() && CLocalConnection::Rename(from, to);
    }

private:
    // Takes one change from the budget. Starting from 2, two changes pass and the third is
    // refused; at 0 it stays refused, and below 0 nothing is counted.
    bool spend() {
        if (actions_ < 0)
            return true;
        if (actions_ == 0)
            return false;
        --actions_;
        return true;
    }
    int actions_;
    std::int64_t bytes_;
};

// Starts each test with two empty local directories and adds short forms for a run. Each call of
// status() or ok() is a complete run that changes the trees and the state, so calling one twice is
// not the same as calling it once.
class SyncStateTest : public SynchronizeTest {
protected:
    void SetUp() override {
        // Has to come first, since it sets base, from which the paths below are built.
        SynchronizeTest::SetUp();
        source = base / "source";
        destination = base / "destination";
        fs::create_directories(source);
        fs::create_directories(destination);
        destinationPath = destination.string();
    }
    // A file on both sides, as a run leaves it.
    void both(const std::string& path, const std::string& bytes) {
        // Same bytes and same time on both sides, but the state knows nothing of the file until a
        // run has taken place.
        for (const fs::path& root : {source, destination}) {
            fs::create_directories((root / path).parent_path());
            writeFile(root / path, bytes);
            setTime(root / path, T);
        }
    }
    std::string status() { return run(source, destination).first; }
    bool ok() { return status() == statustext::kFinishedOk; }

    fs::path source;
    fs::path destination;
};

TEST_F(SyncStateTest, FilesNeverSynchronizedAreCopiedWhateverTheirTime) {
    // A file moved in with an old time (mv, cp -p, tar x, a server whose
    // clock is behind) or made in the minute before the last run is new:
    // the times of the last run do not make it "seen before".
    both("kept.txt", "kept");
    // The first run records kept.txt and sets lastSync. Without it the files below would meet the
    // rules of a first run, which delete on the destination.
    ASSERT_TRUE(ok());
    writeFile(destination / "moved in.txt", "from an archive");
    // Thirty days before T, hence much older than the last run. By its time alone it would count
    // as deleted on the source.
    setTime(destination / "moved in.txt", T - 86400 * 30);
    writeFile(source / "same minute.txt", "made just before the last run");
    // One second before the last run's stamp; by its time alone the file would be deleted on the
    // source.
    setTime(source / "same minute.txt", lastSync - 1);
    fs::create_directories(destination / "unpacked");
    writeFile(destination / "unpacked" / "old.txt", "old");
    setTime(destination / "unpacked" / "old.txt", T - 86400);
    ASSERT_TRUE(ok());
    for (const fs::path& root : {source, destination}) {
        SCOPED_TRACE(root.string());
        EXPECT_EQ(readAll(root / "moved in.txt"), "from an archive");
        EXPECT_EQ(readAll(root / "same minute.txt"), "made just before the last run");
        EXPECT_EQ(readAll(root / "unpacked" / "old.txt"), "old");
    }
}

TEST_F(SyncStateTest, AFirstRunDeletesOnlyTheDestinationEntriesItNames) {
    // The named entries are those at the top level: sub, "only here", "empty here" and top.txt.
    // The last three exist on the destination only.
    both("sub/shared.txt", "shared");
    fs::create_directories(destination / "only here" / "inner");
    writeFile(destination / "only here" / "inner" / "kept.txt", "kept");
    fs::create_directories(destination / "empty here");
    writeFile(destination / "sub" / "new inside.txt", "new inside");
    writeFile(destination / "top.txt", "named by the run");
    ASSERT_TRUE(ok()) << lastLog;
    // Both are at the top level, on the destination only, and hold no file further down. "only
    // here" is also named, but the file deep inside it keeps it alive.
    EXPECT_FALSE(fs::exists(destination / "top.txt"));
    EXPECT_FALSE(fs::exists(destination / "empty here"));
    // Below the named entries nothing is deleted: it is copied back.
    EXPECT_EQ(readAll(source / "sub" / "new inside.txt"), "new inside");
    EXPECT_EQ(readAll(source / "only here" / "inner" / "kept.txt"), "kept");
    EXPECT_EQ(snapshot(source), snapshot(destination));
}

TEST_F(SyncStateTest, ARunThatFailsKeepsWhatItAgreedOnAndTheNextIsNoFirstRun) {
    // This entry has no clash, so the failing run can still agree on it.
    both("sub/a.txt", "a");
    // A file on one side and a directory on the other: refused every time.
    writeFile(source / "clash", "a file");
    fs::create_directories(destination / "clash");
    // The first run: it fails, but has to store what it did agree on.
    EXPECT_NE(status().find("a file on one side and a directory on the other"), std::string::npos);
    // Both are made after the failed run. Were the next one a first run again, the top-level file
    // would be deleted instead of copied.
    writeFile(destination / "sub" / "made since.txt", "made since");
    writeFile(destination / "top since.txt", "top since");
    // Fails again because of the clash, yet the copies checked below are made in this same run.
    EXPECT_NE(status().find(statustext::kFailed), std::string::npos);
    EXPECT_EQ(readAll(source / "sub" / "made since.txt"), "made since");
    EXPECT_EQ(readAll(source / "top since.txt"), "top since");
    EXPECT_TRUE(fs::exists(destination / "top since.txt"));
}

TEST_F(SyncStateTest, DeletionsFollowTheStateAndAChangeBeatsADeletion) {
    // Five files, each for one case: deleted; deleted here but changed there; a directory whose
    // content is unchanged; and a directory that gains a file while the other side deletes it.
    both("gone.txt", "deleted on the destination");
    both("changed.txt", "v1");
    both("dir/a.txt", "a");
    both("dir/sub/b.txt", "b");
    both("partly/old.txt", "old");
    ASSERT_TRUE(ok());
    fs::remove(destination / "gone.txt");
    fs::remove(destination / "changed.txt");
    writeFile(source / "changed.txt", "v2, changed on the source since");
    // Older than the agreed time T. The file still counts as changed, because its time and content
    // differ from the record; whether it is newer plays no part.
    setTime(source / "changed.txt", T - 500); // as cp -p leaves it
    fs::remove_all(destination / "dir");
    fs::remove_all(destination / "partly");
    writeFile(source / "partly" / "new.txt", "new in a directory the other side deleted");
    ASSERT_TRUE(ok()) << lastLog;
    EXPECT_FALSE(fs::exists(source / "gone.txt"));
    EXPECT_EQ(readAll(destination / "changed.txt"), "v2, changed on the source since");
    EXPECT_FALSE(fs::exists(source / "dir")) << "every entry inside passed: removed whole";
    // Inside a directory the entries are judged one by one: the old file follows the deletion,
    // while the new one brings the directory back on the destination.
    EXPECT_FALSE(fs::exists(source / "partly" / "old.txt"));
    EXPECT_EQ(readAll(destination / "partly" / "new.txt"),
              "new in a directory the other side deleted");
    EXPECT_EQ(snapshot(source), snapshot(destination));
}

TEST_F(SyncStateTest, ChangedOnBothSidesKeepsBothVersions) {
    both("report.txt", "agreed");
    ASSERT_TRUE(ok());
    // Both sides leave the agreed version, with the destination 100 seconds later. The later one
    // keeps the name and the other is renamed.
    writeFile(source / "report.txt", "the source's version");
    setTime(source / "report.txt", T + 100);
    writeFile(destination / "report.txt", "the destination's newer version");
    setTime(destination / "report.txt", T + 200);
    ASSERT_TRUE(ok()) << lastLog;
    const std::string kept = engine::conflictName("report.txt", T + 100);
    // T is 22:13:20 UTC on 14 November 2023, and 100 seconds later it is 22:15:00. The name
    // carries the time of the version set aside, in UTC, in front of the extension.
    EXPECT_EQ(kept, "report.conflict-20231114-221500.txt");
    for (const fs::path& root : {source, destination}) {
        SCOPED_TRACE(root.string());
        EXPECT_EQ(readAll(root / "report.txt"), "the destination's newer version");
        EXPECT_EQ(readAll(root / kept), "the source's version");
    }
    EXPECT_NE(lastLog.find("Conflict: report.txt"), std::string::npos) << lastLog;
    // A further run must take the renamed version as an ordinary agreed file and not make another
    // conflict of it.
    ASSERT_TRUE(ok());
    EXPECT_EQ(snapshot(source), snapshot(destination));
}

TEST_F(SyncStateTest, NamesThatDifferInCaseOnACaseBlindSideAreAConflictNeverADeletion) {
    both("other.txt", "other");
    ASSERT_TRUE(ok());
    writeFile(source / "A.txt", "the source's A");
    writeFile(destination / "a.txt", "the destination's a");
    // Set after the first run, so that the state already exists and the two names are new to it.
    makeDestination = [] { return Ref<CConnection>(makeRef<CaseBlindConnection>()); };
    const std::string result = status();
    EXPECT_NE(result.find("differ only in case"), std::string::npos) << result;
    // Neither file was copied over the other, and neither name appeared on the side where it was
    // missing.
    EXPECT_EQ(readAll(source / "A.txt"), "the source's A");
    EXPECT_EQ(readAll(destination / "a.txt"), "the destination's a");
    EXPECT_FALSE(fs::exists(destination / "A.txt"));
    EXPECT_FALSE(fs::exists(source / "a.txt"));
}

TEST_F(SyncStateTest, TheGuardStopsARunThatWouldDeleteMostOfASide) {
    for (int i = 0; i < 20; ++i)
        both("f" + std::to_string(i), "x");
    ASSERT_TRUE(ok());
    // Removes f0 to f10. On the source that would mean 11 deletions out of 20 files, 55 percent
    // and above the bound of 50.
    for (int i = 0; i < 11; ++i)
        fs::remove(destination / ("f" + std::to_string(i)));
    // An action that is harmless in itself. It shows whether the guard acts before the run starts
    // or somewhere in the middle.
    writeFile(destination / "new.txt", "new");
    const std::string result = status();
    EXPECT_NE(result.find("Stopped before deleting"), std::string::npos) << result;
    EXPECT_NE(result.find("11 of the 20"), std::string::npos) << result;
    EXPECT_TRUE(fs::exists(source / "f0"));
    EXPECT_FALSE(fs::exists(source / "new.txt")) << "nothing at all was done";
    // Run again it stops again, until the bound is lifted.
    EXPECT_NE(status().find("Stopped before deleting"), std::string::npos);
    maxDelete = 100;
    // With the bound at 100 the same deletions go through: f0 goes, and f11, which was not
    // removed, stays.
    ASSERT_TRUE(ok());
    EXPECT_FALSE(fs::exists(source / "f0"));
    EXPECT_TRUE(fs::exists(source / "f11"));
}

TEST_F(SyncStateTest, ADirectoryThatListsEmptyButCannotBeEnteredDeletesNothing) {
    both("locked/a.txt", "a");
    both("locked/b.txt", "b");
    both("open.txt", "open");
    // The state has to know both locked files first. Only then could an empty listing be read as
    // their deletion.
    ASSERT_TRUE(ok());
    // Just the destination's view changes; the files in locked are still on its disk.
    makeDestination = [&] {
        return Ref<CConnection>(makeRef<HidingConnection>((destination / "locked").string()));
    };
    const std::string result = status();
    EXPECT_NE(result.find("cannot be entered"), std::string::npos) << result;
    EXPECT_TRUE(fs::exists(source / "locked" / "a.txt"));
    EXPECT_TRUE(fs::exists(source / "locked" / "b.txt"));
    // A directory that lists empty and can be entered is empty.
    fs::remove_all(destination / "locked");
    fs::create_directories(destination / "locked");
    // Back to the plain local profile, where the directory can be entered.
    makeDestination = nullptr;
    ASSERT_TRUE(ok()) << lastLog;
    EXPECT_FALSE(fs::exists(source / "locked" / "a.txt"));
}

TEST_F(SyncStateTest, AReviewedRunDoesOnlyWhatStaysTickedAndProposesTheRestAgain) {
    both("keep me.txt", "k");
    both("delete me.txt", "d");
    ASSERT_TRUE(ok());
    fs::remove(destination / "keep me.txt");
    fs::remove(destination / "delete me.txt");
    writeFile(source / "new.txt", "new");
    // One list of proposed actions for each run that asked. They are copies, so they can be looked
    // at after the request is gone.
    std::vector<std::vector<SyncPlanItem>> asked;
    onAsk = [&](const Ref<UserRequest>& request) {
        // In a lambda this leaves only the lambda on failure; the test itself goes on.
        ASSERT_EQ(request->kind(), UserRequest::Kind::SyncPlan);
        auto& plan = static_cast<SyncPlanRequest&>(*request);
        asked.push_back(plan.items());
        std::vector<bool> ticked;
        // One answer for each item, in the order of the items. Everything but "keep me.txt" is
        // ticked.
        for (const SyncPlanItem& item : plan.items())
            ticked.push_back(item.path != "keep me.txt");
        plan.answer(ticked);
    };
    ASSERT_TRUE(ok()) << lastLog;
    ASSERT_EQ(asked.size(), 1u);
    std::set<std::string> shown;
    // Collected in a set, since the order of the proposals is not what is tested. A deletion reads
    // "delete keep me.txt (deletes)".
    for (const SyncPlanItem& item : asked[0])
        shown.insert(std::string(syncPlanActionText(item.action)) + " " + item.path +
                     (item.deletes ? " (deletes)" : ""));
    EXPECT_EQ(shown,
              (std::set<std::string>{"delete keep me.txt (deletes)",
                                     "delete delete me.txt (deletes)", "copy \u2192 new.txt"}));
    EXPECT_TRUE(fs::exists(source / "keep me.txt"));
    EXPECT_FALSE(fs::exists(source / "delete me.txt"));
    EXPECT_TRUE(fs::exists(destination / "new.txt"));
    ASSERT_TRUE(ok());
    // The ticked actions are done and agreed on, so only the refused one is left. The same handler
    // refuses it once more, which leaves it for the cancelled run below.
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_EQ(asked[1].size(), 1u);
    EXPECT_EQ(asked[1][0].path, "keep me.txt") << "the unticked action is proposed again";
    // Cancelling runs nothing.
    onAsk = [](const Ref<UserRequest>& request) { request->cancel(); };
    EXPECT_NE(status().find(statustext::kCancelled), std::string::npos);
    EXPECT_TRUE(fs::exists(source / "keep me.txt"));
}

TEST_F(SyncStateTest, ACopyThatBrokeOffIsMadeAgainNeverCopiedBack) {
    // The two versions use different letters and lengths, so any leftover shows which of them it
    // came from.
    const std::string original(200000, 'o');
    both("big.bin", original);
    ASSERT_TRUE(ok());
    const std::string changed(300000, 'c');
    writeFile(source / "big.bin", changed);
    // The destination's session breaks in the middle of the copy.
    makeDestination = [] { return Ref<CConnection>(makeRef<BreakingConnection>(-1, 100000)); };
    quiet = true;
    EXPECT_NE(status(), statustext::kFinishedOk);
    makeDestination = nullptr;
    // The cut-off copy was written later than the source's file. A run going by times alone would
    // take it for the newer version and copy it back.
    ASSERT_TRUE(ok()) << lastLog;
    EXPECT_EQ(readAll(source / "big.bin"), changed);
    EXPECT_EQ(readAll(destination / "big.bin"), changed);
    // What the broken copy left under the name is kept beside it, never
    // taken for the newer version.
    for (const auto& [path, content] : snapshot(destination)) {
        if (path != "big.bin") {
            // A leftover must be a beginning of the new version; the old one, made of other
            // letters, would fail here.
            EXPECT_EQ(content, changed.substr(0, content.size())) << path;
        }
    }
}

TEST_F(SynchronizeTest, AMissingStartDirectoryFailsTheRunAndDeletesNothing) {
    // The local connection lists a missing directory as empty: without the
    // check every destination file would count as deleted on the source.
    const fs::path destination = base / "destination";
    fs::create_directories(destination);
    writeFile(destination / "kept.txt", "kept");
    setTime(destination / "kept.txt", T);
    destinationPath = destination.string();
    // The missing source gives no names, so kept.txt is the only entry handed to the run, and it
    // looks just like one deleted on the source.
    const auto result = run(base / "not mounted", destination);
    EXPECT_NE(result.first.find("No such directory"), std::string::npos) << result.first;
    EXPECT_TRUE(fs::exists(destination / "kept.txt"));
}

// ---- the plan ----

TEST_F(SyncStateTest, ThePlanListsEachActionOnceAndChangesNothing) {
    // Calls planSync directly, without an executor, so nothing carries the plan out. The state is
    // empty, so the rules of a first run apply.
    fs::create_directories(source / "new dir" / "inner");
    fs::create_directories(destination / "gone");
    writeFile(source / "new dir" / "inner" / "f.txt", "f");
    writeFile(destination / "only here.txt", "x");
    const auto before = std::make_pair(snapshot(source), snapshot(destination));

    auto record = makeRef<Schedule>(OperationKind::Synch);
    const auto src = makeRef<CLocalConnection>(nullptr);
    const auto dst = makeRef<CLocalConnection>(nullptr);
    record->setSourceConnection(src);
    record->setDestinationConnection(dst);
    const auto run = makeRef<OperationRun>(record);
    // Registered as a bare pointer on both connections, hence the removal at the end of the test.
    src->AddListener(run.get());
    dst->AddListener(run.get());
    SyncState state;
    engine::SyncJob job(*run, *src, *dst);
    job.state = &state;
    engine::SyncPlan plan;
    // The names take the place of the entries a Schedule would hold. Only "new dir" is on the
    // source; the other two are on the destination.
    ASSERT_EQ(engine::planSync(job, source.string(), destination.string(),
                               {"new dir", "gone", "only here.txt"}, plan),
              engine::Outcome::Done);
    std::vector<std::string> lines;
    for (const engine::SyncStep& step : plan.steps)
        lines.push_back(std::string(engine::syncActionText(step.action)) + " " + step.path);
    // The order matters here: a directory is made before the things inside it. The steps also
    // follow the order in which the names were given.
    const std::vector<std::string> expected = {
        "make directory new dir", "make directory new dir/inner", "copy \u2192 new dir/inner/f.txt",
        "remove directory gone",  "delete only here.txt",
    };
    EXPECT_EQ(lines, expected);
    // Removing the directory counts as a deletion, just like deleting the file.
    EXPECT_EQ(plan.deletesOnDestination, 2u);
    EXPECT_EQ(std::make_pair(snapshot(source), snapshot(destination)), before);
    src->RemoveListener(run.get());
    dst->RemoveListener(run.get());
}

TEST(SyncListedTime, ComparesAtTheListingsPrecision) {
    struct Row {
        const char* name;
        std::int64_t listed;
        std::int64_t recorded;
        bool same;
    };
    // The whole-number division cuts T down to midnight, 1699920000, and twelve hours more give
    // 1699963200. Noon is far enough from both ends of the day for every shift in the rows to mean
    // what its name says.
    constexpr std::int64_t noon = 1700000000 / 86400 * 86400 + 12 * 3600;
    // A listing that shows a year instead of a time of day yields midnight. Midnight therefore
    // matches any time recorded on that day, while any other time has to match to the second.
    const Row rows[] = {
        {"equal", noon, noon, true},
        {"a second apart", noon + 1, noon, false},
        {"the year form of the same day", noon / 86400 * 86400, noon, true},
        {"the year form of another day", noon / 86400 * 86400 - 86400, noon, false},
        {"a later time is no year form", noon + 3600, noon, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(engine::sameListedTime(r.listed, r.recorded), r.same);
    }
}

TEST(SyncStateStore, KeepsEntriesAcrossOpensAndReadsTheOlderFormAsATimeOnly) {
    QTemporaryDir dir;
    // The directory sub does not exist yet; storing the state has to create it.
    const fs::path file = dir.path().toStdString() + "/sub/pair.state";
    std::string why;
    {
        // Each block has its own SyncState, which is gone before the next one opens the file, so
        // whatever is found there was read back from disk.
        SyncState state;
        ASSERT_TRUE(state.open(file, why)) << why;
        SyncStateEntry e;
        // The second number is the modification time. The sides differ in it, so swapping them
        // would show.
        e.source = {5, 100};
        e.destination = {5, 160};
        state.put("d/a", e);
        state.put("d/b/c", e);
        // Begins with the same letter as the directory "d" but is not inside it. It is there to
        // catch a comparison of bare prefixes.
        state.put("da", e);
        SyncStateEntry directory;
        directory.directory = true;
        state.put("d", directory);
        state.setLastSyncTime(1234);
        // d/a and d/b/c count, at whatever depth; "d" itself and "da" do not.
        EXPECT_EQ(state.countBelow("d"), 2u);
        ASSERT_TRUE(state.commit(why)) << why;
    }
    {
        SyncState state;
        ASSERT_TRUE(state.open(file, why)) << why;
        EXPECT_EQ(state.lastSyncTime(), 1234);
        ASSERT_NE(state.find("d/b/c"), nullptr);
        EXPECT_EQ(state.find("d/b/c")->destination.modified, 160);
        // Takes the directory and everything below it, three of the four entries. No commit
        // follows, yet the next open must no longer find them.
        state.erase("d");
        EXPECT_EQ(state.size(), 1u) << "only \"da\" is not below \"d\"";
    }
    {
        SyncState state;
        ASSERT_TRUE(state.open(file, why)) << why;
        EXPECT_EQ(state.size(), 1u);
    }
    // The CLI's older file: its time, no entries, and its pair's names.
    std::ofstream(file, std::ios::trunc) << "source=/a\ndestination=/b\nlast_sync=77\n";
    SyncState older;
    ASSERT_TRUE(older.open(file, why)) << why;
    EXPECT_TRUE(older.empty());
    EXPECT_EQ(older.lastSyncTime(), 77);
    EXPECT_EQ(older.value("source"), "/a");
    // A window's pair: the same names give the same file, others another.
    const auto a = SyncState::fileOfWindowPair("/data", "host", 21, "u", "/l/", "/r");
    // A slash at the end of either directory makes no difference, but another port is another
    // pair.
    EXPECT_EQ(a, SyncState::fileOfWindowPair("/data", "host", 21, "u", "/l", "/r/"));
    EXPECT_NE(a, SyncState::fileOfWindowPair("/data", "host", 2121, "u", "/l", "/r"));
    EXPECT_EQ(a.parent_path(), "/data/sync");
}

// ---- the model: random rounds on both sides, a run after each ----

// Every file below root with its content, without the ownership marker.
std::map<std::string, std::string> filesOf(const fs::path& root) {
    // Unlike snapshot(), this leaves directories out: the model asks whether contents survive, and
    // a directory has none.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && e.path().filename() != ".owner")
            out[fs::relative(e.path(), root).string()] = readAll(e.path());
    }
    return out;
}

// Whether name is path itself or the name a conflict gave its older
// version ("a/f.txt" gives "a/f.conflict-….txt").
bool isVersionOf(const std::string& name, const std::string& path) {
    // The file may have kept its own name.
    if (name == path)
        return true;
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // The dot must come after the last slash and not directly behind it: "a.b/f" and "a/.f" have
    // no extension. For "a/f.txt" the slash is at 1 and the dot at 3, which gives the stem "a/f"
    // and the tail ".txt".
    const bool extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = extension ? path.substr(0, dot) : path;
    const std::string tail = extension ? path.substr(dot) : std::string();
    // The name must begin with the stem and ".conflict-" and end with the tail. The length is
    // compared first, since the subtraction would wrap round for a name shorter than the tail.
    return name.rfind(stem + ".conflict-", 0) == 0 && name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// Unset and empty both give the fallback. A text that is no number gives 0, as atoi does.
int envNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Plays random changes against the synchronizer. mutate() alters one side, and soak() alternates
// it with runs and compares the trees before and after.
class SyncModelTest : public SynchronizeTest {
protected:
    // Changes one side at random: files made, changed (a third with an old
    // time, as cp -p leaves them), deleted and renamed, directories made and
    // deleted with what they hold. Every content and name is new.
    void mutate(const fs::path& root, std::mt19937& rng) {
        // v must not be empty, as the remainder by 0 is undefined. dirs holds at least root, and
        // files is used only after the first branch has dealt with an empty list.
        const auto pick = [&](auto& v) { return v[rng() % v.size()]; };
        // From 0 to 4 changes, so a round may also leave a side untouched.
        const int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
            // Listed anew for each change, because the one before may have removed or added paths.
            // Root stays at index 0, which the removal of directories below relies on.
            std::vector<fs::path> dirs{root};
            std::vector<fs::path> files;
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                if (e.path().filename() == ".owner")
                    continue;
                (e.is_directory() ? dirs : files).push_back(e.path());
            }
            // Out of ten: 0 to 2 make a file, 3 to 5 change one, 6 and 7 delete, 8 renames, 9
            // removes a directory. With no files left, making one is the only choice.
            const int op = static_cast<int>(rng() % 10);
            // The counter makes each content unique, so a content found after a run can be traced
            // to a single version. After it come up to 2999 letters, which gives the byte limit
            // something to cut through.
            const std::string content =
                "v" + std::to_string(++counter) + std::string(rng() % 3000, 'x');
            if (op < 3 || files.empty()) {
                fs::path dir = pick(dirs);
                // Compares path lengths in components to bound the depth. With a root of 4
                // components, a directory of 6 may still get a child, but one of 7 may not, so
                // trees go at most three levels below root.
                if (rng() % 3 == 0 && std::distance(root.begin(), root.end()) + 3 >
                                          std::distance(dir.begin(), dir.end())) {
                    dir /= "d" + std::to_string(++counter);
                    fs::create_directory(dir);
                    own(dir);
                }
                const fs::path f = dir / ("f" + std::to_string(++counter) + ".txt");
                writeFile(f, content);
                own(f);
            } else if (op < 6) {
                const fs::path f = pick(files);
                // Read before the rewrite, which replaces the time.
                const std::int64_t before = mtimeOf(f);
                writeFile(f, content);
                // One changed file in three ends up older than it was, by 1 to 100000 seconds.
                // Such a change must not be missed.
                if (rng() % 3 == 0)
                    setTime(f, before - 1 - static_cast<std::int64_t>(rng() % 100000));
            } else if (op < 8) {
                fs::remove(pick(files));
            } else if (op == 8) {
                const fs::path f = pick(files);
                // The new name comes from the counter, so the rename never replaces an existing
                // file. To the synchronizer it is a deletion and a new file.
                fs::rename(f, pick(dirs) / ("f" + std::to_string(++counter) + ".txt"));
            } else if (dirs.size() > 1) {
                // Skips index 0, so root itself is never removed: with three entries the choice is
                // between 1 and 2. If root is the only directory, this change does nothing.
                fs::remove_all(dirs[1 + rng() % (dirs.size() - 1)]);
            }
        }
    }

    // The owner of root's ownership marker gets what the test makes there.
    void own(const fs::path& p) {
        // Looks beside the path first and then in ownerRoot, because directories made below the
        // root have no marker of their own.
        struct stat owner {};
        if (::stat((p.parent_path() / ".owner").c_str(), &owner) == 0 ||
            ::stat((ownerRoot / ".owner").c_str(), &owner) == 0)
            (void)::chown(p.c_str(), owner.st_uid, owner.st_gid);
    }

    // A first run, then rounds of changes on both sides each followed by a
    // run, a quarter of them broken after some changes or bytes of the
    // breakable side. After each run nothing either side held is lost
    // unless it was as agreed and the other side changed or deleted it;
    // after each whole run both sides hold the same tree.
    void soak(const fs::path& destinationOnDisk, int rounds, bool breakDestinationToo) {
        const fs::path source = base / "source";
        fs::create_directories(source);
        // Needed before the first mutate(), which goes through own().
        ownerRoot = destinationOnDisk;
        // The same seed draws the same numbers again, so a failure can be looked into.
        const unsigned seed = static_cast<unsigned>(envNumber("TARN_SYNC_SOAK_SEED", 1));
        std::mt19937 rng(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + " (TARN_SYNC_SOAK_SEED replays it)");
        mutate(source, rng);
        mutate(destinationOnDisk, rng);
        // Random deletions can easily hit most of a small tree, and the guard would then stop a
        // run that has to finish.
        maxDelete = 100;
        quiet = true;
        ASSERT_EQ(run(source, destinationOnDisk).first, statustext::kFinishedOk) << lastLog;
        ASSERT_EQ(snapshot(source), snapshot(destinationOnDisk));
        // The model's own idea of the state: path and content on which both sides last agreed.
        // Both trees are equal here, so either would do.
        std::map<std::string, std::string> agreed = filesOf(source);
        // The factory the test set, or none. A broken round may put another in its place, and the
        // next round starts by restoring it.
        const auto breakable = makeDestination;
        // Contents cut short by a broken copy. They are no version anybody made, so losing them
        // later is allowed.
        std::set<std::string> partial;
        int broken = 0;
        for (int round = 1; round <= rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Files made within the second of the last run's stamp must
            // not look unchanged.
            mutate(source, rng);
            mutate(destinationOnDisk, rng);
            // Taken after the changes and before the run: these are the versions that the run
            // could lose.
            const auto before = std::make_pair(filesOf(source), filesOf(destinationOnDisk));
            const bool breakIt = rng() % 4 == 0;
            // Half of the time a limit of 0 to 5 changes, otherwise none. The byte limit below is
            // set in just the opposite case, so exactly one of the two applies.
            const int actions = rng() % 2 ? static_cast<int>(rng() % 6) : -1;
            const std::int64_t bytes = actions < 0 ? static_cast<std::int64_t>(rng() % 5000) : -1;
            // BreakingConnection works on the local disk and so can stand in for the destination
            // only where that is local too.
            const bool onDestination = breakDestinationToo && rng() % 2;
            makeSource = nullptr;
            makeDestination = breakable;
            if (breakIt) {
                const auto breaking = [actions, bytes] {
                    return Ref<CConnection>(makeRef<BreakingConnection>(actions, bytes));
                };
                (onDestination ? makeDestination : makeSource) = breaking;
                ++broken;
            }
            const std::string status = run(source, destinationOnDisk).first;
            const auto after = std::make_pair(filesOf(source), filesOf(destinationOnDisk));
            for (const auto* side : {&before.first, &before.second}) {
                for (const auto& [path, content] : *side) {
                    // A file that one side left untouched may go or be replaced: the change or
                    // deletion made on the other side is then the newer wish.
                    const auto was = agreed.find(path);
                    if (was != agreed.end() && was->second == content)
                        continue; // as agreed: the other side's change or deletion wins
                    if (partial.count(content) > 0)
                        continue; // what a broken copy left
                    // It is enough that one side still holds the content, under its own name or
                    // that of a conflict: a broken run may not have reached the other side yet.
                    bool kept = false;
                    for (const auto* now : {&after.first, &after.second}) {
                        for (const auto& [p, c] : *now)
                            kept = kept || (c == content && isVersionOf(p, path));
                    }
                    EXPECT_TRUE(kept)
                        << path << " (" << content.substr(0, 12) << "…, "
                        << (side == &before.first ? "source" : "destination") << ") was lost\n"
                        << status << "\n"
                        << lastLog;
                }
            }
            // Only an unbroken run must succeed and leave equal trees. A broken one has to pass
            // just the check for losses above.
            if (!breakIt) {
                ASSERT_EQ(status, statustext::kFinishedOk) << lastLog;
                ASSERT_EQ(snapshot(source), snapshot(destinationOnDisk)) << lastLog;
                agreed = after.first;
            } else {
                // The start of a version a broken copy wrote under its name
                // (copies that write to a temporary name leave none).
                for (const auto* now : {&after.first, &after.second}) {
                    for (const auto& [path, content] : *now) {
                        for (const auto* was : {&before.first, &before.second}) {
                            for (const auto& [p, c] : *was) {
                                if (c.size() > content.size() &&
                                    c.compare(0, content.size(), content) == 0)
                                    partial.insert(content);
                            }
                        }
                    }
                }
                // After a break only paths with the same content on both sides count as agreed.
                // The others keep their earlier entry, so the next round still judges them by the
                // last real agreement.
                for (const auto& [path, content] : after.first) {
                    const auto other = after.second.find(path);
                    if (other != after.second.end() && other->second == content)
                        agreed[path] = content;
                }
                // A path gone from both sides is agreed to be gone. erase returns the next
                // position, so the loop steps on by itself only when it keeps an entry.
                for (auto it = agreed.begin(); it != agreed.end();) {
                    if (!after.first.count(it->first) && !after.second.count(it->first))
                        it = agreed.erase(it);
                    else
                        ++it;
                }
            }
            // Stops at the first bad round: the trees carry over, so later rounds would only
            // report its consequences.
            if (HasFatalFailure() || HasFailure())
                return;
        }
        std::fprintf(stderr, "%d rounds (%d broken), seed %u: nothing lost\n", rounds, broken,
                     seed);
    }

    // Root of the destination on disk, used for changes to the source as well. Where it has no
    // marker, owners are left alone.
    fs::path ownerRoot;
    // Shared by both sides and never set back within a test, so no name or content is made twice.
    int counter = 0;
};

TEST_F(SyncModelTest, LocalToLocalLosesNothing) {
    const fs::path destination = base / "destination";
    fs::create_directories(destination);
    destinationPath = destination.string();
    // Both ends are on the local disk, so either may break. Rounds are quick here, hence 25 by
    // default against 4 with a server.
    soak(destination, envNumber("TARN_SYNC_SOAK_ROUNDS", 25), true);
}

TEST_F(SyncModelTest, LocalToPureFtpdLosesNothing) {
    test::PureFtpdServer server;
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    // Has to be there before soak() makes its first files, or the server's user could not change
    // them.
    server.writeFile(".owner", "", 0);
    destinationProfile =
        Configuration::Instance()
            .CreateTemporaryProfile("127.0.0.1", server.port, test::PureFtpdServer::kUser,
                                    test::PureFtpdServer::kPassword, 1, {})
            ->Serialize();
    destinationPath = "/";
    // With makeDestination left empty each run connects through destinationProfile, and a break
    // can only hit the source.
    soak(server.root, envNumber("TARN_SYNC_SOAK_SERVER_ROUNDS", 4), false);
}

TEST_F(SyncModelTest, LocalToProftpdLosesNothing) {
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    // Must stay alive through soak(), since the runs connect to the server again and have to
    // accept its certificate.
    test::ScopedCertFile trust{certs.caCert};
    test::FtpsServer server(test::FtpsKind::Proftpd, certs);
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    std::ofstream(server.root + "/.owner");
    // The marker takes the owner of the server's root directory, and the files made during the
    // test then take theirs from the marker.
    struct stat root {};
    ::stat(server.root.c_str(), &root);
    (void)::chown((server.root + "/.owner").c_str(), root.st_uid, root.st_gid);
    ServerConfiguration p;
    p.Set("server", "127.0.0.1");
    p.Set("port", std::to_string(server.port));
    p.Set("user", server.user);
    p.Set("password", server.password);
    p.Set("connect_type", server.connectType());
    destinationProfile = p.Serialize();
    // The root as the server itself names it, while the checks go to server.root on disk.
    destinationPath = server.path("");
    soak(server.root, envNumber("TARN_SYNC_SOAK_SERVER_ROUNDS", 4), false);
}

TEST_F(SyncModelTest, LocalToSshdLosesNothing) {
    test::SshdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    const std::string knownHosts = server.dir() + "/known_hosts";
    std::ofstream(knownHosts) << server.knownHostsLine();
    auto profile = makeRef<ServerConfiguration>();
    profile->Set("connect_type", "3");
    profile->Set("server", "127.0.0.1");
    profile->Set("port", std::to_string(server.port));
    profile->Set("user", server.user);
    profile->Set("keyfile", server.clientKey);
    // soak() keeps a copy of this factory and calls it for each run, so profile and knownHosts,
    // held by reference, must outlive it.
    makeDestination = [&] {
        Ref<CConnection> c = executor.createConnection(*profile);
        dynamic_cast<CSFTPConnection&>(*c).SetKnownHostsFile(knownHosts);
        return c;
    };
    destinationPath = server.root;
    soak(server.root, envNumber("TARN_SYNC_SOAK_SERVER_ROUNDS", 4), false);
}

} // namespace
} // namespace tarn
