/*
 * Runs copies, removals and one synchronization through OperationExecutor and checks the files
 * left behind, the final status and what was reported on the way. Tests build a Schedule, either
 * from serialized profiles or with connections attached that have already listed their folders,
 * then start it and wait for its end. A RecordingFrontEnd on the record gathers engine lines,
 * questions and start offsets behind a mutex, since the run reports while the test may be reading.
 * The far side is a real vsftpd or sshd, a scripted FTP server or a source held in memory. A few
 * plain tests check naming, time comparison, entry filtering and command line splitting without
 * any operation.
 */
#include "config/Configuration.h"
#include "config/Keys.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "operations/CompletionActions.h"
#include "operations/Engine.h"
#include "operations/OperationExecutor.h"
#include "sftp/SftpConnection.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TextFiles.h"
#include "tests/support/VsftpdServer.h"

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Two minutes to wait for the end of an operation. The result of the wait is checked, so a run
// that takes longer fails its test.
constexpr int kRunLimitMs = 120000;

// Records what the engine reports and answers questions with a preset reply.
class RecordingFrontEnd : public OperationFrontEnd {
public:
    // The reply is fixed for the object's life, so all questions of a run get the same one. With
    // kReplyNone a question counts as unanswered and the system default decides.
    RecordingFrontEnd(int reply = kReplyNone, bool remember = false)
        : reply_(reply), remember_(remember) {}

