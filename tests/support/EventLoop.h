#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>

namespace tarn::test {

// Runs the current thread's event loop until done() holds or timeoutMs passes.
inline bool processEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace tarn::test
