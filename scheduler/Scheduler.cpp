/*
 * Runs stored schedules and one-off operations from one event-loop thread, whose timer drives a
 * check of what is due. Each check first takes in what other processes did to the schedule files,
 * then starts due records through the runner and moves their next run on. The runner reports an
 * end through RequestStop, which queues StopRecord on the same thread; that clears the running
 * entry and saves the schedule. Two maps share the records, so a running schedule is in both,
 * while a third map keeps the last known bytes of each file to detect changes from outside. Start
 * must succeed before anything posted to the thread is carried out.
 */
#include "scheduler/Scheduler.h"

#include "platform/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace tarn {
namespace {

// In the schedule directory; a hidden name no "*.schedule" scan picks up.
constexpr const char* kSchedulerLockName = ".scheduler.lock";

// A schedule as its file holds it, to tell whether another process
// changed the file: the identifier is this process's own.
std::vector<std::uint8_t> imageOf(StoredSchedule s) {
    // The parameter is a copy, so zeroing it leaves the caller's schedule alone; the same content
    // held under id 3 here and id 7 elsewhere gives equal bytes.
    s.id = 0;
    return serializeSchedule(s);
}

// What a run changed of a schedule (mine), taken over a copy that another
// process changed while it ran (disk): the other change is kept.
void takeRunState(const StoredSchedule& mine, StoredSchedule& disk) {
    // Only run results are copied; the name, the pattern and whatever else is not assigned here
    // keep the value from disk.
    disk.lastStatus = mine.lastStatus;
    disk.lastSyncTime = mine.lastSyncTime;
    disk.filesChecked = mine.filesChecked;
    disk.directoriesChecked = mine.directoriesChecked;
    disk.searchStartTime = mine.searchStartTime;
    // The larger count wins and the two are not added, since both grew from the same figure: 5 on
    // disk and 6 here after a run gives 6.
    disk.runCount = std::max(disk.runCount, mine.runCount);
    // Both moved it on (a run, a skip): the later one holds both.
    if (mine.nextRun.isValid() && (!disk.nextRun.isValid() || disk.nextRun < mine.nextRun))
        disk.nextRun = mine.nextRun;
}

} // namespace

// The atomic increment lets Add and Adopt draw identifiers on different threads before they take
// the lock. Identifiers last only as long as the process, so a schedule loaded again gets another
// one.
std::uint32_t CScheduler::NewId() {
    static std::atomic<std::uint32_t> next{1};
    return next.fetch_add(1);
}

// The runner is held by reference and must outlive the scheduler.
CScheduler::CScheduler(ScheduleStore store, ScheduleRunner& runner, Clock clock,
                       std::chrono::milliseconds checkInterval)
    : store_(std::move(store)), runner_(runner), clock_(std::move(clock)),
      check_interval_(checkInterval) {
    // Calling an empty std::function throws, so a missing clock is replaced before settleNextRun
    // or PeriodicCheck can use it.
    if (!clock_)
        clock_ = [] { return COleDateTimeEx(); };
}

// Stop comes before the lock is taken: the thread may be inside a check that needs this lock, and
// holding it while ending the thread could leave both waiting.
CScheduler::~CScheduler() {
    Stop();
    LockGuard lock(*this);
    running_.clear();
    schedules_.clear();
}

// The held directory lock doubles as the "started" mark, so a second call returns success without
// making a second thread.
StoreResult CScheduler::Start() {
    if (directory_lock_)
        return StoreResult::success();
    makeDirectories(store_.directory(), true);
    const auto lockFile = store_.directory() / kSchedulerLockName;
    // With a zero wait, a directory that is already in use is refused at once.
    auto held = FileLock::acquire(lockFile, std::chrono::milliseconds(0));
    if (!held) {
        // Kept at once, because the string and file calls below may overwrite errno.
        const int error = errno;
        if (error != EWOULDBLOCK)
            return StoreResult::failure("The scheduler's lock " + lockFile.string() +
                                        " cannot be taken: " + systemErrorText(error) + ".");
        // The holder writes its process id into the lock file just after taking it; a reader that
        // comes in between finds nothing and reports "(unknown)".
        std::string holder;
        std::ifstream(lockFile) >> holder;
        return StoreResult::failure("The schedules in " + store_.directory().string() +
                                    " are already run by process " +
                                    (holder.empty() ? std::string("(unknown)") : holder) + ".");
    }
    held->writeNote(std::to_string(::getpid()) + "\n");
    directory_lock_ = std::move(held);

    auto thread = std::make_unique<EventLoopThread>("scheduler");
    thread->start();
    // A QTimer fires in the event loop of the thread it was made on, so making it here is what
    // puts PeriodicCheck on the scheduler thread.
    thread->invoke([this] {
        timer_ = std::make_unique<QTimer>();
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { PeriodicCheck(); });
        // The first timeout comes one whole interval after the start: with the default of 60000
        // ms, a schedule already due waits a minute for it.
        timer_->start(check_interval_);
    });
    std::lock_guard lock(thread_mutex_);
    thread_ = std::move(thread);
    return StoreResult::success();
}

