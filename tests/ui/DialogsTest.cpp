// The profile dialog and its pages, offscreen: what each page refuses, and
// what OK writes to the store, read back from the profile files.

#include "config/Configuration.h"
#include "ui/dialogs/ConfigPages.h"
#include "ui/dialogs/ProfileListDialog.h"
#include "ui/dialogs/QuickConnect.h"
#include "ui/dialogs/ServerConfigDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace tarn::ui {
namespace {

using Storing = CServerConfigDlg::Storing;

// Drives the profile dialogs on a Configuration kept in a temporary folder. A test sets the
// widgets directly, calls accept() or reject(), and then compares the profile in memory with what
// reread() loads from disk. Texts the dialog would show as warnings go to `warnings` through a
// static hook that SetUp() installs and TearDown() replaces. connectionProfile() adds the name
// "alpha", so tests that call it in a loop delete that profile at the end of each round.
class ProfileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = dir.path().toStdString();
        store = std::make_unique<Configuration>(base, base / "keys");
        // The hook is static and shared by the dialogs, and this lambda holds `this`, so it must
        // not stay installed once the fixture is gone.
        CServerConfigDlg::warner() = [this](QWidget*, const QString& text) {
            warnings.push_back(text);
        };
    }
    void TearDown() override {
        CServerConfigDlg::warner() = [](QWidget*, const QString&) {};
    }

    // The profile as a fresh store reads it from its file.
    Ref<ServerConfiguration> reread(const std::string& name) {
        // A second Configuration on the same folder and keys sees only what reached the disk, not
        // what `store` holds in memory. The caller uses the result after `again` is destroyed, so
        // the returned Ref has to keep the profile alive by itself.
        Configuration again(base, base / "keys");
        return again.GetProfile(name, false);
    }

    // The store keeps this same object, not a copy, so a Set() on the returned profile is also
    // seen through the store. It is not written to the file until something saves it.
    Ref<ServerConfiguration> connectionProfile() {
        auto profile = store->CreateNewProfile();
        profile->Set("name", "alpha");
        EXPECT_TRUE(store->AddProfile(*profile));
        return profile;
    }

    // The cast is unchecked. Page 0 has this type for connection profiles only; the system profile
    // has a CSystemWideDialog there, so this must not be used on its dialog.
    static CServerConfigDialog& serverPage(CServerConfigDlg& dlg) {
        return *static_cast<CServerConfigDialog*>(dlg.page(0));
    }
    // The page order is the same for both kinds of profile: 0 is the server or system page, 1 the
    // extensions and 2 the connection.
    static CProxyConfigDialog& connectionPage(CServerConfigDlg& dlg) {
        return *static_cast<CProxyConfigDialog*>(dlg.page(2));
    }
    static CExtEditDialog& extensionPage(CServerConfigDlg& dlg) {
        return *static_cast<CExtEditDialog*>(dlg.page(1));
    }

    // Declared before `store`, so that the store is destroyed first and the folder is removed
    // after it.
    QTemporaryDir dir;
    std::filesystem::path base;
    std::unique_ptr<Configuration> store;
    std::vector<QString> warnings;
};

TEST_F(ProfileDialogTest, PagesFollowTheProfileKind) {
    // The system profile's stored name is "SYSTEM"; the lookup finds it by the lower-case name as
    // well.
    CServerConfigDlg system(*store, store->GetProfile("system", false), Storing::InMemory);
    CServerConfigDlg connection(*store, connectionProfile(), Storing::InMemory);
    const QStringList systemTabs{"System properties", "Extensions", "Connection"};
    const QStringList connectionTabs{"Server properties", "Extensions", "Connection"};
    for (auto [dlg, expected] : {std::pair{&system, systemTabs}, {&connection, connectionTabs}}) {
        QStringList tabs;
        for (int i = 0; i < dlg->tabs()->count(); ++i)
            tabs << dlg->tabs()->tabText(i);
        EXPECT_EQ(tabs, expected);
    }
    EXPECT_EQ(system.windowTitle(), "System configuration parameters");
    // The "use system defaults" boxes make no sense on the system profile.
    EXPECT_TRUE(extensionPage(system).useSystem->isHidden());
    // isHidden() tells whether the widget itself was hidden. isVisible() would be false for both
    // dialogs here, as neither is shown.
    EXPECT_TRUE(connectionPage(system).useSystem->isHidden());
    EXPECT_FALSE(extensionPage(connection).useSystem->isHidden());
}

TEST_F(ProfileDialogTest, ValidationRefusesAndKeepsThePageOpen) {
    struct Case {
        const char* what;
        int page;
        // A function and not a pointer, because each case builds a new dialog and the field exists
        // only within it.
        std::function<QLineEdit*(CServerConfigDlg&)> field;
        QString value;
        bool accepted;
    };
    auto server = [](CServerConfigDlg& d) { return serverPage(d).server; };
    auto port = [](CServerConfigDlg& d) { return serverPage(d).port; };
    auto initDir = [](CServerConfigDlg& d) { return serverPage(d).initDir; };
    auto proxyAddress = [](CServerConfigDlg& d) { return connectionPage(d).proxyAddress; };
    auto proxyPort = [](CServerConfigDlg& d) { return connectionPage(d).proxyPort; };
    auto portTo = [](CServerConfigDlg& d) { return connectionPage(d).portTo; };
    // The number boxes are checked for being integers, not for their range, so "-1" passes while
    // "21a", "1.5" and an empty box do not. Lengths are tried on both sides of the limit: 128
    // characters pass for the server and 129 do not, 255 pass for the directory and 256 do not.
    const Case cases[] = {
        {"port integer", 0, port, "2121", true},
        {"port negative integer", 0, port, "-1", true},
        {"port not a number", 0, port, "21a", false},
        {"port empty", 0, port, "", false},
        {"server at its limit", 0, server, QString(128, 'h'), true},
        {"server too long", 0, server, QString(129, 'h'), false},
        {"initdir at its limit", 0, initDir, QString(255, 'd'), true},
        {"initdir too long", 0, initDir, QString(256, 'd'), false},
        {"proxy address too long", 2, proxyAddress, QString(129, 'p'), false},
        {"proxy port not a number", 2, proxyPort, "x", false},
        {"port range end not a number", 2, portTo, "1.5", false},
        {"port range end integer", 2, portTo, "40000", true},
    };
    auto profile = connectionProfile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        warnings.clear();
        CServerConfigDlg dlg(*store, profile, Storing::InMemory);
        c.field(dlg)->setText(c.value);
        dlg.accept();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted);
        // A refusal has to come with a warning, and an accepted value has to pass without one.
        EXPECT_EQ(warnings.empty(), c.accepted);
        if (!c.accepted) {
            // The test never selects a tab, so for the page 2 rows accept() itself has to bring
            // the Connection page forward.
            EXPECT_EQ(dlg.tabs()->currentIndex(), c.page);
        }
    }
}

