/*
 * Drives scheduled copies through a CScheduler, an EngineScheduleRunner and an OperationExecutor
 * on files in a temporary directory, then judges them by the copied files and the stored schedule.
 * The fixture supplies the time from an atomic value, so a run falls due when a test moves the
 * clock. dailyCopy builds a record; runOnce adds it, moves the clock to its start and polls the
 * schedule file until a status is there. One test hands over a prepared operation with its own
 * front end instead, and the last one needs no scheduler at all.
 */
#include "scheduler/EngineScheduleRunner.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "local/LocalConnection.h"
#include "sftp/HostKeys.h"
#include "sftp/SftpConnection.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TextFiles.h"

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const FileKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

using test::readAll;

// Polls every 10 ms and gives up after the limit, so a run that hangs fails the test instead of
// blocking it. The condition is tested before the deadline, so one that already holds succeeds
// whatever the limit.
template <class Condition> bool waitFor(Condition condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string localProfile() {
    ServerConfiguration p;
    p.Set("connect_type", "0");
    return p.Serialize();
}

FileDetails storedFile(const std::string& name, std::uint32_t size) {
    FileDetails e;
    e.name = name;
    e.index = kFirstFileIndex;
    e.size = size;
    return e;
}

class EngineScheduleRunnerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static, so the directory outlives the tests of this suite, which share the one
        // configuration instance. The instance is reset to it before the SFTP registration is
        // given that instance.
        static QTemporaryDir storeDir;
        Configuration::ResetInstanceForTests(storeDir.path().toStdString());
        registerLocalConnection();
        registerSftpConnection(Configuration::Instance());
    }

    void SetUp() override {
        base = tmp.path().toStdString();
        fs::create_directories(base / "from");
        fs::create_directories(base / "to");
        // The runner must know its scheduler before Start(), or a run could begin without one.
        runner.setScheduler(scheduler.get());
        ASSERT_TRUE(scheduler->Start());
    }
    // Stops the scheduler while the runner, the clock value and the temporary directory it uses
    // still exist.
    void TearDown() override { scheduler->Stop(); }

    // A second store on the scheduler's directory and with its key, so what it loads comes from
    // disk and not from the scheduler's memory.
    ScheduleStore store() const {
        return ScheduleStore(base / "schedules", kKey, [](const std::string&) {});
    }
    // A daily copy of one local file at 08:00 from 2 March 2026.
    Ref<ScheduleRecord> dailyCopy(const std::string& name, std::uint32_t storedSize) {
        StoredSchedule s;
        s.kind = OperationKind::Copy;
        s.name = "nightly";
        s.recurrenceMode = RecurrenceMode::Recurring;
        s.sourceProfile = localProfile();
        s.destinationProfile = localProfile();
        s.sourceDirectory = (base / "from").string();
        s.destinationDirectory = (base / "to").string();
        s.files[kFirstFileIndex] = storedFile(name, storedSize);
        s.recurrence.setStartDateText("2026-03-02");
        s.recurrence.setStartTimeText("08:00");
        return makeRef<ScheduleRecord>(std::move(s), true);
    }
    StoredSchedule reread(const Ref<ScheduleRecord>& record) const {
        StoredSchedule s;
        // The file name is all that is copied from the live record; the rest has to come from the
        // load.
        s.storeFileName = record->snapshot().storeFileName;
        EXPECT_TRUE(store().load(s)) << s.storeFileName;
        return s;
    }
    // Adds the record, lets its 08:00 run start and waits for the scheduler
    // to save its end.
    StoredSchedule runOnce(const Ref<ScheduleRecord>& record) {
        // The record is added an hour early, so its 08:00 occurrence still lies ahead when the
        // scheduler first sees it.
        now.store(COleDateTimeEx(QDate(2026, 3, 2), QTime(7, 0)).oleDate());
        EXPECT_TRUE(scheduler->Add(record));
        now.store(COleDateTimeEx(QDate(2026, 3, 2), QTime(8, 0)).oleDate());
        scheduler->PeriodicCheck();
        EXPECT_TRUE(waitFor([&] { return !scheduler->IsRunning(record->id()); }));
        // The run being over does not prove that its end has been written, so the file itself is
        // polled until the status changes.
        EXPECT_TRUE(waitFor([&] { return reread(record).lastStatus != kStatusNeverRun; }));
        return reread(record);
    }

    QTemporaryDir tmp;
    fs::path base;
    // Atomic because the scheduler may ask for the time on another thread while a test moves it.
    std::atomic<double> now{0};
    OperationExecutor executor;
    EngineScheduleRunner runner{executor};
    // Declared last, so it is destroyed first: it refers to the runner, and its clock function
    // reads now. The path comes from tmp because base is still empty here and is only filled in
    // SetUp.
    std::unique_ptr<CScheduler> scheduler = std::make_unique<CScheduler>(
        ScheduleStore(fs::path(tmp.path().toStdString()) / "schedules", kKey,
                      [](const std::string&) {}),
        runner, [this] { return COleDateTimeEx::fromOleDate(now.load()); }, 20ms);
};

