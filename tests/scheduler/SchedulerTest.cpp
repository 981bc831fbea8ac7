/*
 * Runs a CScheduler against real schedule files, but with a fake runner and a clock that the tests
 * set by hand. A check compares that clock with each next run, calls FakeRunner::Start for what is
 * due and writes the new state to the file, which reread() then reads through a separate store.
 * Tests either call PeriodicCheck() themselves or give the scheduler's thread a 20 ms interval and
 * wait. A run ends in a fixed order: the status is set, then finished, then RequestStop is called;
 * the tests that wait for that end have called Start() first.
 */
#include "scheduler/Scheduler.h"

#include "tests/support/EventLoop.h"

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Pattern = CFPSRecurringDates;
using namespace std::chrono_literals;

// The value does not matter as long as all stores of a test use the same one.
const FileKey kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Starts nothing; remembers what it was asked, and ends each run at once
// (as a worker that finished would) unless told to hold it.
class FakeRunner : public ScheduleRunner {
public:
    // The runner's mutex is taken before the record's lock. The status is written before finished
    // is set, so whoever sees finished also finds the final status. RequestStop is then called
    // while the scheduler is still inside its call to Start, so it has to cope with a run that
    // ends before its start has returned.
    bool Start(ScheduleRecord& record) override {
        std::lock_guard lock(mutex);
        started.push_back(record.id());
        if (!hold) {
            {
                LockGuard recordLock(record);
                record.data.lastStatus = kStatusFinishedOk;
            }
            record.finished.store(true);
            scheduler->RequestStop(record.id());
        }
        return true;
    }
    // Only notes the request. A held run goes on until the test itself sets finished and calls
    // RequestStop, as a worker that takes time to stop would.
    void Stop(ScheduleRecord& record) override {
        std::lock_guard lock(mutex);
        stopped.push_back(record.id());
    }
    // Takes the lock because the scheduler's thread may be adding to the list while a test polls.
    std::size_t starts() {
        std::lock_guard lock(mutex);
        return started.size();
    }

    // Set by make() and not owned. It is used only by a run that is not held, so a runner that
    // starts nothing can leave it null.
    CScheduler* scheduler = nullptr;
    bool hold = false;
    std::mutex mutex;
    std::vector<std::uint32_t> started; // guarded by mutex
    std::vector<std::uint32_t> stopped; // guarded by mutex
};

// Checks every 5 ms and gives up after 10 s, so a condition that stays false fails the test
// instead of hanging it.
template <class Condition> bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class SchedulerTest : public ::testing::Test {
protected:
    fs::path dir() const { return fs::path(tmp.path().toStdString()) / "schedules"; }
    // Builds a new store on each call. Nothing but the files is shared with the scheduler's store,
    // so what is read here is what really reached the disk.
    ScheduleStore store() const {
        return ScheduleStore(dir(), kKey, [](const std::string&) {});
    }
    // The default interval of 60 s leaves the checks to the test's own PeriodicCheck() calls. The
    // clock callback reads the fixture's time, so the scheduler must be gone before the fixture
    // is; as a local of the test it is.
    std::unique_ptr<CScheduler> make(std::chrono::milliseconds interval = 60s) {
        auto scheduler = std::make_unique<CScheduler>(
            store(), runner, [this] { return COleDateTimeEx::fromOleDate(now.load()); }, interval);
        runner.scheduler = scheduler.get();
        return scheduler;
    }
    // All times lie in March 2026, so a day and a time are enough. The value is atomic because the
    // scheduler's thread reads it while the test moves it.
    void setNow(int day, int hour, int minute) {
        now.store(COleDateTimeEx(QDate(2026, 3, day), QTime(hour, minute)).oleDate());
    }
    // A copy every day at 08:00 from Monday 2 March 2026.
    static Ref<ScheduleRecord> dailyCopy(RecurrenceMode mode = RecurrenceMode::Recurring) {
        // The next run is left unset: Add() works it out from the recurrence and the clock. The
        // pattern stays at its default, which is daily.
        StoredSchedule s;
        s.kind = OperationKind::Copy;
        s.name = "nightly";
        s.recurrenceMode = mode;
        s.sourceProfile = "name=A\x0B";
        s.recurrence.setStartDateText("2026-03-02");
        s.recurrence.setStartTimeText("08:00");
        return makeRef<ScheduleRecord>(std::move(s), true);
    }
    StoredSchedule reread(const Ref<ScheduleRecord>& record) const {
        StoredSchedule s;
        s.storeFileName = record->snapshot().storeFileName;
        // EXPECT and not ASSERT, because ASSERT can only return from a function without a result.
        EXPECT_TRUE(store().load(s)) << s.storeFileName;
        return s;
    }

    // These members outlive the schedulers, which are locals of each test and use the directory,
    // the runner and the clock until they are destroyed.
    QTemporaryDir tmp;
    FakeRunner runner;
    std::atomic<double> now{0};
};