// The thread is moved out under the mutex but ended without it. Work still going on the thread may
// call Post, which needs that mutex; from the move on, Post finds no thread and drops the call.
void CScheduler::Stop() {
    std::unique_ptr<EventLoopThread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread = std::move(thread_);
    }
    if (thread) {
        // The timer was made on the thread and dies there.
        thread->invoke([this] { timer_.reset(); });
        thread->stop();
    }
    // Given up last, so that no other process can start running these schedules while this one's
    // thread may still be checking them.
    directory_lock_.reset();
}

// Without a thread the call is dropped, not kept for later, so requests count only between Start
// and Stop.
void CScheduler::Post(std::function<void()> call) {
    std::lock_guard lock(thread_mutex_);
    if (thread_)
        thread_->post(std::move(call));
}

void CScheduler::setWindow(SchedulerViewTarget view, SchedulerLogTarget log) {
    view_ = std::move(view);
    log_ = std::move(log);
}

StoreResult CScheduler::Add(const Ref<ScheduleRecord>& record) {
    record->setId(NewId());
    const std::uint32_t id = record->id();
    LockGuard lock(*this);
    if (!record->persistent()) {
        // Listed before the request is posted, because the posted call looks the record up by its
        // identifier and does nothing when it is not found.
        running_[id] = record;
        PostView(RecordListed{record, ScheduleList::Active});
        RequestStart(id);
        return StoreResult::success();
    }
    // Settled before the save, so that the file never gets a next run that was already past.
    settleNextRun(*record);
    schedules_[id] = record;
    PostView(RecordListed{record, ScheduleList::Scheduled});
    return SaveRecord(*record);
}

bool CScheduler::Remove(std::uint32_t id, bool fromRunning, bool fromSchedules) {
    LockGuard lock(*this);
    return RemoveLocked(id, fromRunning, fromSchedules);
}

// The caller holds the scheduler's lock. The result is true when the identifier was found in a
// list asked for, even if its run was only told to stop. With both flags on a running schedule,
// the file goes now and the running entry goes later, in StopRecord.
bool CScheduler::RemoveLocked(std::uint32_t id, bool fromRunning, bool fromSchedules) {
    bool removed = false;
    if (fromRunning) {
        if (const auto it = running_.find(id); it != running_.end()) {
            // A run still going is asked to stop and stays in the running
            // list until its worker has ended (StopRecord): its final state
            // is then saved.
            if (it->second->finished.load())
                TakeOutOfRunning(id);
            else
                runner_.Stop(*it->second);
            removed = true;
        }
    }
    if (fromSchedules) {
        if (const auto it = schedules_.find(id); it != schedules_.end()) {
            // This reference keeps the record alive after the erase, as its snapshot is still
            // needed to remove the file.
            const Ref<ScheduleRecord> record = it->second;
            PostView(RowRemoved{id, ScheduleList::Scheduled});
            schedules_.erase(it);
            on_disk_.erase(id);
            store_.remove(record->snapshot());
            removed = true;
        }
    }
    return removed;
}

// A running schedule is the same object in both maps, so the order of the lookups does not change
// the result. The returned reference keeps the record alive after the lock is released, even if it
// is removed meanwhile.
Ref<ScheduleRecord> CScheduler::Find(std::uint32_t id) const {
    LockGuard lock(*this);
    if (const auto it = running_.find(id); it != running_.end())
        return it->second;
    if (const auto it = schedules_.find(id); it != schedules_.end())
        return it->second;
    return nullptr;
}

bool CScheduler::IsRunning(std::uint32_t id) const {
    LockGuard lock(*this);
    return running_.contains(id);
}

std::vector<Ref<ScheduleRecord>> CScheduler::List(bool running) const {
    LockGuard lock(*this);
    std::vector<Ref<ScheduleRecord>> out;
    for (const auto& [id, record] : running ? running_ : schedules_)
        out.push_back(record);
    return out;
}

