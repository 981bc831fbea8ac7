#pragma once

// The scheduler: the one owner of every schedule and running operation of
// the process. It keeps two lists by identifier, the schedules (persistent
// records, each in its file) and the running operations; starts and stops
// records through its thread; starts recurring schedules when their next run
// is due (the periodic check); and saves a schedule after each change of
// state (added, run started, run ended, skipped, edited).
//
// Running an operation is the runner's business (ScheduleRunner): the
// scheduler only says when.
//
// Lock order: the scheduler's lock, then the schedule files' lock
// (ScheduleStore::lockFiles), then a record's lock.

#include "config/SafeFile.h"
#include "config/StoreResult.h"
#include "core/Lockable.h"
#include "core/RefCounter.h"
#include "platform/EventLoopThread.h"
#include "platform/EventReceiver.h"
#include "scheduler/ScheduleStore.h"
#include "scheduler/SchedulerEvents.h"

#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// The texts a run ends with in lastStatus.
inline constexpr const char* kStatusFinishedOk = "Finished OK";
inline constexpr const char* kStatusFailed = "Failed";

// A schedule or an operation as the scheduler holds it.
class ScheduleRecord : public XRefCounter, public CLockable {
public:
    ScheduleRecord(StoredSchedule stored, bool persistent)
        : data(std::move(stored)), persistent_(persistent) {}

    // Given when the scheduler takes the record; 0 before.
    std::uint32_t id() const { return id_.load(); }
    void setId(std::uint32_t id) { id_.store(id); }
    bool persistent() const { return persistent_; }
    // Set by the runner when the operation has ended, or was stopped.
    std::atomic<bool> finished{false};

    // A copy of the stored part, taken under the record's lock.
    StoredSchedule snapshot() const {
        LockGuard lock(*this);
        return data;
    }

    StoredSchedule data; // guarded by the record's lock

private:
    std::atomic<std::uint32_t> id_{0};
    const bool persistent_;
};

// Runs the operation of a record; the operation engine implements it.
class ScheduleRunner {
public:
    virtual ~ScheduleRunner() = default;
    // Called on the scheduler thread, under the scheduler's lock, after the
    // scheduler counted the run in runCount: starts the operation and
    // returns at once, never waiting for another thread. When the operation
    // ends the runner sets lastStatus, sets finished and calls
    // CScheduler::RequestStop. False when it cannot start; lastStatus then
    // says why.
    virtual bool Start(ScheduleRecord& record) = 0;
    // Called on the scheduler thread for a record that has not finished:
    // stops its operation; returns at once.
    virtual void Stop(ScheduleRecord& record) = 0;
};

class CScheduler : public CLockable {
public:
    using Clock = std::function<COleDateTimeEx()>;
    static constexpr std::chrono::milliseconds kCheckInterval{60000};

    // clock gives "now" for the periodic check (the local date and time);
    // the thread checks every checkInterval once started.
    CScheduler(ScheduleStore store, ScheduleRunner& runner, Clock clock = {},
               std::chrono::milliseconds checkInterval = kCheckInterval);
    // Stops the thread; running operations are not stopped.
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    // Takes the schedule directory's lock, so that one process at a time
    // runs schedules from it, and starts the thread with its periodic check.
    // Refused, naming the process that holds the lock, when another one has
    // it. BLOCKING briefly: file input and output.
    StoreResult Start();
    // Stops the thread and gives the lock up.
    void Stop();

    // Where the events for the scheduler window's lists and log go; set before
    // Start, or never.
    void setWindow(SchedulerViewTarget view, SchedulerLogTarget log = {});

    // Gives the record a new identifier and takes it. A persistent record
    // is saved (a recurring one whose next run is not after now gets the
    // first occurrence after now first) and listed with the schedules; any
    // other is started at once.
    // The save's failure is returned; the record is taken all the same.
    StoreResult Add(const Ref<ScheduleRecord>& record);
    // Takes the record out of the running list and/or out of the schedules
    // (deleting its file). A run that has not finished is only asked to
    // stop: it leaves the running list when its worker has ended, so that
    // its final state (lastStatus, runCount) is kept and saved.
    bool Remove(std::uint32_t id, bool fromRunning, bool fromSchedules);
    Ref<ScheduleRecord> Find(std::uint32_t id) const;
    bool IsRunning(std::uint32_t id) const;
    // The records of one list, in identifier order.
    std::vector<Ref<ScheduleRecord>> List(bool running) const;

