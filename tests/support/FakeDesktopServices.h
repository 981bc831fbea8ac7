#pragma once

// Stand-ins for the desktop services Tarn talks to over D-Bus, on a session
// bus of the test's own: the notification service and login1's sleep
// inhibitor.

#include "tests/support/DBusSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace tarn::test {

// Named connections to a session's bus, closed with this object.
class BusConnections {
public:
    explicit BusConnections(const DBusSession& bus) : bus_(bus) {}
    ~BusConnections() {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
    }
    BusConnections(const BusConnections&) = delete;
    BusConnections& operator=(const BusConnections&) = delete;
    QDBusConnection connect(const QString& name) {
        names_.push_back(name);
        return QDBusConnection::connectToBus(bus_.address(), name);
    }

private:
    const DBusSession& bus_;
    std::vector<QString> names_;
};

// Answers method calls on one object path; subclasses handle them.
class FakeService : public QDBusVirtualObject {
public:
    FakeService(QDBusConnection connection, const QString& service, const QString& path)
        : connection_(std::move(connection)) {
        registered_ =
            connection_.registerService(service) && connection_.registerVirtualObject(path, this);
    }
    bool registered() const { return registered_; }
    QString introspect(const QString&) const override { return {}; }

protected:
    QDBusConnection connection_;

private:
    bool registered_ = false;
};

struct Notification {
    QString application;
    QString icon;
    QString summary;
    QString body;
};

// org.freedesktop.Notifications: keeps what Notify was given.
class FakeNotifications : public FakeService {
public:
    explicit FakeNotifications(QDBusConnection connection)
        : FakeService(std::move(connection), "org.freedesktop.Notifications",
                      "/org/freedesktop/Notifications") {}
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        if (message.member() != "Notify" || message.arguments().size() != 8)
            return false;
        const QList<QVariant> a = message.arguments();
        received.push_back({a[0].toString(), a[2].toString(), a[3].toString(), a[4].toString()});
        connection_.send(message.createReply(QVariant::fromValue(++last_id_)));
        return true;
    }
    std::vector<Notification> received;

private:
    uint last_id_ = 0;
};

// org.freedesktop.login1.Manager: Inhibit hands out the writing end of a
// pipe and keeps the reading end, which sees its end once every copy of
// the writing end is closed, that is once the lock is released.
class FakeLogin1 : public FakeService {
public:
    explicit FakeLogin1(QDBusConnection connection)
        : FakeService(std::move(connection), "org.freedesktop.login1", "/org/freedesktop/login1") {}
    ~FakeLogin1() override {
        for (const Lock& l : locks)
            ::close(l.reader);
    }
    struct Lock {
        QString what;
        QString mode;
        int reader = -1;
    };
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        if (message.member() != "Inhibit" || message.arguments().size() != 4)
            return false;
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        locks.push_back(
            {message.arguments()[0].toString(), message.arguments()[3].toString(), fds[0]});
        connection_.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]))));
        ::close(fds[1]);
        return true;
    }
    // Whether the lock at index is still held by the client.
    bool held(std::size_t index) const {
        pollfd p{locks.at(index).reader, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    std::vector<Lock> locks;
};

} // namespace tarn::test
