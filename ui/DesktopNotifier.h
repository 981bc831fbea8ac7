#pragma once

// The desktop's services over D-Bus: a notification when a long operation
// ends while its window is not in front (org.freedesktop.Notifications),
// and system sleep held off while a transfer runs (org.freedesktop.login1's
// Inhibit, which hands back a file descriptor: the lock holds as long as
// the descriptor is open).
//
// Every call is asynchronous: nothing here waits for the bus on the thread
// that runs the event loop. A service that is missing costs one line in the
// log and nothing else.

#include "operations/OperationDescription.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <string>

namespace tarn::ui {

// What a notification says of an operation of kind (an OperationKind) that
// ended with status ("Finished OK", "Failed: REASON", ...): "Copy finished",
// "Copy failed: REASON", "Copy was cancelled".
QString operationEndedSummary(OperationKind kind, const std::string& status);

// Sleep held off until this goes.
class SleepInhibition {
public:
    struct State;
    explicit SleepInhibition(std::shared_ptr<State> state);
    ~SleepInhibition();
    SleepInhibition(const SleepInhibition&) = delete;
    SleepInhibition& operator=(const SleepInhibition&) = delete;
    // Whether login1 has granted the lock (false while the answer is on its
    // way, and when it was refused).
    bool held() const;

private:
    std::shared_ptr<State> state_;
};

class DesktopNotifier : public QObject {
public:
    // notifications: the bus that carries org.freedesktop.Notifications;
    // sleep: the one that carries org.freedesktop.login1.
    DesktopNotifier(QDBusConnection notifications, QDBusConnection sleep,
                    QObject* parent = nullptr);
    // On the user's session bus and the system bus.
    static std::unique_ptr<DesktopNotifier> forDesktop();

    // Operations that ran at least this long are told about when they end.
    std::chrono::milliseconds longOperation() const { return long_operation_; }
    void setLongOperation(std::chrono::milliseconds d) { long_operation_ = d; }

    void notify(const QString& summary, const QString& body);
    // Holds off system sleep ("block") for why, until the result goes.
    std::unique_ptr<SleepInhibition> inhibitSleep(const QString& why);

    static constexpr std::chrono::milliseconds kLongOperation{10000};
    static constexpr char kApplicationName[] = "Tarn FTP";

private:
    // One line in the log for each service that did not answer.
    void unavailable(bool& said, const QString& service, const QString& error);

    QDBusConnection notifications_;
    QDBusConnection sleep_;
    std::chrono::milliseconds long_operation_ = kLongOperation;
    bool said_notifications_ = false;
    bool said_sleep_ = false;
};

} // namespace tarn::ui