TEST_F(SchedulerTest, ADueRecurringScheduleRunsAtItsMinuteAndItsFileHoldsTheNewState) {
    setNow(2, 7, 59);
    auto scheduler = make(20ms);
    ASSERT_TRUE(scheduler->Start());
    const auto record = dailyCopy();
    ASSERT_TRUE(scheduler->Add(record));
    // Add() has already written the file, with the first run at 08:00, one minute ahead of the
    // clock.
    EXPECT_EQ(reread(record).nextRun.toDateTime(), QDateTime(QDate(2026, 3, 2), QTime(8, 0)));

    // The thread checks every 20 ms; a minute early nothing starts.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runner.starts(), 0u);

    setNow(2, 8, 0);
    ASSERT_TRUE(waitFor([&] { return runner.starts() == 1; }));
    // The start, the saved status and the removal from the running list happen one after another
    // on the scheduler's side, so each is waited for before the file is examined.
    ASSERT_TRUE(waitFor([&] { return reread(record).lastStatus == kStatusFinishedOk; }));
    ASSERT_TRUE(waitFor([&] { return !scheduler->IsRunning(record->id()); }));
    const StoredSchedule saved = reread(record);
    EXPECT_EQ(saved.runCount, 1);
    EXPECT_EQ(saved.nextRun.toDateTime(), QDateTime(QDate(2026, 3, 3), QTime(8, 0)));
    // The clock still stands at 08:00, but the next run has moved to 3 March, so the checks made
    // since then found nothing due.
    EXPECT_EQ(runner.starts(), 1u) << "once per due minute";
}

TEST_F(SchedulerTest, ARunStillGoingIsNotStartedTwiceAndManualSchedulesNeverStart) {
    // Holding keeps the first run going through the second check. The scheduler's thread is not
    // started here, so the runner's lists can be read without the lock.
    runner.hold = true;
    setNow(2, 7, 0);
    auto scheduler = make();
    const auto recurring = dailyCopy();
    auto manual = dailyCopy(RecurrenceMode::Manual);
    // A date in the past would make a recurring schedule due, so only the manual mode can keep
    // this one from starting.
    manual->data.nextRun = COleDateTimeEx(QDate(2026, 3, 1), QTime(8, 0));
    ASSERT_TRUE(scheduler->Add(recurring));
    ASSERT_TRUE(scheduler->Add(manual));

    // The runs of 2, 3, 4 and 5 March are all past by now. They lead to one start, and the next
    // run becomes 6 March.
    setNow(5, 9, 0);
    scheduler->PeriodicCheck();
    scheduler->PeriodicCheck();
    EXPECT_EQ(runner.started, std::vector<std::uint32_t>{recurring->id()});
    EXPECT_TRUE(scheduler->IsRunning(recurring->id()));
    EXPECT_EQ(reread(recurring).nextRun.toDateTime(), QDateTime(QDate(2026, 3, 6), QTime(8, 0)));

    // The second argument asks for the run to be stopped, the third for the schedule to be
    // removed. Here the schedule stays.
    EXPECT_TRUE(scheduler->Remove(recurring->id(), true, false));
    EXPECT_EQ(runner.stopped, std::vector<std::uint32_t>{recurring->id()});
}

