#pragma once

// The tabbed profile dialog: for the system profile the pages "System
// properties", "Extensions" and "Connection"; for a connection profile
// "Server properties", "Extensions" and "Connection". On OK every page is
// validated, then applied, then the profile is written through the store;
// a refused value or a failed write keeps the dialog open and says why.

#include "core/ServerConfiguration.h"

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QDialogButtonBox;
class QTabWidget;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class CConfigDialog;

class CServerConfigDlg : public QDialog {
public:
    // What OK does with the profile once its pages are applied.
    enum class Storing {
        InMemory,   // nothing more; the caller stores it
        AddProfile, // a new profile: its name made unique, then AddProfile
        SaveProfile // an edited profile: SaveProfile
    };

    // profile null: a new empty profile.
    CServerConfigDlg(Configuration& store, Ref<ServerConfiguration> profile, Storing storing,
                     QWidget* parent = nullptr);

    Ref<ServerConfiguration> profile() const { return profile_; }
    QTabWidget* tabs() const { return tabs_; }
    CConfigDialog* page(int index) const { return pages_.at(static_cast<size_t>(index)); }
    int pageCount() const { return static_cast<int>(pages_.size()); }

    // Shows a refusal or failure to the user; a message box unless replaced
    // (tests record instead of waiting on a modal box).
    static std::function<void(QWidget*, const QString&)>& warner();

public:
    void accept() override;

private:
    bool validatePage(int index);
    void tabChosen(int index);
    bool store(const std::string& oldName);
    bool refile(const std::string& oldName);

    Configuration& store_;
    Ref<ServerConfiguration> profile_;
    Storing storing_;
    bool system_ = false;
    QTabWidget* tabs_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    std::vector<CConfigDialog*> pages_;
    int current_ = 0;
    KeyMap before_; // the entries when OK was pressed
};

} // namespace tarn::ui
