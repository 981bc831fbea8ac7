#include "platform/EventLoopThread.h"

#include "platform/CrossThreadCall.h"
#include "platform/ThreadOrdering.h"

namespace tarn {

EventLoopThread::EventLoopThread(std::string name)
    : thread_(std::make_unique<QThread>()), context_(std::make_unique<CallTarget>()) {
    thread_->setObjectName(QString::fromStdString(name));
    context_->moveToThread(thread_.get());
    // QThread::wait orders the thread's end before its return through Qt's
    // own locks; named here for ThreadSanitizer (see stop()).
    QObject::connect(
        thread_.get(), &QThread::finished, thread_.get(),
        [thread = thread_.get()] { handOver(thread); }, Qt::DirectConnection);
}

EventLoopThread::~EventLoopThread() {
    stop();
    // The context was moved to the thread; once the thread has ended it can be
    // destroyed from here.
    context_.reset();
}

void EventLoopThread::start() {
    thread_->start();
}

void EventLoopThread::stop() {
    if (!thread_->isRunning())
        return;
    thread_->quit();
    thread_->wait();
    takeOver(thread_.get());
}

bool EventLoopThread::isRunning() const {
    return thread_->isRunning();
}

void EventLoopThread::invoke(const std::function<void()>& fn) {
    if (QThread::currentThread() == thread_.get()) {
        fn();
        return;
    }
    callAndWait(context_.get(), fn);
}

void EventLoopThread::post(std::function<void()> fn) {
    postCall(context_.get(), std::move(fn));
}

} // namespace tarn
