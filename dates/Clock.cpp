/*
 * Answers the current time from one mutex-guarded override, which FixedClock sets and restores, or
 * from the system clock while that override is invalid.
 */
#include "dates/Clock.h"

#include <mutex>

namespace tarn {

namespace {

std::mutex clockMutex;
QDateTime fixedNow; // guarded by clockMutex; invalid while the real clock runs

} // namespace

QDateTime clockNow() {
    {
        std::lock_guard lock(clockMutex);
        if (fixedNow.isValid()) {
            return fixedNow;
        }
    }
    QDateTime now = QDateTime::currentDateTime();
    const QTime t = now.time();
    return QDateTime(now.date(), QTime(t.hour(), t.minute(), t.second()));
}

FixedClock::FixedClock(const QDateTime& now) {
    std::lock_guard lock(clockMutex);
    // Kept so that guards destroyed in reverse order each bring back the outer time.
    previous_ = fixedNow;
    fixedNow = now;
}

FixedClock::~FixedClock() {
    std::lock_guard lock(clockMutex);
    fixedNow = previous_;
}

} // namespace tarn
