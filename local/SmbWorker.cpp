#include "local/SmbWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarn {

struct SmbWorker::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs; // guarded by mutex
    bool ending = false;                    // guarded by mutex
    std::thread thread;                     // guarded by mutex
    std::thread::id id;                     // guarded by mutex

    // The thread's loop; it holds the state, which outlives a detached
    // thread that way.
    static void serve(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->ending || !state->jobs.empty(); });
            if (state->jobs.empty())
                return;
            std::function<void()> job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            // What the job held goes before the lock is taken again: a
            // connection's last reference may go with it.
            job = nullptr;
            lock.lock();
        }
    }
};

SmbWorker::SmbWorker() : state_(std::make_shared<State>()) {}

SmbWorker::~SmbWorker() {
    std::thread thread;
    bool here = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->ending = true;
        thread = std::move(state_->thread);
        here = state_->id == std::this_thread::get_id();
    }
    state_->wake.notify_all();
    if (!thread.joinable())
        return;
    if (here)
        thread.detach();
    else
        thread.join();
}

void SmbWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (!state_->thread.joinable() && !state_->ending) {
            state_->thread = std::thread(&State::serve, state_);
            state_->id = state_->thread.get_id();
        }
    }
    state_->wake.notify_one();
}

void SmbWorker::run(const std::function<void()>& job) {
    if (onWorker()) {
        job();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false; // guarded by mutex
    };
    auto done = std::make_shared<Done>();
    post([&job, done] {
        job();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->signal.notify_all();
    });
    std::unique_lock lock(done->mutex);
    done->signal.wait(lock, [&] { return done->done; });
}

bool SmbWorker::onWorker() const {
    std::lock_guard lock(state_->mutex);
    return state_->id == std::this_thread::get_id();
}

} // namespace tarn