TEST_F(EngineScheduleRunnerTest, ADueCopyRunsOnTheEngineAndItsFileHoldsTheOutcome) {
    const std::string content(300000, 'x');
    std::ofstream(base / "from" / "data.bin", std::ios::binary) << content;
    // The size kept in a schedule file is stale or cut to 32 bits; the run
    // takes it from the listing (taking the stored one, its first attempt
    // failed as a short transfer).
    const auto record = dailyCopy("data.bin", kStoredSizeUnknown);

    std::mutex linesMutex;
    std::vector<std::string> engineLines;
    // Engine lines can arrive while the test thread waits, so the hook and the check below share a
    // mutex.
    runner.setLineHook([&](ScheduleRecord&, char kind, const std::string& text) {
        std::lock_guard lock(linesMutex);
        if (kind == EngineScheduleRunner::kEngineLine)
            engineLines.push_back(text);
    });

    const StoredSchedule saved = runOnce(record);
    EXPECT_EQ(saved.lastStatus, kStatusFinishedOk);
    EXPECT_EQ(saved.runCount, 1);
    {
        std::lock_guard lock(linesMutex);
        // front() is evaluated only if the expectation fails, which is when the vector has an
        // element.
        EXPECT_TRUE(engineLines.empty()) << "no failed attempt first: " << engineLines.front();
    }
    EXPECT_EQ(saved.nextRun.toDateTime(), QDateTime(QDate(2026, 3, 3), QTime(8, 0)));
    EXPECT_EQ(readAll(base / "to" / "data.bin"), content);
    EXPECT_EQ(runner.RunningCount(), 0u);
}

TEST_F(EngineScheduleRunnerTest, AnExistingFileGetsTheStoredReplyElseTheSystemDefault) {
    struct Case {
        bool stored;
        int reply;
        const char* expected;
    };
    // Appending keeps the three bytes of "old" and adds the source from offset 3: "newer" gives
    // "er", so the file reads "older".
    const Case cases[] = {
        {true, kReplySkip, "old"},
        {true, kReplyAppend, "older"}, // resumes after the destination's bytes
        {false, 0, "newer"},           // default_action: overwrite
    };
    for (const Case& c : cases) {
        // Both files are written afresh for each case, since the run before may have changed the
        // destination.
        std::ofstream(base / "from" / "f.txt", std::ios::binary) << "newer";
        std::ofstream(base / "to" / "f.txt", std::ios::binary) << "old";
        const auto record = dailyCopy("f.txt", 5);
        record->data.useDefaultAction = c.stored;
        record->data.defaultAction = c.stored ? c.reply : kNoDefaultAction;
        const StoredSchedule saved = runOnce(record);
        EXPECT_EQ(saved.lastStatus, kStatusFinishedOk) << c.expected;
        EXPECT_EQ(readAll(base / "to" / "f.txt"), c.expected);
    }
}

TEST_F(EngineScheduleRunnerTest, AFailedRunSaysWhyInItsLastStatus) {
    const auto record = dailyCopy("missing.bin", 10);
    const StoredSchedule saved = runOnce(record);
    const std::string failed = std::string(kStatusFailed) + ": ";
    // rfind with position 0 can match only at the start, so a result of 0 means the status begins
    // with the failure prefix.
    EXPECT_EQ(saved.lastStatus.rfind(failed, 0), 0u) << saved.lastStatus;
    EXPECT_GT(saved.lastStatus.size(), failed.size() + 5) << "and the reason";
    // A failed run counts as a run too.
    EXPECT_EQ(saved.runCount, 1);

    // Nothing to run on: refused at the start, with the reason.
    const auto empty = dailyCopy("x", 1);
    empty->data.sourceProfile.clear();
    EXPECT_NE(runOnce(empty).lastStatus.find("no source"), std::string::npos);
}

