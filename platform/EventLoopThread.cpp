#include "platform/EventLoopThread.h"

#include "platform/CrossThreadCall.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarn {

namespace {

std::mutex& endCallsMutex() {
    static std::mutex m;
    return m;
}

std::vector<void (*)()>& endCalls() {
    static std::vector<void (*)()> calls; // guarded by endCallsMutex()
    return calls;
}

void runEndCalls() {
    std::vector<void (*)()> calls;
    {
        std::lock_guard lock(endCallsMutex());
        calls = endCalls();
    }
    for (void (*fn)() : calls)
        fn();
}

} // namespace

void addLoopThreadEndCall(void (*fn)()) {
    std::lock_guard lock(endCallsMutex());
    std::vector<void (*)()>& calls = endCalls();
    if (std::find(calls.begin(), calls.end(), fn) == calls.end())
        calls.push_back(fn);
}

// Runs the event loop and then says so through a std::mutex, which
// ThreadSanitizer sees (it does not see the locks inside QThread::wait):
// whatever the thread did is ordered before the return of stop(). Objects
// whose deletion was deferred, and the registered end calls, go before that,
// not in Qt's clean-up after run(), which may still be under way when the
// process exits.
class EventLoopThread::LoopThread : public QThread {
public:
    // BLOCKING until run() has ended; at once when it never started.
    void waitForEnd() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return !started_ || done_; });
    }
    void markStarted() {
        std::lock_guard lock(mutex_);
        started_ = true;
        done_ = false;
    }

protected:
    void run() override {
        exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        runEndCalls();
        std::lock_guard lock(mutex_);
        done_ = true;
        ended_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool started_ = false; // guarded by mutex_
    bool done_ = false;    // guarded by mutex_
};

EventLoopThread::EventLoopThread(std::string name)
    : thread_(std::make_unique<LoopThread>()), context_(std::make_unique<CallTarget>()) {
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
    thread_->markStarted();
    thread_->start();
}

void EventLoopThread::stop() {
    // Also when the loop was ended from inside (the thread is then finished
    // or finishing): the wait orders its last work before what follows.
    thread_->quit();
    thread_->waitForEnd();
    thread_->wait();
}

bool EventLoopThread::isRunning() const {
    return thread_->isRunning();
}

QThread* EventLoopThread::thread() const {
    return thread_.get();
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

bool insideEventLoop() {
    const QThread* here = QThread::currentThread();
    return here && here->loopLevel() > 0;
}

} // namespace tarn
