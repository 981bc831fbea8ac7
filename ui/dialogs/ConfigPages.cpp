/*
 * Puts a stored profile on four pages of form fields: the server and its login, the system-wide
 * options, the transfer mode by extension, and the proxy and connection settings. The constructors
 * fill the fields through get(), and the profile stays untouched until apply() writes them back
 * with set(), setInt() and setFlag(). Where a page has a validate(), it must pass before apply(),
 * which would store 0 for text that is no number. updateEnabled() follows the choices on a page by
 * greying fields out; their contents stay.
 */
#include "ui/dialogs/ConfigPages.h"

#include "config/Configuration.h"
#include "config/Keyring.h"
#include "config/Keys.h"
#include "core/ServerUrl.h"
#include "operations/CompletionActions.h"
#include "platform/CrossThreadCall.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <thread>

namespace tarn::ui {

namespace {

// These numbers are the data of the items in the default action list and go into the profile as
// they are. With a changed number findData() would no longer find a choice saved earlier.
constexpr int kFileExistsAppend = 32774;
constexpr int kFileExistsOverwrite = 32776;
constexpr int kFileExistsSkip = 32775;

// "Exclamation" in the list of system sounds.
constexpr int kWarningSound = 1;

// The modes as the profile stores them, for one extension and for the default. They are not the
// indexes of the mode lists: Binary is index 0 and stored as 1, ASCII is index 1 and stored as 2.
constexpr int kModeBinary = 1;
constexpr int kModeAscii = 2;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Settings are kept as text. The result may be any int, so callers that need a list index check
// its range or look the value up with findData().
int settingInt(const std::string& text) {
    return static_cast<int>(parseSettingInteger(text));
}

QLineEdit* passwordEdit(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    // Hidden characters; the line edit refuses copy and drag in this mode, so
    // the text cannot be read out of the box either.
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// The label has no parent here; the layout it is added to gives it one. The letter after & in text
// becomes the shortcut that moves the focus to buddy.
QLabel* buddyLabel(const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text);
    label->setBuddy(buddy);
    return label;
}

// A stored value outside the range shows as the nearest limit, and apply() then stores that limit:
// with a range of 1 to 1000 a stored 0 opens as 1.
QSpinBox* spin(int low, int high, int value) {
    auto* box = new QSpinBox;
    box->setRange(low, high);
    box->setValue(std::clamp(value, low, high));
    return box;
}

} // namespace

// ---- CConfigDialog ----

CConfigDialog::CConfigDialog(Ref<ServerConfiguration> profile, bool isSystem, QWidget* parent)
    : QWidget(parent), profile_(std::move(profile)), system_(isSystem) {}

// The caller names the fallback because a page may show another default than the key's own absent
// value, as kMinimizeTrayShown does for kMinimizeTray.
std::string CConfigDialog::get(std::string_view key, std::string_view absent) const {
    return profile_->Get(key, absent);
}

// Stores UTF-8, which q() turns back into a QString when the page is opened again.
void CConfigDialog::set(std::string_view key, const QString& value) {
    profile_->Set(key, value.toStdString());
}

// The pages read flags in three ways: equal to "1", different from "0", or parsed and not zero.
// "1" and "0" mean the same to each of them, so a flag must not be stored in another spelling.
void CConfigDialog::setFlag(std::string_view key, bool value) {
    profile_->Set(key, value ? "1" : "0");
}

void CConfigDialog::setInt(std::string_view key, int value) {
    profile_->Set(key, std::to_string(value));
}

// Accepts what trimmed().toInt() in apply() can convert. An empty box, letters, or a number beyond
// int such as 3000000000 clear ok and are reported with the field, so the caller can point to it.
std::optional<PageProblem> checkInteger(QLineEdit* field) {
    bool ok = false;
    field->text().trimmed().toInt(&ok);
    if (ok)
        return std::nullopt;
    return PageProblem{field, QStringLiteral("Please enter an integer.")};
}

// A text of exactly limit characters passes. size() counts UTF-16 units, so a character outside
// the basic plane, such as most emoji, counts as two.
std::optional<PageProblem> checkLength(QLineEdit* field, int limit) {
    if (field->text().size() <= limit)
        return std::nullopt;
    return PageProblem{field, QStringLiteral("Enter no more than %1 characters.").arg(limit)};
}

// ---- CServerConfigDialog ----

CServerConfigDialog::CServerConfigDialog(Ref<ServerConfiguration> profile, bool isSystem,
                                         QWidget* parent)
    : CConfigDialog(std::move(profile), isSystem, parent) {
    auto* form = new QFormLayout(this);

    name = new QLineEdit;
    // For a profile without a name the box holds <Unnamed> as ordinary text, so apply() stores
    // that as the name unless the user changes it.
    const std::string storedName = get(keys::kName.name, "");
    name->setText(storedName.empty() ? QStringLiteral("<Unnamed>") : q(storedName));
    name->setEnabled(!system_);
    form->addRow(buddyLabel(QStringLiteral("Profile &name:"), name), name);

    server = new QLineEdit(q(get(keys::kServer.name, keys::kServer.absent)));
    form->addRow(buddyLabel(QStringLiteral("Server &address or local path:"), server), server);

    serverType = new QComboBox;
    // Each item carries its ConnectType number as data, and that number is what is stored and
    // looked up. The order of the list can change without touching saved profiles.
    for (const auto& [text, kind] : {std::pair{"FTP", ConnectType::Ftp},
                                     {"FTPoverSSL", ConnectType::FtpOverTls},
                                     {"SFTP", ConnectType::Sftp},
                                     {"FTP over implicit TLS", ConnectType::FtpImplicitTls}})
        serverType->addItem(QString::fromLatin1(text), static_cast<int>(kind));
    const int type = settingInt(get(keys::kConnectType.name, keys::kConnectTypeAbsentForClients));
    // A kind the list does not offer (the local one) shows no selection and
    // is kept unless another is chosen.
    serverType->setCurrentIndex(serverType->findData(type));
    // The kind whose default port the port box may be holding; serverTypeChanged() compares
    // against it.
    shown_kind_ = type;
    port = new QLineEdit(q(get(keys::kPort.name, keys::kPort.absent)));
    auto* typeRow = new QHBoxLayout;
    typeRow->addWidget(serverType, 1);
    typeRow->addWidget(buddyLabel(QStringLiteral("&port"), port));
    typeRow->addWidget(port);
    form->addRow(buddyLabel(QStringLiteral("Server &type:"), serverType), typeRow);

    loginKind = new QComboBox;
    loginKind->addItems({"User name", "Anonymous"});
    user = new QLineEdit;
    const std::string storedUser = get(keys::kUser.name, keys::kUser.absent);
    // Only these exact spellings open in the anonymous form.
    const bool anonymous = storedUser == "ftp" || storedUser == "anonymous";
    user->setText(q(storedUser));
    loginKind->setCurrentIndex(anonymous ? 1 : 0);
    form->addRow(loginKind, user);

    password = passwordEdit(this);
    password->setText(q(get(keys::kPassword.name, keys::kPassword.absent)));
    passwordLabel = buddyLabel(QStringLiteral("Pass&word:"), password);
    form->addRow(passwordLabel, password);

    keyFile = new QLineEdit(q(get(keys::kKeyFile.name, keys::kKeyFile.absent)));
    keyFileBrowse = new QPushButton(QStringLiteral("..."));
    auto* keyRow = new QHBoxLayout;
    keyRow->addWidget(keyFile, 1);
    keyRow->addWidget(keyFileBrowse);
    form->addRow(buddyLabel(QStringLiteral("&Keyfile for SSH:"), keyFile), keyRow);

    account = new QLineEdit(q(get(keys::kAccount.name, keys::kAccount.absent)));
    form->addRow(buddyLabel(QStringLiteral("A&ccount:"), account), account);

    initDir = new QLineEdit(q(get(keys::kInitDir.name, keys::kInitDir.absent)));
    form->addRow(buddyLabel(
        QStringLiteral("When connected go to &directory (leave blank for default):"), initDir));
    form->addRow(initDir);

    localDir = new QLineEdit(q(get(keys::kLocalDir.name, keys::kLocalDir.absent)));
    localDirBrowse = new QPushButton(QStringLiteral("..."));
    auto* localRow = new QHBoxLayout;
    localRow->addWidget(localDir, 1);
    localRow->addWidget(localDirBrowse);
    form->addRow(buddyLabel(QStringLiteral("Switch &local directory to (leave blank for default):"),
                            localDir));
    form->addRow(localRow);

    // Text that is no number counts as 0, and a difference beyond kTimeDiffLimit either way is cut
    // to the limit by spin().
    timeDiff = spin(-kTimeDiffLimit, kTimeDiffLimit,
                    QString::fromStdString(get(keys::kTimeDiff.name, keys::kTimeDiff.absent))
                        .trimmed()
                        .toInt());
    form->addRow(buddyLabel(QStringLiteral("Ti&me difference from local machine (min):"), timeDiff),
                 timeDiff);

    // Off for servers that act on a file as soon as it appears under its
    // name and cannot wait for the rename.
    temporaryNames = new QCheckBox(
        QStringLiteral("Write each &file under a temporary name (NAME.tarn-part) until all of it "
                       "arrived"));
    temporaryNames->setChecked(get(keys::kTemporaryNames.name, keys::kTemporaryNames.absent) !=
                               "0");
    form->addRow(temporaryNames);

    comment = new QPlainTextEdit(q(get(keys::kComment.name, keys::kComment.absent)));
    // Tab leaves the box for the next field instead of typing a tab character into the comment.
    comment->setTabChangesFocus(true);
    form->addRow(buddyLabel(QStringLiteral("Comm&ents on the profile:"), comment));
    form->addRow(comment);

    // The signals are connected only after the fields are filled, so that filling them runs no
    // handler. What a handler would have set up for the stored values is done by hand at the end
    // of the constructor.
    connect(serverType, &QComboBox::currentIndexChanged, this, [this] { serverTypeChanged(); });
    // textEdited comes from the user's typing only. textChanged would also report the setText() in
    // serverTypeChanged(), and the port would stop following the kind after the first change.
    connect(port, &QLineEdit::textEdited, this, [this] { port_typed_ = true; });
    connect(loginKind, &QComboBox::currentIndexChanged, this,
            [this](int index) { loginKindChanged(index); });
    connect(keyFileBrowse, &QPushButton::clicked, this, [this] {
        const QString file =
            QFileDialog::getOpenFileName(this, QStringLiteral("Keyfile for SSH"), keyFile->text());
        // A cancelled file dialog returns an empty name; the box then keeps its text.
        if (!file.isEmpty())
            keyFile->setText(file);
    });
    connect(localDirBrowse, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(
            this, QStringLiteral("Switch local directory to"), localDir->text());
        if (!dir.isEmpty())
            localDir->setText(dir);
    });
    // An anonymous profile keeps its e-mail in the password setting, so the box filled above
    // already holds it. For a named login the standard address is put by, to appear once the user
    // switches to Anonymous.
    anonymous_email = anonymous ? password->text()
                                : QString::fromUtf8(kAnonymousEmail.data(), kAnonymousEmail.size());
    if (anonymous) {
        // The label still reads as for a password, so this call takes the path of a switch from a
        // named login: the e-mail goes to saved_password and the same text is set again. A stored
        // user "ftp" turns into "anonymous" here.
        loginKindChanged(1);
        // The profile's password field held the e-mail: no password was
        // typed before.
        saved_password.clear();
    }
    updateEnabled();
}

