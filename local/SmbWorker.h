#pragma once

// The thread on which one SMB access makes its libsmbclient calls. Those
// calls block for up to the request time-out (and the logon question for
// minutes), so they never run on a thread that serves anything else, such
// as the loop a window's other connection lives on. Jobs run one at a
// time, in the order they were queued. The thread starts with the first
// job.

#include <functional>
#include <memory>

namespace tarn {

class SmbWorker {
public:
    SmbWorker();
    // Lets the queued jobs run, then ends the thread and waits for it
    // (BLOCKING); on the worker itself (a job that dropped the last holder)
    // the thread ends on its own after that job.
    ~SmbWorker();
    SmbWorker(const SmbWorker&) = delete;
    SmbWorker& operator=(const SmbWorker&) = delete;

    // Queues job and returns at once.
    void post(std::function<void()> job);
    // Runs job on the worker and returns once it has run; on the worker
    // itself it runs at once. BLOCKING: never call it on a thread that runs
    // an event loop.
    void run(const std::function<void()>& job);
    // True on the worker's own thread.
    bool onWorker() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tarn
