/*
 * Keeps one operation at a time on a connection by pairing a one-permit semaphore with a small
 * record of the running operation. enterOperation takes the permit through pass and then fills the
 * record through begin; complete, fail and cancel all go through end, which returns the permit.
 * They hand back an Ending, which notifyEnding turns into a listener call.
 */
#include "core/OperationGate.h"

#include "core/Connection.h"
#include "platform/EventLoopThread.h"

#include <QThread>

namespace tarn {

OperationGate::Entry OperationGate::pass(const QThread* owner, int timeoutMs) {
    // The operation that holds the gate may need the owner thread's loop to
    // end, and a window's loop must not stall: such threads are refused at
    // once. Other threads (an operation's worker) wait.
    const bool mayWait = !insideEventLoop() && QThread::currentThread() != owner;
    if (semaphore_.acquire(mayWait ? timeoutMs : 0))
        return Entry::Entered;
    return mayWait ? Entry::TimedOut : Entry::Busy;
}

void OperationGate::begin(OperationCode op) {
    op_ = op;
    // With one addPending() the count is 2: the first complete() returns Notice::None, the second
    // ends the operation.
    pending_ = 1;
    failed_ = false;
    failure_code_ = 0;
    failure_text_.clear();
    aborting_ = false;
    ++serial_;
    last_change_ = Clock::now();
}

bool OperationGate::partDone() {
    // A part reported after the count reached zero must not drive it negative or end the operation
    // twice.
    if (pending_ == 0)
        return false;
    return --pending_ == 0;
}

void OperationGate::keepFailure(int code, const std::string& text) {
    if (failed_)
        return; // the first reason stands
    failed_ = true;
    failure_code_ = code;
    failure_text_ = text;
}

bool OperationGate::startAbort() {
    if (aborting_ || !running())
        return false;
    aborting_ = true;
    return true;
}

OperationGate::Ending OperationGate::complete() {
    if (!running() || !partDone())
        return {};
    return finish();
}

OperationGate::Ending OperationGate::finish() {
    Ending ending;
    ending.notice = failed_ ? Notice::Error : Notice::End;
    ending.code = failed_ ? failure_code_ : 0;
    ending.text = failed_ ? failure_text_ : std::string();
    // end() resets op_, so its return value is the only source of the code for the event. The kept
    // failure outlives it until the next begin().
    ending.op = end();
    return ending;
}

OperationGate::Ending OperationGate::fail(int code, const std::string& text) {
    if (!running())
        return {};
    failed_ = true;
    failure_code_ = code;
    failure_text_ = text;
    return finish();
}

OperationGate::Ending OperationGate::cancel() {
    if (!running())
        return {};
    Ending ending;
    ending.notice = Notice::Cancel;
    ending.op = end();
    return ending;
}

OperationCode OperationGate::end() {
    const OperationCode op = op_;
    // An idle gate holds no permit of a begun operation; releasing here would let two callers in
    // at once.
    if (op == OperationCode::Idle)
        return op;
    op_ = OperationCode::Idle;
    pending_ = 0;
    aborting_ = false;
    last_change_ = Clock::now();
    semaphore_.release();
    return op;
}

void notifyEnding(CConnection& connection, const OperationGate::Ending& ending) {
    switch (ending.notice) {
    case OperationGate::Notice::None:
        return;
    case OperationGate::Notice::End:
        connection.NotifyEnd(ending.op, 0);
        return;
    case OperationGate::Notice::Error:
        connection.NotifyError(ending.op, ending.code, ending.text);
        return;
    case OperationGate::Notice::Cancel:
        connection.NotifyCancel(ending.op);
        return;
    }
}

bool enterOperation(CConnection& connection, OperationGate& gate, const QThread* owner,
                    int timeoutMs, OperationCode op) {
    switch (gate.pass(owner, timeoutMs)) {
    case OperationGate::Entry::Entered:
        break;
    case OperationGate::Entry::Busy: {
        LockGuard lock(connection);
        connection.NotifyError(op, 0, connectiontext::kBusy);
        return false;
    }
    case OperationGate::Entry::TimedOut:
        return false;
    }
    // Taken only after pass(): a wait under this lock would block the running operation from
    // ending.
    LockGuard lock(connection);
    gate.begin(op);
    return true;
}

} // namespace tarn