// Swaps the login between its two forms, which share the user box and the password box. What the
// form being left had in them is put into saved_user and saved_password, or into anonymous_email,
// and comes back on the next switch, so trying the other form loses nothing that was typed.
void CServerConfigDialog::loginKindChanged(int index) {
    // The label's text is the record of what the password box holds now. It has to match the text
    // set in the constructor and at the end of this method to the letter; otherwise a password and
    // an e-mail would be saved in each other's place.
    const bool wasAnonymous = passwordLabel->text() != QLatin1String("Pass&word:");
    if (index == 1) {
        // Only a name of the user's own is put by. In a profile opened as anonymous saved_user is
        // still empty, so switching to a user name leaves an empty box to fill in.
        if (user->text() != QLatin1String("anonymous") && user->text() != QLatin1String("ftp"))
            saved_user = user->text();
        user->setText(QStringLiteral("anonymous"));
        if (!wasAnonymous) {
            saved_password = password->text();
            password->setText(anonymous_email);
        }
        passwordLabel->setText(QStringLiteral("E-ma&il:"));
    } else {
        if (user->text() == QLatin1String("anonymous") || user->text() == QLatin1String("ftp"))
            user->setText(saved_user);
        // Without this test a call for a form that is shown already would overwrite the typed
        // password with the saved one.
        if (wasAnonymous) {
            anonymous_email = password->text();
            password->setText(saved_password);
        }
        passwordLabel->setText(QStringLiteral("Pass&word:"));
    }
    updateEnabled();
}

