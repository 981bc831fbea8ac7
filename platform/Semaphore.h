#pragma once

#include <condition_variable>
#include <mutex>

namespace tarn {

// A counting semaphore with a time-out on acquire.
class Semaphore {
public:
    Semaphore(int initial, int maximum);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // BLOCKING. Takes one unit; false when none came within the time-out
    // (kWaitInfinite waits for ever).
    [[nodiscard]] bool acquire(int timeoutMs);

    // Returns n units; false (and nothing changes) when that would pass the
    // maximum.
    bool release(int n = 1);

    int available() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    int count_; // guarded by mutex_
    const int maximum_;
};

} // namespace tarn
