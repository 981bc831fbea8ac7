#include "operations/Synchronize.h"

#include "config/Configuration.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "operations/Executor.h"
#include "sftp/SftpConnection.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TextFiles.h"

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <utime.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using engine::SyncAction;

// ---- the decisions ----

constexpr std::int64_t T = 1700000000; // the source file's listed time
constexpr std::int64_t kMinute = 60;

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

FileDetails entryOf(const Side& s) {
    FileDetails e;
    e.name = "x";
    e.modified = s.time;
    e.is_directory = s.kind == Side::Directory;
    e.index = e.is_directory ? kFirstDirectoryIndex : kFirstFileIndex;
    return e;
}

TEST(SyncDecision, FollowsListingsTimesToleranceAndLastSynchronization) {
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
        SCOPED_TRACE(r.name);
        const FileDetails s = entryOf(r.source);
        const FileDetails d = entryOf(r.destination);
        engine::SyncClock clock{r.tolerance, r.lastSync, r.sourceOffset, r.destinationOffset};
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
    const bool existed = fs::exists(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    struct stat owner {};
    if (!existed && ::stat((p.parent_path() / ".owner").c_str(), &owner) == 0)
        (void)::chown(p.c_str(), owner.st_uid, owner.st_gid);
}

void setTime(const fs::path& p, std::int64_t t) {
    utimbuf times{static_cast<time_t>(t), static_cast<time_t>(t)};
    ::utime(p.c_str(), &times);
}

std::int64_t mtimeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

// Every entry below root with its content ("<dir>" for a directory),
// without the ownership marker.
std::map<std::string, std::string> snapshot(const fs::path& root) {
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
    void currentFile(Schedule&, const std::string& path) override {
        std::lock_guard lock(mutex_);
        touched_.push_back(path);
    }
    void engineLine(Schedule&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        log_ += "engine: " + text + "\n";
    }
    void logLine(Schedule&, CConnection&, Direction d, const std::string& text) override {
        std::lock_guard lock(mutex_);
        log_ += (d == Direction::Sent ? "> " : "< ") + text + "\n";
    }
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
    }

    // One run between the local directory source and the destination, over
    // the union of both top levels. The destination is a profile, or a
    // connection from makeDestination. Returns the status and what it did.
    std::pair<std::string, std::vector<std::string>> run(const fs::path& source,
                                                         const fs::path& destinationOnDisk) {
        auto r = makeRef<Schedule>(OperationKind::Synch);
        const auto frontEnd = makeRef<CountingFrontEnd>();
        r->setFrontEnd(frontEnd);
        r->sourceProfile = localProfile();
        r->sourceDirectory = source.string();
        if (makeDestination)
            r->setDestinationConnection(makeDestination());
        else
            r->destinationProfile = destinationProfile;
        r->destinationDirectory = destinationPath;
        r->lastSyncTime = lastSync;
        r->syncTolerance = tolerance;
        std::set<std::string> names;
        for (const fs::path& root : {source, destinationOnDisk}) {
            if (!fs::exists(root))
                continue;
            for (const auto& e : fs::directory_iterator(root)) {
                const std::string name = e.path().filename().string();
                if (name == ".owner" || !names.insert(name).second)
                    continue;
                FileDetails entry;
                entry.name = name;
                entry.index = static_cast<std::uint32_t>(
                    (e.is_directory() ? kFirstDirectoryIndex : kFirstFileIndex) + names.size());
                r->addFile(entry);
            }
        }
        EXPECT_TRUE(executor.start(r));
        EXPECT_TRUE(executor.waitFinished(*r, kRunLimitMs));
        if (r->lastStatus() != statustext::kFinishedOk)
            std::fprintf(stderr, "%s\n%s", r->lastStatus().c_str(), frontEnd->log().c_str());
        else
            lastSync = r->lastSyncTime;
        return {r->lastStatus(), frontEnd->touched()};
    }

    // A first run, a change and a deletion on each side, and after each
    // run a second one that does nothing.
    void scenario(const fs::path& destination) {
        const fs::path source = base / "source";
        fs::create_directories(source / "dir" / "sub");
        writeFile(source / "a.txt", "alpha");
        writeFile(source / "d.txt", "delta");
        writeFile(source / "dir" / "b.txt", "bravo");
        writeFile(source / "dir" / "sub" / "c.txt", "charlie");
        fs::create_directories(source / "empty");
        writeFile(destination / "stale.txt", "only on the destination");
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
        EXPECT_TRUE(second.second.empty()) << second.second.front();

        writeFile(source / "a.txt", "alpha, changed on the source");
        writeFile(destination / "dir" / "b.txt", "bravo, changed on the destination");
        writeFile(destination / "new.txt", "made on the destination");
        fs::remove(source / "dir" / "sub" / "c.txt");
        fs::remove(destination / "d.txt");
        const auto third = run(source, destination);
        ASSERT_EQ(third.first, statustext::kFinishedOk);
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
    std::string destinationProfile = localProfile();
    std::function<Ref<CConnection>()> makeDestination;
    std::string destinationPath;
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
    test::PureFtpdServer server;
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
    bool SetFileTime(const std::string&, std::int64_t) override { return false; }
};

TEST_F(SynchronizeTest, WhenOneSideCannotSetTimesTheOtherTakesItsTime) {
    const fs::path source = base / "source";
    const fs::path destination = base / "destination";
    fs::create_directories(source);
    fs::create_directories(destination);
    writeFile(source / "a.txt", "alpha");
    setTime(source / "a.txt", T);
    destinationPath = destination.string();
    makeDestination = [] { return Ref<CConnection>(makeRef<NoTimesConnection>()); };
    ASSERT_EQ(run(source, destination).first, statustext::kFinishedOk);
    EXPECT_EQ(readAll(destination / "a.txt"), "alpha");
    EXPECT_EQ(mtimeOf(source / "a.txt"), mtimeOf(destination / "a.txt"));
    // Without that the copy, newer than the last run, went back each time.
    const auto second = run(source, destination);
    EXPECT_EQ(second.first, statustext::kFinishedOk);
    EXPECT_TRUE(second.second.empty()) << second.second.front();
}

TEST_F(SynchronizeTest, ADirectoryToRemoveThatHasEntriesFailsWithTheEndpointsText) {
    // The destination lost "dir" after the last synchronization, but the
    // source's "dir" still holds a file: one level is removed or nothing.
    const fs::path source = base / "source";
    const fs::path destination = base / "destination";
    fs::create_directories(source / "dir");
    fs::create_directories(destination);
    writeFile(source / "dir" / "kept.txt", "kept");
    writeFile(source / "other.txt", "other");
    setTime(source / "dir" / "kept.txt", T);
    setTime(source / "dir", T);
    setTime(source / "other.txt", T);
    destinationPath = destination.string();
    lastSync = T + 10;
    const auto result = run(source, destination);
    EXPECT_NE(result.first.find(statustext::kFailed), std::string::npos);
    EXPECT_NE(result.first.find("not empty"), std::string::npos) << result.first;
    EXPECT_TRUE(fs::exists(source / "dir" / "kept.txt"));
    // The other entry is still handled: it was deleted on the destination.
    EXPECT_FALSE(fs::exists(source / "other.txt"));
    EXPECT_EQ(lastSync, T + 10) << "a failed run records no synchronization";
}

TEST_F(SynchronizeTest, AMissingStartDirectoryFailsTheRunAndDeletesNothing) {
    // The local connection lists a missing directory as empty: without the
    // check every destination file would count as deleted on the source.
    const fs::path destination = base / "destination";
    fs::create_directories(destination);
    writeFile(destination / "kept.txt", "kept");
    setTime(destination / "kept.txt", T);
    destinationPath = destination.string();
    lastSync = T + 10;
    const auto result = run(base / "not mounted", destination);
    EXPECT_NE(result.first.find("No such directory"), std::string::npos) << result.first;
    EXPECT_TRUE(fs::exists(destination / "kept.txt"));
}

TEST_F(SynchronizeTest, ADryRunReportsThePlanAndChangesNothing) {
    const fs::path source = base / "source";
    const fs::path destination = base / "destination";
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
    src->AddListener(record.get());
    dst->AddListener(record.get());
    engine::SyncJob job(*record, *src, *dst);
    job.dryRun = true;
    std::vector<std::string> plan;
    job.onAction = [&](SyncAction a, const std::string& path) {
        plan.push_back(std::string(engine::syncActionText(a)) + " " + path);
    };
    Listing sourceListing;
    Listing destinationListing;
    ASSERT_EQ(
        engine::listDirectory(*record, engine::Side::Source, *src, source.string(), sourceListing),
        engine::Outcome::Done);
    ASSERT_EQ(engine::listDirectory(*record, engine::Side::Destination, *dst, destination.string(),
                                    destinationListing),
              engine::Outcome::Done);
    for (const char* name : {"new dir", "gone", "only here.txt"})
        EXPECT_EQ(engine::synchronizeEntry(job, source.string(), destination.string(), name,
                                           sourceListing, destinationListing),
                  engine::Outcome::Done);
    const std::vector<std::string> expected = {
        "make directory new dir", "make directory new dir/inner", "copy \u2192 new dir/inner/f.txt",
        "remove directory gone",  "delete only here.txt",
    };
    EXPECT_EQ(plan, expected);
    EXPECT_EQ(std::make_pair(snapshot(source), snapshot(destination)), before);
    src->RemoveListener(record.get());
    dst->RemoveListener(record.get());
}

} // namespace
} // namespace tarn
