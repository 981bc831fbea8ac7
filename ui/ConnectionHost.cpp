#include "ui/ConnectionHost.h"

#include "config/Keys.h"
#include "core/ConnectionFactory.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace tarn::ui {
namespace {

// Hosts retired and not yet ended.
std::mutex retiredMutex;
int retiredCount = 0; // guarded by retiredMutex

constexpr int kPollMs = 50;
constexpr int kNiceness = 5;

// Runs on the retired host's thread: waits until only this holder is left
// for every connection, then releases them and stops the loop.
void releaseWhenUnshared(std::shared_ptr<std::vector<Ref<CConnection>>> connections,
                         QDeadlineTimer deadline) {
    bool shared = false;
    for (const auto& c : *connections)
        shared = shared || c->GetRefCount() > 1;
    if (shared && !deadline.hasExpired()) {
        QTimer::singleShot(kPollMs,
                           [connections, deadline] { releaseWhenUnshared(connections, deadline); });
        return;
    }
    connections->clear();
    QThread::currentThread()->quit();
}

} // namespace

ConnectionHost::ConnectionHost() : thread_("connection host") {
    thread_.start();
    // The windows' thread goes first when both want a core: parsing a
    // large listing here must not keep the windows from being drawn.
    thread_.post(
        [] { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceness); });
}

ConnectionHost::~ConnectionHost() = default;

Ref<CConnection> ConnectionHost::create(ServerConfiguration& profile) {
    return create(profile, static_cast<int>(parseSettingInteger(
                               profile.Get(keys::kConnectType.name, keys::kConnectType.absent))));
}

Ref<CConnection> ConnectionHost::create(ServerConfiguration& profile, int connectType) {
    Ref<CConnection> made;
    thread_.invoke([&] { made = ConnectionFactory::create(connectType, profile); });
    return made;
}

void ConnectionHost::post(std::function<void()> fn) {
    thread_.post(std::move(fn));
}

void ConnectionHost::retire(std::unique_ptr<ConnectionHost> host,
                            std::vector<Ref<CConnection>> connections) {
    {
        std::lock_guard lock(retiredMutex);
        ++retiredCount;
    }
    ConnectionHost* raw = host.release();
    QThread* thread = raw->thread_.thread();
    // Once the loop has stopped, the host is deleted on the user-interface
    // thread (joining a thread that has already left its loop).
    QObject::connect(
        thread, &QThread::finished, qApp,
        [raw] {
            delete raw;
            std::lock_guard lock(retiredMutex);
            --retiredCount;
        },
        Qt::QueuedConnection);
    auto held = std::make_shared<std::vector<Ref<CConnection>>>(std::move(connections));
    raw->post([held] {
        for (const auto& c : *held) {
            c->Abort();
            c->Disconnect();
        }
        releaseWhenUnshared(held, QDeadlineTimer(kRetireWaitMs));
    });
}

void ConnectionHost::waitForRetired(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        {
            std::lock_guard lock(retiredMutex);
            if (retiredCount == 0)
                return;
        }
        if (deadline.hasExpired())
            return;
        // The deletions are queued to this thread: let them run.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

} // namespace tarn::ui
