#pragma once

// The profile list: in select mode it hands back the chosen name; when
// organizing it also adds, edits, deletes and connects, and lists the
// system profile.

#include "core/ServerConfiguration.h"

#include <QDialog>
#include <functional>
#include <string>

class QPushButton;
class QTreeWidget;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class CServerConfigDlg;

class CProfileListDialog : public QDialog {
public:
    // The hooks the list calls out through; each has a working default
    // except connect, which the window that opens the list supplies.
    struct Hooks {
        // Runs the profile dialog; the default is exec().
        std::function<int(CServerConfigDlg&)> runProfileDialog;
        // Asks the question in words; true for Yes.
        std::function<bool(QWidget*, const QString&)> confirm;
        // Tells the user of a failure.
        std::function<void(QWidget*, const QString&)> warn;
        // "&Connect": add to the recent list and open a window for the name.
        std::function<void(const std::string&)> connect;
    };

    CProfileListDialog(Configuration& store, bool organizing, QWidget* parent = nullptr);

    Hooks& hooks() { return hooks_; }
    // The name of the selected row; empty when none.
    std::string selectedName() const { return selected_; }

    // Type column text of a connection kind ("connect_type" 0 to 4); -1 is
    // the system profile.
    static QString typeText(int connectType);

    QTreeWidget* list = nullptr;
    QPushButton* addButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QPushButton* editButton = nullptr;
    QPushButton* connectButton = nullptr;
    QPushButton* selectButton = nullptr;

    void fill();
    void addNew();
    void deleteSelected();
    void editSelected();
    void connectSelected();

private:
    Configuration& store_;
    bool organizing_ = false;
    std::string selected_;
    Hooks hooks_;
};

} // namespace tarn::ui