TEST_F(SchedulerTest, ANewOrEditedScheduleRunsFirstAtItsNextOccurrenceAfterNow) {
    // Added at 23:12 to run daily at 22:12 it ran at once; edited at 15:00
    // a daily 08:00 schedule ran again the same day; and after days without
    // a scheduler each check started one more catch-up run.
    setNow(2, 23, 12);
    auto scheduler = make();
    ASSERT_TRUE(scheduler->Start());
    const auto late = dailyCopy();
    late->data.recurrence.setStartTimeText("22:12");
    ASSERT_TRUE(scheduler->Add(late));
    EXPECT_EQ(late->snapshot().lastStatus, kStatusNeverRun);
    // 22:12 on 2 March is already past at 23:12, so the first run is on the following day.
    EXPECT_EQ(reread(late).nextRun.toDateTime(), QDateTime(QDate(2026, 3, 3), QTime(22, 12)));
    scheduler->PeriodicCheck();
    EXPECT_TRUE(runner.started.empty());

    setNow(3, 15, 0);
    {
        // As the scheduling dialog leaves it: computed again from the start.
        LockGuard lock(*late);
        // The scheduler is running, so the record is changed under its lock. The block ends before
        // Save() is called, which releases it.
        late->data.recurrence.setStartTimeText("08:00");
        late->data.nextRun = COleDateTimeEx::invalid();
        ASSERT_TRUE(late->data.recurrence.NextRun(late->data.nextRun, 0, false));
    }
    ASSERT_TRUE(scheduler->Save(late->id()));
    // Computed from the start, the next run was 2 March at 08:00. Save() moves it past the clock
    // at 15:00 on 3 March, which gives 4 March.
    EXPECT_EQ(reread(late).nextRun.toDateTime(), QDateTime(QDate(2026, 3, 4), QTime(8, 0)));
    scheduler->PeriodicCheck();
    EXPECT_TRUE(runner.started.empty());

    // Four days without a scheduler: one catch-up run, then tomorrow.
    setNow(8, 9, 30);
    // Five runs were missed, from 4 to 8 March. The first check makes up for them with one run and
    // sets 9 March; the other two find nothing due.
    for (int i = 0; i < 3; ++i)
        scheduler->PeriodicCheck();
    ASSERT_TRUE(waitFor([&] { return !scheduler->IsRunning(late->id()); }));
    EXPECT_EQ(runner.starts(), 1u);
    const StoredSchedule after = reread(late);
    EXPECT_EQ(after.runCount, 1);
    EXPECT_EQ(after.nextRun.toDateTime(), QDateTime(QDate(2026, 3, 9), QTime(8, 0)));
}

