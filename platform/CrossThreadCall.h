#pragma once

// Calls run on the thread of a QObject through events of Tarn's own, so that
// the hand-over to the other thread is named for ThreadSanitizer (see
// ThreadOrdering.h) and a blocking call waits on a std::condition_variable
// it can see. The target's event() passes every event to runCall first, as
// CallTarget, EventLoopThread, EventReceiver and SocketWatcher do.

#include <QEvent>
#include <QObject>
#include <functional>

namespace tarn {

// Queues fn for target's thread and returns at once. A call still queued
// when target is destroyed is dropped.
void postCall(QObject* target, std::function<void()> fn);

// Queues fn for the application's main (user-interface) thread and returns
// at once; for callers that have no object of that thread at hand.
void postToMainThread(std::function<void()> fn);

// BLOCKING: queues fn for target's thread and waits until it has run, or was
// dropped with target. Never call it on target's own thread.
void callAndWait(QObject* target, std::function<void()> fn);

// Runs the call the event carries; false when the event carries none.
bool runCall(QEvent* event);

// A plain receiver of calls on the thread it lives on.
class CallTarget : public QObject {
public:
    using QObject::QObject;
    bool event(QEvent* event) override { return runCall(event) || QObject::event(event); }
};

} // namespace tarn