    // lines_ keeps every engine line, for logged(). tail_ takes the line as well, in order with
    // the protocol lines, so that a failure printout shows both together.
    void engineLine(Schedule&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
        tail_.push_back("engine: " + text);
    }
    // Protocol lines go only into the tail, so logged() never matches what a server or client
    // said.
    void logLine(Schedule&, CConnection&, Direction d, const std::string& text) override {
        std::lock_guard lock(mutex_);
        tail_.push_back((d == Direction::Sent ? "> " : "< ") + text);
        // A protocol line that leaves more than 40 entries pushes out the oldest one, so the end
        // of the conversation is what stays.
        if (tail_.size() > 40)
            tail_.erase(tail_.begin());
    }
    // The last lines of the log, to tell why a run failed.
    std::string tail() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const std::string& l : tail_)
            out += l + "\n";
        return out;
    }
    // The count and the facts are stored before the answering thread starts. Once a run has gone
    // on after its reply, its question is therefore already recorded. Requests of other kinds
    // would be counted but have no facts to keep.
    void ask(Schedule&, const Ref<UserRequest>& request) override {
        auto* q = dynamic_cast<FileExistsRequest*>(request.get());
        {
            std::lock_guard lock(mutex_);
            ++questions_;
            if (q)
                asked_.push_back(q->facts());
        }
        // Answered from another thread, as a window would.
        std::thread([q = Ref<FileExistsRequest>(q), this] {
            q->answer(reply_, remember_);
        }).detach();
    }
    // Adds one entry for each reported start: 0 for a transfer from the beginning, 4 for one that
    // resumes after four bytes. The length of the list thus also tells how many transfers began.
    void transferStartsAt(Schedule&, std::int64_t offset) override {
        std::lock_guard lock(mutex_);
        starts_.push_back(offset);
    }
    // Returns a copy made under the lock, as the other getters do, so the caller can walk it while
    // the run goes on adding.
    std::vector<std::int64_t> starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int questions() {
        std::lock_guard lock(mutex_);
        return questions_;
    }
    // What each question told.
    std::vector<FileExistsFacts> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Searches for part anywhere in an engine line. It must not take mutex_ itself: lines() does,
    // and locking a std::mutex twice from one thread is undefined.
    bool logged(const std::string& part) {
        for (const std::string& l : lines()) {
            if (l.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    const int reply_;
    const bool remember_;
    // Guards the containers and the counter below. reply_ and remember_ are const and need no
    // lock.
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::int64_t> starts_;
    std::vector<std::string> tail_;
    std::vector<FileExistsFacts> asked_;
    int questions_ = 0;
};

// A record carries its profiles as text, so the configuration is handed over serialized. Type 0
// selects the local connection.
std::string localProfile() {
    ServerConfiguration p;
    p.Set("connect_type", "0");
    return p.Serialize();
}

// Describes an anonymous login on the loopback address. The port is fixed into the text here, so a
// server that restarts has to come back on the same port for a record to find it.
std::string ftpProfile(std::uint16_t port, int connectType = 1,
                       const std::map<std::string, std::string>& extra = {}) {
    const Ref<ServerConfiguration> p = Configuration::Instance().CreateTemporaryProfile(
        "127.0.0.1", port, "anonymous", "tarn@example.org", connectType, {});
    // Applied last, so a key in extra takes precedence over what the temporary profile was created
    // with.
    for (const auto& [k, v] : extra)
        p->Set(k, v);
    return p->Serialize();
}

// Names only the top of a tree. The engine finds what lies below by listing it, so one such entry
// is enough to copy or remove the whole tree.
FileDetails directory(const std::string& name) {
    FileDetails e;
    e.name = name;
    e.index = kFirstDirectoryIndex;
    e.is_directory = true;
    return e;
}

// The size is what the caller claims and is not read from any disk, and no time is set. Callers
// that put several files into one record pass a different index for each.
FileDetails file(const std::string& name, std::int64_t size,
                 std::uint32_t index = kFirstFileIndex) {
    FileDetails e;
    e.name = name;
    e.index = index;
    e.size = size;
    return e;
}

using test::readAll;

// Replaces an existing file, and the parent directory must exist. The stream is a temporary that
// closes at the end of the statement, so the bytes are written out before the caller's next step.
void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

using test::snapshotTree;

// A tree of files of assorted sizes in nested directories, with blanks and
// UTF-8 in names, an empty directory and an empty file.
void makeTree(const fs::path& root, int files) {
    // A fixed seed builds the same names, sizes and contents in every run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    // The empty string stands for root itself, so files are also placed directly at the top.
    const char* dirs[] = {"", "a dir", "a dir/ünïcödé", "a dir/ünïcödé/deep er", "plain"};
    for (const char* d : dirs)
        fs::create_directories(root / d);
    fs::create_directories(root / "empty dir");
    writeFile(root / "zero bytes", "");
    for (int i = 0; i < files; ++i) {
        // Every fiftieth file has 300000 to 399999 bytes, the others 0 to 4999. With 300 files
        // that makes six large ones, and since 50 is a multiple of 5 they all land in the root.
        const std::size_t size = i % 50 == 0 ? 300000 + random() % 100000 : random() % 5000;
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        // The directories are filled in turn: file 7 goes to entry 7 % 5 = 2, "a dir/ünïcödé". The
        // ß puts a character outside ASCII into every file name as well.
        writeFile(root / dirs[i % 5] / ("file " + std::to_string(i) + " ß.bin"), bytes);
    }
}

// A local connection listing directory, as a window's connection is when
// the user starts a copy.
Ref<CConnection> listedLocal(OperationExecutor& executor, const fs::path& directory) {
    // List() fills the listing the connection holds. listedEntry() reads it, and an interactive
    // record starts from it, so the call has to come before the connection is attached to a
    // record.
    auto p = makeRef<ServerConfiguration>();
    p->Set("connect_type", "0");
    Ref<CConnection> c = executor.createConnection(*p);
    c->List(directory.string());
    return c;
}

// The entry a window's listing shows, as a copy started there takes it.
FileDetails listedEntry(CConnection& connection, const std::string& name) {
    Listing listing;
    connection.GetListing(listing);
    // The result points at an entry of the local listing, so the entry is returned by value. A
    // name that is not listed fails the test and gives an empty entry instead of following a null
    // pointer.
    const FileDetails* e = engine::findEntry(listing, name);
    EXPECT_NE(e, nullptr) << name;
    return e ? *e : FileDetails{};
}

// Each test has its own temporary directory and its own executor. The configuration is shared by
// the whole process, so settings changed there outlast a test unless they are put back.
class OperationsTest : public ::testing::Test {
protected:
    // Runs once, before the first test. The executor makes connections from the connect_type in a
    // profile, so the local, FTP and SFTP kinds have to be registered before any record starts.
    static void SetUpTestSuite() {
        registerLocalConnection();
        registerFtpConnections(Configuration::Instance());
        registerSftpConnection(Configuration::Instance());
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = dir.path().toStdString();
        // With this value an existing file is overwritten when nobody answers, as the table of
        // replies below shows. Tests that clash with existing files start from it.
        setSystem(keys::kDefaultAction.name, "32776");
    }
    // The configuration outlives the fixture, so a value set by a test would otherwise still be in
    // force for tests outside of it.
    void TearDown() override { setSystem(keys::kDefaultAction.name, "32776"); }

    // Changes the shared system profile in place. A caller that sets any key other than the
    // default action has to restore it, because TearDown() resets only that one.
    static void setSystem(std::string_view key, const std::string& value) {
        Configuration::Instance().GetProfile(keys::kSystem, false)->Set(key, value);
    }

    // A copy record between two profiles.
    Ref<Schedule> copyRecord(const std::string& from, const std::string& fromDir,
                             const std::string& to, const std::string& toDir,
                             const Ref<OperationFrontEnd>& frontEnd = nullptr) {
        // Either profile may be empty if the caller then attaches a connection for that side, as
        // the SFTP test does.
        auto r = makeRef<Schedule>(OperationKind::Copy);
        r->sourceProfile = from;
        r->sourceDirectory = fromDir;
        r->destinationProfile = to;
        r->destinationDirectory = toDir;
        // Without a front end from the caller the record gets a fresh recorder. It answers with
        // kReplyNone and gives run() a log to print if the operation fails.
        r->setFrontEnd(frontEnd ? frontEnd : Ref<OperationFrontEnd>(makeRef<RecordingFrontEnd>()));
        return r;
    }

    // base/from and base/to, empty.
    std::pair<fs::path, fs::path> emptyFolders() {
        // Clears both folders first, so tests that loop over cases do not find the files of the
        // case before.
        std::pair<fs::path, fs::path> folders{base / "from", base / "to"};
        for (const fs::path& folder : {folders.first, folders.second}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        return folders;
    }

    // A copy of names from one local folder to another as a window starts
    // it: both connections have listed their folders (changes made after
    // this call are not in those listings), the entries are the source
    // listing's.
    Ref<Schedule> windowCopy(const fs::path& from, const fs::path& to,
                             const Ref<OperationFrontEnd>& frontEnd,
                             std::initializer_list<const char*> names) {
        auto r = copyRecord(localProfile(), from.string(), localProfile(), to.string(), frontEnd);
        // Marks the run as one with a user at hand, so a clash leads to a question instead of
        // going straight to the system default.
        r->interactive = true;
        const Ref<CConnection> sourceSide = listedLocal(executor, from);
        r->setSourceConnection(sourceSide);
        r->setDestinationConnection(listedLocal(executor, to));
        // Must follow the listing above, since the entries are looked up there. They carry the
        // listing's own index, size and time, unlike those from file(), which have no time.
        for (const char* name : names)
            r->addFile(listedEntry(*sourceSide, name));
        return r;
    }

    // Uses EXPECT and not ASSERT because a GoogleTest ASSERT can only be used in a function that
    // returns void. The status is returned even after a failed wait, so callers compare it
    // themselves.
    std::string run(const Ref<Schedule>& record) {
        EXPECT_TRUE(executor.start(record));
        EXPECT_TRUE(executor.waitFinished(*record, kRunLimitMs));
        const std::string status = record->lastStatus();
        if (status != statustext::kFinishedOk) {
            // The cast gives null for a record without a front end, or with one of another kind,
            // and the printout is then left out.
            if (auto* f = dynamic_cast<RecordingFrontEnd*>(record->frontEnd().get()))
                std::fprintf(stderr, "%s: the log ends\n%s", status.c_str(), f->tail().c_str());
        }
        return status;
    }

    // Members are destroyed in reverse order: the executor goes first, while the directory its
    // operations work in still exists.
    QTemporaryDir dir;
    fs::path base;
    OperationExecutor executor;
};

// Compares three snapshots: the original, the server's copy and the copy brought back. Checking
// the server's side too means that an upload error cannot be hidden by a download that undoes it.
TEST_F(OperationsTest, ATreeGoesLocalToFtpAndBackByteForByte) {
    test::VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    makeTree(base / "tree", 300);
    const std::string ftp = ftpProfile(server.port);

    auto up = copyRecord(localProfile(), base.string(), ftp, server.root);
    up->addFile(directory("tree"));
    ASSERT_EQ(run(up), statustext::kFinishedOk);

    fs::create_directories(base / "back");
    auto down = copyRecord(ftp, server.root, localProfile(), (base / "back").string());
    down->addFile(directory("tree"));
    ASSERT_EQ(run(down), statustext::kFinishedOk);

    const auto original = snapshotTree(base / "tree");
    // The 6 are the five directories below the root ("a dir", two nested in it, "plain" and "empty
    // dir") and the file "zero bytes". It also guards the comparisons below from passing on two
    // empty trees.
    EXPECT_EQ(original.size(), 300u + 6u);
    EXPECT_EQ(snapshotTree(server.root + "/tree"), original);
    EXPECT_EQ(snapshotTree(base / "back" / "tree"), original);
}

TEST_F(OperationsTest, ATreeGoesLocalToSftpAndBack) {
    test::SshdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    const std::string knownHosts = server.dir() + "/known_hosts";
    // The server's host key has to be in this file before the first connection is made, because
    // the connection checks the server against it.
    std::ofstream(knownHosts) << server.knownHostsLine();
    makeTree(base / "tree", 40);
    auto profile = makeRef<ServerConfiguration>();
    profile->Set("connect_type", "3");
    profile->Set("server", "127.0.0.1");
    profile->Set("port", std::to_string(server.port));
    profile->Set("user", server.user);
    profile->Set("keyfile", server.clientKey);
    // Gives a new connection for each direction. The known hosts file is set on the connection
    // object and not through the profile, so these records take connections. The cast to a
    // reference throws if type 3 produced anything but an SFTP connection.
    const auto connect = [&] {
        Ref<CConnection> c = executor.createConnection(*profile);
        dynamic_cast<CSFTPConnection&>(*c).SetKnownHostsFile(knownHosts);
        return c;
    };

    // The profile is empty because the destination comes from the connection attached in the next
    // line.
    auto up = copyRecord(localProfile(), base.string(), {}, server.root);
    up->setDestinationConnection(connect());
    up->addFile(directory("tree"));
    ASSERT_EQ(run(up), statustext::kFinishedOk);

    fs::create_directories(base / "back");
    auto down = copyRecord({}, server.root, localProfile(), (base / "back").string());
    down->setSourceConnection(connect());
    down->addFile(directory("tree"));
    ASSERT_EQ(run(down), statustext::kFinishedOk);
    EXPECT_EQ(snapshotTree(base / "back" / "tree"), snapshotTree(base / "tree"));
}

TEST_F(OperationsTest, ExistingFilesFollowTheReplyTheRememberedReplyAndTheSystemDefault) {
    const std::string source = "0123456789abcdef";
    // useDefault and defaultAction form the reply remembered in the record, answer is what the
    // front end says, and systemDefault applies when neither decides. existing is the
    // destination's content before the run, expected its content after.
    struct Case {
        const char* name;
        std::string existing;
        bool useDefault;
        int defaultAction;
        bool interactive;
        int answer;
        const char* systemDefault;
        std::string expected;
        int questions;
        // Where the one transfer starts in the file; -1 not checked.
        std::int64_t startsAt = -1;
    };
    // In the append row the destination holds "0123", 4 of the 16 bytes, so the transfer starts at
    // offset 4 and the file ends up equal to the source. In the two rows with a real answer the
    // system default is the opposite of it, so the expected result can only come from the answer.
    const Case cases[] = {
        {"remembered skip", "old", true, kReplySkip, false, 0, "32776", "old", 0},
        {"remembered overwrite", "older text here!!", true, kReplyOverwrite, false, 0, "32776",
         source, 0},
        {"append resumes a shorter file", "0123", true, kReplyAppend, false, 0, "32776", source, 0,
         4},
        {"append over a longer file starts again", "0123456789abcdef-and-more", true, kReplyAppend,
         false, 0, "32776", source, 0},
        {"append over an empty file", "", true, kReplyAppend, false, 0, "32776", source, 0},
        {"asked: skip", "old", false, kReplyNone, true, kReplySkip, "32776", "old", 1},
        {"asked: overwrite", "old", false, kReplyNone, true, kReplyOverwrite, "32775", source, 1,
         0},
        {"unanswered: the system default skips", "old", false, kReplyNone, true, kReplyNone,
         "32775", "old", 1},
        {"not interactive: the system default skips", "old", false, kReplyNone, false, 0, "32775",
         "old", 0},
        {"not interactive: the system default overwrites", "old", false, kReplyNone, false, 0,
         "32776", source, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [from, to] = emptyFolders();
        writeFile(from / "f.bin", source);
        writeFile(to / "f.bin", c.existing);
        // Set for each case before the record starts, and the last value stays until TearDown().
        setSystem(keys::kDefaultAction.name, c.systemDefault);
        auto frontEnd = makeRef<RecordingFrontEnd>(c.answer);
        auto r = copyRecord(localProfile(), from.string(), localProfile(), to.string(), frontEnd);
        r->useDefaultAction = c.useDefault;
        r->defaultAction = c.defaultAction;
        r->interactive = c.interactive;
        if (c.interactive) {
            // A window's connections, already in their directories.
            for (const bool source : {true, false}) {
                // Inside this loop source is the flag, hiding the string of the same name. After
                // the loop the name means the file's content again.
                auto p = makeRef<ServerConfiguration>();
                p->Set("connect_type", "0");
                Ref<CConnection> conn = executor.createConnection(*p);
                conn->List((source ? from : to).string());
                if (source)
                    r->setSourceConnection(conn);
                else
                    r->setDestinationConnection(conn);
            }
        }
        // The same entry serves both kinds of run. Its size is the real one, which is what makes
        // "0123" count as a shorter file and the text with "-and-more" as a longer one.
        r->addFile(file("f.bin", static_cast<std::int64_t>(source.size())));
        EXPECT_EQ(run(r), statustext::kFinishedOk) << r->lastError();
        EXPECT_EQ(readAll(to / "f.bin"), c.expected);
        EXPECT_EQ(frontEnd->questions(), c.questions);
        // The comparison is with a list of exactly one offset, so a second transfer of the file
        // would fail the case as well.
        if (c.startsAt >= 0) {
            EXPECT_EQ(frontEnd->starts(), std::vector<std::int64_t>{c.startsAt})
                << "a rate counts only what came after this offset";
        }
    }
}

// Three files clash but only the first leads to a question. Its remembered reply is written into
// the record and decides the other two.
TEST_F(OperationsTest, ARememberedReplyIsNotAskedAgain) {
    fs::create_directories(base / "from");
    fs::create_directories(base / "to");
    for (const char* name : {"a", "b", "c"}) {
        writeFile(base / "from" / name, "new");
        writeFile(base / "to" / name, "old");
    }
    auto frontEnd = makeRef<RecordingFrontEnd>(kReplySkip, true);
    auto r = copyRecord(localProfile(), (base / "from").string(), localProfile(),
                        (base / "to").string(), frontEnd);
    r->interactive = true;
    // Counts up so that the three entries of the record have different indexes.
    std::uint32_t index = kFirstFileIndex;
    for (const char* name : {"a", "b", "c"})
        r->addFile(file(name, 3, index++));
    // Interactive records use the listings their connections have.
    auto p = makeRef<ServerConfiguration>();
    p->Set("connect_type", "0");
    Ref<CConnection> source = executor.createConnection(*p);
    Ref<CConnection> destination = executor.createConnection(*p);
    source->List((base / "from").string());
    destination->List((base / "to").string());
    r->setSourceConnection(source);
    r->setDestinationConnection(destination);
    EXPECT_EQ(run(r), statustext::kFinishedOk);
    EXPECT_EQ(frontEnd->questions(), 1);
    // Skip is a reply that may be stored, so after the run the record itself holds it, with the
    // flag that puts it into force. Replies meant for one run behave differently, as the next
    // tests show.
    EXPECT_EQ(r->defaultAction, kReplySkip);
    EXPECT_TRUE(r->useDefaultAction);
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(readAll(base / "to" / name), "old");
}

// The age counts from the moment of the call. Two calls with the same age give times slightly
// apart, the later call giving the later time.
void setTime(const fs::path& p, std::int64_t secondsAgo) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

TEST_F(OperationsTest, TheRunOnlyRepliesDecideEachFileAndNeverReachTheRecord) {
    const std::string source = "new content";
    // The ages are in seconds before now, so a smaller number means a newer file. An empty
    // renamedTo means that no second file is expected.
    struct Case {
        const char* name;
        int reply;
        std::string existing;
        std::int64_t sourceAge, existingAge; // seconds
        bool alsoOne;                        // "f (1).bin" exists too
        std::string expectedF;               // what f.bin holds after
        const char* renamedTo;               // the file the new one went to
    };
    // "old" has 3 bytes against 11 in the source, so the sizes differ, while "OLD content" also
    // has 11. That row makes the source the newer file, so a skip there can only come from the
    // size. In the last row "f (1).bin" is taken, so the search goes on to 2.
    const Case cases[] = {
        {"newer source overwrites", kReplyOverwriteIfNewer, "old", 100, 5000, false, source, ""},
        {"older source is skipped", kReplyOverwriteIfNewer, "old", 5000, 100, false, "old", ""},
        {"equal times are skipped", kReplyOverwriteIfNewer, "old", 3000, 3000, false, "old", ""},
        {"other size overwrites", kReplyOverwriteIfSizeDiffers, "old", 100, 5000, false, source,
         ""},
        {"same size is skipped although newer", kReplyOverwriteIfSizeDiffers, "OLD content", 100,
         5000, false, "OLD content", ""},
        {"rename writes beside it", kReplyRename, "old", 100, 100, false, "old", "f (1).bin"},
        {"rename takes the first free name", kReplyRename, "old", 100, 100, true, "old",
         "f (2).bin"},
    };
    for (const Case& c : cases) {
        // A remembered reply must give the same files as one given once, and must leave the record
        // just as unchanged.
        for (const bool remember : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (remember ? ", remembered" : ""));
            const auto [from, to] = emptyFolders();
            writeFile(from / "f.bin", source);
            writeFile(to / "f.bin", c.existing);
            if (c.alsoOne)
                writeFile(to / "f (1).bin", "earlier copy");
            // The source's time is set first. In the case of equal ages any small difference
            // therefore makes the destination the later one, and the file is still skipped.
            setTime(from / "f.bin", c.sourceAge);
            setTime(to / "f.bin", c.existingAge);
            auto frontEnd = makeRef<RecordingFrontEnd>(c.reply, remember);
            auto r = windowCopy(from, to, frontEnd, {"f.bin"});
            EXPECT_EQ(run(r), statustext::kFinishedOk) << r->lastError();
            EXPECT_EQ(frontEnd->questions(), 1);
            EXPECT_EQ(readAll(to / "f.bin"), c.expectedF);
            // Tests the first character, so the empty string skips the check.
            if (*c.renamedTo) {
                EXPECT_EQ(readAll(to / c.renamedTo), source);
            }
            if (c.alsoOne) {
                EXPECT_EQ(readAll(to / "f (1).bin"), "earlier copy");
            }
            // A record may be saved as a schedule: it keeps only the
            // replies every reader knows.
            EXPECT_TRUE(isStoredReply(r->defaultAction)) << r->defaultAction;
            // Stays off even if the reply was remembered: such a reply is kept for the run and not
            // in the record.
            EXPECT_FALSE(r->useDefaultAction);
        }
    }
}

// The remembered reply is a rule to apply to each file, not the outcome of the first one. If
// "overwrite" were carried over from a, b would be lost.
TEST_F(OperationsTest, ARememberedRunOnlyReplyDecidesEveryFurtherFile) {
    const auto [from, to] = emptyFolders();
    // a and c are newer on the source, b is older.
    for (const char* name : {"a", "b", "c"}) {
        writeFile(from / name, "new");
        writeFile(to / name, "old");
        // Only b gets the ages the other way round, 5000 seconds on the source and 100 on the
        // destination.
        const bool older = std::string(name) == "b";
        setTime(from / name, older ? 5000 : 100);
        setTime(to / name, older ? 100 : 5000);
    }
    auto frontEnd = makeRef<RecordingFrontEnd>(kReplyOverwriteIfNewer, true);
    auto r = windowCopy(from, to, frontEnd, {"a", "b", "c"});
    EXPECT_EQ(run(r), statustext::kFinishedOk);
    EXPECT_EQ(frontEnd->questions(), 1);
    EXPECT_EQ(readAll(to / "a"), "new");
    EXPECT_EQ(readAll(to / "b"), "old");
    EXPECT_EQ(readAll(to / "c"), "new");
    // The record still says that no reply is stored, though the run applied one to two further
    // files without asking.
    EXPECT_EQ(r->defaultAction, kReplyNone);
    EXPECT_FALSE(r->useDefaultAction);
}

// Changes the destination between the window's listing and the start of the run. A clash is judged
// by a fresh look at the destination, so a deleted file is copied without a question.
TEST_F(OperationsTest, TheQuestionIsAskedFromWhatTheDestinationHoldsNow) {
    const auto [from, to] = emptyFolders();
    for (const char* name : {"gone", "grown"}) {
        writeFile(from / name, "source bytes");
        writeFile(to / name, "old");
    }
    auto frontEnd = makeRef<RecordingFrontEnd>(kReplySkip);
    auto r = windowCopy(from, to, frontEnd, {"gone", "grown"});
    // The window listed both; since then one was deleted, one rewritten.
    fs::remove(to / "gone");
    // This makes the size 23 where the listing still says 3, so the facts below show which of the
    // two the question was built from.
    writeFile(to / "grown", "grown since the listing");
    setTime(to / "grown", 60);
    EXPECT_EQ(run(r), statustext::kFinishedOk);
    EXPECT_EQ(readAll(to / "gone"), "source bytes");
    EXPECT_EQ(readAll(to / "grown"), "grown since the listing");
    const std::vector<FileExistsFacts> asked = frontEnd->asked();
    // Only "grown" may lead to a question. One for "gone" would have been answered with skip, and
    // the file would be missing.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, (to / "grown").string());
    EXPECT_EQ(asked[0].destinationSize, 23);
    EXPECT_EQ(asked[0].sourceSize, 12);
    const std::int64_t now = std::time(nullptr);
    // The time was set 60 seconds back just before the run, so the tolerance of 5 has to cover the
    // run itself. The time in the window's listing, close to now, would be about 60 off.
    EXPECT_NEAR(static_cast<double>(asked[0].destinationTime), static_cast<double>(now - 60), 5);
    EXPECT_NEAR(static_cast<double>(asked[0].sourceTime), static_cast<double>(now), 60);
    EXPECT_FALSE(asked[0].destinationRemote);
    EXPECT_FALSE(asked[0].sourceRemote);
}

// The same rename rule with a remote destination: the free name is found on the server, and the
// facts of the question mark that side as remote.
TEST_F(OperationsTest, RenameUploadsBesideTheExistingFileOnAnFtpServer) {
    test::VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    fs::create_directories(base / "from");
    writeFile(base / "from" / "report.txt", "the new report");
    writeFile(fs::path(server.root) / "report.txt", "the old one");
    auto frontEnd = makeRef<RecordingFrontEnd>(kReplyRename);
    // Only profiles are given here, so the run opens its own connections even though the record is
    // interactive.
    auto r = copyRecord(localProfile(), (base / "from").string(), ftpProfile(server.port),
                        server.root, frontEnd);
    r->interactive = true;
    r->addFile(file("report.txt", 14));
    ASSERT_EQ(run(r), statustext::kFinishedOk) << r->lastError();
    EXPECT_EQ(frontEnd->questions(), 1);
    ASSERT_EQ(frontEnd->asked().size(), 1u);
    EXPECT_TRUE(frontEnd->asked()[0].destinationRemote);
    EXPECT_EQ(frontEnd->asked()[0].destinationSize, 11);
    EXPECT_EQ(readAll(fs::path(server.root) / "report.txt"), "the old one");
    EXPECT_EQ(readAll(fs::path(server.root) / "report (1).txt"), "the new report");
}

// Without a listing the engine cannot know whether the name is taken. It logs that and uploads all
// the same, instead of failing.
TEST_F(OperationsTest, AFolderThatCannotBeListedStillTakesAnUpload) {
    test::VsftpdOptions options;
    options.extra = "cmds_denied=LIST,NLST,MLSD,STAT\n";
    test::VsftpdServer server(options);
    ASSERT_TRUE(server.started()) << server.output();
    fs::create_directories(base / "from");
    writeFile(base / "from" / "drop.txt", "dropped off");
    // The reply is skip, so if the unlisted folder were treated as a clash the file would not
    // arrive.
    auto frontEnd = makeRef<RecordingFrontEnd>(kReplySkip);
    auto r = copyRecord(localProfile(), (base / "from").string(), ftpProfile(server.port),
                        server.root, frontEnd);
    r->interactive = true;
    r->addFile(file("drop.txt", 11));
    ASSERT_EQ(run(r), statustext::kFinishedOk) << r->lastError();
    EXPECT_EQ(readAll(fs::path(server.root) / "drop.txt"), "dropped off");
    EXPECT_TRUE(frontEnd->logged("could not be listed again"));
}

TEST(FileExistsReplies, RenamedNamesNewerTimesAndWhatARecordMayHold) {
    // The number goes before the extension. A leading dot does not begin one, so ".bashrc" is
    // numbered at its end, and ".tar" stays together with the ending after it. A number already in
    // the name is not counted up: "a (1).txt" becomes "a (1) (1).txt".
    struct Case {
        const char* name;
        int n;
        const char* expected;
    } cases[] = {
        {"a.txt", 1, "a (1).txt"},
        {"a.txt", 2, "a (2).txt"},
        {"a", 1, "a (1)"},
        {".bashrc", 1, ".bashrc (1)"},
        {".bashrc.bak", 1, ".bashrc (1).bak"},
        {"a.tar.gz", 1, "a (1).tar.gz"},
        {"a.b.c", 3, "a.b (3).c"},
        {"a (1).txt", 1, "a (1) (1).txt"},
        {"with blank.tar", 1, "with blank (1).tar"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renamedName(c.name, c.n), c.expected) << c.name;
    // Overwrite if newer: later by whole seconds only where neither time is
    // one a listing may have cut to its minute.
    constexpr std::int64_t kMinute = 1699999980; // a whole minute
    // +22 against +21 are both off the minute, so one second decides. +30 against +0 compares
    // minutes, because the destination may have lost its seconds: both fall into minute 0, so the
    // source is not newer. +125 against +60 is minute 2 against minute 1, which is newer.
    const struct {
        std::int64_t source, destination;
        bool newer;
    } times[] = {
        {kMinute + 21, kMinute + 21, false},
        {kMinute + 22, kMinute + 21, true},
        {kMinute + 10, kMinute + 50, false},
        {kMinute + 30, kMinute, false}, // hh:mm:30 against a listed "hh:mm": one minute
        {kMinute + 50, kMinute + 60, false},
        {kMinute + 125, kMinute + 60, true},
    };
    for (const auto& t : times)
        EXPECT_EQ(sourceIsNewer(t.source, t.destination), t.newer)
            << t.source << " against " << t.destination;
    // Only the three of the stored form may be written into a record.
    for (const int stored : {kReplyAppend, kReplyOverwrite, kReplySkip, kReplyNone})
        EXPECT_TRUE(isStoredReply(stored));
    // kReplyNone passes the loop above too, as it is what a record holds when no reply is stored.
    for (const int runOnly : {kReplyOverwriteIfNewer, kReplyOverwriteIfSizeDiffers, kReplyRename})
        EXPECT_FALSE(isStoredReply(runOnly));
}

// Cuts a download in the middle and checks that the retry goes on from the partial file, and that
// the real name appears only when the content is complete.
TEST_F(OperationsTest, ADownloadResumesAfterTheServerIsKilledAndRestarted) {
    // Slow enough to be killed in the middle of the file.
    test::VsftpdOptions options;
    // At 400000 bytes a second the 1600000 bytes take about four seconds. The kill comes once
    // 300000 have arrived, after less than one.
    options.extra = "anon_max_rate=400000\n";
    test::VsftpdServer server(options);
    ASSERT_TRUE(server.started()) << server.output();
    std::string bytes(1600000, '\0');
    // Random bytes make a resume at a wrong offset visible, which a file of equal bytes would not.
    std::mt19937 random(3);
    for (char& c : bytes)
        c = static_cast<char>(random());
    writeFile(server.root + "/big.bin", bytes);
    auto frontEnd = makeRef<RecordingFrontEnd>();
    // Retries are off unless the profile enables them, and the broken transfer needs at least one
    // to reach the restarted server.
    auto r =
        copyRecord(ftpProfile(server.port, 1,
                              {{"connect.enable_retries", "1"}, {"connect.retries_count", "5"}}),
                   server.root, localProfile(), base.string(), frontEnd);
    r->addFile(file("big.bin", static_cast<std::int64_t>(bytes.size())));
    ASSERT_TRUE(executor.start(r));
    // Wait until part of the file is there, under its temporary name, then
    // kill the server.
    const fs::path part = base / "big.bin.tarn-part";
    // Looks every 20 milliseconds and gives up after 20 seconds. The checks after the loop then
    // decide whether the download was really caught half way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(part) || fs::file_size(part) < 300000))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_LT(fs::file_size(part), bytes.size());
    EXPECT_FALSE(fs::exists(base / "big.bin")) << "half a file under the real name";
    // The record keeps the port from before, so the restarted server must be listening there again
    // while the retries last.
    server.kill();
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(executor.waitFinished(*r, kRunLimitMs));
    EXPECT_EQ(r->lastStatus(), statustext::kFinishedOk) << r->lastError();
    EXPECT_TRUE(frontEnd->logged("Retrying")) << "the file was not cut by the kill";
    EXPECT_TRUE(frontEnd->logged("Resuming " + server.root + "/big.bin at "))
        << "the part was not resumed";
    // Compares inside EXPECT_TRUE so that a difference does not print both contents of 1.6 million
    // bytes.
    EXPECT_TRUE(readAll(base / "big.bin") == bytes) << "the resumed file differs";
    // A finished download leaves nothing under the temporary name.
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(OperationsTest, AHostileListingWritesNothingOutsideTheDestination) {
    // Each of these names made the copy write above the destination or at
    // an absolute path.
    const std::string hostile = "drwxr-xr-x 2 u g 0 Jan 10  2004 ..\r\n"
                                "drwxr-xr-x 2 u g 0 Jan 10  2004 ../../escaped dir\r\n"
                                "-rw-r--r-- 1 u g 5 Jan 10  2004 ../escaped file\r\n"
                                "-rw-r--r-- 1 u g 5 Jan 10  2004 " +
                                base.string() +
                                "/absolute\r\n"
                                "-rw-r--r-- 1 u g 5 Jan 10  2004 sub/../../up\r\n";
    // Each listing needs its own data connection: top serves "/" and inner serves the directory
    // "d". Both are declared before the server whose steps refer to them, so they outlive it.
    test::ScriptedDataPort top;
    test::ScriptedDataPort inner;
    auto listing = [](test::ScriptedDataPort& port, std::string text) {
        test::ScriptStep s = test::replyInPieces({"150 Here\r\n", "226 Done\r\n"});
        // The text is copied into the step, which runs long after the helper has returned, while
        // the port is only referred to. Closing the data connection is what marks the end of a
        // listing in FTP.
        s.after = [&port, text] {
            if (!port.accept())
                return;
            port.send(text);
            port.close();
        };
        return s;
    };
    // The steps are in the order the client needs them: greeting, login, current directory, then a
    // passive port and a listing for "/" and the same pair for "d". A client that sent its
    // commands in another order would get answers that do not fit.
    test::ScriptedFtpServer server({test::greet("220 Ready\r\n"), test::reply("230 In\r\n"),
                                    test::reply("257 \"/\"\r\n"), test::reply(top.pasv()),
                                    listing(top, "drwxr-xr-x 2 u g 0 Jan 10  2004 d\r\n"),
                                    test::reply(inner.pasv()), listing(inner, hostile)});
    // Lies three levels below base, so the relative names that climb out would still land inside
    // base, where the snapshot shows them.
    const fs::path destination = base / "one" / "two" / "destination";
    fs::create_directories(destination);
    auto frontEnd = makeRef<RecordingFrontEnd>();
    auto r =
        copyRecord(ftpProfile(server.port), "/", localProfile(), destination.string(), frontEnd);
    r->addFile(directory("d"));
    // Left out, and said so: the copy is not whole.
    EXPECT_EQ(run(r), "Failed: 4 entries left out");
    EXPECT_TRUE(frontEnd->logged("/d/: 4 entries left out, a name that is not a single path "
                                 "component (the first: drwxr-xr-x 2 u g 0 Jan 10  2004 "
                                 "../../escaped dir)"));
    // The directory "d" itself is created, and nothing else appears anywhere below base.
    EXPECT_EQ(snapshotTree(base), (std::map<std::string, std::string>{
                                      {"one", "<dir>"},
                                      {"one/two", "<dir>"},
                                      {"one/two/destination", "<dir>"},
                                      {"one/two/destination/d", "<dir>"},
                                  }));
}

// A connection dropped during the login is worth another try. A refused password is not, since
// repeating it would bring the same answer.
TEST_F(OperationsTest, AScheduledRunRetriesABrokenLoginButNotARefusedOne) {
    // Its connections come from the profile, with the profile's retries.
    test::ScriptedDataPort data;
    test::ScriptStep list = test::replyInPieces({"150 Here\r\n", "226 Done\r\n"});
    list.after = [&data] {
        if (!data.accept())
            return;
        data.send("-rw-r--r-- 1 u g 3 Jan 10  2004 f\r\n");
        data.close();
    };
    // The script of the connection that gets through: log in, list "/" over the data port, then
    // confirm one deletion.
    const std::vector<test::ScriptStep> removes = {test::greet("220 Ready\r\n"),
                                                   test::reply("230 In\r\n"),
                                                   test::reply("257 \"/\"\r\n"),
                                                   test::reply(data.pasv()),
                                                   list,
                                                   test::reply("250 Deleted\r\n")};
    // first is the script of the first connection. connections is how many the server must have
    // seen when the run is over.
    struct Case {
        const char* name;
        std::vector<test::ScriptStep> first;
        bool ok;
        int connections;
    };
    const Case cases[] = {
        {"dropped during the login", {test::greet("220 Ready\r\n"), test::hangUp()}, true, 2},
        {"refused with 530",
         {test::greet("220 Ready\r\n"), test::reply("530 Login incorrect\r\n")},
         false,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second script is present in the refused case too. An unwanted retry would therefore
        // succeed and show up in the status, in the number of connections and as a DELE.
        test::ScriptedFtpServer server(test::ScriptPerConnection{{c.first, removes}});
        auto r = makeRef<Schedule>(OperationKind::Remove);
        r->sourceProfile = ftpProfile(
            server.port, 1, {{"connect.enable_retries", "1"}, {"connect.retries_count", "3"}});
        r->sourceDirectory = "/";
        r->addFile(file("f", 3));
        r->setFrontEnd(makeRef<RecordingFrontEnd>());
        const std::string status = run(r);
        EXPECT_EQ(status,
                  c.ok ? std::string(statustext::kFinishedOk)
                       : std::string(statustext::kFailed) + ": Server rejected the authentication");
        EXPECT_EQ(server.connections(), c.connections);
        const std::vector<std::string> sent = server.received();
        // Counts the commands that begin with "DELE ", so the file is deleted exactly once after
        // the retry and never after a refusal.
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                                [](const std::string& l) { return l.rfind("DELE ", 0) == 0; }),
                  c.ok ? 1 : 0);
    }
}

// A source that lists whatever names it is given, as a server whose
// listings no parser checked could: every file holds "data".
class ListingSource : public test::FakeConnection {
public:
    // Every listing says it left out what leftOut says.
    explicit ListingSource(std::vector<FileDetails> inner, ListingLeftOut leftOut = {})
        : inner_(std::move(inner)), leftOut_(std::move(leftOut)) {
        // Starts out in the state of a logged in remote connection, as there is no server to
        // connect to.
        connected = true;
        logged_in = true;
        remote = true;
    }
    // Accepts any path without checking that it was ever listed.
    bool ChangeDirectory(const std::string& path) override {
        LockGuard lock(*this);
        current_directory = path;
        NotifyBegin(OperationCode::ChangeDirectory);
        NotifyEnd(OperationCode::ChangeDirectory);
        return true;
    }
    bool List(const std::string& path) override {
        LockGuard lock(*this);
        NotifyBegin(OperationCode::List);
        current_directory = path;
        listing.clear();
        // Set together with the entries, so what was left out always belongs to the listing held
        // at that moment.
        listing_left_out = leftOut_;
        ListingBuilder builder(listing);
        // Any path but "/" gives the same inner entries. A directory among them that the engine
        // walked would list itself again without end, so the inner entries must not include one
        // with an acceptable name.
        if (path == "/")
            builder.addDirectory(directory("d"));
        else
            for (const FileDetails& e : inner_)
                builder.add(e);
        NotifyEnd(OperationCode::List);
        return true;
    }
    // Ignores the offset and always offers four bytes, so entries from this source should state a
    // size of 4.
    bool OpenRead(const std::string& path, std::int64_t) override {
        LockGuard lock(*this);
        left_ = 4;
        NotifyTransferBegun(OperationCode::Download, path);
        return true;
    }
    // The first call after OpenRead() gives the four bytes and the next one returns 0, which ends
    // the file. The buffer must have room for four.
    int Read(std::span<char> buffer) override {
        LockGuard lock(*this);
        const int n = left_;
        std::copy_n("data", n, buffer.data());
        left_ = 0;
        return n;
    }
    void CloseTransfer() override { NotifyEnd(OperationCode::Download); }

private:
    std::vector<FileDetails> inner_;
    ListingLeftOut leftOut_;
    int left_ = 0;
};

// Here the names reach the engine as finished entries, with no listing parser in between, so it is
// the engine's own check that has to stop them.
TEST_F(OperationsTest, ListedNamesNeverLeaveTheDestination) {
    // Without the check, each of these wrote above the destination or at an
    // absolute path.
    std::vector<FileDetails> names;
    for (const char* name : {"../escaped", "../../escaped dir", "sub/../../up", "/tmp/absolute",
                             "..", "back\\slash", "line\nbreak", "ok"}) {
        FileDetails e;
        e.name = name;
        // Only "../../escaped dir" contains "dir", so this is the one entry marked as a directory.
        // The others go through the path for files.
        e.is_directory = std::string_view(name).find("dir") != std::string_view::npos;
        e.size = 4;
        names.push_back(e);
    }
    names.push_back(file("fine", 4));
    const fs::path destination = base / "one" / "two" / "destination";
    fs::create_directories(destination);
    auto frontEnd = makeRef<RecordingFrontEnd>();
    auto r = copyRecord({}, "/", localProfile(), destination.string(), frontEnd);
    r->setSourceConnection(makeRef<ListingSource>(names));
    r->addFile(directory("d"));
    // The rest is copied; the names that cannot be are not, and the copy
    // says so instead of ending as a success.
    EXPECT_EQ(run(r).rfind(statustext::kFailed, 0), 0u);
    // Three of the nine names arrive. A backslash is an ordinary character in a UNIX name and
    // stays, while a name with a line feed, ".." or a slash is refused.
    EXPECT_EQ(snapshotTree(base), (std::map<std::string, std::string>{
                                      {"one", "<dir>"},
                                      {"one/two", "<dir>"},
                                      {"one/two/destination", "<dir>"},
                                      {"one/two/destination/d", "<dir>"},
                                      {"one/two/destination/d/back\\slash", "data"},
                                      {"one/two/destination/d/fine", "data"},
                                      {"one/two/destination/d/ok", "data"},
                                  }));
    EXPECT_TRUE(frontEnd->logged("not a single path component"));
}

TEST_F(OperationsTest, EntriesAListingLeftOutFailTheTreeAndAreNeverTakenForDeleted) {
    // The listings of the walk count; the start directory's does not (it
    // only picks the entries the record names).
    const ListingLeftOut leftOut{2, "a listing line in no layout this program reads", "?x"};
    const fs::path destination = base / "to";
    fs::create_directories(destination);
    auto frontEnd = makeRef<RecordingFrontEnd>();
    auto copy = copyRecord({}, "/", localProfile(), destination.string(), frontEnd);
    copy->setSourceConnection(makeRef<ListingSource>(std::vector{file("fine", 4)}, leftOut));
    copy->addFile(directory("d"));
    // The source reports 2 left out for "/" and 2 again for "/d/". A total of 2 and not 4 shows
    // that only the walked directory counts.
    EXPECT_EQ(run(copy), "Failed: 2 entries left out");
    EXPECT_EQ(readAll(destination / "d" / "fine"), "data");
    EXPECT_TRUE(frontEnd->logged(
        "/d/: 2 entries left out, a listing line in no layout this program reads (the first: ?x)"));

    // A file only on the destination may be one the source's listing left
    // out: it is never deleted for it (inside a directory a first
    // synchronization would copy it back).
    writeFile(destination / "d" / "only here", "keep");
    // Uses the folder the copy has just filled, so the destination holds "fine" and "only here"
    // while the new source lists nothing in "d".
    auto sync = makeRef<Schedule>(OperationKind::Synch);
    sync->sourceDirectory = "/";
    sync->destinationProfile = localProfile();
    sync->destinationDirectory = destination.string();
    sync->setFrontEnd(frontEnd);
    // The empty listing admits to one entry left out, so a missing name is no proof that the file
    // was deleted at the source.
    sync->setSourceConnection(
        makeRef<ListingSource>(std::vector<FileDetails>{}, ListingLeftOut{1, "why", "?"}));
    sync->addFile(directory("d"));
    EXPECT_EQ(run(sync), "Failed: 1 entry left out");
    EXPECT_EQ(readAll(destination / "d" / "only here"), "keep");
    // A run that was not whole leaves no synchronization time behind.
    EXPECT_EQ(sync->lastSyncTime, 0);
}

TEST(EntryNames, OnlySinglePathComponentsAreWalked) {
    // entry is a std::string because the NUL case needs its length of 3, where a C string would
    // end after "a". The first character of attributes gives the kind: p for a FIFO, s for a
    // socket, c for a character device.
    const struct {
        const char* name;
        std::string entry;
        bool directory;
        bool link;
        const char* attributes;
        bool walked;
    } cases[] = {
        {"plain file", "a b ü.txt", false, false, "-rw-r--r--", true},
        {"plain directory", "dir", true, false, "", true},
        {"parent", "..", true, false, "", false},
        {"self", ".", true, false, "", false},
        {"empty", "", false, false, "", false},
        {"slash", "a/b", false, false, "", false},
        {"climbing", "../x", true, false, "", false},
        {"absolute", "/etc", true, false, "", false},
        {"backslash, a character of UNIX names", "a\\b", false, false, "", true},
        {"carriage return", "a\rb", false, false, "", false},
        {"line feed", "a\nb", false, false, "", false},
        {"NUL", std::string("a\0b", 3), false, false, "", false},
        {"link to a directory", "l", true, true, "", false},
        {"link to a file", "l", false, true, "-rw-r--r--", true},
        {"FIFO", "p", false, false, "prw-r--r--", false},
        {"socket", "s", false, false, "srwxr-xr-x", false},
        {"device", "d", false, false, "crw-rw-rw-", false},
        {"the part a broken copy left", "f.tarn-part", false, false, "-rw-r--r--", false},
        {"a directory of that name", "d.tarn-part", true, false, "", true},
        {"the suffix alone", ".tarn-part", false, false, "-rw-r--r--", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileDetails e;
        e.name = c.entry;
        e.index = c.directory ? kFirstDirectoryIndex : kFirstFileIndex;
        e.is_link = c.link;
        e.attributes = c.attributes;
        // An empty reason means that the entry is walked. Links to files pass while links to
        // directories do not, and the suffix of partial files counts only for files and only with
        // a name in front of it.
        EXPECT_EQ(engine::skipReason(e).empty(), c.walked);
    }
}

// The links point to a directory outside the tree, one from the top and one from deeper down, so
// following either would delete "precious".
TEST_F(OperationsTest, RemovingATreeDeletesALinkNotWhatItPointsTo) {
    fs::create_directories(base / "keep" / "inner");
    writeFile(base / "keep" / "inner" / "precious", "data");
    fs::create_directories(base / "tree" / "sub");
    writeFile(base / "tree" / "sub" / "f", "x");
    fs::create_directory_symlink(base / "keep", base / "tree" / "link to keep");
    fs::create_directory_symlink(base / "keep", base / "tree" / "sub" / "deeper link");
    // A FIFO must be removed by name. Opening it would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((base / "tree" / "fifo").c_str(), 0600), 0);

    auto r = makeRef<Schedule>(OperationKind::Remove);
    r->sourceProfile = localProfile();
    r->sourceDirectory = base.string();
    r->setFrontEnd(makeRef<RecordingFrontEnd>());
    r->addFile(directory("tree"));
    EXPECT_EQ(run(r), statustext::kFinishedOk) << r->lastError();
    // symlink_status looks at the name itself and does not follow it, so a link left in this place
    // would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "tree")));
    EXPECT_EQ(readAll(base / "keep" / "inner" / "precious"), "data");
}

TEST_F(OperationsTest, CopySkipsFifosAndLinksToDirectoriesWithALogLine) {
    // Opening the FIFO for reading blocked the copy for ever.
    fs::create_directories(base / "tree");
    fs::create_directories(base / "elsewhere");
    writeFile(base / "elsewhere" / "outside", "x");
    writeFile(base / "tree" / "f", "x");
    fs::create_directory_symlink(base / "elsewhere", base / "tree" / "link");
    // Nothing ever writes to this FIFO, so a copy that tried to open it would run into the time
    // limit.
    ASSERT_EQ(::mkfifo((base / "tree" / "fifo").c_str(), 0600), 0);
    fs::create_directories(base / "to");
    auto frontEnd = makeRef<RecordingFrontEnd>();
    auto r =
        copyRecord(localProfile(), base.string(), localProfile(), (base / "to").string(), frontEnd);
    r->addFile(directory("tree"));
    // Entries skipped for their kind do not fail the copy. They differ in this from names that a
    // listing had to leave out, which end the run as failed.
    EXPECT_EQ(run(r), statustext::kFinishedOk) << r->lastError();
    EXPECT_EQ(snapshotTree(base / "to"),
              (std::map<std::string, std::string>{{"tree", "<dir>"}, {"tree/f", "x"}}));
    EXPECT_TRUE(frontEnd->logged("a FIFO"));
    EXPECT_TRUE(frontEnd->logged("a link to a directory"));
}

TEST_F(OperationsTest, FailuresAreNotReportedAsSuccess) {
    fs::create_directories(base / "from");
    fs::create_directories(base / "to");
    // A file that is not there fails the copy (it was retried for ever:
    // the local side allows 100000 retries).
    auto copy = copyRecord(localProfile(), (base / "from").string(), localProfile(),
                           (base / "to").string());
    copy->addFile(file("absent", 10));
    const std::string status = run(copy);
    // rfind with position 0 matches only at the start, so the status has to begin with the failure
    // text while its details may vary.
    EXPECT_EQ(status.rfind(statustext::kFailed, 0), 0u) << status;
    // The system's own text for a missing file has to reach the status, so the user learns the
    // cause and not just that the copy failed.
    EXPECT_NE(status.find(std::strerror(ENOENT)), std::string::npos) << status;

    // A refused removal goes on with the next entry but fails the operation.
    writeFile(base / "from" / "present", "x");
    auto remove = makeRef<Schedule>(OperationKind::Remove);
    remove->sourceProfile = localProfile();
    remove->sourceDirectory = (base / "from").string();
    // The missing entry comes first, so the removal of "present" shows that the operation went on
    // after the failure.
    remove->addFile(file("missing", 0, kFirstFileIndex));
    remove->addFile(file("present", 1, kFirstFileIndex + 1));
    const std::string removed = run(remove);
    EXPECT_EQ(removed.rfind(statustext::kFailed, 0), 0u) << removed;
    EXPECT_FALSE(fs::exists(base / "from" / "present"));
}

TEST(CompletionCommand, SplitsTheParametersHonouringQuotesOnly) {
    // The program ends at the first blank after it, and a command that begins with a blank is
    // taken whole, without arguments. Quotes join text and disappear, so e"f g" becomes "ef g" and
    // '' an empty argument. Dollar signs, semicolons, pipes and backslashes are passed on as they
    // are, since no shell reads the line.
    const struct {
        const char* command;
        std::string program;
        std::vector<std::string> arguments;
    } cases[] = {
        {"notepad C:\\logs\\run.txt", "notepad", {"C:\\logs\\run.txt"}},
        {"prog", "prog", {}},
        {" prog a", " prog a", {}},
        {"prog 'a b'  \"c 'd'\" e\"f g\"", "prog", {"a b", "c 'd'", "ef g"}},
        {"prog $HOME;rm *|x >y", "prog", {"$HOME;rm", "*|x", ">y"}},
        {"prog ''", "prog", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const CommandLine line = parseCommandLine(c.command);
        EXPECT_EQ(line.program, c.program);
        EXPECT_EQ(line.arguments, c.arguments);
    }
}

TEST_F(OperationsTest, TheCompletionCommandRunsAndAMissingProgramIsLogged) {
    fs::create_directories(base / "from");
    writeFile(base / "from" / "f", "x");
    auto ok = copyRecord(localProfile(), (base / "from").string(), localProfile(), base.string());
    ok->addFile(file("f", 1));
    // One path has a blank and is quoted, the other is bare. Both files appear only if the quotes
    // keep the first path together as one argument.
    ok->successCommand =
        "touch '" + (base / "with blank").string() + "' " + (base / "plain").string();
    ASSERT_EQ(run(ok), statustext::kFinishedOk);
    // The command runs as a program of its own and may still be busy when the operation has
    // finished, so the files are awaited for up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           !(fs::exists(base / "with blank") && fs::exists(base / "plain")))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(base / "with blank"));
    EXPECT_TRUE(fs::exists(base / "plain"));

    auto frontEnd = makeRef<RecordingFrontEnd>();
    auto failing = copyRecord(localProfile(), (base / "from").string(), localProfile(),
                              base.string(), frontEnd);
    failing->addFile(file("not there", 1));
    // The copy has to fail first, through the file that does not exist, for this command to be
    // tried at all.
    failing->failureCommand = "/nonexistent/program arg";
    EXPECT_EQ(run(failing).rfind(statustext::kFailed, 0), 0u);
    // The log names the program without its argument. The operation's own status does not depend
    // on the command.
    EXPECT_TRUE(frontEnd->logged("could not be started: /nonexistent/program"));
}

TEST_F(OperationsTest, TheSoundLibraryIsLoadedOnlyWhenASoundIsWanted) {
    // Linked at build time, the library and its codecs loaded with every run.
    const auto mapped = [] {
        // With RTLD_NOLOAD, dlopen only finds a library that is already in the process and never
        // loads it. A handle that is found still counts as a reference, so it is closed again.
        void* handle = ::dlopen("libcanberra.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (handle)
            ::dlclose(handle);
        return handle != nullptr;
    };
    fs::create_directories(base / "from");
    writeFile(base / "from" / "f", "x");
    writeFile(base / "from" / "g", "y");
    auto frontEnd = makeRef<RecordingFrontEnd>();
    auto silent = copyRecord(localProfile(), (base / "from").string(), localProfile(),
                             base.string(), frontEnd);
    silent->addFile(file("f", 1));
    ASSERT_EQ(run(silent), statustext::kFinishedOk);
    // Holds only as long as nothing earlier in the same process has loaded the library.
    EXPECT_FALSE(mapped());

    setSystem(keys::kSoundOkSelect.name, "1");
    auto sounding = copyRecord(localProfile(), (base / "from").string(), localProfile(),
                               base.string(), frontEnd);
    sounding->addFile(file("g", 1));
    // The status is kept so that the shared setting can be put back before anything is checked.
    const std::string status = run(sounding);
    setSystem(keys::kSoundOkSelect.name, std::string(keys::kSoundOkSelect.absent));
    EXPECT_EQ(status, statustext::kFinishedOk);
    // The library is still looked up after the run has ended, so it has to stay loaded once a
    // sound was wanted.
    EXPECT_TRUE(mapped());
    EXPECT_FALSE(frontEnd->logged("No completion sound"));
}

} // namespace
} // namespace tarn
