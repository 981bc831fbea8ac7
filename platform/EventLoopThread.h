#pragma once

// A thread that runs its own Qt event loop. Objects that must handle messages
// or socket readiness on that thread are created on it with invoke() or moved
// to it with moveToThread(thread()).

#include <QThread>
#include <functional>
#include <memory>
#include <string>

namespace tarn {

class EventLoopThread {
public:
    explicit EventLoopThread(std::string name);
    // Stops the loop and joins the thread.
    ~EventLoopThread();

    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    void start();
    // Asks the loop to quit and waits for the thread to end (BLOCKING; also
    // when the loop was ended from inside).
    void stop();
    bool isRunning() const;

    QThread* thread() const;

    // Runs fn on the thread's loop. BLOCKING when called from another thread:
    // returns after fn has run. Called on the thread itself it runs at once.
    void invoke(const std::function<void()>& fn);

    // Queues fn for the thread's loop and returns at once.
    void post(std::function<void()> fn);

private:
    class LoopThread;
    std::unique_ptr<LoopThread> thread_;
    // Lives on the thread; the target of invoke() and post().
    std::unique_ptr<QObject> context_;
};

// Adds fn to the calls every EventLoopThread makes on itself as its last work,
// after its loop and the deferred deletions, before stop() returns. Libraries
// that keep state per thread register their clean-up here: a QThread's own
// clean-up at its exit may come after the process has ended. Each function is
// kept once; thread-safe.
void addLoopThreadEndCall(void (*fn)());

// True when the calling thread is inside a running Qt event loop (an exec()
// of its thread, a dialog's or a QEventLoop's): such a thread must not wait
// for another thread, since the work it would wait for may need its loop.
bool insideEventLoop();

} // namespace tarn
