/*
 * A counting semaphore with an upper limit: acquire() waits for a unit and release() returns
 * several at once.
 */
#include "platform/Semaphore.h"

#include <chrono>

namespace tarn {

Semaphore::Semaphore(int initial, int maximum) : count_(initial), maximum_(maximum) {}

bool Semaphore::acquire(int timeoutMs) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return count_ > 0; };
    if (timeoutMs < 0)
        cond_.wait(lock, ready);
    else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    --count_;
    return true;
}

bool Semaphore::release(int n) {
    {
        std::lock_guard lock(mutex_);
        // Subtracting avoids overflow in count_ + n. With maximum 5 and count 4, releasing 2 is
        // refused whole, since 4 > 3.
        if (n <= 0 || count_ > maximum_ - n)
            return false;
        count_ += n;
    }
    cond_.notify_all();
    return true;
}

int Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return count_;
}

} // namespace tarn