    // Posted to the scheduler thread: start a record (unless it runs), or
    // end a run (the runner calls this when its operation ended; the
    // record leaves the running list and a schedule is saved).
    void RequestStart(std::uint32_t id);
    void RequestStop(std::uint32_t id);

    // Saves a schedule that was edited, its next run moved to the first
    // occurrence after now unless it lies after now already. Skips its next run: saves it, or
    // removes it (and its file) when its pattern has no further run.
    StoreResult Save(std::uint32_t id);
    StoreResult Skip(std::uint32_t id);

    // Starts every recurring schedule whose next run is due, and moves its
    // next run on; removes schedules that have no further run.
    void PeriodicCheck();
    // Reads every schedule file into the schedules; returns how many.
    std::size_t LoadAll();
    // Takes in what other processes (tarn-cli) did to the schedule files
    // since this scheduler last read or wrote them: a new file is adopted, a
    // deleted one's schedule let go of (it never runs again), a changed one
    // read again (a running one's change is kept when its run's end is
    // saved). Each periodic check does it first; it waits for nobody: when
    // another process holds the files' lock, the next check does it.
    void Follow();
    // Told of each schedule Follow adopted ("added"), let go of ("removed")
    // or read again ("reloaded"), on the scheduler's thread under its lock.
    using NoticeHook = std::function<void(const char* what, const std::string& name)>;
    void setNoticeHook(NoticeHook hook);
    // Takes a schedule read from its file, as it is (its next run was
    // settled by whoever wrote it); returns its new identifier.
    std::uint32_t Adopt(StoredSchedule stored);

    void ReportCurrentFile(std::uint32_t id, std::string text);
    void ReportTotalSize(std::uint32_t id, std::int64_t size);
    void ReportBytesDone(std::uint32_t id, std::int64_t count);
    void LogLine(std::uint32_t id, char kind, const std::string& text);

    const ScheduleStore& store() const { return store_; }
    // A new identifier from the process-wide counter, which starts at 1.
    static std::uint32_t NewId();

private:
    bool StartRecord(const Ref<ScheduleRecord>& record);
    // A recurring schedule's next run, when it is not after now: the first
    // occurrence after now, or none (invalid) when the pattern has no more.
    void settleNextRun(ScheduleRecord& record);
    void StopRecord(std::uint32_t id);
    void TakeOutOfRunning(std::uint32_t id);
    StoreResult SaveRecord(ScheduleRecord& record);
    bool RemoveLocked(std::uint32_t id, bool fromRunning, bool fromSchedules);
    template <class Event> void PostView(Event event) const { view_.post(std::move(event)); }

    void Notice(const char* what, const std::string& name) const;

    ScheduleStore store_;
    ScheduleRunner& runner_;
    NoticeHook notice_; // set before Start
    Clock clock_;
    std::chrono::milliseconds check_interval_;

    // Guarded by the scheduler's lock.
    std::map<std::uint32_t, Ref<ScheduleRecord>> schedules_;
    std::map<std::uint32_t, Ref<ScheduleRecord>> running_;
    // Each schedule's file as this scheduler last read or wrote it: another
    // process changed the file when it differs.
    std::map<std::uint32_t, std::vector<std::uint8_t>> on_disk_;

    SchedulerViewTarget view_;               // set before Start
    SchedulerLogTarget log_;                 // set before Start
    std::optional<FileLock> directory_lock_; // Start and Stop only
    // Guarded by thread_mutex_: runners post stops from their own threads.
    std::mutex thread_mutex_;
    std::unique_ptr<EventLoopThread> thread_;
    std::unique_ptr<QTimer> timer_; // lives on the thread
    void Post(std::function<void()> call);
};

} // namespace tarn