TEST_F(ProfileDialogTest, RefusedValueKeepsTheTab) {
    CServerConfigDlg dlg(*store, connectionProfile(), Storing::InMemory);
    serverPage(dlg).port->setText("port");
    dlg.tabs()->setCurrentIndex(2);
    // Leaving a page validates it: the bad port sends the dialog back to tab 0.
    EXPECT_EQ(dlg.tabs()->currentIndex(), 0);
    // One refused move gives one warning, even if going back to tab 0 is itself a change of tab.
    ASSERT_EQ(warnings.size(), 1u);
    serverPage(dlg).port->setText("22");
    dlg.tabs()->setCurrentIndex(2);
    EXPECT_EQ(dlg.tabs()->currentIndex(), 2);
}

TEST_F(ProfileDialogTest, NewProfileIsAddedAsTyped) {
    // CreateNewProfile() alone does not file the profile; with Storing::AddProfile it is added
    // when the dialog is accepted.
    auto profile = store->CreateNewProfile();
    CServerConfigDlg dlg(*store, profile, Storing::AddProfile);
    CServerConfigDialog& page = serverPage(dlg);
    page.name->setText("beta");
    page.server->setText("files.example");
    // The list leaves out the local kind 0, so a position is not the stored number: position 2 is
    // saved as connect_type "3".
    page.serverType->setCurrentIndex(2); // SFTP
    page.port->setText("2222");
    // Chosen before the user and password are filled in, because a switch of the login kind
    // replaces the text in both boxes.
    page.loginKind->setCurrentIndex(0);
    page.user->setText("ann");
    page.password->setText("s3cret");
    page.keyFile->setText("/home/ann/.ssh/id_ed25519");
    page.initDir->setText("/pub");
    page.localDir->setText("/tmp");
    page.timeDiff->setValue(-90);
    EXPECT_TRUE(page.temporaryNames->isChecked()) << "on unless the profile says otherwise";
    page.temporaryNames->setChecked(false);
    page.comment->setPlainText("two\nlines");
    CProxyConfigDialog& conn = connectionPage(dlg);
    // Turned off first, since the connection settings are disabled while the system's are in use.
    conn.useSystem->setChecked(false);
    // The stored key has the opposite sense: Active, at position 1, is written as connect.passive
    // "0".
    conn.dataMode->setCurrentIndex(1); // Active
    conn.enableRetries->setChecked(true);
    conn.retriesCount->setValue(7);
    dlg.accept();
    ASSERT_EQ(dlg.result(), QDialog::Accepted) << warnings.front().toStdString();

    auto saved = reread("beta");
    ASSERT_TRUE(saved);
    const std::pair<const char*, const char*> expected[] = {
        {"server", "files.example"},
        {"connect_type", "3"},
        {"port", "2222"},
        {"user", "ann"},
        {"password", "s3cret"},
        {"keyfile", "/home/ann/.ssh/id_ed25519"},
        {"initdir", "/pub"},
        {"localdir", "/tmp"},
        {"timediff", "-90"},
        {"temporary_names", "0"},
        {"comment", "two\nlines"},
        {"connect_use_system", "0"},
        {"connect.passive", "0"},
        {"connect.enable_retries", "1"},
        {"connect.retries_count", "7"},
    };
    // The "<absent>" default tells a key that was not written from one written with an empty
    // value.
    for (auto [key, value] : expected)
        EXPECT_EQ(saved->Get(key, "<absent>"), value) << key;
}

TEST_F(ProfileDialogTest, AddedNameIsMadeUnique) {
    connectionProfile();
    auto profile = store->CreateNewProfile();
    CServerConfigDlg dlg(*store, profile, Storing::AddProfile);
    serverPage(dlg).name->setText("alpha");
    dlg.accept();
    ASSERT_EQ(dlg.result(), QDialog::Accepted);
    // The name is changed on the caller's own profile object, so whoever holds it sees the name
    // under which it was filed.
    EXPECT_EQ(profile->Get("name"), "alpha- new version");
    EXPECT_TRUE(reread("alpha- new version"));
}

TEST_F(ProfileDialogTest, FailedSaveIsToldAndUndone) {
    // Without the undo, the profile in memory would keep a change the file
    // never got, and the next save of any page would write it unseen.
    auto profile = connectionProfile();
    // SaveProfile changes the profile that is already in the store and then writes it, which is
    // why a failed write has something to undo.
    CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
    serverPage(dlg).server->setText("changed.example");
    // The vertical tab is what makes the save fail. The page's own checks let it through, so the
    // failure comes only after the values have been taken over.
    serverPage(dlg).comment->setPlainText(QString("bad") + QChar(0x0B));
    dlg.accept();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings.front().startsWith("The profile was not saved: "));
    // The undo covers the whole profile: the server name was valid by itself, but goes back to
    // "localhost" together with the comment that could not be saved.
    EXPECT_EQ(profile->Get("server"), "localhost");
    EXPECT_EQ(reread("alpha")->Get("server"), "localhost");
}