// The port follows the kind while it still holds the previous kind's
// default: a port the user typed, or a profile's own, stays.
void CServerConfigDialog::serverTypeChanged() {
    const int kind = serverType->currentData().toInt();
    // A kind for which defaultPort() gives 0 counts as having the FTP port, so the comparison
    // below has a real port for it too.
    const auto portOf = [](int k) {
        const int p = defaultPort(static_cast<ConnectType>(k));
        return p != 0 ? p : kFtpDefaultPort;
    };
    const QString shown = port->text().trimmed();
    // From FTP to SFTP, a box that holds FTP's default gets SFTP's, and so does an empty one,
    // while a profile's own 2121 stays. After any typing the port is left alone, even if the typed
    // number is a default.
    if (!port_typed_ && (shown.isEmpty() || shown.toInt() == portOf(shown_kind_)))
        port->setText(QString::number(portOf(kind)));
    // Moves on even when the port was kept: the next change has to compare with the kind shown
    // now, not with the one the page opened with.
    shown_kind_ = kind;
    updateEnabled();
}

// A key file goes with SFTP only, an account with the other kinds and a named login. Fields are
// greyed out but not emptied, and apply() stores them all the same, so a key file survives a
// switch to FTP and back.
void CServerConfigDialog::updateEnabled() {
    const bool sftp = serverType->currentData().toInt() == static_cast<int>(ConnectType::Sftp);
    const bool named = loginKind->currentIndex() == 0;
    user->setEnabled(named);
    keyFile->setEnabled(sftp);
    keyFileBrowse->setEnabled(sftp);
    account->setEnabled(!sftp && named);
}

std::optional<PageProblem> CServerConfigDialog::validate() const {
    // The first problem found is returned, in the order of the fields on the page, and later
    // fields are not looked at until it is solved.
    if (auto problem = checkLength(server, kServerLimit))
        return problem;
    if (auto problem = checkInteger(port))
        return problem;
    if (auto problem = checkLength(initDir, kInitDirLimit))
        return problem;
    return std::nullopt;
}

void CServerConfigDialog::apply() {
    // Without a selection currentData() is invalid and would be stored as 0.
    if (serverType->currentIndex() >= 0)
        setInt(keys::kConnectType.name, serverType->currentData().toInt());
    // The system profile keeps its own name; the box is only shown there.
    if (!system_)
        set(keys::kName.name, name->text());
    set(keys::kServer.name, server->text());
    set(keys::kComment.name, comment->toPlainText());
    set(keys::kPassword.name, password->text());
    set(keys::kUser.name, user->text());
    // validate() has made sure that this is a number; toInt() would turn other text into port 0
    // without a word.
    setInt(keys::kPort.name, port->text().trimmed().toInt());
    set(keys::kInitDir.name, initDir->text());
    set(keys::kLocalDir.name, localDir->text());
    set(keys::kAccount.name, account->text());
    set(keys::kKeyFile.name, keyFile->text());
    setInt(keys::kTimeDiff.name, timeDiff->value());
    setFlag(keys::kTemporaryNames.name, temporaryNames->isChecked());
}

QWidget* CServerConfigDialog::firstField() const {
    // The name box is disabled for the system profile and could not take the focus.
    return system_ ? server : name;
}

// ---- CSystemWideDialog ----

std::function<void(int)>& CSystemWideDialog::systemSoundPlayer() {
    // One player shared by all pages, made on the first call. The function returns a reference to
    // it, so assigning to the result replaces what the test buttons run from then on. The beep
    // stands in for a sound that could not be played.
    static std::function<void(int)> player = [](int index) {
        if (!playSystemSound(index))
            QApplication::beep();
    };
    return player;
}

std::function<void(const QString&)>& CSystemWideDialog::soundFilePlayer() {
    // Can be replaced in the same way. It gets the file name as it stands in the box, not the
    // stored one, so a sound can be tried before it is applied.
    static std::function<void(const QString&)> player = [](const QString& file) {
        if (!playSoundFile(file.toStdString()))
            QApplication::beep();
    };
    return player;
}

