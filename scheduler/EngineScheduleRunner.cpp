#include "scheduler/EngineScheduleRunner.h"

#include "operations/SyncState.h"

#include <map>
#include <mutex>

namespace tarn {

// What the runner and the front ends of its runs share; outlives the runner
// while runs go on.
class EngineScheduleRunner::Shared : public XRefCounter {
public:
    mutable std::mutex mutex;
    CScheduler* scheduler = nullptr;                   // guarded by mutex
    LineHook line;                                     // guarded by mutex
    EndedHook ended;                                   // guarded by mutex
    std::map<std::uint32_t, Ref<Schedule>> operations; // guarded by mutex
    // Not started yet, by their record; guarded by mutex.
    std::map<const ScheduleRecord*, Ref<Schedule>> prepared;
};

// Reports one run to the scheduler's window and log, and to the front end
// the operation came with, if any, which also answers its questions.
class EngineScheduleRunner::RunFrontEnd : public OperationFrontEnd {
public:
    RunFrontEnd(Ref<Shared> shared, Ref<ScheduleRecord> record, Ref<OperationFrontEnd> inner)
        : shared_(std::move(shared)), record_(std::move(record)), inner_(std::move(inner)) {}

    void lockViews(Schedule& s, bool locked) override {
        if (inner_)
            inner_->lockViews(s, locked);
    }
    void currentFile(Schedule& s, const std::string& path) override {
        if (inner_)
            inner_->currentFile(s, path);
        std::lock_guard lock(shared_->mutex);
        if (shared_->scheduler)
            shared_->scheduler->ReportCurrentFile(record_->id(), path);
    }
    void totalSize(Schedule& s, std::int64_t size) override {
        if (inner_)
            inner_->totalSize(s, size);
        std::lock_guard lock(shared_->mutex);
        if (shared_->scheduler)
            shared_->scheduler->ReportTotalSize(record_->id(), size);
    }
    void transferStartsAt(Schedule& s, std::int64_t offset) override {
        if (inner_)
            inner_->transferStartsAt(s, offset);
    }
    void bytesDone(Schedule& s, std::int64_t done) override {
        if (inner_)
            inner_->bytesDone(s, done);
        std::lock_guard lock(shared_->mutex);
        if (shared_->scheduler)
            shared_->scheduler->ReportBytesDone(record_->id(), done);
    }
    void logLine(Schedule& s, CConnection& c, Direction d, const std::string& text) override {
        if (inner_)
            inner_->logLine(s, c, d, text);
        line(static_cast<char>(d), text, static_cast<char>(d));
    }
    void engineLine(Schedule& s, const std::string& text) override {
        if (inner_)
            inner_->engineLine(s, text);
        line(static_cast<char>(Direction::Received), text, kEngineLine);
    }
    // Unattended, nobody answers: an existing file was already settled by
    // the stored reply or the system default, so a question is cancelled.
    void ask(Schedule& s, const Ref<UserRequest>& request) override {
        if (inner_)
            inner_->ask(s, request);
        else
            request->cancel();
    }

    void connectionMade(Schedule& s, CConnection& connection) override {
        if (inner_) {
            inner_->connectionMade(s, connection);
            return;
        }
        // Refused at once rather than asked: the reason (the fingerprint
        // and how to trust the key) becomes the run's lastStatus.
        connection.refuseQuestions();
    }

    void ended(Schedule& operation) override {
        if (inner_)
            inner_->ended(operation);
        {
            LockGuard recordLock(*record_);
            takeOutcome(operation, record_->data);
        }
        record_->finished.store(true);
        std::lock_guard lock(shared_->mutex);
        shared_->operations.erase(record_->id());
        if (shared_->ended)
            shared_->ended(*record_);
        if (shared_->scheduler)
            shared_->scheduler->RequestStop(record_->id());
    }

private:
    // The log view knows sent and received lines; the engine's own show as
    // received ones there.
    void line(char viewKind, const std::string& text, char hookKind) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->scheduler)
            shared_->scheduler->LogLine(record_->id(), viewKind, text);
        if (shared_->line)
            shared_->line(*record_, hookKind, text);
    }

    const Ref<Shared> shared_;
    const Ref<ScheduleRecord> record_;
    const Ref<OperationFrontEnd> inner_;
};

