#pragma once

// The two dialogs of the drop-zone list: the list itself, which works on a
// copy of the zones, and the configuration of one zone.

#include "config/DropZones.h"

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class CServerConfigDlg;

// "Drop zone configuration": the zone's name, profile, directory and reply
// for existing files. The profile buttons change the zone at once; OK
// stores the name, directory and reply.
class CDropZoneConfigDlg : public QDialog {
public:
    struct Hooks {
        // The profile list in selection mode: the chosen name, none when
        // cancelled.
        std::function<std::optional<std::string>(QWidget*)> chooseProfile;
        // The profile dialog on the zone's own copy; true on OK.
        std::function<bool(CServerConfigDlg&)> runProfileDialog;
    };

    CDropZoneConfigDlg(Configuration& store, DropZone& zone, QWidget* parent = nullptr);

    Hooks& hooks() { return hooks_; }
    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* profileEdit() const { return profile_; }
    QLineEdit* directoryEdit() const { return directory_; }
    QComboBox* actionList() const { return action_; }

    // "...": take a stored profile's text for the zone.
    void chooseProfile();
    // "&Edit": the profile dialog on the zone's copy of its profile.
    void editProfile();
    void accept() override;

    // The "name" of a profile text; "No name" when it has none.
    static QString profileName(const std::string& profileText);

private:
    Configuration& store_;
    DropZone& zone_;
    Hooks hooks_;
    QLineEdit* name_;
    QLineEdit* profile_;
    QLineEdit* directory_;
    QComboBox* action_;
};

// "Drop zones registered": adds, edits and removes zones of a copy; the
// caller takes zones() on OK.
class CDropZoneListDlg : public QDialog {
public:
    CDropZoneListDlg(Configuration& store, std::vector<DropZone> zones, QWidget* parent = nullptr);

    // Runs the configuration dialog; true on OK. The default is exec().
    std::function<bool(CDropZoneConfigDlg&)> runConfig;

    const std::vector<DropZone>& zones() const { return zones_; }
    QListWidget* list() const { return list_; }

    void addZone();
    void editZone();
    void removeZone();

private:
    Configuration& store_;
    std::vector<DropZone> zones_;
    QListWidget* list_;
};

} // namespace tarn::ui