void CScheduler::RequestStart(std::uint32_t id) {
    // The lookup happens when the call runs, not when it is posted, so a record removed in between
    // is not started.
    Post([this, id] {
        if (const Ref<ScheduleRecord> record = Find(id)) {
            LockGuard lock(*this);
            StartRecord(record);
        }
    });
}

void CScheduler::RequestStop(std::uint32_t id) {
    // Queued even when the operation ends at once: a StartRecord still going on the thread
    // finishes its bookkeeping before the run is taken out.
    Post([this, id] { StopRecord(id); });
}

void CScheduler::settleNextRun(ScheduleRecord& record) {
    const COleDateTimeEx now = clock_();
    LockGuard recordLock(record);
    StoredSchedule& data = record.data;
    // A next run equal to now counts as past and is moved on. With a daily 09:00 pattern, today's
    // 09:00 is kept at 08:59 and becomes tomorrow's 09:00 at 09:00 or later.
    if (data.recurrenceMode != RecurrenceMode::Recurring ||
        (data.nextRun.isValid() && now < data.nextRun))
        return;
    // A pattern with no run after now is never started.
    if (!data.recurrence.NextRunAfter(data.nextRun, std::uint32_t(data.runCount), now))
        data.nextRun = COleDateTimeEx::invalid();
}

// Under the scheduler's lock.
bool CScheduler::StartRecord(const Ref<ScheduleRecord>& record) {
    const std::uint32_t id = record->id();
    // The check covers persistent records only, since Add puts the others into the running map
    // before they are started.
    if (running_.contains(id) && record->persistent())
        return false;
    running_[id] = record;
    // A schedule's record is reused from run to run and still carries the mark of its last end, so
    // it is cleared before the runner can set it again.
    record->finished.store(false);
    {
        // The record's lock is released before the runner is called, which needs the record to set
        // its status.
        LockGuard recordLock(*record);
        ++record->data.runCount;
    }
    if (record->persistent()) {
        PostView(RecordListed{record, ScheduleList::Active});
        PostView(ScheduledRowChanged{id});
    }
    // A failed start undoes the listing, but the run stays counted; for a schedule, the save below
    // also stores the status the runner left.
    if (!runner_.Start(*record)) {
        record->finished.store(true);
        running_.erase(id);
        PostView(RowRemoved{id, ScheduleList::Active});
    }
    if (record->persistent() && schedules_.contains(id))
        (void)SaveRecord(*record);
    return true;
}

// Under the scheduler's lock.
void CScheduler::TakeOutOfRunning(std::uint32_t id) {
    PostView(RowRemoved{id, ScheduleList::Active});
    PostView(ScheduledRowChanged{id});
    running_.erase(id);
}

void CScheduler::StopRecord(std::uint32_t id) {
    LockGuard lock(*this);
    const auto it = running_.find(id);
    // A second stop for the same run, or one for a record already taken out, ends here without
    // effect.
    if (it == running_.end())
        return;
    // Taken before the map entry goes, which may hold the last other reference.
    const Ref<ScheduleRecord> record = it->second;
    TakeOutOfRunning(id);
    // A schedule removed while its run went on is not written again.
    if (record->persistent() && schedules_.contains(id))
        (void)SaveRecord(*record);
}

