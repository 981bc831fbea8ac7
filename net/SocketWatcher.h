#pragma once

// Readiness of sockets, reported on the thread that created the watcher.
// A connection creates one watcher on its owning thread and attaches its
// sockets with the events it wants; the handler is then called on that
// thread only. Attach and Detach may be called from any thread: from
// another thread the change is handed to the owning thread, and until it
// runs the watcher keeps a reference on the socket, so its handle is never
// closed under a live notifier. A change handed over names the socket
// itself, never its handle number, which a new socket may already reuse.
//
// The watcher never touches itself after a handler returned if it was
// deleted meanwhile: a watcher dropped during one of its own calls (a
// handler, or a call given to Post) is deleted once control is back in the
// event loop. Hand-overs to the owning thread go through CrossThreadCall, so
// ThreadSanitizer sees their ordering.

#include "net/Socket.h"

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QSocketNotifier;

namespace tarn {

class SocketWatcher : public QObject {
public:
    // The events, as bits of the set given to Attach.
    static constexpr int kRead = 1;
    static constexpr int kAccept = 8;
    static constexpr int kConnect = 16;
    static constexpr int kClose = 32;
    // The socket can take more bytes (level-triggered: detach or re-attach
    // without it once nothing waits to be written).
    static constexpr int kWrite = 2;

    // error: for kConnect the SO_ERROR value (0 on success); for kClose the
    // errno of a broken connection or 0 for an orderly end.
    using Handler = std::function<void(XSOCKET& socket, int event, int error)>;

    explicit SocketWatcher(Handler handler);
    ~SocketWatcher() override;

    struct Deleter;
    // A watcher owned by the caller, living on the calling thread.
    static std::unique_ptr<SocketWatcher, Deleter> create(Handler handler);

    // Replaces the event set of the socket.
    void Attach(const Ref<XSOCKET>& socket, int events);
    void Detach(const Ref<XSOCKET>& socket);
    void DetachAll();
    // Stops all calls to the handler; then safe to drop from any thread.
    void ClearHandler();
    bool IsAttached(const XSOCKET& socket) const;
    bool OnOwnerThread() const;
    // A handler call, or a call given to Post, is running on the owner thread.
    bool InHandler() const { return depth_ > 0; }

    // Queues fn for the owner thread and returns at once; dropped with the
    // watcher if it is still queued then. fn may drop the watcher's owner,
    // and with it the watcher.
    void Post(std::function<void()> fn);

protected:
    bool event(QEvent* event) override;

private:
    struct Entry {
        Ref<XSOCKET> socket;
        int events = 0;
        // Children of the watcher; retired with retire().
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    // Disables a notifier and deletes it later: it may be the one whose
    // signal is being handled.
    static void retire(QSocketNotifier*& notifier);

    void attachHere(const Ref<XSOCKET>& socket, int events);
    // Detaches the entry of handle when it holds socket (any socket when null).
    void detachHere(int handle, const XSOCKET* socket = nullptr);
    void onReadable(int handle);
    void onWritable(int handle);
    void call(XSOCKET& socket, int event, int error);

    std::map<int, Entry> entries_; // only on the owner thread
    int depth_ = 0;                // handler and posted calls running, owner thread only
    mutable std::mutex handlerMutex_;
    Handler handler_; // guarded by handlerMutex_
};

// Deletes a watcher on its own thread (at once when called there).
struct SocketWatcher::Deleter {
    void operator()(SocketWatcher* w) const;
};

using SocketWatcherPtr = std::unique_ptr<SocketWatcher, SocketWatcher::Deleter>;

} // namespace tarn