CSystemWideDialog::CSystemWideDialog(Ref<ServerConfiguration> profile, Configuration& store,
                                     QWidget* parent)
    : CConfigDialog(std::move(profile), true, parent), store_(store) {
    auto* layout = new QVBoxLayout(this);
    // The three keys of a group are its choice, its system sound and its file. apply() has to name
    // the same three for the same group, or a setting would be read from one key and written to
    // another.
    layout->addWidget(makeSoundGroup(success, QStringLiteral("When operation succeeds"),
                                     keys::kSoundOkSelect.name, keys::kSoundSoundOk.name,
                                     keys::kSoundFileOk.name));
    layout->addWidget(makeSoundGroup(failure, QStringLiteral("When operation fails"),
                                     keys::kSoundFailSelect.name, keys::kSoundSoundFail.name,
                                     keys::kSoundFileFail.name));

    defaultAction = new QComboBox;
    defaultAction->addItem(QStringLiteral("Append"), kFileExistsAppend);
    defaultAction->addItem(QStringLiteral("Overwrite"), kFileExistsOverwrite);
    defaultAction->addItem(QStringLiteral("Skip"), kFileExistsSkip);
    const int action = settingInt(get(keys::kDefaultAction.name, keys::kDefaultActionShown));
    // A stored value that is no known answer leaves the list without a choice.
    defaultAction->setCurrentIndex(defaultAction->findData(action));
    auto* actionRow = new QHBoxLayout;
    actionRow->addWidget(
        buddyLabel(QStringLiteral("Default action when a &file exists:"), defaultAction));
    actionRow->addWidget(defaultAction, 1);
    layout->addLayout(actionRow);

    // Any number but zero ticks the box, so a stored 2 opens as on and is written back as 1. The
    // lambda adds the box to the page itself, which makes the order of these calls the order on
    // the page.
    auto flag = [this, layout](const QString& text, const SettingKey& key, std::string_view shown) {
        auto* box = new QCheckBox(text);
        box->setChecked(settingInt(get(key.name, shown)) != 0);
        layout->addWidget(box);
        return box;
    };
    alwaysMenu = flag(QStringLiteral("&Always show action menu when dropping files"),
                      keys::kAlwaysMenu, keys::kAlwaysMenu.absent);
    minimizeTray =
        flag(QStringLiteral("&Minimize to tray"), keys::kMinimizeTray, keys::kMinimizeTrayShown);
    linksAsDirectories = flag(QStringLiteral("&Treat links as directories"),
                              keys::kLinksAsDirectories, keys::kLinksAsDirectories.absent);
    exploreNetwork = flag(QStringLiteral("E&xplore Windows network neighbourhood when changing "
                                         "directory to the highest level"),
                          keys::kExploreNetwork, keys::kExploreNetwork.absent);
    showDropzone = flag(QStringLiteral("Show &dropzone window"), keys::kShowDropzone,
                        keys::kShowDropzone.absent);
    hideSystem = flag(QStringLiteral("&Do not show system and hidden files"), keys::kHideSystem,
                      keys::kHideSystem.absent);

    profileKeyInKeyring =
        new QCheckBox(QStringLiteral("Keep the &profile key in the desktop's keyring"));
    // This box shows the state of the store's keys, not a setting of the profile. apply() writes
    // no key for it either: a change there starts a move of the profile key. Without loaded keys
    // it opens unticked.
    profileKeyInKeyring->setChecked(store.Keys() && store.Keys()->profileInKeyring);
    auto* note = new QLabel(QString::fromUtf8(kKeyringNote));
    // A variable that is set but empty counts as not set. Disabling the box does more than grey it
    // out: apply() leaves the key where it is when the box is disabled.
    if (const char* file = std::getenv(kKeyFileVariable); file && *file) {
        profileKeyInKeyring->setEnabled(false);
        note->setText(QStringLiteral("TARN_KEY_FILE names the key file: every key stays there."));
    } else if (!store.Keys()) {
        profileKeyInKeyring->setEnabled(false);
    }
    note->setWordWrap(true);
    note->setIndent(20);
    layout->addWidget(profileKeyInKeyring);
    layout->addWidget(note);
    layout->addStretch(1);
}

// The function that moves the profile key, replaceable through the returned reference. The default
// one does the move on a detached thread and posts the result to the main thread, where the store
// and the widgets are touched. The call returns before the key has moved, so store must live until
// the posted part has run; parent may go away earlier.
std::function<void(Configuration&, bool, QWidget*)>& CSystemWideDialog::profileKeyMover() {
    static std::function<void(Configuration&, bool, QWidget*)> mover = [](Configuration& store,
                                                                          bool toKeyring,
                                                                          QWidget* parent) {
        // The keyring may take its time or ask to be unlocked: not on this
        // thread, which runs the event loop.
        std::thread([keyFile = store.KeyFile(), store = &store, toKeyring,
                     where = QPointer<QWidget>(parent)] {
            // The key file's name was copied when the thread was made, so the worker does not read
            // the store while the main thread may be using it.
            const StoreResult moved = moveProfileKey(keyFile, toKeyring);
            postToMainThread([moved, store, toKeyring, where] {
                // After a failed move the flag keeps its old value and goes on telling where the
                // key really is; the box on a page opened later shows that again.
                if (moved)
                    store->SetProfileKeyInKeyring(toKeyring);
                const QString text =
                    !moved ? "The profile key was not moved: " + QString::fromStdString(moved.error)
                    : toKeyring
                        ? QStringLiteral("The profile key is now kept in the desktop's keyring.")
                        : QStringLiteral("The profile key is now kept in the key file.");
                // The configuration window may have been closed during the move. The QPointer is
                // null then and the active window becomes the parent, or none if no window is
                // active.
                auto* box = new QMessageBox(moved ? QMessageBox::Information : QMessageBox::Warning,
                                            "Tarn FTP", text, QMessageBox::Ok,
                                            where ? where.data() : QApplication::activeWindow());
                box->setAttribute(Qt::WA_DeleteOnClose);
                // open() returns at once, unlike exec(), so this posted call does not hold up
                // others behind it. The box deletes itself when it is closed.
                box->open();
            });
        }).detach();
    };
    return mover;
}

