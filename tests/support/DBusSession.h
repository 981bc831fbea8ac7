#pragma once

// A D-Bus session bus of the test's own, started with dbus-run-session.
// setup, when given, runs inside the session before the bus is handed over
// (to start a keyring daemon, say).

#include "tests/support/ChildProcess.h"
#include "tests/support/EventLoop.h"

#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <string>
#include <unistd.h>

namespace tarn::test {

class DBusSession {
public:
    explicit DBusSession(const std::string& setup = {}) {
        if (findProgram("dbus-run-session").empty()) {
            why_ = "dbus-run-session is not installed (Debian package dbus-daemon)";
            return;
        }
        const std::string file = dir_.filePath("bus").toStdString();
        // The shell's pid becomes the sleep's: ending it ends the session,
        // and dbus-run-session stops its bus.
        const std::string script = (setup.empty() ? std::string() : setup + " >/dev/null 2>&1; ") +
                                   "echo \"$DBUS_SESSION_BUS_ADDRESS\" >'" + file +
                                   ".tmp'; echo $$ >>'" + file + ".tmp'; mv '" + file + ".tmp' '" +
                                   file + "'; exec sleep 600";
        ChildOptions options;
        options.outputFile = dir_.filePath("output").toStdString();
        if (!process_.start("dbus-run-session", {"--", "sh", "-c", script}, options)) {
            why_ = "dbus-run-session did not start";
            return;
        }
        QFile bus(QString::fromStdString(file));
        if (!processEventsUntil([&] { return bus.exists(); }, 20000)) {
            why_ = "the session bus did not start";
            return;
        }
        (void)bus.open(QIODevice::ReadOnly);
        const QList<QByteArray> lines = bus.readAll().split('\n');
        if (lines.size() >= 2) {
            address_ = QString::fromUtf8(lines[0]);
            pid_ = lines[1].toInt();
        }
        if (address_.isEmpty())
            why_ = "the session bus has no address";
    }
    ~DBusSession() {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
        process_.wait(5000);
    }
    DBusSession(const DBusSession&) = delete;
    DBusSession& operator=(const DBusSession&) = delete;

    // Empty when the bus runs, else why not (the reason to skip).
    const std::string& unavailable() const { return why_; }
    const QString& address() const { return address_; }

private:
    QTemporaryDir dir_;
    ChildProcess process_;
    QString address_;
    int pid_ = 0;
    std::string why_;
};

} // namespace tarn::test