TEST_F(ProfileDialogTest, RenameRefilesTheProfile) {
    // Saved in place, a renamed profile kept its old entry and file and came
    // back twice at the next start.
    auto profile = connectionProfile();
    {
        CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
        serverPage(dlg).name->setText("delta");
        dlg.accept();
        ASSERT_EQ(dlg.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(warnings.empty());
    // The renamed profile is still the same object, so references held elsewhere keep pointing at
    // the entry in the store.
    EXPECT_EQ(store->GetProfile("delta", false).get(), profile.get());
    EXPECT_FALSE(store->GetProfile("alpha", false));
    EXPECT_TRUE(reread("delta"));
    // A fresh store must not find the old name either, which shows that the old file no longer
    // yields a profile.
    EXPECT_FALSE(reread("alpha"));

    auto other = store->CreateNewProfile();
    other->Set("name", "omega");
    ASSERT_TRUE(store->AddProfile(*other));
    CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
    // "Omega" differs from "omega" only in case, and names that differ only so count as the same.
    // A rename onto a taken name is refused, whereas adding a profile picks a free name.
    serverPage(dlg).name->setText("Omega");
    serverPage(dlg).server->setText("moved.example");
    dlg.accept();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    // The first rename gave no warning, so this one belongs to the refused rename.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(profile->Get("name"), "delta");
    // The new server goes with the refused name: neither value may stay in memory alone.
    EXPECT_EQ(profile->Get("server"), "localhost");
    EXPECT_EQ(store->GetProfile("delta", false).get(), profile.get());
    // The profile that owned the name must still be the one found under it.
    EXPECT_EQ(store->GetProfile("omega", false).get(), other.get());
}

TEST_F(ProfileDialogTest, LoginFormFollowsTheUser) {
    // Only the exact lower-case names "anonymous" and "ftp" open the form as Anonymous, which is
    // position 1. "Anonymous" and "FTP" are taken as ordinary user names.
    const std::pair<const char*, int> cases[] = {
        {"anonymous", 1}, {"ftp", 1}, {"Anonymous", 0}, {"FTP", 0}, {"ann", 0}};
    for (auto [user, kind] : cases) {
        SCOPED_TRACE(user);
        auto profile = connectionProfile();
        profile->Set("user", user);
        CServerConfigDlg dlg(*store, profile, Storing::InMemory);
        EXPECT_EQ(serverPage(dlg).loginKind->currentIndex(), kind);
        EXPECT_EQ(serverPage(dlg).user->isEnabled(), kind == 0);
        // Makes room for the next round, in which connectionProfile() adds "alpha" again.
        EXPECT_TRUE(store->DeleteProfile("alpha"));
    }

    auto profile = connectionProfile();
    profile->Set("user", "ann");
    CServerConfigDlg dlg(*store, profile, Storing::InMemory);
    CServerConfigDialog& page = serverPage(dlg);
    page.loginKind->setCurrentIndex(1);
    EXPECT_EQ(page.user->text(), "anonymous");
    // The ampersand marks the label's keyboard shortcut and is not part of the visible text.
    EXPECT_EQ(page.passwordLabel->text().remove('&'), "E-mail:");
    page.loginKind->setCurrentIndex(0);
    // The name replaced by "anonymous" was remembered, so trying the other form and coming back
    // loses nothing.
    EXPECT_EQ(page.user->text(), "ann");
    EXPECT_EQ(page.passwordLabel->text().remove('&'), "Password:");
}

// Switching from Anonymous to a user name used to leave the anonymous
// e-mail in the password field, to be sent as the user's password.
TEST_F(ProfileDialogTest, AnonymousEmailAndPasswordNeverTakeEachOthersPlace) {
    const struct {
        const char* name;
        const char* user;
        const char* password;
        const char* emailShown;    // after ticking Anonymous (when not at opening)
        const char* passwordAfter; // after switching to "User name"
    } cases[] = {
        {"opened anonymous", "anonymous", "me@example.org", "me@example.org", ""},
        {"opened with a user", "ann", "secret", "guest@example.com", "secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = connectionProfile();
        profile->Set("user", c.user);
        profile->Set("password", c.password);
        CServerConfigDlg dlg(*store, profile, Storing::InMemory);
        CServerConfigDialog& page = serverPage(dlg);
        // In the first row the form is already anonymous and this changes nothing, so the check
        // below sees the e-mail as the dialog opened with it.
        page.loginKind->setCurrentIndex(1);
        EXPECT_EQ(page.password->text().toStdString(), c.emailShown);
        page.loginKind->setCurrentIndex(0);
        EXPECT_EQ(page.password->text().toStdString(), c.passwordAfter);
        // And back: the e-mail returns, the password is kept for later.
        page.password->setText("typed");
        page.loginKind->setCurrentIndex(1);
        EXPECT_EQ(page.password->text().toStdString(), c.emailShown);
        page.loginKind->setCurrentIndex(0);
        EXPECT_EQ(page.password->text().toStdString(), "typed");
        EXPECT_TRUE(store->DeleteProfile("alpha"));
    }
}

TEST_F(ProfileDialogTest, ServerTypeEnablesKeyFileOrAccount) {
    auto profile = connectionProfile();
    profile->Set("user", "ann");
    CServerConfigDlg dlg(*store, profile, Storing::InMemory);
    CServerConfigDialog& page = serverPage(dlg);
    // Position 2 is SFTP, which logs in with a key file and has no account; the two FTP kinds are
    // the other way round.
    for (int type : {0, 1, 2}) {
        page.serverType->setCurrentIndex(type);
        const bool sftp = type == 2;
        EXPECT_EQ(page.keyFile->isEnabled(), sftp) << type;
        EXPECT_EQ(page.keyFileBrowse->isEnabled(), sftp) << type;
        EXPECT_EQ(page.account->isEnabled(), !sftp) << type;
    }
}

TEST_F(ProfileDialogTest, PasswordsAreHidden) {
    CServerConfigDlg dlg(*store, connectionProfile(), Storing::InMemory);
    EXPECT_EQ(serverPage(dlg).password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(connectionPage(dlg).proxyPassword->echoMode(), QLineEdit::Password);
}

TEST_F(ProfileDialogTest, ConnectionPageDisablesWhatDoesNotApply) {
    auto profile = connectionProfile();
    CServerConfigDlg dlg(*store, profile, Storing::InMemory);
    CProxyConfigDialog& page = connectionPage(dlg);
    page.useSystem->setChecked(true);
    // The system's settings win over the rest of the page, so both the proxy and the retry boxes
    // go grey.
    EXPECT_FALSE(page.method->isEnabled());
    EXPECT_FALSE(page.enableRetries->isEnabled());
    page.useSystem->setChecked(false);
    page.method->setCurrentIndex(2); // SSL tunneling proxy
    EXPECT_TRUE(page.proxyAddress->isEnabled());
    // A tunnel still needs the proxy's address, but the protocol choice and the port range do not
    // apply to it.
    EXPECT_FALSE(page.proxyProtocol->isEnabled());
    EXPECT_FALSE(page.portRange->isEnabled());
    // The tunnel sends a user and password in its CONNECT request; they
    // could not be typed.
    page.needAuth->setChecked(false);
    EXPECT_TRUE(page.needAuth->isEnabled());
    EXPECT_FALSE(page.proxyUser->isEnabled());
    page.needAuth->setChecked(true);
    EXPECT_TRUE(page.proxyUser->isEnabled());
    EXPECT_TRUE(page.proxyPassword->isEnabled());
    // The FTP proxy follows the same rule as the tunnel: the user and password boxes open only
    // when authentication is ticked.
    page.method->setCurrentIndex(1); // FTP proxy
    page.needAuth->setChecked(false);
    EXPECT_FALSE(page.proxyUser->isEnabled());
    page.needAuth->setChecked(true);
    EXPECT_TRUE(page.proxyPassword->isEnabled());
    // Position 0 uses no proxy, so the address is disabled although authentication is still
    // ticked. The port range applies again, and its boxes open once it is checked.
    page.method->setCurrentIndex(0);
    page.portRange->setChecked(true);
    EXPECT_FALSE(page.proxyAddress->isEnabled());
    EXPECT_TRUE(page.portFrom->isEnabled());
}

TEST_F(ProfileDialogTest, TunnelProxyCredentialsAreSaved) {
    auto profile = connectionProfile();
    CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
    CProxyConfigDialog& page = connectionPage(dlg);
    page.useSystem->setChecked(false);
    page.method->setCurrentIndex(2);
    page.proxyAddress->setText("proxy.example");
    page.proxyPort->setText("8888");
    page.needAuth->setChecked(true);
    // Typed as key events on purpose: a disabled box ignores them, while setText() would fill it
    // and hide that a user could not type there.
    QTest::keyClicks(page.proxyUser, "pu");
    QTest::keyClicks(page.proxyPassword, "pp");
    dlg.accept();
    ASSERT_EQ(dlg.result(), QDialog::Accepted);
    auto saved = reread("alpha");
    ASSERT_TRUE(saved);
    // The proxy method is stored as its position in the list, unlike connect_type.
    EXPECT_EQ(saved->Get("connect.method"), "2");
    EXPECT_EQ(saved->Get("connect.proxy_need_auth"), "1");
    EXPECT_EQ(saved->Get("connect.proxy_user"), "pu");
    EXPECT_EQ(saved->Get("connect.proxy_password"), "pp");
}

TEST_F(ProfileDialogTest, KindIsKeptUnlessChosen) {
    // A profile of kind 4 (implicit TLS, as tarn-cli and schedules make
    // them) opened with no kind and was saved as the local kind.
    struct Case {
        const char* stored;
        const char* shown;
    };
    const Case cases[] = {
        {"4", "FTP over implicit TLS"},
        {"0", ""}, // the local kind is not offered, and not lost
        {"3", "SFTP"},
        {"2", "FTPoverSSL"},
    };
    // One profile goes through the rows in turn, so each row sets its kind anew.
    auto profile = connectionProfile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // This changes the profile in memory only. The file gets the kind when accept() saves, so
        // finding it there afterwards also proves that the save took place.
        profile->Set("connect_type", c.stored);
        CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
        // With kind 0 no entry is selected and the text is empty. Saving must then leave the
        // stored kind alone and not take the empty choice for a value.
        EXPECT_EQ(serverPage(dlg).serverType->currentText(), c.shown);
        serverPage(dlg).server->setText("edited.example");
        dlg.accept();
        ASSERT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(reread("alpha")->Get("connect_type"), c.stored);
        EXPECT_EQ(reread("alpha")->Get("server"), "edited.example");
    }
    CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
    CServerConfigDialog& page = serverPage(dlg);
    // Found by its text, because the position in the list does not give the stored number.
    page.serverType->setCurrentIndex(page.serverType->findText("FTP over implicit TLS"));
    dlg.accept();
    EXPECT_EQ(reread("alpha")->Get("connect_type"), "4");
    // The port was not typed by the user, so it moves along with the kind to 990.
    EXPECT_EQ(reread("alpha")->Get("port"), "990");
}

TEST_F(ProfileDialogTest, PortFollowsTheKindUntilTyped) {
    // An SFTP profile made in the dialog kept port 21.
    struct Case {
        const char* storedPort;
        const char* typed; // typed into the port box first; none when null
        const char* kinds; // chosen in turn, by their first letter below
        const char* shown; // the port after each choice
    };
    // F FTP, T FTPoverSSL, S SFTP, I FTP over implicit TLS
    const Case cases[] = {
        {"21", nullptr, "SITF", "22 990 21 21"},
        {"2121", nullptr, "SF", "2121 2121"}, // the profile's own port stays
        {"21", "21", "S", "21"},              // typed, even the default
        {"21", "2222", "SIF", "2222 2222 2222"},
    };
    const std::map<char, QString> kindText{
        {'F', "FTP"}, {'T', "FTPoverSSL"}, {'S', "SFTP"}, {'I', "FTP over implicit TLS"}};
    auto profile = connectionProfile();
    // In the first row the untouched 21 becomes 22 for SFTP, 990 for implicit TLS, then 21 for
    // both FTPoverSSL and FTP. In the second, 2121 is not the default of the stored kind, so it
    // stays. In the third, 21 equals the default but was typed, so SFTP does not change it to 22.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.storedPort) + " " + c.kinds);
        // The round before saved the last kind chosen, so the profile is set back to FTP before
        // its port is judged against that kind's default.
        profile->Set("connect_type", "1");
        profile->Set("port", c.storedPort);
        CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
        CServerConfigDialog& page = serverPage(dlg);
        if (c.typed) {
            page.port->clear();
            // Key events make the box emit textEdited, which setText() does not. That is how
            // typing can be told from a port the dialog fills in itself.
            QTest::keyClicks(page.port, c.typed);
        }
        QStringList shown;
        for (const char* k = c.kinds; *k; ++k) {
            page.serverType->setCurrentIndex(page.serverType->findText(kindText.at(*k)));
            shown << page.port->text();
        }
        EXPECT_EQ(shown.join(' '), c.shown);
        dlg.accept();
        ASSERT_EQ(dlg.result(), QDialog::Accepted);
        // The port shown last must also be the one written, whether it was typed or followed the
        // kind.
        EXPECT_EQ(QString::fromStdString(reread("alpha")->Get("port")), shown.last());
    }
}

TEST_F(ProfileDialogTest, ExtensionRowsAreWrittenAsShown) {
    auto profile = connectionProfile();
    CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
    CExtEditDialog& page = extensionPage(dlg);
    // The table can be edited only while the profile does not use the system's.
    page.useSystem->setChecked(false);
    const auto rows = page.rows->findItems("txt", Qt::MatchFixedString);
    // ASSERT, because front() below needs the row; a single match also shows that the extension is
    // listed once.
    ASSERT_EQ(rows.size(), 1);
    page.rows->setCurrentItem(rows.front());
    page.remove->click();
    page.extension->setText("md");
    // The mode is stored as its position plus one, so position 1 is written as "2"; the default
    // mode below works the same way.
    page.mode->setCurrentIndex(1);
    page.add->click();
    page.defaultMode->setCurrentIndex(1);
    dlg.accept();
    ASSERT_EQ(dlg.result(), QDialog::Accepted);

    auto saved = reread("alpha");
    // A removed row has to lose its key. An empty value left behind would come back as "" and fail
    // here.
    EXPECT_EQ(saved->Get("mode.txt", "<absent>"), "<absent>");
    EXPECT_EQ(saved->Get("mode.md"), "2");
    // The zip row was not touched, so rewriting the table must carry it over.
    EXPECT_EQ(saved->Get("mode.zip"), "1");
    EXPECT_EQ(saved->Get("default_mode"), "2");
    EXPECT_EQ(saved->Get("mode_use_system"), "0");
}

TEST_F(ProfileDialogTest, ExtensionsUsingSystemKeepOwnTable) {
    auto profile = connectionProfile();
    // An entry of the profile's own, which the system's table must hide but not erase.
    profile->Set("mode.abc", "2");
    profile->Set("mode_use_system", "0");
    CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
    extensionPage(dlg).useSystem->setChecked(true);
    EXPECT_FALSE(extensionPage(dlg).rows->isEnabled());
    dlg.accept();
    ASSERT_EQ(dlg.result(), QDialog::Accepted);
    auto saved = reread("alpha");
    // Ticking the box changes only this flag. The profile's own entries stay in the file and count
    // again once the box is cleared.
    EXPECT_EQ(saved->Get("mode_use_system"), "1");
    EXPECT_EQ(saved->Get("mode.abc"), "2");
}

TEST_F(ProfileDialogTest, SystemPageShowsAndWritesSystemKeys) {
    auto system = store->GetProfile("system", false);
    // RemoveKeys() takes a pattern, so the anchors keep a name from also matching longer keys.
    // With the keys gone, the page has to show its defaults.
    for (const char* key :
         {"default_action", "always_menu", "minimize_tray", "show_dropzone", "sound.ok_select"})
        system->RemoveKeys(std::string("^") + key + "$");
    {
        CServerConfigDlg dlg(*store, system, Storing::InMemory);
        auto& page = *static_cast<CSystemWideDialog*>(dlg.page(0));
        EXPECT_EQ(page.defaultAction->currentText(), "Append");
        EXPECT_TRUE(page.alwaysMenu->isChecked());
        EXPECT_FALSE(page.minimizeTray->isChecked());
        EXPECT_TRUE(page.showDropzone->isChecked());
        // Sound choice 0 needs neither a list entry nor a file, so the list beside it is disabled.
        EXPECT_EQ(page.success.choice->checkedId(), 0);
        EXPECT_FALSE(page.success.list->isEnabled());
    }
    // An unknown stored answer shows no choice and is left as it was.
    system->Set("default_action", "12345");
    CServerConfigDlg dlg(*store, system, Storing::SaveProfile);
    auto& page = *static_cast<CSystemWideDialog*>(dlg.page(0));
    // Position -1 means that nothing is selected; showing some known answer instead would
    // overwrite the stored one on OK.
    EXPECT_EQ(page.defaultAction->currentIndex(), -1);
    // Choice 2 plays a file, so the file box opens and the list stays closed; the button's id is
    // also the number stored as sound.fail_select.
    page.failure.choice->button(2)->click();
    EXPECT_TRUE(page.failure.file->isEnabled());
    EXPECT_FALSE(page.failure.list->isEnabled());
    page.failure.file->setText("/usr/share/sounds/fail.wav");
    page.hideSystem->setChecked(true);
    dlg.accept();
    ASSERT_EQ(dlg.result(), QDialog::Accepted);
    auto saved = reread("system");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Get("default_action"), "12345");
    EXPECT_EQ(saved->Get("sound.fail_select"), "2");
    EXPECT_EQ(saved->Get("sound.file_fail"), "/usr/share/sounds/fail.wav");
    EXPECT_EQ(saved->Get("hide_system"), "1");
    // This key was removed at the start of the test. OK writes what the page shows, so the default
    // becomes a stored value.
    EXPECT_EQ(saved->Get("always_menu"), "1");
    EXPECT_EQ(saved->Get("name"), "SYSTEM");
}

// The profile key's place is chosen on the system page, which says why
// schedules keep theirs in the file; OK moves it, and only when changed.
TEST_F(ProfileDialogTest, SystemPageOffersTheKeyringForTheProfileKey) {
    // Copied into a string below, because changing the environment may invalidate the pointer
    // getenv() gave. Without the variable the key's place is free to choose, which the first two
    // dialogs need.
    const char* given = std::getenv("TARN_KEY_FILE");
    const std::string keyFile = given ? given : "";
    ::unsetenv("TARN_KEY_FILE");
    std::vector<bool> moves;
    // A reference to the static hook, so assigning to it changes what the dialogs call; the copy
    // below keeps the real one.
    auto& mover = CSystemWideDialog::profileKeyMover();
    const auto realMover = mover;
    // Records the place asked for and moves nothing, so the test does not touch a real keyring.
    mover = [&](Configuration&, bool toKeyring, QWidget*) { moves.push_back(toKeyring); };
    auto system = store->GetProfile("system", false);
    {
        CServerConfigDlg dlg(*store, system, Storing::InMemory);
        auto& page = *static_cast<CSystemWideDialog*>(dlg.page(0));
        ASSERT_TRUE(page.profileKeyInKeyring->isEnabled());
        EXPECT_FALSE(page.profileKeyInKeyring->isChecked());
        const auto labels = page.findChildren<QLabel*>();
        // Looks through all labels on the page, so the note may move within the layout without
        // breaking the test.
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
            return l->text() == CSystemWideDialog::kKeyringNote;
        }));
        dlg.accept();
        EXPECT_TRUE(moves.empty()) << "unchanged: nothing moves";
    }
    {
        CServerConfigDlg dlg(*store, system, Storing::InMemory);
        // The mover is called even with Storing::InMemory: that setting concerns the profile's
        // values, not the place of the key.
        static_cast<CSystemWideDialog*>(dlg.page(0))->profileKeyInKeyring->setChecked(true);
        dlg.accept();
        EXPECT_EQ(moves, std::vector<bool>{true});
    }
    {
        ::setenv("TARN_KEY_FILE", (base / "keys").c_str(), 1);
        // The page reads TARN_KEY_FILE while it is being built. The variable can therefore be put
        // back right after this line, before the box is checked.
        CServerConfigDlg dlg(*store, system, Storing::InMemory);
        // An empty saved value stands for a variable that was not set, so it is removed again
        // rather than set to an empty text.
        keyFile.empty() ? ::unsetenv("TARN_KEY_FILE")
                        : ::setenv("TARN_KEY_FILE", keyFile.c_str(), 1);
        EXPECT_FALSE(static_cast<CSystemWideDialog*>(dlg.page(0))->profileKeyInKeyring->isEnabled())
            << "TARN_KEY_FILE keeps every key in its file";
    }
    // The recording hook refers to the local `moves`, so it must not outlive this test.
    mover = realMover;
}