QWidget* CSystemWideDialog::makeSoundGroup(SoundGroup& group, const QString& title,
                                           std::string_view selectKey, std::string_view soundKey,
                                           std::string_view fileKey) {
    auto* box = new QGroupBox(title);
    auto* grid = new QGridLayout(box);
    group.choice = new QButtonGroup(box);
    const QString texts[] = {QStringLiteral("Do nothing"), QStringLiteral("Play system sound"),
                             QStringLiteral("Play sound file")};
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(texts[i]);
        // The id does three jobs: it is the number stored for the choice, the row in the grid, and
        // what updateEnabled compares with. The sound list therefore sits in row 1 and the file
        // box in row 2.
        group.choice->addButton(radio, i);
        grid->addWidget(radio, i, 0);
    }
    group.list = new QComboBox;
    // The index in this list is what is stored and what the player gets, so the order is fixed.
    // kWarningSound relies on it too: index 1 is "Exclamation".
    group.list->addItems({"Asterisk", "Exclamation", "Hand", "Question", "OK"});
    const int sound = settingInt(get(soundKey, "0"));
    // A stored number without an entry, such as 7, leaves the list without a selection;
    // applySoundGroup() then stores 0.
    group.list->setCurrentIndex(sound >= 0 && sound <= 4 ? sound : -1);
    group.testList = new QPushButton(QStringLiteral("&Test"));
    grid->addWidget(group.list, 1, 1);
    grid->addWidget(group.testList, 1, 3);

    group.file = new QLineEdit(q(get(fileKey, "")));
    group.browse = new QPushButton(QStringLiteral("..."));
    group.testFile = new QPushButton(QStringLiteral("T&est"));
    grid->addWidget(group.file, 2, 1);
    grid->addWidget(group.browse, 2, 2);
    grid->addWidget(group.testFile, 2, 3);
    grid->setColumnStretch(1, 1);

    const int select = settingInt(get(selectKey, "0"));
    // An unknown choice falls back to "Do nothing".
    if (auto* button = group.choice->button(select >= 0 && select <= 2 ? select : 0))
        button->setChecked(true);

    // The lambdas below outlive this call, so they hold a pointer to the group. The group is a
    // member of the page, and the connections end with the page.
    SoundGroup* g = &group;
    auto updateEnabled = [g] {
        const int chosen = g->choice->checkedId();
        g->list->setEnabled(chosen == 1);
        g->testList->setEnabled(chosen == 1);
        g->file->setEnabled(chosen == 2);
        g->browse->setEnabled(chosen == 2);
        g->testFile->setEnabled(chosen == 2);
    };
    // One click toggles two buttons, the old one off and the new one on, so this runs twice. It
    // reads checkedId() afresh each time instead of using the signal's arguments, and the last run
    // leaves the right state.
    connect(group.choice, &QButtonGroup::idToggled, this, updateEnabled);
    connect(group.testList, &QPushButton::clicked, this,
            [g] { systemSoundPlayer()(g->list->currentIndex()); });
    connect(group.testFile, &QPushButton::clicked, this, [g] {
        // An empty box plays the warning sound instead of a file.
        if (g->file->text().isEmpty())
            systemSoundPlayer()(kWarningSound);
        else
            soundFilePlayer()(g->file->text());
    });
    connect(group.browse, &QPushButton::clicked, this, [this, g] {
        const QString file =
            QFileDialog::getOpenFileName(this, QStringLiteral("Sound file"), g->file->text(),
                                         QStringLiteral("WAV files (*.wav);;All files (*)"));
        if (!file.isEmpty())
            g->file->setText(file);
    });
    // The first choice was made before the signal was connected, so its state has to be set here.
    updateEnabled();
    return box;
}

void CSystemWideDialog::applySoundGroup(const SoundGroup& group, std::string_view selectKey,
                                        std::string_view soundKey, std::string_view fileKey) {
    // checkedId() and currentIndex() give -1 when nothing is chosen, and max() makes that 0. All
    // three values are stored whatever the choice is, so a file name is still there after a spell
    // of "Do nothing".
    setInt(selectKey, std::max(0, group.choice->checkedId()));
    setInt(soundKey, std::max(0, group.list->currentIndex()));
    set(fileKey, group.file->text());
}

void CSystemWideDialog::apply() {
    applySoundGroup(success, keys::kSoundOkSelect.name, keys::kSoundSoundOk.name,
                    keys::kSoundFileOk.name);
    applySoundGroup(failure, keys::kSoundFailSelect.name, keys::kSoundSoundFail.name,
                    keys::kSoundFileFail.name);
    // Without a choice the stored value stays as it was, unknown or absent.
    if (defaultAction->currentIndex() >= 0)
        setInt(keys::kDefaultAction.name, defaultAction->currentData().toInt());
    setFlag(keys::kAlwaysMenu.name, alwaysMenu->isChecked());
    setFlag(keys::kMinimizeTray.name, minimizeTray->isChecked());
    setFlag(keys::kLinksAsDirectories.name, linksAsDirectories->isChecked());
    setFlag(keys::kExploreNetwork.name, exploreNetwork->isChecked());
    setFlag(keys::kShowDropzone.name, showDropzone->isChecked());
    setFlag(keys::kHideSystem.name, hideSystem->isChecked());
    // The move starts only if the box could be changed, there are keys, and the tick differs from
    // where the key is now; applying the page again without a change does nothing. The settings
    // above are written by then, and the outcome is told later in a message box over this window.
    const std::optional<FileKeys>& keys = store_.Keys();
    if (profileKeyInKeyring->isEnabled() && keys &&
        profileKeyInKeyring->isChecked() != keys->profileInKeyring)
        profileKeyMover()(store_, profileKeyInKeyring->isChecked(), window());
}

QWidget* CSystemWideDialog::firstField() const {
    return success.choice->button(0);
}

// ---- CExtEditDialog ----

namespace {

QString modeText(int mode) {
    return mode == kModeBinary ? QStringLiteral("Binary") : QStringLiteral("ASCII");
}

// The text is for the eye, the number under Qt::UserRole is what apply() stores, so the two are
// set together. A stored mode of 5 shows as ASCII but is written back as 5 until the row is
// updated.
void setRowMode(QTreeWidgetItem* item, int mode) {
    item->setText(1, modeText(mode));
    item->setData(1, Qt::UserRole, mode);
}

} // namespace

