#pragma once

// The thread a connection window's connections live on. The views never
// call a connection operation on the user-interface thread: an operation may
// wait up to 5 s at the connection's one-operation gate, and the local
// connection reads whole directories inside List. Calls are handed to this
// thread in order and return at once; the outcome comes back to the view as
// the notifier's queued messages. FTP connections are created here, so their
// socket events are handled here too.
//
// Only the user-interface thread uses a host; it is never deleted by its
// user but retired, and goes away on its own once its connections are gone.

#include "core/Connection.h"
#include "platform/EventLoopThread.h"

#include <functional>
#include <memory>
#include <vector>

namespace tarn::ui {

class ConnectionHost {
public:
    ConnectionHost();
    ~ConnectionHost();
    ConnectionHost(const ConnectionHost&) = delete;
    ConnectionHost& operator=(const ConnectionHost&) = delete;

    // Makes the connection of profile's kind on the host's thread. BLOCKING
    // only for the construction, on a thread that has no work queued yet
    // (the window calls it while it is being opened).
    Ref<CConnection> create(ServerConfiguration& profile);
    // The same for a connection of the given kind.
    Ref<CConnection> create(ServerConfiguration& profile, int connectType);

    // Queues fn for the host's thread and returns at once.
    void post(std::function<void()> fn);

    // Ends the host: the connections handed over are disconnected on the
    // host's thread and released there; the thread stays until every other
    // holder (a running transfer, say) has let them go as well, at most
    // kRetireWaitMs, and the host then deletes itself. The caller keeps no
    // reference to the connections or the host afterwards.
    static void retire(std::unique_ptr<ConnectionHost> host,
                       std::vector<Ref<CConnection>> connections);

    // Waits (BLOCKING, at most timeoutMs) until every retired host has
    // ended; called once at exit.
    static void waitForRetired(int timeoutMs);

private:
    EventLoopThread thread_;
};

inline constexpr int kRetireWaitMs = 60000;

} // namespace tarn::ui
