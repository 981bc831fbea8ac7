#pragma once

// The pages of the profile dialog. Each page reads its keys from the edited
// profile when it is made and writes them only in apply(), which the dialog
// calls once every page has validated.

#include "core/ServerConfiguration.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTreeWidget;

namespace tarn {
class Configuration;
} // namespace tarn

namespace tarn::ui {

// A field that failed validation: the widget to focus and the reason.
struct PageProblem {
    QWidget* field = nullptr;
    QString text;
};

class CConfigDialog : public QWidget {
public:
    CConfigDialog(Ref<ServerConfiguration> profile, bool isSystem, QWidget* parent);

    // The first field that holds a refused value; none when all are valid.
    virtual std::optional<PageProblem> validate() const { return std::nullopt; }
    // Writes the page's keys into the profile.
    virtual void apply() = 0;
    // The control that takes the focus when the page is shown.
    virtual QWidget* firstField() const = 0;

protected:
    std::string get(std::string_view key, std::string_view absent) const;
    void set(std::string_view key, const QString& value);
    void setFlag(std::string_view key, bool value);
    void setInt(std::string_view key, int value);

    Ref<ServerConfiguration> profile_;
    bool system_ = false;
};

// Helpers the pages share for integer and length checks.
std::optional<PageProblem> checkInteger(QLineEdit* field);
std::optional<PageProblem> checkLength(QLineEdit* field, int limit);

class CServerConfigDialog : public CConfigDialog {
public:
    static constexpr int kServerLimit = 128;
    static constexpr int kInitDirLimit = 255;
    static constexpr int kTimeDiffLimit = 20000;

    CServerConfigDialog(Ref<ServerConfiguration> profile, bool isSystem, QWidget* parent);
    std::optional<PageProblem> validate() const override;
    void apply() override;
    QWidget* firstField() const override;

    // For tests and the caller: the controls by their role.
    QLineEdit* name = nullptr;
    QLineEdit* server = nullptr;
    QComboBox* serverType = nullptr;
    QLineEdit* port = nullptr;
    QComboBox* loginKind = nullptr;
    QLineEdit* user = nullptr;
    QLabel* passwordLabel = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* keyFile = nullptr;
    QPushButton* keyFileBrowse = nullptr;
    QLineEdit* account = nullptr;
    QLineEdit* initDir = nullptr;
    QLineEdit* localDir = nullptr;
    QPushButton* localDirBrowse = nullptr;
    QSpinBox* timeDiff = nullptr;
    QCheckBox* temporaryNames = nullptr;
    QPlainTextEdit* comment = nullptr;

private:
    // The port of a kind without a default of its own (the local one).
    static constexpr int kFtpDefaultPort = 21;

    void serverTypeChanged();
    void updateEnabled();
    void loginKindChanged(int index);
    QString saved_user; // the user typed before "Anonymous" was chosen
    // The password typed before "Anonymous" was chosen, and the e-mail
    // address the field holds while it is: a password is never sent as an
    // anonymous e-mail, nor the e-mail as a user's password.
    QString saved_password;
    QString anonymous_email;
    int shown_kind_ = 0; // the "connect_type" the list shows
    bool port_typed_ = false;
};

class CSystemWideDialog : public CConfigDialog {
public:
    // Plays the system sound of list index 0 to 4, or a sound file (empty:
    // the warning sound). Replaceable so that the page does not depend on
    // the sound player; the default rings the bell.
    static std::function<void(int)>& systemSoundPlayer();
    static std::function<void(const QString&)>& soundFilePlayer();

    // store: where the profile key's place is read and changed.
    CSystemWideDialog(Ref<ServerConfiguration> profile, Configuration& store, QWidget* parent);
    void apply() override;
    QWidget* firstField() const override;

    struct SoundGroup {
        QButtonGroup* choice = nullptr; // ids 0 nothing, 1 system sound, 2 file
        QComboBox* list = nullptr;
        QPushButton* testList = nullptr;
        QLineEdit* file = nullptr;
        QPushButton* browse = nullptr;
        QPushButton* testFile = nullptr;
    };
    SoundGroup success;
    SoundGroup failure;
    QComboBox* defaultAction = nullptr;
    QCheckBox* alwaysMenu = nullptr;
    QCheckBox* minimizeTray = nullptr;
    QCheckBox* linksAsDirectories = nullptr;
    QCheckBox* exploreNetwork = nullptr;
    QCheckBox* showDropzone = nullptr;
    QCheckBox* hideSystem = nullptr;
    // Keep the profile key in the desktop's keyring; moved when the dialog
    // is accepted. Disabled while TARN_KEY_FILE names the key file.
    QCheckBox* profileKeyInKeyring = nullptr;

    // Moves store's profile key into the keyring (true) or back into the
    // key file, on a thread of its own, and tells how it went; replaceable.
    static std::function<void(Configuration&, bool, QWidget*)>& profileKeyMover();

    static constexpr char kKeyringNote[] =
        "Schedules keep their key in the key file: the scheduler without a desktop "
        "(tarn-cli scheduler, its systemd unit, a login over SSH) has no unlocked keyring.";

private:
    Configuration& store_;
    QWidget* makeSoundGroup(SoundGroup& group, const QString& title, std::string_view selectKey,
                            std::string_view soundKey, std::string_view fileKey);
    void applySoundGroup(const SoundGroup& group, std::string_view selectKey,
                         std::string_view soundKey, std::string_view fileKey);
};

class CExtEditDialog : public CConfigDialog {
public:
    CExtEditDialog(Ref<ServerConfiguration> profile, bool isSystem, QWidget* parent);
    void apply() override;
    QWidget* firstField() const override;

    QCheckBox* useSystem = nullptr;
    QTreeWidget* rows = nullptr;
    QLineEdit* extension = nullptr;
    QComboBox* mode = nullptr; // index 0 binary, 1 ASCII
    QPushButton* update = nullptr;
    QPushButton* add = nullptr;
    QPushButton* remove = nullptr;
    QComboBox* defaultMode = nullptr;

private:
    void updateEnabled();
    void rowSelected();
    void updateRow();
    void addRow();
    void deleteRow();
};

class CProxyConfigDialog : public CConfigDialog {
public:
    static constexpr int kAddressLimit = 128;

    CProxyConfigDialog(Ref<ServerConfiguration> profile, bool isSystem, QWidget* parent);
    std::optional<PageProblem> validate() const override;
    void apply() override;
    QWidget* firstField() const override;

    QCheckBox* useSystem = nullptr;
    QComboBox* method = nullptr;
    QLineEdit* proxyAddress = nullptr;
    QLineEdit* proxyPort = nullptr;
    QCheckBox* needAuth = nullptr;
    QLineEdit* proxyUser = nullptr;
    QLineEdit* proxyPassword = nullptr;
    QComboBox* proxyProtocol = nullptr;
    QCheckBox* portRange = nullptr;
    QLineEdit* portFrom = nullptr;
    QLineEdit* portTo = nullptr;
    QCheckBox* keepAlives = nullptr;
    QSpinBox* keepAliveTimeout = nullptr;
    QSpinBox* keepAliveDuration = nullptr;
    QComboBox* dataMode = nullptr; // index 0 passive, 1 active
    QCheckBox* enableRetries = nullptr;
    QSpinBox* retriesCount = nullptr;

private:
    void updateEnabled();
};

} // namespace tarn::ui