TEST_F(SchedulerTest, StoppingARunKeepsItRunningUntilItsWorkerEndsAndSavesItsEnd) {
    // "Stop item" took the record out of the running list before its worker
    // ended, so the end found nothing to save: the file kept no "Cancelled".
    runner.hold = true;
    setNow(2, 7, 0);
    auto scheduler = make();
    ASSERT_TRUE(scheduler->Start());
    const auto record = dailyCopy();
    ASSERT_TRUE(scheduler->Add(record));
    setNow(2, 8, 0);
    scheduler->PeriodicCheck();
    ASSERT_TRUE(scheduler->IsRunning(record->id()));

    // Asks only for a stop. The runner is told, but the record stays in the running list because
    // its worker has not ended.
    EXPECT_TRUE(scheduler->Remove(record->id(), true, false));
    EXPECT_EQ(runner.stopped, std::vector<std::uint32_t>{record->id()});
    EXPECT_TRUE(scheduler->IsRunning(record->id())) << "until the worker ended";
    scheduler->PeriodicCheck();
    EXPECT_EQ(runner.starts(), 1u);

    // The worker ends as the engine ends a stopped run.
    {
        // The status has to be in place before finished is set and the scheduler told, since that
        // is what leads it to save the record.
        LockGuard lock(*record);
        record->data.lastStatus = "Cancelled";
    }
    record->finished.store(true);
    scheduler->RequestStop(record->id());
    ASSERT_TRUE(waitFor([&] { return !scheduler->IsRunning(record->id()); }));
    const StoredSchedule saved = reread(record);
    EXPECT_EQ(saved.lastStatus, "Cancelled");
    // The stopped run still counts as a run.
    EXPECT_EQ(saved.runCount, 1);
}

TEST_F(SchedulerTest, ARunningSchedulerFollowsFilesAnotherProcessAddsRemovesAndSkips) {
    // A running scheduler ignored schedules changed by tarn-cli: one removed
    // ran all the same and its file came back, one added never ran, and the
    // end of a run undid a skip made while it ran.
    setNow(2, 7, 0);
    auto scheduler = make(20ms);
    ASSERT_TRUE(scheduler->Start());
    const auto removed = dailyCopy();
    ASSERT_TRUE(scheduler->Add(removed));
    // Taken now, because the file is about to be deleted and its name is needed later to show that
    // it stays deleted.
    const fs::path removedFile = store().fileOf(removed->snapshot().storeFileName);

    // What tarn-cli's "schedule rm" and "schedule add" do, under the lock.
    StoredSchedule added = dailyCopy()->snapshot();
    added.name = "added";
    {
        // The lock covers the whole change, so the scheduler sees the removal and the addition
        // together. It is released at the end of the block; held any longer, it would keep the
        // scheduler from its files.
        const auto held = store().lockFiles();
        ASSERT_TRUE(held);
        ASSERT_TRUE(store().remove(removed->snapshot()));
        // No Add() is involved here, so the writer sets the next run itself: 2 March at 08:00.
        ASSERT_TRUE(added.recurrence.NextRun(added.nextRun, 0, false));
        ASSERT_TRUE(store().save(added));
    }
    // hold is a plain bool. It is set before the atomic clock moves, so a check that sees 08:00
    // also sees the hold.
    runner.hold = true;
    setNow(2, 8, 0);
    ASSERT_TRUE(waitFor([&] { return runner.starts() == 1; }));
    std::this_thread::sleep_for(100ms); // five checks
    ASSERT_EQ(runner.starts(), 1u) << "only the added one";
    // The id is read under the runner's lock, the record found after it:
    // the scheduler calls the runner while it holds its own lock.
    const std::uint32_t id = [&] {
        std::lock_guard lock(runner.mutex);
        return runner.started[0];
    }();
    const Ref<ScheduleRecord> running = scheduler->Find(id);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->snapshot().name, "added");
    EXPECT_FALSE(fs::exists(removedFile)) << "not written back";
    EXPECT_EQ(scheduler->List(false).size(), 1u);

    // "schedule skip" while it runs: 3 March passes over to 4 March.
    {
        const auto held = store().lockFiles();
        ASSERT_TRUE(held);
        ASSERT_TRUE(store().load(added));
        // The scheduler wrote the advanced date when the run started, not when it ended, so the
        // skip begins at 3 March.
        EXPECT_EQ(added.nextRun.toDateTime(), QDateTime(QDate(2026, 3, 3), QTime(8, 0)));
        // Counting one on from the present next run turns 3 March into 4 March.
        ASSERT_TRUE(added.recurrence.NextRun(added.nextRun, 1, true));
        ASSERT_TRUE(store().save(added));
    }
    {
        LockGuard lock(*running);
        running->data.lastStatus = kStatusFinishedOk;
    }
    running->finished.store(true);
    scheduler->RequestStop(running->id());
    ASSERT_TRUE(waitFor([&] { return !scheduler->IsRunning(running->id()); }));
    StoredSchedule after;
    after.storeFileName = added.storeFileName;
    ASSERT_TRUE(store().load(after));
    // The end of the run has to merge: the next run comes from the file as the other process left
    // it, while the status and the run count come from the run.
    EXPECT_EQ(after.nextRun.toDateTime(), QDateTime(QDate(2026, 3, 4), QTime(8, 0)));
    EXPECT_EQ(after.lastStatus, kStatusFinishedOk);
    EXPECT_EQ(after.runCount, 1);

    // "schedule rm" of it now: the scheduler lets it go at its next check.
    {
        const auto held = store().lockFiles();
        ASSERT_TRUE(held);
        ASSERT_TRUE(store().remove(after));
    }
    ASSERT_TRUE(waitFor([&] { return scheduler->List(false).empty(); }));
    // This would have been the next run, so a schedule still remembered from memory would start
    // now.
    setNow(4, 8, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runner.starts(), 1u);
    EXPECT_FALSE(fs::exists(store().fileOf(after.storeFileName)));
}

