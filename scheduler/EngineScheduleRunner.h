#pragma once

// Runs schedules on the operation engine. Each run of a ScheduleRecord
// becomes an operation record (operations/Schedule.h) of its own, whose two
// connections the engine's worker makes from the stored profile texts.
//
// Scheduled runs never ask questions, since nobody may be there to answer:
//   - an unknown or changed SSH host key is refused (the key must be in the
//     known-hosts file already);
//   - a TLS certificate that does not verify is refused unless the profile
//     trusts its fingerprint, as for every connection;
//   - an existing destination file gets the schedule's stored reply, else
//     the system's "default_action".
// lastStatus then says why a run failed ("Failed: " and the reason).

#include "operations/OperationExecutor.h"
#include "operations/Schedule.h"
#include "scheduler/Scheduler.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tarn {

class EngineScheduleRunner : public ScheduleRunner {
public:
    // Called on a worker's thread, under the runner's lock: they must return
    // at once and never call the runner or wait for a lock held around a
    // call to it. kind is 1 for a protocol line sent, 0 for one received,
    // kEngineLine for a line of the engine's own (a skipped entry, a retry,
    // a failure).
    static constexpr char kEngineLine = 2;
    using LineHook = std::function<void(ScheduleRecord&, char kind, const std::string&)>;
    using EndedHook = std::function<void(ScheduleRecord&)>;

    // Runs the operations on executor, which must outlive every run the
    // runner started (its destructor stops and joins them). Typical use:
    //   OperationExecutor executor;
    //   EngineScheduleRunner runner(executor);
    //   CScheduler scheduler(store, runner);
    //   runner.setScheduler(&scheduler);
    explicit EngineScheduleRunner(OperationExecutor& executor);
    // Stops reporting: runs still going end without telling anybody.
    ~EngineScheduleRunner() override;
    EngineScheduleRunner(const EngineScheduleRunner&) = delete;
    EngineScheduleRunner& operator=(const EngineScheduleRunner&) = delete;

    // The scheduler told of every run's end (RequestStop), progress and log
    // lines; set it before the scheduler starts. None: runs end silently.
    void setScheduler(CScheduler* scheduler);
    // Optional: each log line of a run, and each run's end (after lastStatus
    // was set and finished, before the scheduler is told).
    void setLineHook(LineHook hook);
    void setEndedHook(EndedHook hook);
    // Where synchronizations keep their agreed state, one file per schedule
    // (the schedule files' directory). None: they keep only their time.
    void setSyncStateDirectory(std::filesystem::path directory);

    // An operation made elsewhere that record stands for, such as a
    // window's, with the window's connections and front end: the next Start
    // of record runs it instead of one made from the record's stored part.
    // Its front end keeps every report and question (the runner adds its
    // own reports to the scheduler). Call it before handing record to the
    // scheduler.
    void Prepare(ScheduleRecord& record, Ref<Schedule> operation);

    // ScheduleRunner. Start runs the prepared operation, else copies the
    // record's stored part into a new one, and starts its worker; Stop asks
    // that worker to end.
    bool Start(ScheduleRecord& record) override;
    void Stop(ScheduleRecord& record) override;

    // How many runs this runner started have not ended yet.
    std::size_t RunningCount() const;

private:
    class Shared;
    class RunFrontEnd;

    OperationExecutor& executor_;
    Ref<Shared> shared_;
    // Set before the first Start.
    std::filesystem::path syncStateDirectory_;
};

// The operation record of one run of a stored schedule: unattended, its
// connections made from the stored profiles, its entries keyed as stored.
Ref<Schedule> operationOf(const StoredSchedule& stored);
// Copies what a run changed into the stored schedule: lastStatus, and what
// synchronize and search keep between runs.
void takeOutcome(Schedule& operation, StoredSchedule& stored);

} // namespace tarn
