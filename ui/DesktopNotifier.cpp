/*
 * Words the end of an operation for the user, posts desktop notifications and holds off system
 * sleep, the last two through asynchronous D-Bus calls. Each call gets a watcher owned by the
 * notifier, whose handler runs from the event loop when the answer comes. A sleep request returns
 * its SleepInhibition at once; that object and the handler share one State, through which the
 * granted descriptor arrives later or is dropped if the object has already gone. A failure is only
 * logged, once per service.
 */
#include "ui/DesktopNotifier.h"

#include "operations/Schedule.h"
#include "ui/ResultPanels.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDebug>
#include <QVariantMap>

namespace tarn::ui {
namespace {

constexpr char kNotificationsService[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";
constexpr char kNotificationsInterface[] = "org.freedesktop.Notifications";
constexpr char kLogin1Service[] = "org.freedesktop.login1";
constexpr char kLogin1Path[] = "/org/freedesktop/login1";
constexpr char kLogin1Interface[] = "org.freedesktop.login1.Manager";
constexpr char kIconName[] = "tarn";

} // namespace

QString operationEndedSummary(OperationKind kind, const std::string& status) {
    QString words = operationWords(kind);
    // Indexing the first letter is valid only when there is one.
    if (!words.isEmpty())
        words[0] = words[0].toUpper();
    if (status == statustext::kFinishedOk)
        return words + " finished";
    std::string why = status;
    // A status of "Failed: Disk full" is cut to "Disk full" and ends as "Copy failed: Disk full".
    // A bare "Failed" lacks the colon and space, so it stays whole and is caught below.
    const std::string prefix = std::string(statustext::kFailed) + ": ";
    if (why.starts_with(prefix))
        why.erase(0, prefix.size());
    // Tested after the prefix is cut, so a cancellation is recognised both on its own and as the
    // reason of a failure.
    if (why == statustext::kCancelled)
        return words + " was cancelled";
    if (why.empty() || why == statustext::kFailed)
        return words + " failed";
    return words + " failed: " + QString::fromStdString(why);
}

// Shared by the SleepInhibition and the handler of the pending answer, so whichever lasts longer
// still finds it valid.
struct SleepInhibition::State {
    QDBusUnixFileDescriptor lock;
    bool released = false;
};

SleepInhibition::SleepInhibition(std::shared_ptr<State> state) : state_(std::move(state)) {}

SleepInhibition::~SleepInhibition() {
    // Closing the descriptor ends the lock; an answer still on its way is
    // dropped when it comes.
    state_->released = true;
    // Cleared explicitly because the handler may still hold the State: dropping state_ alone could
    // leave the descriptor, and with it the lock, open for longer.
    state_->lock = QDBusUnixFileDescriptor();
}

bool SleepInhibition::held() const {
    return state_->lock.isValid();
}

DesktopNotifier::DesktopNotifier(QDBusConnection notifications, QDBusConnection sleep,
                                 QObject* parent)
    : QObject(parent), notifications_(std::move(notifications)), sleep_(std::move(sleep)) {}

std::unique_ptr<DesktopNotifier> DesktopNotifier::forDesktop() {
    return std::make_unique<DesktopNotifier>(QDBusConnection::sessionBus(),
                                             QDBusConnection::systemBus());
}

// The flag said belongs to one service and is never reset, so only the first failure is logged.
// Later calls are still attempted.
void DesktopNotifier::unavailable(bool& said, const QString& service, const QString& error) {
    if (said)
        return;
    said = true;
    qInfo().noquote() << service << "is not available:" << error;
}

void DesktopNotifier::notify(const QString& summary, const QString& body) {
    if (!notifications_.isConnected()) {
        unavailable(said_notifications_, kNotificationsService,
                    notifications_.lastError().message());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                       kNotificationsInterface, "Notify");
    // The order and types of these arguments form the method's signature, so 0u must stay unsigned
    // and -1 signed. Zero replaces no earlier notification, and -1 leaves the display time to the
    // desktop.
    call << QString(kApplicationName) << 0u << QString(kIconName) << summary << body
         << QStringList() << QVariantMap() << -1;
    // Being a child of the notifier, a watcher still waiting is destroyed with it, and its handler
    // then never runs.
    auto* watcher = new QDBusPendingCallWatcher(notifications_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        if (w->isError())
            unavailable(said_notifications_, kNotificationsService, w->error().message());
        w->deleteLater();
    });
}

std::unique_ptr<SleepInhibition> DesktopNotifier::inhibitSleep(const QString& why) {
    auto state = std::make_shared<SleepInhibition::State>();
    if (!sleep_.isConnected()) {
        unavailable(said_sleep_, kLogin1Service, sleep_.lastError().message());
        // The result is never null: without a bus the caller gets an object whose held() stays
        // false.
        return std::make_unique<SleepInhibition>(std::move(state));
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogin1Service, kLogin1Path, kLogin1Interface, "Inhibit");
    call << QString("sleep") << QString(kApplicationName) << why << QString("block");
    auto* watcher = new QDBusPendingCallWatcher(sleep_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, state](QDBusPendingCallWatcher* w) {
                // The typed reply also reports an error when the answer carries something other
                // than a descriptor, so value() is read only from a matching answer.
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                if (reply.isError())
                    unavailable(said_sleep_, kLogin1Service, reply.error().message());
                else if (!state->released)
                    state->lock = reply.value();
                w->deleteLater();
            });
    return std::make_unique<SleepInhibition>(std::move(state));
}

} // namespace tarn::ui