TEST_F(SchedulerTest, SchedulesWithoutAFurtherRunAreRemovedWithTheirFiles) {
    runner.hold = true;
    setNow(2, 7, 0);
    auto scheduler = make();
    auto once = dailyCopy();
    once->data.recurrence.setEndCondition(Pattern::EndCondition::EndsAfter);
    // One occurrence is allowed, so the run on 2 March is also the last.
    once->data.recurrence.setOccurrenceLimit(1);
    auto skipped = dailyCopy();
    skipped->data.recurrence.setEndCondition(Pattern::EndCondition::EndsBy);
    // Start and end on the same day leave a single run, which is the one skipped below.
    skipped->data.recurrence.setStartDateText("2026-03-03");
    skipped->data.recurrence.setEndDateText("2026-03-03");
    auto removed = dailyCopy(RecurrenceMode::Manual);
    for (const auto& r : {once, skipped, removed})
        ASSERT_TRUE(scheduler->Add(r));
    // The paths are collected before anything is removed, so they can still be checked once the
    // records are gone.
    const auto fileOf = [&](const Ref<ScheduleRecord>& r) {
        return store().fileOf(r->snapshot().storeFileName);
    };
    const fs::path onceFile = fileOf(once);
    const fs::path skippedFile = fileOf(skipped);
    const fs::path removedFile = fileOf(removed);

    setNow(2, 8, 0);
    scheduler->PeriodicCheck();
    EXPECT_TRUE(scheduler->IsRunning(once->id())) << "its one run";
    // The two left are the skipped and the manual schedule. The third is in the running list only,
    // and its file goes as soon as its last run starts, not when that run ends.
    EXPECT_EQ(scheduler->List(false).size(), 2u) << "and no further one";
    EXPECT_FALSE(fs::exists(onceFile));

    // Skipping 3 March would lead to 4 March, which is past the end date, so the schedule goes
    // altogether.
    ASSERT_TRUE(scheduler->Skip(skipped->id()));
    EXPECT_FALSE(scheduler->Find(skipped->id())) << "no run after its end date";
    EXPECT_FALSE(fs::exists(skippedFile));

    ASSERT_TRUE(scheduler->Remove(removed->id(), false, true));
    EXPECT_FALSE(fs::exists(removedFile));
    EXPECT_TRUE(scheduler->List(false).empty());
}

