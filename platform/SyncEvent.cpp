#include "platform/SyncEvent.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarn {
namespace {

// All events share one mutex and one condition variable. That makes waiting
// for any or all of several events exact and simple; the engine has few
// events and sets them rarely, so the broadcast costs nothing that matters.
std::mutex& eventMutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& eventCondition() {
    static std::condition_variable c;
    return c;
}

using Clock = std::chrono::steady_clock;

// Waits on the shared condition until ready() holds or the time-out passes.
// Called with the lock held; ready() runs under it.
template <class Ready>
bool waitUntilReady(std::unique_lock<std::mutex>& lock, int timeoutMs, Ready ready) {
    if (timeoutMs < 0) {
        eventCondition().wait(lock, ready);
        return true;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return eventCondition().wait_until(lock, deadline, ready);
}

} // namespace

SyncEvent::SyncEvent(Reset mode, bool initiallySet) : mode_(mode), set_(initiallySet) {}

void SyncEvent::set() {
    {
        std::lock_guard lock(eventMutex());
        set_ = true;
    }
    eventCondition().notify_all();
}

void SyncEvent::reset() {
    std::lock_guard lock(eventMutex());
    set_ = false;
}

bool SyncEvent::isSet() const {
    std::lock_guard lock(eventMutex());
    return set_;
}

bool SyncEvent::wait(int timeoutMs) {
    SyncEvent* self = this;
    return waitAny(std::span(&self, 1), timeoutMs) == 0;
}

int SyncEvent::waitAny(std::span<SyncEvent* const> events, int timeoutMs) {
    std::unique_lock lock(eventMutex());
    auto firstSet = [&] {
        return std::find_if(events.begin(), events.end(), [](SyncEvent* e) { return e->set_; });
    };
    if (!waitUntilReady(lock, timeoutMs, [&] { return firstSet() != events.end(); }))
        return kWaitTimeout;
    auto it = firstSet();
    if ((*it)->mode_ == Reset::Auto)
        (*it)->set_ = false;
    return static_cast<int>(it - events.begin());
}

bool SyncEvent::waitAll(std::span<SyncEvent* const> events, int timeoutMs) {
    std::unique_lock lock(eventMutex());
    auto allSet = [&] {
        return std::all_of(events.begin(), events.end(), [](SyncEvent* e) { return e->set_; });
    };
    if (!waitUntilReady(lock, timeoutMs, allSet))
        return false;
    for (SyncEvent* e : events)
        if (e->mode_ == Reset::Auto)
            e->set_ = false;
    return true;
}

} // namespace tarn