EngineScheduleRunner::EngineScheduleRunner(OperationExecutor& executor)
    : executor_(executor), shared_(makeRef<Shared>()) {}

EngineScheduleRunner::~EngineScheduleRunner() {
    std::lock_guard lock(shared_->mutex);
    shared_->scheduler = nullptr;
    shared_->line = nullptr;
    shared_->ended = nullptr;
}

void EngineScheduleRunner::setScheduler(CScheduler* scheduler) {
    std::lock_guard lock(shared_->mutex);
    shared_->scheduler = scheduler;
}

void EngineScheduleRunner::setLineHook(LineHook hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->line = std::move(hook);
}

void EngineScheduleRunner::setEndedHook(EndedHook hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->ended = std::move(hook);
}

void EngineScheduleRunner::Prepare(ScheduleRecord& record, Ref<Schedule> operation) {
    std::lock_guard lock(shared_->mutex);
    shared_->prepared[&record] = std::move(operation);
}

void EngineScheduleRunner::setSyncStateDirectory(std::filesystem::path directory) {
    syncStateDirectory_ = std::move(directory);
}

bool EngineScheduleRunner::Start(ScheduleRecord& record) {
    Ref<Schedule> operation;
    {
        std::lock_guard lock(shared_->mutex);
        if (const auto it = shared_->prepared.find(&record); it != shared_->prepared.end()) {
            operation = it->second;
            shared_->prepared.erase(it);
        }
    }
    if (!operation) {
        const StoredSchedule stored = record.snapshot();
        // A run with nothing to work on would end "Finished OK" having done
        // nothing. A search keeps its texts in its entries.
        if (stored.files.empty() && stored.kind != OperationKind::Search &&
            !stored.sourceProfile.empty()) {
            LockGuard recordLock(record);
            record.data.lastStatus = std::string(statustext::kFailed) +
                                     ": the schedule names no file or directory to work on";
            return false;
        }
        operation = operationOf(stored);
    }
    if (operation->kind == OperationKind::Synch && operation->syncStateFile.empty() &&
        !syncStateDirectory_.empty())
        operation->syncStateFile =
            SyncState::fileOfSchedule(syncStateDirectory_, record.id()).string();
    operation->setFrontEnd(
        makeRef<RunFrontEnd>(shared_, Ref<ScheduleRecord>(&record), operation->frontEnd()));
    {
        std::lock_guard lock(shared_->mutex);
        shared_->operations[record.id()] = operation;
    }
    if (executor_.start(operation))
        return true;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->operations.erase(record.id());
    }
    LockGuard recordLock(record);
    record.data.lastStatus =
        std::string(statustext::kFailed) + ": the schedule names no source to run on";
    return false;
}

void EngineScheduleRunner::Stop(ScheduleRecord& record) {
    Ref<Schedule> operation;
    {
        std::lock_guard lock(shared_->mutex);
        if (const auto it = shared_->operations.find(record.id()); it != shared_->operations.end())
            operation = it->second;
    }
    if (operation)
        executor_.stop(*operation);
}

std::size_t EngineScheduleRunner::RunningCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->operations.size();
}

Ref<Schedule> operationOf(const StoredSchedule& stored) {
    auto operation = makeRef<Schedule>(static_cast<const OperationDescription&>(stored));
    operation->id = stored.id;
    operation->interactive = false;
    // Entries are keyed as stored; a destination name is kept only for an
    // entry the schedule has.
    for (auto& [key, entry] : operation->files)
        entry.index = key;
    std::erase_if(operation->destinationNames,
                  [&](const auto& named) { return !stored.files.contains(named.first); });
    return operation;
}

void takeOutcome(Schedule& operation, StoredSchedule& stored) {
    stored.lastStatus = operation.lastStatus();
    stored.takeOutcomeOf(operation.description());
}

} // namespace tarn