CExtEditDialog::CExtEditDialog(Ref<ServerConfiguration> profile, bool isSystem, QWidget* parent)
    : CConfigDialog(std::move(profile), isSystem, parent) {
    auto* layout = new QVBoxLayout(this);
    useSystem = new QCheckBox(QStringLiteral("&Use system defaults"));
    useSystem->setVisible(!system_);
    // Only the exact text "1" ticks the box, which is what setInt() and setFlag() write for on.
    useSystem->setChecked(get(keys::kModeUseSystem.name, keys::kModeUseSystem.absent) == "1");
    layout->addWidget(useSystem);

    rows = new QTreeWidget;
    rows->setHeaderLabels({"Extension", "Mode"});
    rows->setRootIsDecorated(false);
    rows->setSelectionMode(QAbstractItemView::SingleSelection);
    KeyMap table;
    profile_->CopyKeys(keys::kModePattern, table);
    for (const auto& [key, value] : table) {
        // The extension is what follows the first dot of the key, so one with a dot of its own,
        // such as tar.gz, stays whole. In a key without a dot npos + 1 wraps to 0 and the whole
        // key is shown.
        const auto dot = key.find('.');
        auto* item = new QTreeWidgetItem(rows);
        item->setText(0, q(key.substr(dot + 1)));
        setRowMode(item, settingInt(value));
    }
    layout->addWidget(rows, 1);

    extension = new QLineEdit;
    mode = new QComboBox;
    mode->addItems({"Binary", "ASCII"});
    update = new QPushButton(QStringLiteral("&Update"));
    add = new QPushButton(QStringLiteral("&Add"));
    remove = new QPushButton(QStringLiteral("&Delete"));
    auto* editRow = new QHBoxLayout;
    editRow->addWidget(buddyLabel(QStringLiteral("E&xt:"), extension));
    editRow->addWidget(extension, 1);
    editRow->addWidget(mode);
    editRow->addWidget(update);
    editRow->addWidget(add);
    editRow->addWidget(remove);
    layout->addLayout(editRow);

    defaultMode = new QComboBox;
    defaultMode->addItems({"Binary (recommended)", "ASCII"});
    // Anything but kModeBinary shows as ASCII, and apply() then stores kModeAscii for it.
    defaultMode->setCurrentIndex(
        settingInt(get(keys::kDefaultMode.name, keys::kDefaultMode.absent)) == kModeBinary ? 0 : 1);
    auto* defaultRow = new QHBoxLayout;
    defaultRow->addWidget(
        buddyLabel(QStringLiteral("Default &mode for unlisted extension:"), defaultMode));
    defaultRow->addWidget(defaultMode, 1);
    layout->addLayout(defaultRow);

    connect(useSystem, &QCheckBox::toggled, this, [this] { updateEnabled(); });
    connect(rows, &QTreeWidget::itemSelectionChanged, this, [this] { rowSelected(); });
    connect(update, &QPushButton::clicked, this, [this] { updateRow(); });
    connect(add, &QPushButton::clicked, this, [this] { addRow(); });
    connect(remove, &QPushButton::clicked, this, [this] { deleteRow(); });
    updateEnabled();
}

void CExtEditDialog::updateEnabled() {
    // The system profile has no defaults above it to use: its check box is hidden and its tick
    // does not count.
    const bool own = system_ || !useSystem->isChecked();
    for (QWidget* w :
         std::initializer_list<QWidget*>{rows, extension, mode, update, add, remove, defaultMode})
        w->setEnabled(own);
}

void CExtEditDialog::rowSelected() {
    QTreeWidgetItem* item = rows->currentItem();
    // A row can be the current one without being selected, for instance after its selection was
    // taken away. The edit fields then keep their contents.
    if (!item || !item->isSelected())
        return;
    extension->setText(item->text(0));
    mode->setCurrentIndex(item->data(1, Qt::UserRole).toInt() == kModeBinary ? 0 : 1);
}

void CExtEditDialog::updateRow() {
    QTreeWidgetItem* item = rows->currentItem();
    // An empty extension is refused here and in addRow(), since apply() would store it under the
    // bare prefix.
    if (!item || extension->text().isEmpty())
        return;
    item->setText(0, extension->text());
    setRowMode(item, mode->currentIndex() == 0 ? kModeBinary : kModeAscii);
}

void CExtEditDialog::addRow() {
    if (extension->text().isEmpty())
        return;
    auto* item = new QTreeWidgetItem(rows);
    item->setText(0, extension->text());
    setRowMode(item, mode->currentIndex() == 0 ? kModeBinary : kModeAscii);
    // Makes the new row current, so that Update and Delete work on it next.
    rows->setCurrentItem(item);
}

void CExtEditDialog::deleteRow() {
    QTreeWidgetItem* item = rows->currentItem();
    if (!item)
        return;
    // takeTopLevelItem() takes the row out of the tree and hands it to the caller, who has to
    // delete it.
    delete rows->takeTopLevelItem(rows->indexOfTopLevelItem(item));
    // The first row becomes the current one, so Delete can be pressed again and again until the
    // list is empty; the extension box is cleared then, as there is no row left for it to show.
    if (rows->topLevelItemCount() > 0)
        rows->setCurrentItem(rows->topLevelItem(0));
    else
        extension->clear();
}

