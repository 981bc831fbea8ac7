/*
 * Keeps a process-wide table from connection type to the function that makes it, filled by
 * registration and read by create.
 */
#include "core/ConnectionFactory.h"

#include "core/Connection.h"

#include <map>
#include <mutex>

namespace tarn {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<int, ConnectionFactory::Creator> creators; // guarded by mutex
};

// Built on first use, so registration works however early it runs.
Registry& registry() {
    static Registry r;
    return r;
}

} // namespace

void ConnectionFactory::registerType(ConnectType type, Creator creator) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.creators[static_cast<int>(type)] = std::move(creator);
}

Ref<CConnection> ConnectionFactory::create(int type, ServerConfiguration& profile) {
    Creator creator;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.creators.find(type);
        if (it == r.creators.end())
            return nullptr;
        // Copied so that the creator runs with the mutex released: it may use the factory itself,
        // and slow construction does not hold up other threads.
        creator = it->second;
    }
    return creator(profile);
}

} // namespace tarn
