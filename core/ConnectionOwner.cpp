/*
 * Remembers a thread through a QObject made on it: the object's thread affinity answers who the
 * owner is and routes queued calls there.
 */
#include "core/ConnectionOwner.h"

#include "platform/CrossThreadCall.h"
#include "platform/EventLoopThread.h"

#include <QAbstractEventDispatcher>
#include <QThread>

namespace tarn {

ConnectionOwner::ConnectionOwner() : receiver_(std::make_unique<CallTarget>()) {}

ConnectionOwner::~ConnectionOwner() {
    // deleteLater leaves deletion to the loop, since the receiver may still be delivering the
    // current call.
    if (here() && insideEventLoop())
        receiver_.release()->deleteLater();
}

bool ConnectionOwner::here() const {
    return QThread::currentThread() == receiver_->thread();
}

bool ConnectionOwner::takesCalls() const {
    QThread* owner = receiver_->thread();
    return QAbstractEventDispatcher::instance(owner) && !owner->isFinished();
}

void ConnectionOwner::post(std::function<void()> fn) {
    postCall(receiver_.get(), std::move(fn));
}

} // namespace tarn