// A window's front end: it hears the protocol and the end.
class WindowFrontEnd : public OperationFrontEnd {
public:
    void logLine(Schedule&, CConnection&, Direction, const std::string&) override { ++lines; }
    void ended(Schedule&) override { ++ends; }
    // Atomic, as the operation may report from its own thread while the test polls.
    std::atomic<int> lines{0};
    std::atomic<int> ends{0};
};

TEST_F(EngineScheduleRunnerTest, APreparedOperationRunsWithItsOwnFrontEnd) {
    std::ofstream(base / "from" / "f.txt") << "new";
    auto operation = makeRef<Schedule>(OperationKind::Copy);
    operation->sourceProfile = localProfile();
    operation->destinationProfile = localProfile();
    operation->sourceDirectory = (base / "from").string();
    operation->destinationDirectory = (base / "to").string();
    // The stored size matches the three bytes of "new" written above.
    operation->addFile(storedFile("f.txt", 3));
    const auto window = makeRef<WindowFrontEnd>();
    operation->setFrontEnd(window);
    StoredSchedule shown;
    shown.name = "from a window";
    const auto record = makeRef<ScheduleRecord>(std::move(shown), false);

    // The operation is attached before Add, because the record itself holds only a name and its
    // run may start as soon as the scheduler has it. Nothing below sets the clock or calls
    // PeriodicCheck.
    runner.Prepare(*record, operation);
    ASSERT_TRUE(scheduler->Add(record));
    // The front end hears the end separately from the scheduler's own bookkeeping; waiting for
    // just one could read the status too early.
    ASSERT_TRUE(
        waitFor([&] { return window->ends.load() == 1 && !scheduler->IsRunning(record->id()); }));
    EXPECT_GT(window->lines.load(), 0) << "the window still hears its protocol";
    EXPECT_EQ(readAll(base / "to" / "f.txt"), "new");
    EXPECT_EQ(record->snapshot().lastStatus, kStatusFinishedOk);
    EXPECT_TRUE(record->finished.load());
}

TEST_F(EngineScheduleRunnerTest, AnUnknownHostKeyIsRefusedWithoutAskingAnybody) {
    test::SshdServer server;
    if (!server.started())
        GTEST_SKIP() << "sshd did not start: " << server.output();
    // An empty known-hosts file, and a front end that would trust any key
    // it is asked about (as the desktop's window would, once the user
    // clicks): a scheduled run must not ask it.
    const char* oldHome = std::getenv("HOME");
    // Copied at once, since the pointer from getenv may no longer be valid after setenv.
    const std::string home = oldHome ? oldHome : "";
    ::setenv("HOME", (base / "home").c_str(), 1);
    fs::create_directories(base / "home" / ".ssh");
    std::atomic<int> asked{0};
    // Answers Yes straight away, so a run that did ask would go on to copy the file and fail the
    // checks below.
    setHostKeyPrompter([&](const HostKeyQuestion&, const HostKeyReply& reply) {
        ++asked;
        reply(HostKeyAnswer::Yes);
    });
    ServerConfiguration sftp;
    sftp.Set("connect_type", "3");
    sftp.Set("server", "127.0.0.1");
    sftp.Set("port", std::to_string(server.port));
    sftp.Set("user", server.user);
    sftp.Set("keyfile", server.clientKey);
    std::ofstream(base / "from" / "f.txt") << "data";
    const auto record = dailyCopy("f.txt", 4);
    record->data.destinationProfile = sftp.Serialize();
    record->data.destinationDirectory = server.root;

    const StoredSchedule saved = runOnce(record);
    // The prompter holds a reference to the local counter, so it is removed before the test
    // returns.
    setHostKeyPrompter({});
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_NE(saved.lastStatus.find("Host key verification failed"), std::string::npos)
        << saved.lastStatus;
    EXPECT_FALSE(fs::exists(fs::path(server.root) / "f.txt"));
}

TEST(ScheduleOperation, TheSynchronizationToleranceReachesTheRunButNotTheFile) {
    StoredSchedule s;
    s.kind = OperationKind::Synch;
    s.syncTolerance = 5;
    // Without it the run compared times with a tolerance of 0.
    EXPECT_EQ(operationOf(s)->syncTolerance, 5);
    StoredSchedule read;
    // The 5 lives only in memory: a schedule loaded from its file starts with 0 again.
    ASSERT_TRUE(deserializeSchedule(serializeSchedule(s), read));
    EXPECT_EQ(read.syncTolerance, 0);
}

} // namespace
} // namespace tarn
