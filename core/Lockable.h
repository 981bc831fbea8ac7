#pragma once

#include <mutex>

namespace tarn {

// One recursive mutex per shared object. Recursive because a connection
// notifies its listeners under its own lock and a listener may call back
// into the connection. Lock order: the profile store before a profile, a
// connection before its listing cache.
class CLockable {
public:
    CLockable() = default;
    CLockable(const CLockable&) = delete;
    CLockable& operator=(const CLockable&) = delete;
    virtual ~CLockable() = default;

    void Lock() const { mutex_.lock(); }
    void Unlock() const { mutex_.unlock(); }

    // BasicLockable, so std::lock_guard and std::unique_lock work.
    void lock() const { Lock(); }
    void unlock() const { Unlock(); }

private:
    mutable std::recursive_mutex mutex_;
};

using LockGuard = std::lock_guard<const CLockable>;

} // namespace tarn