TEST_F(ProfileDialogTest, EnterInABoxMeansOk) {
    // Keyboard use: Enter in a box beside a "..." button is OK, not "...".
    auto profile = connectionProfile();
    CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
    // Shown, because a widget takes the keyboard focus only in a visible window.
    dlg.show();
    // The key file box is disabled for other kinds and would ignore the key press.
    serverPage(dlg).serverType->setCurrentIndex(2);
    serverPage(dlg).keyFile->setFocus();
    serverPage(dlg).keyFile->setText("/k");
    // QDialog passes Return on to its default button, and push buttons in a dialog can take that
    // role when focus is near them. The "..." button must not, or this would open the file
    // chooser.
    QTest::keyClick(serverPage(dlg).keyFile, Qt::Key_Return);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(reread("alpha")->Get("keyfile"), "/k");
}

TEST_F(ProfileDialogTest, CancelLeavesTheProfile) {
    auto profile = connectionProfile();
    CServerConfigDlg dlg(*store, profile, Storing::SaveProfile);
    serverPage(dlg).server->setText("other.example");
    dlg.reject();
    // The widgets are copied to the profile only on accept(), so after Cancel even the object in
    // memory is unchanged.
    EXPECT_EQ(profile->Get("server"), "localhost");
}

// Not a check: leaves a picture of the dialog in the build folder
// ("profile-dialog.png") for people to look at.
TEST_F(ProfileDialogTest, GrabsAPicture) {
    CServerConfigDlg dlg(*store, connectionProfile(), Storing::InMemory);
    dlg.show();
    const QString file =
        QDir(QStringLiteral(TARN_UI_TEST_OUTPUT_DIR)).filePath("profile-dialog.png");
    // grab() renders the widget into a pixmap without needing a real screen. save() takes the
    // format from the file name and returns false if the picture cannot be written.
    EXPECT_TRUE(dlg.grab().save(file));
}

