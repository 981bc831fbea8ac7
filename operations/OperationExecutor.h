#pragma once

// Runs operation records: each start makes a run (operations/OperationRun.h)
// with a worker thread of its own, which the executor owns until the worker
// is joined; one host thread with an event loop is where the connections
// the workers make from profiles are created (their socket events are
// handled there).

#include "core/Connection.h"
#include "operations/OperationRun.h"
#include "operations/Schedule.h"
#include "platform/EventLoopThread.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace tarn {

class OperationExecutor {
public:
    // Starts the host thread.
    OperationExecutor();
    // Stops every running record and joins its worker.
    ~OperationExecutor();
    OperationExecutor(const OperationExecutor&) = delete;
    OperationExecutor& operator=(const OperationExecutor&) = delete;

    // Starts the record's worker. True when it runs (also when it already
    // did); false when the record has nothing to run on.
    bool start(const Ref<Schedule>& record);

    // Asks a running record to stop and returns at once: a pending question
    // is cancelled and both connections' commands aborted, so that the
    // worker's waits end; the worker then goes to its end, which counts as
    // failed.
    void stop(Schedule& record);

    // BLOCKING up to timeoutMs (negative: no limit): true once the record's
    // run is over and its worker has ended.
    [[nodiscard]] bool waitFinished(Schedule& record, int timeoutMs);

    // BLOCKING: a connection made from profile on the host thread, with its
    // settings loaded; none for an unknown kind.
    Ref<CConnection> createConnection(ServerConfiguration& profile);

    EventLoopThread& hostThread() { return host_; }

private:
    void work(const Ref<OperationRun>& run);
    // Steps up to the completion actions; true when the operation succeeded.
    bool runOperation(OperationRun& run);
    // A side of the run: the connection the record brought, or one made
    // from its profile; borrowed by the run, connected and in its start
    // directory. False when the side could not be had (the reason is the
    // record's last error) or the record has none (no profile).
    bool openSide(OperationRun& run, bool source);
    Ref<OperationRun> runOf(const Schedule& record) const;
    void reap();
    // Joins the run's ended worker; start, waitFinished and reap may race
    // for it.
    void join(OperationRun& run);

    EventLoopThread host_{"operations"};
    mutable std::mutex mutex_;
    std::mutex joinMutex_;
    std::condition_variable ended_;
    std::vector<Ref<OperationRun>> running_;  // guarded by mutex_
    std::vector<Ref<OperationRun>> finished_; // over, worker not joined yet; guarded by mutex_
};

} // namespace tarn