void CExtEditDialog::apply() {
    // With the system defaults in use only the switch is stored. The profile's own table and
    // default mode stay as they were and are there again when the box is unticked, but edits made
    // on the page before ticking it are dropped.
    if (!system_ && useSystem->isChecked()) {
        setInt(keys::kModeUseSystem.name, 1);
        return;
    }
    // The old entries go before the rows are written. A row that was deleted or got another
    // extension would otherwise keep its old key and come back the next time the page opens.
    profile_->RemoveKeys(keys::kModePattern);
    setInt(keys::kDefaultMode.name, defaultMode->currentIndex() == 1 ? kModeAscii : kModeBinary);
    setInt(keys::kModeUseSystem.name, 0);
    // The key is the prefix followed by the extension, the reverse of the split in the
    // constructor. Rows with the same extension share one key, so the mode of the lowest such row
    // is the one that stays.
    for (int i = 0; i < rows->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = rows->topLevelItem(i);
        profile_->Set(std::string(keys::kModePrefix) + item->text(0).toStdString(),
                      std::to_string(item->data(1, Qt::UserRole).toInt()));
    }
}

QWidget* CExtEditDialog::firstField() const {
    // The two widget types have no common type that ?: could find by itself, hence the cast. The
    // check box is hidden on the system page, so the focus starts on the list there.
    return system_ ? static_cast<QWidget*>(rows) : useSystem;
}

// ---- CProxyConfigDialog ----

CProxyConfigDialog::CProxyConfigDialog(Ref<ServerConfiguration> profile, bool isSystem,
                                       QWidget* parent)
    : CConfigDialog(std::move(profile), isSystem, parent) {
    auto* layout = new QVBoxLayout(this);
    auto flag = [this](const SettingKey& key, std::string_view shown) {
        return settingInt(get(key.name, shown)) != 0;
    };
    auto text = [this](const SettingKey& key, std::string_view shown) {
        return q(get(key.name, shown));
    };

    useSystem = new QCheckBox(QStringLiteral("&Use system defaults"));
    useSystem->setVisible(!system_);
    useSystem->setChecked(flag(keys::kConnectUseSystem, keys::kConnectUseSystemShown));
    layout->addWidget(useSystem);

    auto* form = new QFormLayout;
    method = new QComboBox;
    // The index is the stored number, and updateEnabled() tests it as 0 for no proxy and 1 for the
    // FTP proxy, so a new method belongs at the end of the list.
    method->addItems({"Direct", "FTP proxy", "SSL tunneling proxy"});
    const int methodIndex = settingInt(get(keys::kConnectMethod.name, keys::kConnectMethod.absent));
    // An unknown method, such as 7, opens as Direct and is stored as 0 on apply(). The list thus
    // has a selection from the start, and apply() can store its index unchecked.
    method->setCurrentIndex(methodIndex >= 0 && methodIndex <= 2 ? methodIndex : 0);
    form->addRow(buddyLabel(QStringLiteral("Connection &method:"), method), method);

    proxyAddress = new QLineEdit(text(keys::kConnectProxyAddress, ""));
    form->addRow(buddyLabel(QStringLiteral("Proxy l&ocation/address:"), proxyAddress),
                 proxyAddress);
    proxyPort = new QLineEdit(text(keys::kConnectProxyPort, keys::kConnectProxyPort.absent));
    form->addRow(buddyLabel(QStringLiteral("Proxy &port:"), proxyPort), proxyPort);

    needAuth = new QCheckBox(QStringLiteral("Pro&xy requires authentication"));
    needAuth->setChecked(flag(keys::kConnectProxyNeedAuth, keys::kConnectProxyNeedAuth.absent));
    form->addRow(needAuth);
    proxyUser = new QLineEdit(text(keys::kConnectProxyUser, ""));
    form->addRow(buddyLabel(QStringLiteral("User &ID:"), proxyUser), proxyUser);
    proxyPassword = passwordEdit(this);
    proxyPassword->setText(text(keys::kConnectProxyPassword, ""));
    form->addRow(buddyLabel(QStringLiteral("Pass&word:"), proxyPassword), proxyPassword);

    proxyProtocol = new QComboBox;
    proxyProtocol->addItems({"Direct", "User@Server", "ProxyUser@Server User",
                             "ProxyUser@User@Server", "OPEN command"});
    const int protocol =
        settingInt(get(keys::kConnectProxyProtocol.name, keys::kConnectProxyProtocol.absent));
    // The five login forms are stored by index as well, 0 to 4, with the same fallback to the
    // first.
    proxyProtocol->setCurrentIndex(protocol >= 0 && protocol <= 4 ? protocol : 0);
    form->addRow(buddyLabel(QStringLiteral("Proxy &login form:"), proxyProtocol), proxyProtocol);
    layout->addLayout(form);

    portRange = new QCheckBox(QStringLiteral("Use this port &range only for data connections:"));
    portRange->setChecked(flag(keys::kConnectPortRange, keys::kConnectPortRange.absent));
    portFrom = new QLineEdit(text(keys::kConnectPortFrom, keys::kConnectPortFrom.absent));
    portTo = new QLineEdit(text(keys::kConnectPortTo, keys::kConnectPortTo.absent));
    auto* rangeRow = new QHBoxLayout;
    rangeRow->addWidget(portRange);
    rangeRow->addWidget(portFrom);
    rangeRow->addWidget(new QLabel(QStringLiteral("to")));
    rangeRow->addWidget(portTo);
    layout->addLayout(rangeRow);

    keepAlives = new QCheckBox(QStringLiteral("Send &keep-alives after "));
    keepAlives->setChecked(flag(keys::kConnectKeepAlives, keys::kConnectKeepAlives.absent));
    keepAliveTimeout = spin(
        1, 1000,
        settingInt(get(keys::kConnectKeepAliveTimeout.name, keys::kConnectKeepAliveTimeoutShown)));
    keepAliveDuration = spin(1, 32000,
                             settingInt(get(keys::kConnectKeepAliveDuration.name,
                                            keys::kConnectKeepAliveDurationShown)));
    auto* keepRow = new QHBoxLayout;
    keepRow->addWidget(keepAlives);
    keepRow->addWidget(keepAliveTimeout);
    keepRow->addWidget(new QLabel(QStringLiteral("seconds after the last command for")));
    keepRow->addWidget(keepAliveDuration);
    keepRow->addWidget(new QLabel(QStringLiteral("minutes")));
    keepRow->addStretch(1);
    layout->addLayout(keepRow);

    dataMode = new QComboBox;
    dataMode->addItems({"Passive", "Active"});
    // The list runs against the flag: Passive is index 0 but stored as 1, Active is index 1 but
    // stored as 0. apply() turns it round again by testing for index 0.
    dataMode->setCurrentIndex(flag(keys::kConnectPassive, keys::kConnectPassive.absent) ? 0 : 1);
    auto* dataRow = new QHBoxLayout;
    dataRow->addWidget(buddyLabel(QStringLiteral("D&ata channel mode if applied:"), dataMode));
    dataRow->addWidget(dataMode, 1);
    layout->addLayout(dataRow);

    enableRetries = new QCheckBox(QStringLiteral("&Enable retries up to"));
    enableRetries->setChecked(flag(keys::kConnectEnableRetries, keys::kConnectEnableRetriesShown));
    retriesCount = spin(
        1, 1000, settingInt(get(keys::kConnectRetriesCount.name, keys::kConnectRetriesCountShown)));
    auto* retryRow = new QHBoxLayout;
    retryRow->addWidget(enableRetries);
    retryRow->addWidget(retriesCount);
    retryRow->addWidget(new QLabel(QStringLiteral("times")));
    retryRow->addStretch(1);
    layout->addLayout(retryRow);
    layout->addStretch(1);

    // Each of these boxes governs other fields, as does the method list, so any change works out
    // the state of the whole page anew. They are connected after being filled, which is why
    // updateEnabled() is called once by hand.
    for (QCheckBox* box : {useSystem, needAuth, portRange, keepAlives, enableRetries})
        connect(box, &QCheckBox::toggled, this, [this] { updateEnabled(); });
    connect(method, &QComboBox::currentIndexChanged, this, [this] { updateEnabled(); });
    updateEnabled();
}