TEST(QuickConnectTest, HostTextGivesHostAndDirectory) {
    struct Case {
        const char* typed;
        const char* port;
        const char* host;
        const char* directory;
        int expectedPort;
    };
    const Case cases[] = {
        {"ftp://files.example/pub/files", "21", "files.example", "/pub/files", 21},
        {"files.example", "2121", "files.example", "", 2121},
        {"sftp://h\\dir\\sub", "22", "h", "\\dir\\sub", 22},
        {"a://b://c/d", "x", "b:", "//c/d", 21}, // only the first scheme goes
        {"host/", "0", "host", "/", 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto r = makeQuickConnectRequest(1, c.typed, c.port, "u", "p");
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.initialDirectory, c.directory);
        EXPECT_EQ(r.port, c.expectedPort);
    }
}

TEST(QuickConnectTest, UrlSchemeDecidesTheKind) {
    struct Case {
        int kind; // chosen in the list
        const char* typed;
        int connectType;
        const char* host;
        int port;
        const char* user;
        const char* password;
        const char* directory;
    };
    // The fields hold port 21, user "field" and password "fieldpw"; in the
    // anonymous row the user and password fields are empty.
    const Case cases[] = {
        {1, "ftps://h/pub", 4, "h", 990, "field", "fieldpw", "/pub"},
        {1, " sftp://ann:s3cret@h:2222/home/ann ", 3, "h", 2222, "ann", "s3cret", "/home/ann"},
        {3, "ftpes://ann@[::1]:2121", 2, "::1", 2121, "ann", "fieldpw", ""},
        {2, "ftp://h/my%20files", 1, "h", 21, "field", "fieldpw", "/my files"},
        {4, "ftp://h", 1, "h", 21, "anonymous", "", ""}, // no user anywhere: USER was empty
        {1, "smb://ann:pw@nas/share/dir", 0, "nas", 0, "ann", "pw", "smb://ann@nas/share/dir"},
        // The local kind takes nothing from the (disabled) host box.
        {0, "ftp://h/pub", 0, "", 21, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The expected user marks the row whose fields are to be empty, which saves a column in
        // the table.
        const bool fieldsEmpty = std::string_view(c.user) == "anonymous";
        const auto read = readQuickConnect(c.kind, c.typed, "21", fieldsEmpty ? "" : "field",
                                           fieldsEmpty ? "" : "fieldpw");
        // The result holds either the request or the text of a refusal; std::get on the wrong one
        // would throw, so the test stops here and prints the text.
        ASSERT_TRUE(std::holds_alternative<QuickConnectRequest>(read))
            << std::get<QString>(read).toStdString();
        const auto& r = std::get<QuickConnectRequest>(read);
        EXPECT_EQ(r.connectType, c.connectType);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.password, c.password);
        EXPECT_EQ(r.initialDirectory, c.directory);
    }
    // 99999 is above 65535, the highest port number, so the text is refused and does not fall back
    // to the port field.
    const auto refused = readQuickConnect(1, "sftp://ann:s3cret@h:99999/", "21", "", "");
    ASSERT_TRUE(std::holds_alternative<QString>(refused));
    EXPECT_TRUE(std::get<QString>(refused).contains("port"));
}