// Under the scheduler's lock.
StoreResult CScheduler::SaveRecord(ScheduleRecord& record) {
    if (!record.persistent())
        return StoreResult::success();
    const std::uint32_t id = record.id();
    // Held until the function returns, so that comparing, merging and writing are one step to
    // other processes that take this lock.
    const std::optional<FileLock> held = store_.lockFiles();
    if (!held) {
        const StoreResult failed = StoreResult::failure(
            "The schedule \"" + record.snapshot().name +
            "\" was not saved: the lock of the schedule files cannot be had: " +
            systemErrorText(errno) + ".");
        LogLine(id, 0, failed.error);
        return failed;
    }
    StoredSchedule data = record.snapshot();
    // A schedule without a file name has never been saved, so there is no file to compare it with.
    const bool named = !data.storeFileName.empty();
    if (const auto known = on_disk_.find(id); named && known != on_disk_.end()) {
        StoredSchedule disk;
        disk.storeFileName = data.storeFileName;
        std::error_code ec;
        // Only a clear "not there" counts as removed; when the query itself fails, the schedule is
        // kept and the save goes on.
        if (!std::filesystem::exists(store_.fileOf(disk.storeFileName), ec) && !ec) {
            // Removed by another process: never written back, never run again.
            on_disk_.erase(known);
            if (schedules_.erase(id) > 0) {
                PostView(RowRemoved{id, ScheduleList::Scheduled});
                Notice("removed", data.name);
            }
            return StoreResult::success();
        }
        // The remembered image is the common base: if the file still equals it, this record is
        // written as it stands. If not, the file's version wins except for the run state: a
        // schedule renamed from A to B during its run keeps B and gains the run's status.
        if (store_.load(disk) && imageOf(disk) != known->second) {
            takeRunState(data, disk);
            disk.id = data.id;
            data = std::move(disk);
            {
                LockGuard recordLock(record);
                record.data = data;
            }
            PostView(ScheduledRowChanged{id});
        }
    }
    StoreResult saved = store_.save(data);
    if (saved) {
        // Updated only after a successful write; otherwise the next Follow would take this
        // process's own write for someone else's change.
        on_disk_[id] = imageOf(data);
        if (!named) {
            // The first save settles the file name in the local copy; the record needs it so that
            // later saves and Follow find the same file.
            LockGuard recordLock(record);
            record.data.storeFileName = data.storeFileName;
        }
    }
    if (!saved)
        LogLine(id, 0, saved.error);
    return saved;
}

// Compares in two passes. With files a and b on disk and schedules a and c held, the first pass
// lets go of c and compares a with its image, and the second adopts b.
void CScheduler::Follow() {
    LockGuard lock(*this);
    const std::optional<FileLock> held = store_.lockFiles(std::chrono::milliseconds(0));
    if (!held)
        return;
    std::set<std::string> present;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(store_.directory(), ec)) {
        const std::string name = entry.path().filename().string();
        if (isScheduleFileName(name))
            present.insert(name);
    }
    // A directory that cannot be read gives an empty or partial set, which would make existing
    // schedules look deleted.
    if (ec)
        return;
    std::set<std::string> known;
    // Iterates over a copy, as the loop erases from the map.
    const auto schedules = schedules_;
    for (const auto& [id, record] : schedules) {
        const StoredSchedule mine = record->snapshot();
        if (mine.storeFileName.empty())
            continue;
        // Noted before the running check below; otherwise the second pass would adopt a running
        // schedule's file as a new one.
        known.insert(mine.storeFileName);
        // A running schedule's file is read again when its end is saved.
        if (running_.contains(id))
            continue;
        if (!present.contains(mine.storeFileName)) {
            Notice("removed", mine.name);
            schedules_.erase(id);
            on_disk_.erase(id);
            PostView(RowRemoved{id, ScheduleList::Scheduled});
            continue;
        }
        StoredSchedule disk;
        disk.storeFileName = mine.storeFileName;
        // A file that cannot be loaded leaves the schedule as it was, and the next check tries
        // again.
        if (!store_.load(disk))
            continue;
        std::vector<std::uint8_t> image = imageOf(disk);
        if (const auto it = on_disk_.find(id); it != on_disk_.end() && it->second == image)
            continue;
        Notice("reloaded", disk.name);
        disk.id = mine.id;
        {
            LockGuard recordLock(*record);
            record->data = std::move(disk);
        }
        on_disk_[id] = std::move(image);
        PostView(ScheduledRowChanged{id});
    }
    for (const std::string& name : present) {
        if (known.contains(name))
            continue;
        StoredSchedule s;
        s.storeFileName = name;
        // The name is tested again because load works on the schedule itself and may leave another
        // name in it.
        if (!store_.load(s) || known.contains(s.storeFileName))
            continue;
        known.insert(s.storeFileName);
        // Comes before Adopt, which moves the name away.
        Notice("added", s.name);
        (void)Adopt(std::move(s));
    }
}

void CScheduler::setNoticeHook(NoticeHook hook) {
    notice_ = std::move(hook);
}

void CScheduler::Notice(const char* what, const std::string& name) const {
    if (notice_)
        notice_(what, name);
}

StoreResult CScheduler::Save(std::uint32_t id) {
    LockGuard lock(*this);
    const auto it = schedules_.find(id);
    if (it == schedules_.end())
        return StoreResult::failure("There is no such schedule.");
    // An edit can leave the next run in the past, and the following check would then start it at
    // once.
    settleNextRun(*it->second);
    PostView(ScheduledRowChanged{id});
    return SaveRecord(*it->second);
}