// A field is usable only if each thing above it allows it: the page's own settings are in use, the
// method fits, and its check box is ticked. With method 2 the proxy's address, port and
// authentication can be edited, but not the login form, which belongs to method 1, nor the port
// range, which belongs to method 0. Keep-alives, data mode and retries do not depend on the
// method.
void CProxyConfigDialog::updateEnabled() {
    const bool own = system_ || !useSystem->isChecked();
    const int chosen = method->currentIndex();
    const bool proxy = own && chosen != 0;
    const bool ftpProxy = proxy && chosen == 1;
    method->setEnabled(own);
    proxyAddress->setEnabled(proxy);
    proxyPort->setEnabled(proxy);
    // The tunnelling proxy takes its user and password in the CONNECT
    // request, so both proxies may need them.
    needAuth->setEnabled(proxy);
    proxyUser->setEnabled(proxy && needAuth->isChecked());
    proxyPassword->setEnabled(proxy && needAuth->isChecked());
    proxyProtocol->setEnabled(ftpProxy);
    // Data ports of the client's choosing only make sense without a proxy.
    portRange->setEnabled(own && chosen == 0);
    portFrom->setEnabled(own && chosen == 0 && portRange->isChecked());
    portTo->setEnabled(own && chosen == 0 && portRange->isChecked());
    keepAlives->setEnabled(own);
    keepAliveTimeout->setEnabled(own && keepAlives->isChecked());
    keepAliveDuration->setEnabled(own && keepAlives->isChecked());
    dataMode->setEnabled(own);
    enableRetries->setEnabled(own);
    retriesCount->setEnabled(own && enableRetries->isChecked());
}

std::optional<PageProblem> CProxyConfigDialog::validate() const {
    if (auto problem = checkLength(proxyAddress, kAddressLimit))
        return problem;
    // The three numbers are checked even while their fields are disabled, because apply() stores
    // them in any case and would turn an empty box into 0.
    for (QLineEdit* field : {proxyPort, portFrom, portTo})
        if (auto problem = checkInteger(field))
            return problem;
    return std::nullopt;
}

void CProxyConfigDialog::apply() {
    // The system profile gets no such key, as its check box is hidden and means nothing there.
    if (!system_)
        setFlag(keys::kConnectUseSystem.name, useSystem->isChecked());
    // From here on everything is stored even if the system defaults are in use, unlike on the
    // extension page. What was typed before the box was ticked is therefore kept in the profile
    // for the time it is unticked again.
    setFlag(keys::kConnectPassive.name, dataMode->currentIndex() == 0);
    setInt(keys::kConnectMethod.name, method->currentIndex());
    set(keys::kConnectProxyAddress.name, proxyAddress->text());
    setInt(keys::kConnectProxyPort.name, proxyPort->text().trimmed().toInt());
    setFlag(keys::kConnectProxyNeedAuth.name, needAuth->isChecked());
    set(keys::kConnectProxyUser.name, proxyUser->text());
    set(keys::kConnectProxyPassword.name, proxyPassword->text());
    setInt(keys::kConnectProxyProtocol.name, proxyProtocol->currentIndex());
    setFlag(keys::kConnectPortRange.name, portRange->isChecked());
    // The ends of the range are stored whether or not the range is in use, so ticking the box
    // later brings the same ports back.
    setInt(keys::kConnectPortFrom.name, portFrom->text().trimmed().toInt());
    setInt(keys::kConnectPortTo.name, portTo->text().trimmed().toInt());
    setFlag(keys::kConnectKeepAlives.name, keepAlives->isChecked());
    setInt(keys::kConnectKeepAliveTimeout.name, keepAliveTimeout->value());
    setInt(keys::kConnectKeepAliveDuration.name, keepAliveDuration->value());
    setFlag(keys::kConnectEnableRetries.name, enableRetries->isChecked());
    setInt(keys::kConnectRetriesCount.name, retriesCount->value());
}

QWidget* CProxyConfigDialog::firstField() const {
    // The check box is hidden on the system page, so the focus starts on the method there.
    return system_ ? static_cast<QWidget*>(method) : useSystem;
}

} // namespace tarn::ui