TEST(QuickConnectTest, HistoryPutsTheLastOnTop) {
    // The new text is trimmed and compared without regard to case: "  two " replaces "Two" and
    // goes on top in its new spelling. A blank text changes nothing. With a limit of 3, adding
    // "four" pushes out "three".
    const QStringList before{"one", "Two", "three"};
    EXPECT_EQ(updatedQuickConnectHistory(before, "  two ", 20),
              (QStringList{"two", "one", "three"}));
    EXPECT_EQ(updatedQuickConnectHistory(before, "   ", 20), before);
    EXPECT_EQ(updatedQuickConnectHistory(before, "four", 3), (QStringList{"four", "one", "Two"}));
}

// Runs the quick connect dialog on settings of its own, an INI file in a temporary folder, so
// neither the user's history nor that of another test is read or changed.
class QuickConnectDialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QTemporaryDir dir;
    // Built from `dir`, so it has to be declared after it.
    QSettings settings{dir.filePath("settings.ini"), QSettings::IniFormat};
};

TEST_F(QuickConnectDialogTest, KindChoosesFieldsAndPort) {
    CQuickConnect dlg(settings);
    EXPECT_EQ(dlg.kind->currentText(), "Local");
    EXPECT_FALSE(dlg.host->isEnabled());
    EXPECT_FALSE(dlg.password->isEnabled());
    EXPECT_EQ(dlg.password->echoMode(), QLineEdit::Password);
    // This list does contain the local kind, so its positions equal the connect types; on the
    // profile's server page they are one lower.
    dlg.kind->setCurrentIndex(3);
    EXPECT_TRUE(dlg.host->isEnabled());
    EXPECT_EQ(dlg.port->text(), "22");
    dlg.kind->setCurrentIndex(2);
    // The port box follows each choice: 22 for SFTP, back to 21, then 990 for implicit TLS.
    EXPECT_EQ(dlg.port->text(), "21");
    dlg.kind->setCurrentIndex(4);
    EXPECT_EQ(dlg.kind->currentText(), "FTP over implicit TLS");
    EXPECT_EQ(dlg.port->text(), "990");
}

