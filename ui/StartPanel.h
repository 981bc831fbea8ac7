#pragma once

// What the main window shows while no connection window is open: a field
// that takes a server's address (a URL or a host, read as Quick connect
// reads it), the recent and saved profiles to open with one click, and a
// word on drop zones.

#include "ui/CommandHandlers.h"

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSettings;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class StartPanel : public QWidget {
public:
    struct Actions {
        std::function<void(const QuickConnectRequest&)> connectTo;
        std::function<void(const std::string& profile)> openProfile;
        // A main-window command (cmd::).
        std::function<void(int id)> command;
    };

    StartPanel(Configuration& store, Actions actions, QWidget* parent = nullptr);

    // Fills the lists (the main window does as it shows the panel): recent
    // names first, newest on top.
    void refresh(const std::vector<std::string>& recent);
    // Connects to what the address field holds; a text that cannot be
    // read is told below the field.
    void connectToAddress();

    QComboBox* address() const { return address_; }
    QLineEdit* password() const { return password_; }
    QListWidget* profiles() const { return profiles_; }
    QLabel* problem() const { return problem_; }

private:
    Configuration& store_;
    Actions actions_;
    QComboBox* address_;
    QLineEdit* password_;
    QLabel* problem_;
    QListWidget* profiles_;
};

// The request for an address typed into the start panel: a URL as Quick
// connect reads it, and a bare "host", "host:port" or "user@host" as an FTP
// URL of it. The error is in words.
std::variant<QuickConnectRequest, QString> readStartAddress(const QString& text,
                                                            const QString& password);

} // namespace tarn::ui
