#include "net/SocketWatcher.h"

#include "platform/CrossThreadCall.h"

#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <sys/socket.h>

namespace tarn {

namespace {
// Read events handled at once for bytes the TLS layer holds, before the
// rest is handed back to the event loop.
constexpr int kMaxBufferedRounds = 16;
} // namespace

SocketWatcher::SocketWatcher(Handler handler) : handler_(std::move(handler)) {}

SocketWatcherPtr SocketWatcher::create(Handler handler) {
    return SocketWatcherPtr(new SocketWatcher(std::move(handler)));
}

SocketWatcher::~SocketWatcher() = default; // the notifiers are children

bool SocketWatcher::event(QEvent* event) {
    ++depth_;
    const bool ran = runCall(event);
    --depth_;
    return ran || QObject::event(event);
}

void SocketWatcher::Post(std::function<void()> fn) {
    postCall(this, std::move(fn));
}

void SocketWatcher::retire(QSocketNotifier*& notifier) {
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

void SocketWatcher::Deleter::operator()(SocketWatcher* w) const {
    if (!w)
        return;
    w->ClearHandler();
    if (w->OnOwnerThread() && !w->InHandler())
        delete w;
    else
        w->deleteLater();
}

bool SocketWatcher::OnOwnerThread() const {
    return QThread::currentThread() == thread();
}

void SocketWatcher::ClearHandler() {
    std::lock_guard lock(handlerMutex_);
    handler_ = nullptr;
}

void SocketWatcher::Attach(const Ref<XSOCKET>& socket, int events) {
    if (!socket || !(socket->GetFlags() & sockflag::kValid))
        return;
    if (OnOwnerThread()) {
        attachHere(socket, events);
        return;
    }
    postCall(this, [this, socket, events] { attachHere(socket, events); });
}

void SocketWatcher::Detach(const Ref<XSOCKET>& socket) {
    if (!socket)
        return;
    const int handle = socket->GetHandle();
    if (OnOwnerThread()) {
        detachHere(handle, socket.get());
        return;
    }
    // The entry is found by the handle the socket had when it was attached:
    // look it up by identity on the owner thread.
    postCall(this, [this, socket] {
        for (auto& [h, e] : entries_) {
            if (e.socket.get() == socket.get()) {
                detachHere(h, socket.get());
                return;
            }
        }
    });
}

void SocketWatcher::DetachAll() {
    auto all = [this] {
        while (!entries_.empty())
            detachHere(entries_.begin()->first);
    };
    if (OnOwnerThread()) {
        all();
        return;
    }
    postCall(this, all);
}

bool SocketWatcher::IsAttached(const XSOCKET& socket) const {
    auto it = entries_.find(socket.GetHandle());
    return it != entries_.end() && it->second.socket.get() == &socket;
}

void SocketWatcher::attachHere(const Ref<XSOCKET>& socket, int events) {
    const int handle = socket->GetHandle();
    if (handle == kInvalidHandle)
        return;
    detachHere(handle);
    Entry& e = entries_[handle];
    e.socket = socket;
    e.events = events;
    if (events & (kRead | kAccept | kClose)) {
        e.read = new QSocketNotifier(handle, QSocketNotifier::Read, this);
        connect(e.read, &QSocketNotifier::activated, this, [this, handle] { onReadable(handle); });
    }
    if (events & (kConnect | kWrite)) {
        // Level-triggered: a socket that connected before this attach (an
        // attach handed over from another thread) still reports its connect.
        e.write = new QSocketNotifier(handle, QSocketNotifier::Write, this);
        connect(e.write, &QSocketNotifier::activated, this, [this, handle] { onWritable(handle); });
    }
}

void SocketWatcher::detachHere(int handle, const XSOCKET* socket) {
    auto it = entries_.find(handle);
    if (it == entries_.end() || (socket && it->second.socket.get() != socket))
        return;
    retire(it->second.read);
    retire(it->second.write);
    entries_.erase(it);
}

void SocketWatcher::call(XSOCKET& socket, int event, int error) {
    Handler h;
    {
        std::lock_guard lock(handlerMutex_);
        h = handler_;
    }
    if (!h)
        return;
    ++depth_;
    h(socket, event, error);
    --depth_;
}

void SocketWatcher::onReadable(int handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end())
        return;
    Ref<XSOCKET> socket = it->second.socket;
    const int events = it->second.events;
    if (events & kAccept) {
        call(*socket, kAccept, 0);
        return;
    }
    if (it->second.write && (events & kConnect)) {
        // A refused connect makes the handle readable too; it is reported
        // once, as the connect event with its error.
        onWritable(handle);
        return;
    }
    // Peek at the handle itself (below any TLS layer) to tell data from an
    // end of the stream.
    char byte;
    const ssize_t n = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        const int error = n < 0 ? errno : 0;
        // The end stays readable; one close event is enough.
        retire(it->second.read);
        if (events & kClose)
            call(*socket, kClose, error);
        return;
    }
    if (!(events & kRead)) {
        it->second.read->setEnabled(false);
        return;
    }
    call(*socket, kRead, 0);
    for (int round = 0; round < kMaxBufferedRounds; ++round) {
        if (!IsAttached(*socket) || socket->BufferedBytes() <= 0)
            return;
        call(*socket, kRead, 0);
    }
    if (IsAttached(*socket) && socket->BufferedBytes() > 0)
        postCall(this, [this, socket] {
            if (IsAttached(*socket))
                call(*socket, kRead, 0);
        });
}

void SocketWatcher::onWritable(int handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end())
        return;
    Ref<XSOCKET> socket = it->second.socket;
    if (!(it->second.events & kConnect)) {
        call(*socket, kWrite, 0);
        return;
    }
    retire(it->second.write);
    int error = 0;
    socklen_t len = sizeof(error);
    if (!socket->GetOption(SO_ERROR, &error, &len, SOL_SOCKET))
        error = socket->GetLastError();
    if (error != 0)
        retire(it->second.read); // a failed connect has nothing more to report
    call(*socket, kConnect, error);
}

} // namespace tarn