TEST_F(QuickConnectDialogTest, UrlPasswordIsKeptOutOfTheHistory) {
    std::vector<QString> warnings;
    // Gathers the warnings so that their text can be searched for the password and no message box
    // waits for an answer.
    CQuickConnect::warner() = [&](QWidget*, const QString& text) { warnings.push_back(text); };
    {
        CQuickConnect dlg(settings);
        dlg.kind->setCurrentIndex(1);
        // The "?x" makes the URL unacceptable, so the password has to be kept out of the refusal
        // as well as out of the history.
        dlg.host->setEditText("sftp://ann:s3cret@h/pub?x");
        dlg.accept();
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_FALSE(warnings.front().contains("s3cret"));

        // After a refusal the same dialog goes on, and corrected text can be accepted.
        dlg.host->setEditText("sftp://ann:s3cret@h/pub");
        dlg.accept();
        ASSERT_EQ(dlg.result(), QDialog::Accepted);
        // The request still carries the password; only what is stored leaves it out.
        EXPECT_EQ(dlg.request().password, "s3cret");
        EXPECT_EQ(dlg.request().connectType, 3);
    }
    CQuickConnect::warner() = [](QWidget*, const QString&) {};
    // Forces the settings to disk, because the next check reads the file itself.
    settings.sync();
    QFile file(settings.fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Searching the raw file covers every key in it, including ones this test does not name.
    EXPECT_FALSE(file.readAll().contains("s3cret"));
    settings.beginGroup("Settings");
    EXPECT_EQ(settings.value("QuickConnectHistory0").toString(), "sftp://ann@h/pub");
    // The last text has a key of its own beside the numbered list, so it needs the same stripping;
    // the user name stays in both.
    EXPECT_EQ(settings.value("QuickConnectHistory").toString(), "sftp://ann@h/pub");
    settings.endGroup();
}

TEST_F(QuickConnectDialogTest, HistoryIsReadAndWritten) {
    settings.beginGroup("Settings");
    // Two entries more than the dialog reads, so that there are some left over to clean up.
    for (int i = 0; i < 12; ++i)
        settings.setValue(QString("QuickConnectHistory%1").arg(i), QString("host%1").arg(i));
    // The upper case shows that the last text is matched to the list without regard to case: it
    // selects "host3" at position 3.
    settings.setValue("QuickConnectHistory", "HOST3");
    settings.endGroup();
    {
        CQuickConnect dlg(settings);
        ASSERT_EQ(dlg.host->count(), 10); // at most ten are read
        EXPECT_EQ(dlg.host->currentIndex(), 3);
        dlg.kind->setCurrentIndex(1);
        dlg.host->setEditText(" ftp://host5/pub ");
        dlg.user->setText("ann");
        dlg.accept();
        const auto r = dlg.request();
        EXPECT_EQ(r.host, "host5");
        EXPECT_EQ(r.initialDirectory, "/pub");
        EXPECT_EQ(r.connectType, 1);
        EXPECT_EQ(r.user, "ann");
    }
    settings.beginGroup("Settings");
    EXPECT_EQ(settings.value("QuickConnectHistory0").toString(), "ftp://host5/pub");
    // The new text takes place 0 and the ten entries read move down by one, so host0 is now at 1
    // and host9 at 10, where host10 was before.
    EXPECT_EQ(settings.value("QuickConnectHistory1").toString(), "host0");
    EXPECT_EQ(settings.value("QuickConnectHistory10").toString(), "host9");
    // The entries beyond the ten read are stale and go.
    EXPECT_FALSE(settings.contains("QuickConnectHistory11"));
    // The numbered entry is trimmed, while this key keeps the text as it was typed, blanks
    // included.
    EXPECT_EQ(settings.value("QuickConnectHistory").toString(), " ftp://host5/pub ");
    settings.endGroup();
}

class ProfileListTest : public ProfileDialogTest {};

// Joins the two columns of each row, the kind's label and the profile's name, so that a whole list
// can be compared at once.
QStringList rows(const CProfileListDialog& dlg) {
    QStringList out;
    for (int i = 0; i < dlg.list->topLevelItemCount(); ++i)
        out << dlg.list->topLevelItem(i)->text(0) + " " + dlg.list->topLevelItem(i)->text(1);
    return out;
}

TEST_F(ProfileListTest, ModesListAndLabelDifferently) {
    auto sftp = connectionProfile();
    sftp->Set("connect_type", "3");
    auto noType = store->CreateNewProfile();
    noType->Set("name", "beta");
    // A profile without a stored kind has to be listed as FTP.
    noType->RemoveKeys("^connect_type$");
    ASSERT_TRUE(store->AddProfile(*noType));
    auto implicitTls = store->CreateNewProfile();
    implicitTls->Set("name", "gamma");
    implicitTls->Set("connect_type", "4"); // was listed as the system profile
    ASSERT_TRUE(store->AddProfile(*implicitTls));

    CProfileListDialog select(*store, false);
    // Without organizing, the system profile is left out of the list, as it is not one to connect
    // with.
    EXPECT_EQ(rows(select), (QStringList{"SFTP alpha", "FTP beta", "FTPS gamma"}));
    // The first row is selected at opening, so OK has a name to give without a click.
    EXPECT_EQ(select.selectedName(), "alpha");
    EXPECT_TRUE(select.addButton->isHidden());
    EXPECT_EQ(select.selectButton->text(), "&Select");

    CProfileListDialog organize(*store, true);
    EXPECT_TRUE(rows(organize).contains("SYS SYSTEM"));
    EXPECT_FALSE(organize.connectButton->isHidden());
    EXPECT_EQ(organize.selectButton->text(), "OK");
}

TEST_F(ProfileListTest, AddEditDeleteGoThroughTheStore) {
    CProfileListDialog dlg(*store, true);
    // Takes the place of running the dialog modally, which would wait for a user: it fills in the
    // page, accepts and hands back the result that addNew() acts on.
    dlg.hooks().runProfileDialog = [](CServerConfigDlg& profileDlg) {
        static_cast<CServerConfigDialog*>(profileDlg.page(0))->name->setText("gamma");
        static_cast<CServerConfigDialog*>(profileDlg.page(0))->server->setText("g.example");
        profileDlg.accept();
        return profileDlg.result();
    };
    dlg.addNew();
    EXPECT_TRUE(rows(dlg).contains("FTP gamma"));
    ASSERT_TRUE(reread("gamma"));
    EXPECT_EQ(reread("gamma")->Get("server"), "g.example");

    QStringList asked;
    // Answers yes to everything, so a profile that survives was kept by the dialog's own rule and
    // not by the answer.
    dlg.hooks().confirm = [&](QWidget*, const QString& text) {
        asked << text;
        return true;
    };
    // The system profile is refused without a question.
    dlg.list->setCurrentItem(dlg.list->findItems("SYSTEM", Qt::MatchExactly, 1).front());
    // The system profile holds the defaults other profiles refer to, so it has to survive this
    // call.
    dlg.deleteSelected();
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(store->GetProfile("SYSTEM", false));

    dlg.list->setCurrentItem(dlg.list->findItems("gamma", Qt::MatchExactly, 1).front());
    dlg.deleteSelected();
    // The whole list is compared, so this also checks that just one question was asked.
    EXPECT_EQ(asked, QStringList{"Do you really want to delete profile gamma?"});
    EXPECT_FALSE(rows(dlg).contains("FTP gamma"));
    // Deleting must remove the profile from disk too, or it would return at the next start.
    EXPECT_FALSE(reread("gamma"));
}

TEST_F(ProfileListTest, ConnectHandsOverTheName) {
    connectionProfile();
    CProfileListDialog dlg(*store, true);
    std::string connected;
    // The hook gets the name only, and whoever connects looks up the profile by it.
    dlg.hooks().connect = [&](const std::string& name) { connected = name; };
    dlg.list->setCurrentItem(dlg.list->findItems("alpha", Qt::MatchExactly, 1).front());
    dlg.connectSelected();
    EXPECT_EQ(connected, "alpha");
    // Connecting is not the same as OK: the result stays Rejected, so a caller that waits for
    // Accepted does not take it for a selection.
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

} // namespace
} // namespace tarn::ui
