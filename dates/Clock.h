#pragma once

// The one source of "now" for dates and schedules. Tests fix it so that every
// relative date ("tomorrow", "next friday", the next run) is deterministic.

#include <QDateTime>

namespace tarn {

// Local date and time of day, to the second.
QDateTime clockNow();

// While alive, clockNow() answers the given local date-time. Not nested
// across threads: meant for tests, which fix the clock before using it.
class FixedClock {
public:
    explicit FixedClock(const QDateTime& now);
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    QDateTime previous_;
};

} // namespace tarn