TEST_F(SchedulerTest, LoadAllReadsEverySavedScheduleUnderANewIdentifier) {
    setNow(2, 7, 0);
    std::vector<std::uint32_t> ids;
    {
        // The first scheduler is destroyed at the end of this block, so the second can know the
        // schedules only from their files.
        auto first = make();
        for (int i = 0; i < 3; ++i) {
            auto r = dailyCopy();
            ASSERT_TRUE(first->Add(r));
            ids.push_back(r->id());
        }
    }
    auto second = make();
    EXPECT_EQ(second->LoadAll(), 3u);
    const auto loaded = second->List(false);
    ASSERT_EQ(loaded.size(), 3u);
    for (const auto& r : loaded) {
        // Identifiers are not stored for reuse and do not start again with a new scheduler: the
        // loaded records get higher ones than the last handed out before.
        EXPECT_GT(r->id(), ids.back());
        EXPECT_TRUE(r->persistent());
        EXPECT_EQ(r->snapshot().name, "nightly");
    }
}

TEST_F(SchedulerTest, OneProcessAtATimeRunsTheSchedulesOfADirectory) {
    auto first = make();
    ASSERT_TRUE(first->Start());
    FakeRunner otherRunner;
    // The second scheduler lives in the same process, so the lock has to hold between two objects
    // and not only between two processes. The message then names this very process as the holder.
    CScheduler second(store(), otherRunner);
    const auto refused = second.Start();
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.error.find("process " + std::to_string(::getpid())), std::string::npos)
        << refused.error;
    first->Stop();
    EXPECT_TRUE(second.Start()) << "free again once the first stopped";
}

// The scheduler window's view learns of rows through posted events; a
// record travels with its "listed" event so the view can read it.
class RecordingView : public EventReceiver<RecordListed, ScheduledRowChanged, RowRemoved,
                                           CurrentFileChanged, TotalSizeKnown, BytesDoneChanged> {
public:
    // seen keeps the order of arrival across all kinds of events; names grows only with "listed"
    // events, the ones that carry a record.
    std::vector<std::string> seen;
    std::vector<std::string> names;

protected:
    void onEvent(Event& event) override {
        const auto list = [](ScheduleList l) {
            return l == ScheduleList::Scheduled ? "Scheduled" : "Active";
        };
        // Kinds not named fall to the last handler and are noted as "progress", so an unexpected
        // event makes the comparison of the list fail instead of being lost.
        std::visit(
            Overloaded{
                [&](RecordListed& e) {
                    seen.push_back(std::string("listed ") + list(e.list));
                    names.push_back(e.record->snapshot().name);
                },
                [&](ScheduledRowChanged&) { seen.push_back("changed"); },
                [&](RowRemoved& e) { seen.push_back(std::string("removed ") + list(e.list)); },
                [&](auto&) { seen.push_back("progress"); },
            },
            event);
    }
};

TEST_F(SchedulerTest, TheViewIsToldOfRowsAddedStartedAndRemoved) {
    runner.hold = true;
    setNow(2, 7, 0);
    // Declared before the scheduler and so destroyed after it, because the scheduler keeps a
    // pointer to the view.
    RecordingView view;
    auto scheduler = make();
    scheduler->setWindow(&view);
    const auto record = dailyCopy();
    ASSERT_TRUE(scheduler->Add(record));
    setNow(2, 9, 0);
    scheduler->PeriodicCheck();
    ASSERT_TRUE(scheduler->Remove(record->id(), true, true));
    // The "Active" row stays until the run has ended.
    const std::vector<std::string> expected{"listed Scheduled", "listed Active", "changed",
                                            "changed", "removed Scheduled"};
    // Events are posted, not delivered directly, so the loop has to be run before anything is
    // seen.
    ASSERT_TRUE(test::processEventsUntil([&] { return view.seen.size() >= expected.size(); }));
    EXPECT_EQ(view.seen, expected);
    // The same record is listed twice, once for each list, so its name appears twice.
    EXPECT_EQ(view.names, (std::vector<std::string>{"nightly", "nightly"}));
}

} // namespace
} // namespace tarn
