#pragma once

// Writes profiles off the user-interface thread. Refiling a profile writes
// and syncs its file, which must not hold up a header click; the writes run
// in order on one background thread.

#include "core/ServerConfiguration.h"

#include <functional>
#include <string>

namespace tarn {
class Configuration;
struct StoreResult;
} // namespace tarn

namespace tarn::ui {

class ProfileSaver {
public:
    // The process's saver, started on first use.
    static ProfileSaver& instance();

    // RemoveProfile then AddProfile of profile, which writes its file; the
    // system profile and temporary profiles are left alone (a temporary
    // profile is not filed in the store, and refiling would file it).
    void refile(Configuration& store, Ref<ServerConfiguration> profile);
    // SaveProfile of profile unless it is temporary.
    void save(Configuration& store, Ref<ServerConfiguration> profile);
    // Called on the writer thread with the reason, in words, when a write
    // fails; the front end passes it on to the user.
    void setFailureHandler(std::function<void(const std::string&)> handler);
    // BLOCKING: waits until every write queued before has been done. Called
    // at exit and by tests.
    void flush();
    // Waits for the queued writes and ends the thread; called once at exit.
    void stop();

private:
    void report(const StoreResult& result) const;

    std::function<void(const std::string&)> on_failure;
};

} // namespace tarn::ui