StoreResult CScheduler::Skip(std::uint32_t id) {
    LockGuard lock(*this);
    const auto it = schedules_.find(id);
    if (it == schedules_.end())
        return StoreResult::failure("There is no such schedule.");
    const Ref<ScheduleRecord> record = it->second;
    bool next = false;
    {
        LockGuard recordLock(*record);
        StoredSchedule& data = record->data;
        // Moves on from the stored next run without asking the clock, unlike settleNextRun:
        // skipping Monday's run of a daily schedule gives Tuesday's, even when it is still Sunday.
        next = data.recurrence.NextRun(data.nextRun, std::uint32_t(data.runCount), true);
    }
    if (!next) {
        // Only the schedule is removed; a run still going is left to end by itself.
        RemoveLocked(id, false, true);
        return StoreResult::success();
    }
    PostView(ScheduledRowChanged{id});
    return SaveRecord(*record);
}

void CScheduler::PeriodicCheck() {
    // One reading serves the whole pass, so every schedule is judged at the same moment.
    const COleDateTimeEx now = clock_();
    LockGuard lock(*this);
    // Done before the copy below, so that a schedule whose file is found deleted is not started.
    // It takes the scheduler's lock again on this thread, so that lock must be re-entrant.
    Follow();
    // Copied: starting and removing change the map.
    const auto schedules = schedules_;
    for (const auto& [id, record] : schedules) {
        COleDateTimeEx nextRun = COleDateTimeEx::invalid();
        bool recurring = false;
        {
            LockGuard recordLock(*record);
            recurring = record->data.recurrenceMode == RecurrenceMode::Recurring;
            nextRun = record->data.nextRun;
        }
        // An invalid next run is never due.
        if (!recurring || !nextRun.isValid() || now < nextRun)
            continue;
        // A run still going is not started again; its next run moves on all
        // the same, so a run is dropped rather than queued. Occurrences
        // missed while no scheduler ran give this one run: the next run is
        // the first occurrence after now.
        if (!running_.contains(id))
            StartRecord(record);
        // StartRecord has already counted the run, so the pattern sees the new count. An hourly
        // schedule due at 08:00 and checked at 11:30 runs once and is next due at 12:00.
        bool next = false;
        {
            LockGuard recordLock(*record);
            StoredSchedule& data = record->data;
            next = data.recurrence.NextRunAfter(data.nextRun, std::uint32_t(data.runCount), now);
        }
        if (!next) {
            // The last run just started goes on; its end is not saved, because StopRecord no
            // longer finds the schedule.
            RemoveLocked(id, false, true);
            continue;
        }
        PostView(ScheduledRowChanged{id});
        (void)SaveRecord(*record);
    }
}

// Meant for a scheduler that holds no schedules yet: Adopt does not look for one already held, so
// a second call would list each file twice.
std::size_t CScheduler::LoadAll() {
    std::size_t count = 0;
    for (StoredSchedule& stored : store_.loadAll()) {
        Adopt(std::move(stored));
        ++count;
    }
    return count;
}

std::uint32_t CScheduler::Adopt(StoredSchedule stored) {
    // Taken before the schedule is moved into the record. It is the base that the next Follow and
    // SaveRecord compare the file with.
    std::vector<std::uint8_t> image = imageOf(stored);
    auto record = makeRef<ScheduleRecord>(std::move(stored), true);
    record->setId(NewId());
    LockGuard lock(*this);
    schedules_[record->id()] = record;
    on_disk_[record->id()] = std::move(image);
    PostView(RecordListed{record, ScheduleList::Scheduled});
    return record->id();
}

// This and the two reports below take no scheduler lock, so a running operation is not held up by
// a check in progress.
void CScheduler::ReportCurrentFile(std::uint32_t id, std::string text) {
    PostView(CurrentFileChanged{id, std::move(text)});
}

void CScheduler::ReportTotalSize(std::uint32_t id, std::int64_t size) {
    PostView(TotalSizeKnown{id, size});
}

void CScheduler::ReportBytesDone(std::uint32_t id, std::int64_t count) {
    PostView(BytesDoneChanged{id, count});
}

void CScheduler::LogLine(std::uint32_t id, char kind, const std::string& text) {
    // The kind is the number 1, not the character '1'; any other value, such as the 0 that
    // SaveRecord passes, is shown as received.
    log_.post(RecordLogLine{id, kind == 1 ? Direction::Sent : Direction::Received, text});
}

} // namespace tarn
