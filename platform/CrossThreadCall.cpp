#include "platform/CrossThreadCall.h"

#include "platform/ThreadOrdering.h"

#include <QCoreApplication>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarn {
namespace {

const QEvent::Type kCallEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Where a blocking caller waits. Set when the call has run or its event is
// destroyed undelivered, whichever comes first.
struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false; // guarded by mutex

    void finish() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_all();
    }
};

class CallEvent final : public QEvent {
public:
    CallEvent(std::function<void()> fn, std::shared_ptr<Completion> completion)
        : QEvent(kCallEventType), fn_(std::move(fn)), completion_(std::move(completion)) {}

    // Qt deletes the event after delivery, or undelivered with its receiver.
    ~CallEvent() override {
        if (completion_)
            completion_->finish();
    }

    void run() { fn_(); }

private:
    std::function<void()> fn_;
    std::shared_ptr<Completion> completion_;
};

void post(QObject* target, std::function<void()> fn, std::shared_ptr<Completion> completion) {
    auto event = std::make_unique<CallEvent>(std::move(fn), std::move(completion));
    handOver(event.get());
    QCoreApplication::postEvent(target, event.release());
}

} // namespace

void postCall(QObject* target, std::function<void()> fn) {
    post(target, std::move(fn), nullptr);
}

void postToMainThread(std::function<void()> fn) {
    static CallTarget* const target = [] {
        // Made on whichever thread asks first, then handed to the main
        // thread; it lives as long as the process.
        static CallTarget made;
        if (QCoreApplication* app = QCoreApplication::instance())
            made.moveToThread(app->thread());
        return &made;
    }();
    postCall(target, std::move(fn));
}

void callAndWait(QObject* target, std::function<void()> fn) {
    auto completion = std::make_shared<Completion>();
    post(target, std::move(fn), completion);
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
}

bool runCall(QEvent* event) {
    // Before the first read of the event: its fields were written on the
    // posting thread.
    takeOver(event);
    if (event->type() != kCallEventType)
        return false;
    static_cast<CallEvent*>(event)->run();
    return true;
}

} // namespace tarn
