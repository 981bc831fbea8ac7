#include "platform/EventLoopThread.h"

namespace tarn {

EventLoopThread::EventLoopThread(std::string name)
    : thread_(std::make_unique<QThread>()), context_(std::make_unique<QObject>()) {
    thread_->setObjectName(QString::fromStdString(name));
    context_->moveToThread(thread_.get());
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
}

bool EventLoopThread::isRunning() const {
    return thread_->isRunning();
}

void EventLoopThread::invoke(const std::function<void()>& fn) {
    if (QThread::currentThread() == thread_.get()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(context_.get(), fn, Qt::BlockingQueuedConnection);
}

void EventLoopThread::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

} // namespace tarn
