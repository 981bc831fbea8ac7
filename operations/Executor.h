#pragma once

// Runs operation records: one worker thread per running record, and one
// host thread with an event loop on which the connections the workers make
// from profiles are created (their socket events are handled there).

#include "core/Connection.h"
#include "operations/Schedule.h"
#include "platform/EventLoopThread.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace tarn {
namespace engine {
struct SyncJob;
}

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
    void work(const Ref<Schedule>& record);
    // Steps up to the completion actions; true when the operation succeeded.
    bool runOperation(Schedule& record);
    // The synchronization of the record's entries with its state file;
    // true when it succeeded.
    bool runSynchronization(Schedule& record, engine::SyncJob& sync, const std::string& sourceDir,
                            const std::string& destinationDir,
                            const std::function<bool()>& reconnect, int retryLimit);
    // Gives the connections back (interactive) or lets go of them.
    void handBack(Schedule& record);
    void reap();
    // Joins the record's ended worker; start, waitFinished and reap may
    // race for it.
    void join(Schedule& record);

    EventLoopThread host_{"operations"};
    std::mutex mutex_;
    std::mutex joinMutex_;
    std::condition_variable ended_;
    std::vector<Ref<Schedule>> running_;  // guarded by mutex_
    std::vector<Ref<Schedule>> finished_; // over, worker not joined yet; guarded by mutex_
};

} // namespace tarn
