/*
 * Posts profile writes as closures to one lazily created event-loop thread, where they run in the
 * order queued and a failed result goes to the failure handler. The closures hold the store by
 * reference, so it must outlive them; flush and stop both wait until the queued ones have run.
 */
#include "ui/ProfileSaver.h"

#include "config/Configuration.h"
#include "platform/EventLoopThread.h"

#include <memory>

namespace tarn::ui {
namespace {

std::unique_ptr<EventLoopThread>& threadSlot() {
    static std::unique_ptr<EventLoopThread> thread;
    return thread;
}

// Creates and starts the thread whenever the slot is empty, so a write posted after stop would
// start a new one.
EventLoopThread& writerThread() {
    auto& slot = threadSlot();
    if (!slot) {
        slot = std::make_unique<EventLoopThread>("profile writer");
        slot->start();
    }
    return *slot;
}

} // namespace

ProfileSaver& ProfileSaver::instance() {
    static ProfileSaver saver;
    return saver;
}

void ProfileSaver::refile(Configuration& store, Ref<ServerConfiguration> profile) {
    if (!profile || profile->temporary() || store.IsSystem(*profile))
        return;
    writerThread().post([this, &store, profile] {
        // A profile that is not filed (any more) is not filed again here.
        if (store.RemoveProfile(*profile))
            report(store.AddProfile(*profile));
    });
}

void ProfileSaver::save(Configuration& store, Ref<ServerConfiguration> profile) {
    if (!profile || profile->temporary())
        return;
    writerThread().post([this, &store, profile] { report(store.SaveProfile(*profile)); });
}

void ProfileSaver::setFailureHandler(std::function<void(const std::string&)> handler) {
    // Set before the first write is queued; the writer thread only reads it.
    on_failure = std::move(handler);
}

void ProfileSaver::report(const StoreResult& result) const {
    if (!result && on_failure)
        on_failure(result.error);
}

void ProfileSaver::flush() {
    writerThread().invoke([] {});
}

void ProfileSaver::stop() {
    auto& slot = threadSlot();
    if (!slot)
        return;
    // The empty task runs behind the writes already queued, so they are done before the thread is
    // destroyed.
    slot->invoke([] {});
    slot.reset();
}

} // namespace tarn::ui
