// The main and connection windows' dialog commands, run offscreen on a
// store of their own: each opens its dialog, and what the dialog accepted is
// read back from the profile files. The questions a connection asks the
// user: a TLS certificate that fails verification, an SSH host key.

#include "config/Configuration.h"
#include "config/Keys.h"
#include "tests/ftp/FtpSession.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"
#include "ui/CertificateQuestions.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/HostKeyQuestions.h"
#include "ui/MainFrame.h"
#include "ui/ProfileSaver.h"
#include "ui/RemoteView.h"
#include "ui/dialogs/ConfigPages.h"
#include "ui/dialogs/ProfileListDialog.h"
#include "ui/dialogs/QuickConnect.h"
#include "ui/dialogs/ServerConfigDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace tarn::ui {
namespace {

using test::processEventsUntil;

// Answers every dialog with the next function of a script; a dialog with
// no answer left is cancelled and counted.
class ScriptedHandlers : public DefaultCommandHandlers {
public:
    using DefaultCommandHandlers::DefaultCommandHandlers;

    // Answers are used from the front, one per dialog, so they must be pushed in the order the
    // dialogs open and before the command that opens the first one is triggered.
    std::vector<std::function<int(QDialog&)>> answers;
    std::vector<std::string> opened; // the dialogs' class names, in order
    std::vector<std::string> told;

protected:
    int runDialog(QDialog& dialog) override {
        // The name is recorded before the script is consulted, so a cancelled dialog is listed
        // too. typeid on the reference gives the dialog's real class, in the compiler's own
        // spelling.
        opened.push_back(typeid(dialog).name());
        if (answers.empty())
            return QDialog::Rejected;
        // The answer leaves the script before it runs, because it may open a further dialog and
        // come back in here. In OrganizeProfilesEditsAndConnects the list's answer pushes one for
        // the profile dialog and clicks Edit: the nested call must find that new answer at the
        // front, and the push may move the vector's storage while the outer answer is still
        // running.
        auto answer = std::move(answers.front());
        answers.erase(answers.begin());
        return answer(dialog);
    }
    void tell(QWidget*, const std::string& text) override { told.push_back(text); }
};

// Accepts a dialog the way its OK button does, giving the result.
int accept(QDialog& dialog) {
    // accept() is virtual and a dialog may decline to close, so the result is read back instead of
    // being taken for Accepted.
    dialog.accept();
    return dialog.result();
}

// Both casts are unchecked: the dialog must be a CServerConfigDlg whose page 0 is the server page.
// The system configuration uses the same dialog class with a CSystemWideDialog there, so it must
// not come through here.
CServerConfigDialog& serverPage(QDialog& dialog) {
    return *static_cast<CServerConfigDialog*>(static_cast<CServerConfigDlg&>(dialog).page(0));
}

void selectRow(CProfileListDialog& list, const QString& name) {
    // Names are looked up in column 1 and must match exactly one row. A failed ASSERT leaves only
    // this helper; the calling script goes on with whatever row was current.
    const auto rows = list.list->findItems(name, Qt::MatchExactly, 1);
    ASSERT_EQ(rows.size(), 1) << name.toStdString();
    list.list->setCurrentItem(rows.front());
}

// Gives each test a main window on a profile store and settings file in a temporary directory. The
// frame is handed references to the store and the handlers, so it is declared after both and
// TearDown destroys it first.
class DialogCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = dir.path().toStdString();
        store = std::make_unique<Configuration>(base, base / "keys");
        settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
        handlers = std::make_unique<ScriptedHandlers>(store.get(), settings.get());
        frame = std::make_unique<CMainFrame>(*store, *handlers);
        // The warner belongs to the class, not to one dialog, and this one captures the fixture.
        // TearDown has to put another in its place before the fixture is gone, or a later warning
        // would write into a dead object.
        CServerConfigDlg::warner() = [this](QWidget*, const QString& text) {
            warnings.push_back(text.toStdString());
        };
    }
    void TearDown() override {
        CServerConfigDlg::warner() = [](QWidget*, const QString&) {};
        // The windows' views save their profiles on a writer thread as they
        // close: done before the store goes.
        frame.reset();
        ProfileSaver::instance().flush();
    }

    // The profile as a fresh store reads it from its file.
    Ref<ServerConfiguration> reread(const std::string& name) {
        // A second Configuration on the same directories knows only what is on disk. A change held
        // just in the test's store therefore shows up here as a missing profile or an old value,
        // which is what the tests rely on to tell saved from unsaved.
        Configuration again(base, base / "keys");
        return again.GetProfile(name, false);
    }

    void addProfile(const std::string& name, const std::string& server) {
        auto profile = store->CreateNewProfile();
        profile->Set(keys::kName.name, name);
        profile->Set(keys::kServer.name, server);
        profile->Set(keys::kPort.name, "1"); // nothing listens: the window stays unconnected
        ASSERT_TRUE(store->AddProfile(*profile));
    }

    int windows() const { return static_cast<int>(frame->mdiArea()->subWindowList().size()); }

    QTemporaryDir dir;
    std::filesystem::path base;
    std::unique_ptr<Configuration> store;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<ScriptedHandlers> handlers;
    std::unique_ptr<CMainFrame> frame;
    std::vector<std::string> warnings;
};

TEST_F(DialogCommandsTest, NewProfileIsStoredUnderAUniqueNameAndOpened) {
    // This takes the name the dialog will propose. The script below fills in server and port but
    // leaves the name alone, so the default "New profile" collides and is stored as "New profile-
    // new version".
    addProfile("New profile", "127.0.0.1");
    handlers->answers.push_back([](QDialog& d) {
        EXPECT_NE(dynamic_cast<CServerConfigDlg*>(&d), nullptr);
        serverPage(d).server->setText("127.0.0.1");
        serverPage(d).port->setText("1");
        return accept(d);
    });
    frame->command(cmd::NewProfile)->trigger();

    const auto stored = reread("New profile- new version");
    ASSERT_TRUE(stored) << "the second \"New profile\" is renamed, not written over the first";
    EXPECT_EQ(stored->Get(keys::kServer.name), "127.0.0.1");
    EXPECT_EQ(windows(), 1);
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    // Cancelled, nothing is stored and no window opens.
    frame->command(cmd::NewProfile)->trigger();
    // The script's one answer went to the first dialog, so runDialog rejected this one. The window
    // count is still 1, from the first.
    EXPECT_FALSE(reread("New profile- new version- new version"));
    EXPECT_EQ(windows(), 1);
}

TEST_F(DialogCommandsTest, OrganizeProfilesEditsAndConnects) {
    addProfile("alpha", "127.0.0.1");
    handlers->answers.push_back([this](QDialog& d) {
        auto& list = dynamic_cast<CProfileListDialog&>(d);
        // isHidden() tells whether the button itself was hidden. The script gets the dialog before
        // it is on screen, when isVisible() would be false for a button that is meant to show as
        // well.
        EXPECT_FALSE(list.connectButton->isHidden()) << "organizing shows Connect";
        selectRow(list, "alpha");
        // "&Edit" opens the profile dialog through the same handlers.
        handlers->answers.push_back([](QDialog& profile) {
            serverPage(profile).server->setText("localhost");
            return accept(profile);
        });
        list.editButton->click();
        // The click on Edit returns only after the nested profile dialog has been answered. The
        // row is chosen again so that Connect doesn't depend on the edit having kept the current
        // row.
        selectRow(list, "alpha");
        list.connectButton->click();
        // The button is expected to close the dialog, so its result is passed on without calling
        // accept() here. A button that did nothing would leave the result at Rejected, and the
        // window count below would fail.
        return list.result();
    });
    frame->command(cmd::OrganizeProfiles)->trigger();

    EXPECT_EQ(reread("alpha")->Get(keys::kServer.name), "localhost");
    EXPECT_EQ(windows(), 1) << "Connect opened a window";
    ASSERT_FALSE(frame->recentActions().isEmpty());
    // The entry's text is a digit with a mnemonic followed by the profile's name, and the newest
    // connection comes first.
    EXPECT_EQ(frame->recentActions().front()->text().toStdString(), "&1 alpha");
}

TEST_F(DialogCommandsTest, OpenProfileConnectsToTheChosenProfile) {
    addProfile("alpha", "127.0.0.1");
    addProfile("beta", "localhost");
    handlers->answers.push_back([](QDialog& d) {
        auto& list = dynamic_cast<CProfileListDialog&>(d);
        EXPECT_TRUE(list.connectButton->isHidden());
        EXPECT_TRUE(list.list->findItems("SYS", Qt::MatchExactly, 0).isEmpty())
            << "the system profile is listed only when organizing";
        // With two profiles stored, picking "beta" shows that the chosen row counts: a dialog that
        // fell back to the first one would give "alpha" in the check on the window's connection.
        selectRow(list, "beta");
        list.selectButton->click();
        return list.result();
    });
    frame->command(cmd::OpenProfile)->trigger();
    ASSERT_EQ(windows(), 1);
    auto* window = dynamic_cast<CChildFrame*>(frame->mdiArea()->subWindowList().front()->widget());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->remoteView().connection()->profile()->Get(keys::kName.name), "beta");

    frame->command(cmd::OpenProfile)->trigger(); // cancelled
    EXPECT_EQ(windows(), 1);
}

TEST_F(DialogCommandsTest, SystemConfigurationIsSaved) {
    handlers->answers.push_back([](QDialog& d) {
        // Page 0 is a CSystemWideDialog here, so serverPage() can't be used; its cast would give a
        // pointer of the wrong type.
        auto& page = *static_cast<CSystemWideDialog*>(static_cast<CServerConfigDlg&>(d).page(0));
        // One box is set and the other cleared, so both stored forms are covered: "1" for on and
        // "0" for off.
        page.minimizeTray->setChecked(true);
        page.showDropzone->setChecked(false);
        return accept(d);
    });
    frame->command(cmd::SystemConfiguration)->trigger();
    // The system settings are read back like a profile, under the reserved name kSystem.
    const auto system = reread(std::string(keys::kSystem));
    ASSERT_TRUE(system);
    EXPECT_EQ(system->Get(keys::kMinimizeTray.name), "1");
    EXPECT_EQ(system->Get(keys::kShowDropzone.name), "0");
}

TEST_F(DialogCommandsTest, QuickConnectHandsBackTheDialogsRequestAndKeepsTheHistory) {
    handlers->answers.push_back([](QDialog& d) {
        auto& quick = dynamic_cast<CQuickConnect&>(d);
        // Choosing the kind fills in the port at once, before a host is typed. Index 3 gives port
        // 22 and comes back as connectType 3.
        quick.kind->setCurrentIndex(3);
        EXPECT_EQ(quick.port->text(), "22");
        quick.host->setEditText("sftp://example.org/pub/files");
        quick.user->setText("me");
        return accept(d);
    });
    // The handler is called directly and not through the main window's command, so the request can
    // be looked at by itself and no connection to the host is started.
    const auto request = handlers->quickConnect(frame.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->connectType, 3);
    EXPECT_EQ(request->host, "example.org");
    EXPECT_EQ(request->initialDirectory, "/pub/files");
    EXPECT_EQ(request->port, 22);
    EXPECT_EQ(request->user, "me");
    // This is the same QSettings object the handlers use, and an open group is put in front of
    // every key. It has to be closed again before the second quickConnect() call below, whose keys
    // would otherwise land under this group.
    settings->beginGroup("Settings");
    EXPECT_EQ(settings->value("QuickConnectHistory0").toString(), "sftp://example.org/pub/files");
    settings->endGroup();

    EXPECT_FALSE(handlers->quickConnect(frame.get())) << "cancelled";
}

// Connection configuration and Save current profile act on the window's
// remote profile: a quick connection's temporary one here.
class ConnectionProfileTest : public DialogCommandsTest {
protected:
    // Opens a window whose connection has only a temporary profile, made from the request and not
    // stored in a file. Callers check the result for null before they use it.
    CChildFrame* quickWindow() {
        QuickConnectRequest r;
        r.host = "127.0.0.1";
        r.port = 1;
        r.user = "anonymous";
        r.connectType = 1;
        return frame->NewQuickConnection(r);
    }
};

TEST_F(ConnectionProfileTest, SaveCurrentProfileStoresTheTemporaryProfileUnderAFreeName) {
    addProfile("here", "localhost");
    CChildFrame* w = quickWindow();
    ASSERT_NE(w, nullptr);
    // The enabled states are brought up to date by this call, so it comes before each check of
    // them: here to find Save enabled for the temporary profile, and below to find it disabled
    // once the profile is stored.
    w->updateCommandStates();
    ASSERT_TRUE(w->commandAction(cmd::SaveCurrentProfile)->isEnabled());
    handlers->answers.push_back([](QDialog& d) {
        serverPage(d).name->setText("here");
        return accept(d);
    });
    w->commandAction(cmd::SaveCurrentProfile)->trigger();

    const auto stored = reread("here- new version");
    ASSERT_TRUE(stored) << "written at once, beside the profile it was named like";
    EXPECT_EQ(stored->Get(keys::kServer.name), "127.0.0.1");
    EXPECT_EQ(reread("here")->Get(keys::kServer.name), "localhost");
    w->updateCommandStates();
    EXPECT_FALSE(w->commandAction(cmd::SaveCurrentProfile)->isEnabled()) << "no longer temporary";

    // Now stored, the profile is edited in place and rewritten.
    handlers->answers.push_back([](QDialog& d) {
        serverPage(d).comment->setPlainText("edited");
        return accept(d);
    });
    w->commandAction(cmd::ConnectionConfiguration)->trigger();
    // The name stays "here- new version" with no further suffix: an edited profile does not
    // collide with itself.
    EXPECT_EQ(reread("here- new version")->Get(keys::kComment.name), "edited");
}

TEST_F(ConnectionProfileTest, ConnectionConfigurationOfATemporaryProfileWritesNoFile) {
    CChildFrame* w = quickWindow();
    ASSERT_NE(w, nullptr);
    handlers->answers.push_back([](QDialog& d) {
        serverPage(d).name->setText("passing");
        serverPage(d).port->setText("2121");
        return accept(d);
    });
    w->commandAction(cmd::ConnectionConfiguration)->trigger();
    // Both halves matter: no file appears under the new name, yet the window's live connection
    // already has the new port, 2121 in place of 1.
    EXPECT_FALSE(reread("passing"));
    EXPECT_EQ(w->remoteView().connection()->profile()->Get(keys::kPort.name), "2121");
}

// The accelerators of the main and connection windows, and every command
// in the menu bar, where the keyboard reaches it.
class KeyboardTest : public DialogCommandsTest {
protected:
    // Gathers the actions of a menu and, by recursion, of its submenus. The action that opens a
    // submenu is put in the set as well, and one that appears in several menus is kept once.
    static void collect(const QList<QAction*>& actions, std::set<QAction*>& out) {
        for (QAction* a : actions) {
            out.insert(a);
            if (a->menu())
                collect(a->menu()->actions(), out);
        }
    }
};

TEST_F(KeyboardTest, AcceleratorsAndMenusReachEveryCommand) {
    frame->show();
    // Qt delivers a window's shortcuts only while that window is active. Offscreen nothing
    // activates it by itself, so this call and setActiveSubWindow() below do so before keys are
    // sent.
    QApplication::setActiveWindow(frame.get());
    QuickConnectRequest local;
    // Type 0 needs no server: the remote pane then lists this machine's files, which is why the
    // test can later send it to a directory it made under the temporary path.
    local.connectType = 0;
    CChildFrame* w = frame->NewQuickConnection(local);
    ASSERT_NE(w, nullptr);
    frame->mdiArea()->setActiveSubWindow(frame->mdiArea()->subWindowList().front());

    // The same letter serves both panes, with Ctrl for the remote one and Alt for the local: D
    // deletes, R renames, S searches, T creates a directory. Copy is the exception, with Ctrl+Y
    // for remote and Alt+C for local.
    const std::pair<int, QKeySequence> windowKeys[] = {
        {cmd::RemoteCopy, QKeySequence(Qt::CTRL | Qt::Key_Y)},
        {cmd::RemoteDelete, QKeySequence(Qt::CTRL | Qt::Key_D)},
        {cmd::RemoteRename, QKeySequence(Qt::CTRL | Qt::Key_R)},
        {cmd::RemoteSearch, QKeySequence(Qt::CTRL | Qt::Key_S)},
        {cmd::Chmod, QKeySequence(Qt::CTRL | Qt::Key_M)},
        {cmd::RemoteCreateDirectory, QKeySequence(Qt::CTRL | Qt::Key_T)},
        {cmd::LocalCopy, QKeySequence(Qt::ALT | Qt::Key_C)},
        {cmd::LocalDelete, QKeySequence(Qt::ALT | Qt::Key_D)},
        {cmd::LocalRename, QKeySequence(Qt::ALT | Qt::Key_R)},
        {cmd::LocalSearch, QKeySequence(Qt::ALT | Qt::Key_S)},
        {cmd::LocalCreateDirectory, QKeySequence(Qt::ALT | Qt::Key_T)},
        {cmd::Disconnect, QKeySequence(Qt::CTRL | Qt::Key_I)},
        {cmd::Reconnect, QKeySequence(Qt::CTRL | Qt::Key_E)},
        {cmd::NextPane, QKeySequence(Qt::Key_F6)},
        {cmd::PreviousPane, QKeySequence(Qt::SHIFT | Qt::Key_F6)},
    };
    for (const auto& [id, key] : windowKeys)
        EXPECT_EQ(w->commandAction(id)->shortcut(), key) << id;
    const std::pair<int, QKeySequence> mainKeys[] = {
        {cmd::QuickConnect, QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {cmd::NewProfile, QKeySequence(Qt::CTRL | Qt::Key_N)},
        {cmd::OpenProfile, QKeySequence(Qt::CTRL | Qt::Key_O)},
        {cmd::OrganizeProfiles, QKeySequence(Qt::CTRL | Qt::Key_Z)},
    };
    for (const auto& [id, key] : mainKeys)
        EXPECT_EQ(frame->command(id)->shortcut(), key) << id;

    std::set<QAction*> inMenus;
    collect(frame->menuBar()->actions(), inMenus);
    // These are the window's commands that the accelerator table above does not list; those in the
    // table are appended below, so a command belongs in one of the two places.
    std::vector<int> windowCommands{cmd::Close,
                                    cmd::Cancel,
                                    cmd::Binary,
                                    cmd::Ascii,
                                    cmd::Auto,
                                    cmd::CustomCommand,
                                    cmd::RemoteSynchronize,
                                    cmd::RemoteRefresh,
                                    cmd::RemoteUnsorted,
                                    cmd::RemoteSaveList,
                                    cmd::LocalSynchronize,
                                    cmd::LocalRefresh,
                                    cmd::LocalUnsorted,
                                    cmd::Explorer,
                                    cmd::LocalSaveList,
                                    cmd::ConnectionConfiguration,
                                    cmd::SaveCurrentProfile,
                                    cmd::ExportLog,
                                    cmd::ClearLog};
    // Each side has five schedule commands with consecutive ids, First + 0 to First + 4.
    for (int i = 0; i < 5; ++i) {
        windowCommands.push_back(cmd::RemoteScheduleFirst + i);
        windowCommands.push_back(cmd::LocalScheduleFirst + i);
    }
    for (const auto& [id, key] : windowKeys)
        if (id != cmd::NextPane && id != cmd::PreviousPane)
            windowCommands.push_back(id);
    // The set holds pointers, so the main window's menu bar must contain the very action the
    // connection window uses. A separate menu entry with the same text would not count.
    for (int id : windowCommands)
        EXPECT_TRUE(inMenus.count(w->commandAction(id))) << "not in a menu: " << id;
    for (int id : {cmd::QuickConnect, cmd::NewProfile, cmd::OpenProfile, cmd::OrganizeProfiles,
                   cmd::EditDropZones, cmd::SystemConfiguration, cmd::Exit, cmd::About,
                   cmd::Scheduler, cmd::Cascade, cmd::Tile, cmd::ArrangeIcons})
        EXPECT_TRUE(inMenus.count(frame->command(id))) << "not in a menu: " << id;
    // Every top-level title needs a mnemonic to be reachable by keyboard, except "Transfer", which
    // the test lets pass without one.
    for (QAction* a : frame->menuBar()->actions())
        EXPECT_TRUE(a->text().contains('&') || a->text() == "Transfer")
            << "no mnemonic: " << a->text().toStdString();

    // Ctrl+Y copies the remote selection, and so does Ctrl+C in the list.
    CRemoteView& remote = w->remoteView();
    const std::filesystem::path files = base / "files";
    std::filesystem::create_directories(files);
    std::ofstream(files / "a.txt") << "a";
    // The first listing has to arrive before the pane is sent elsewhere. Listings come in through
    // the event loop, so the test runs it until rows appear, for at most 20 seconds.
    ASSERT_TRUE(processEventsUntil([&] { return remote.model().rowCount() > 0; }, 20000));
    remote.ChangeDirectoryTo(files.string());
    ASSERT_TRUE(processEventsUntil([&] { return remote.model().rowCount() > 1; }, 20000));
    remote.list()->setFocus();
    remote.list()->selectionModel()->select(remote.model().index(1, 0),
                                            QItemSelectionModel::ClearAndSelect |
                                                QItemSelectionModel::Rows);
    w->updateCommandStates();
    QTest::keyClick(remote.list(), Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(remote.list(), Qt::Key_Y, Qt::ControlModifier);
    // Two messages mean that each key press reached the copy command once. They arrive through the
    // overridden tell(), so no message box blocks the test.
    ASSERT_EQ(handlers->told.size(), 2u);
    for (const std::string& told : handlers->told)
        EXPECT_EQ(told, "Copy is not available yet in this version of Tarn.");
}

// A server whose certificate nobody vouches for, asked about through the
// windows' question box.
class CertificateQuestionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        ASSERT_TRUE(server.started()) << server.output();
        owner.show();
        installCertificatePrompter(&owner);
    }
    // Removal takes no argument because the prompter is shared by the whole process. It was given
    // this fixture's owner widget, so it has to go before that widget does.
    void TearDown() override { removeCertificatePrompter(); }

    // Called while the server member is being initialized, so it may use only members declared
    // before the server, such as certs.
    test::VsftpdOptions options() {
        test::VsftpdOptions o;
        o.tls = true;
        o.certificateFile = certs.strangerCert;
        o.keyFile = certs.strangerKey;
        return o;
    }

    // The profile is made from these values and is not stored yet; a test that needs it on disk
    // adds it itself. Connect type 2 is the one that sends AUTH TLS.
    std::unique_ptr<test::FtpSession> session(const std::string& name) {
        auto s = std::make_unique<test::FtpSession>(
            std::map<std::string, std::string>{{"name", name},
                                               {"server", "127.0.0.1"},
                                               {"port", std::to_string(server.port)},
                                               {"user", "anonymous"},
                                               {"password", "tarn@example.org"},
                                               {"connect_type", "2"}});
        return s;
    }

    // The question box once it is up; null after the deadline.
    static QMessageBox* questionBox() {
        // Runs the event loop while it looks, since the box opens only as the login proceeds.
        // Visibility is checked along with the name because a box that was answered may still
        // exist for a while after it closed.
        QMessageBox* found = nullptr;
        processEventsUntil(
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->objectName() == "certificateQuestion" && w->isVisible())
                        found = static_cast<QMessageBox*>(w);
                return found != nullptr;
            },
            20000);
        return found;
    }

    static void click(QMessageBox& box, const char* text) {
        for (QAbstractButton* b : box.buttons())
            if (b->text() == text) {
                // The loop is left right after the click, which may close the box and destroy the
                // buttons being walked over.
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << text;
    }

    // Reads the files of the process-wide store, to which these tests add the sessions' profiles,
    // unlike the window tests, which have a store of their own.
    static Ref<ServerConfiguration> reread(const std::string& name) {
        Configuration& store = Configuration::Instance();
        Configuration again(store.BaseDirectory(), store.BaseDirectory() / "keys");
        return again.GetProfile(name, false);
    }

    // The order of these members matters. The certificates must exist before the trust file and
    // the server options name their paths. Only the CA is trusted while the server presents the
    // stranger's certificate, so verification fails and the question comes up.
    test::TestCertificates certs;
    test::ScopedCertFile trust{certs.caCert};
    test::VsftpdServer server{options()};
    QWidget owner;
};

TEST_F(CertificateQuestionTest, TheAnswerDecidesTheConnectAndWhatIsStored) {
    struct Case {
        const char* button;
        const char* name;
        bool connects;
        bool stored;
    };
    // Each answer has a profile of its own, so the trust that "always" writes to the second cannot
    // answer for the third. Only that answer leaves the fingerprint in the file; "once" connects
    // without a trace.
    const Case cases[] = {{kTrustOnceText, "cert once", true, false},
                          {kTrustAlwaysText, "cert always", true, true},
                          {kRefuseText, "cert no", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        const std::string name = c.name;
        auto s = session(name);
        // The profile is on disk before the question, so all three cases have a file to read back,
        // and a missing fingerprint means it was not stored and not that there was no profile.
        ASSERT_TRUE(Configuration::Instance().AddProfile(*s->profile));
        ASSERT_TRUE(s->connection->Connect());
        // rfind with position 0 tests for a prefix, so any way the connect ended is accepted here.
        // The certificate comes into play only in Login, which starts TLS.
        ASSERT_EQ(s->outcome(OperationCode::Connect).rfind("ftp:end:", 0), 0u);
        ASSERT_TRUE(s->connection->Login());
        QMessageBox* box = questionBox();
        ASSERT_NE(box, nullptr) << "the login asks instead of failing";
        const std::string text = box->text().toStdString();
        EXPECT_NE(text.find("Subject: CN = localhost"), std::string::npos) << text;
        EXPECT_NE(text.find("Issuer: CN = localhost"), std::string::npos) << text;
        EXPECT_NE(text.find("Valid from "), std::string::npos) << text;
        const std::size_t at = text.find("SHA-256 fingerprint:\n");
        ASSERT_NE(at, std::string::npos) << text;
        // The label is 21 characters long with its line break: 7 for "SHA-256", a space, 12 for
        // "fingerprint:" and the newline. The 95 that follow are the 32 bytes of a SHA-256 hash as
        // two hex digits each, 64, with 31 separators between them.
        const std::string fingerprint = text.substr(at + 21, 95);
        EXPECT_FALSE(s->has("ftp:end:4")) << "nothing goes on while the question is open";

        click(*box, c.button);
        const std::string outcome = s->outcome(OperationCode::Login, 20000);
        if (c.connects) {
            EXPECT_EQ(outcome, "ftp:end:4:0");
            EXPECT_TRUE(s->connection->isSecured());
        } else {
            EXPECT_NE(outcome.find("the server's certificate was not trusted"), std::string::npos)
                << outcome;
            EXPECT_NE(outcome.find(fingerprint), std::string::npos) << outcome;
            // AUTH TLS is the only command sent, so neither the user name nor the password left
            // before the certificate was refused.
            EXPECT_EQ(s->sentLines(), (std::vector<std::string>{"AUTH TLS"}));
        }
        const auto stored = reread(name);
        ASSERT_TRUE(stored);
        const std::string trusted = stored->Get(keys::kConnectTrustedCertificates.name);
        // The setting may hold more than one fingerprint, so the test searches in it. For "once"
        // and "no" the fingerprint must be absent.
        EXPECT_EQ(trusted.find(fingerprint) != std::string::npos, c.stored) << trusted;

        // A listing runs over a data connection that presents the same
        // certificate: trusted for the connection, it asks nothing more.
        if (c.connects) {
            ASSERT_TRUE(s->connection->List("/"));
            EXPECT_EQ(s->outcome(OperationCode::List, 20000), "ftp:end:6:0");
        }
        // The session goes first, so its connection no longer uses the profile when that is
        // deleted.
        s.reset();
        ASSERT_TRUE(Configuration::Instance().DeleteProfile(name));
    }
}

TEST_F(CertificateQuestionTest, AnAnswerAfterTheConnectionEndedChangesNothing) {
    auto s = session("late");
    ASSERT_TRUE(s->connection->Connect());
    ASSERT_EQ(s->outcome(OperationCode::Connect).rfind("ftp:end:", 0), 0u);
    ASSERT_TRUE(s->connection->Login());
    QMessageBox* box = questionBox();
    ASSERT_NE(box, nullptr);
    // The connection ends while its question is still on screen. The box has to outlive that,
    // because the next line clicks it.
    s->connection->Disconnect();
    click(*box, kTrustOnceText);
    // The condition is never true, so the event loop runs for the full 300 ms. That gives the late
    // answer time to act before the checks that it did not.
    processEventsUntil([] { return false; }, 300);
    EXPECT_FALSE(s->has("ftp:end:4"));
    EXPECT_FALSE(s->connection->isSecured());
    EXPECT_FALSE(s->connection->isConnected());
}

TEST_F(CertificateQuestionTest, WithoutAnyoneToAskTheCertificateIsRefusedByFingerprint) {
    // TearDown removes the prompter once more, so removal must also work when none is installed.
    removeCertificatePrompter();
    auto s = session("nobody");
    const std::string outcome = s->connectAndLogin();
    // The verification fails as it would with no questions at all, and the message still carries
    // the fingerprint so that a user can compare it.
    EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("(SHA-256 "), std::string::npos) << outcome;
}

// A changed SSH host key asked about in the windows' box: No connects this
// once and leaves the known key alone.
class HostKeyQuestionTest : public DialogCommandsTest {
protected:
    void SetUp() override {
        DialogCommandsTest::SetUp();
        ASSERT_TRUE(server.started()) << server.output();
        std::filesystem::create_directories(knownHosts.parent_path());
        // Taken before the forged line is added, so TearDown can put the file back. A missing file
        // reads as empty text.
        before = readAll();
        std::ofstream(server.root + "/remote.txt") << "x";
        // Another key of the same type on file for this server.
        std::istringstream other(test::SshdServer::readText(server.clientKey + ".pub"));
        std::string type;
        std::string key;
        // A public key file holds the type, the key and a comment, separated by blanks. Two
        // extractions take the first two and leave the comment out.
        other >> type >> key;
        // A server on a port other than 22 is listed in known_hosts as "[host]:port type key". The
        // client's own public key stands in for the server's: it is well formed but not what the
        // server presents, so the key counts as changed and not as unknown.
        forged = "[127.0.0.1]:" + std::to_string(server.port) + " " + type + " " + key + "\n";
        std::ofstream(knownHosts, std::ios::app) << forged;
        installHostKeyPrompter(frame.get());
    }
    void TearDown() override {
        // The prompter was given the main window, so it is removed before the base class destroys
        // that window.
        removeHostKeyPrompter();
        DialogCommandsTest::TearDown();
        std::ofstream(knownHosts, std::ios::trunc) << before; // other servers may get this port
    }

    std::string readAll() const {
        std::ifstream in(knownHosts);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test::SshdServer server;
    // This is the file under the HOME the test runs with, which must be set. Its other lines are
    // kept: SetUp appends and TearDown writes the earlier contents back.
    std::filesystem::path knownHosts =
        std::filesystem::path(std::getenv("HOME")) / ".ssh" / "known_hosts";
    std::string before;
    std::string forged;
};

TEST_F(HostKeyQuestionTest, NoConnectsWithoutStoringTheKey) {
    auto profile = store->CreateNewProfile();
    profile->Set(keys::kName.name, "ssh");
    profile->Set(keys::kConnectType.name, "3");
    profile->Set(keys::kServer.name, "127.0.0.1");
    profile->Set(keys::kPort.name, std::to_string(server.port));
    profile->Set(keys::kUser.name, server.user);
    profile->Set(keys::kKeyFile.name, server.clientKey);
    ASSERT_TRUE(store->AddProfile(*profile));
    frame->show();

    // The second attempt is the proof that No stored nothing: had the first one saved the new key,
    // no question would come up again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        CChildFrame* w = frame->NewConnectionWindow(false, std::string("ssh"));
        ASSERT_NE(w, nullptr);
        // Cleared for each attempt, so the box answered in the first is not taken for the
        // second's.
        QMessageBox* box = nullptr;
        ASSERT_TRUE(processEventsUntil(
            [&] {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (top->windowTitle() == "SSH host key" && top->isVisible())
                        box = static_cast<QMessageBox*>(top);
                return box != nullptr;
            },
            20000))
            << "the changed key is asked about, every time it is not stored";
        EXPECT_NE(box->text().indexOf("WARNING - POTENTIAL SECURITY BREACH!"), -1);
        box->button(QMessageBox::No)->click();
        // A listing that shows remote.txt, which SetUp put in the server's root, proves that the
        // connection went on to log in after the answer.
        ASSERT_TRUE(processEventsUntil(
            [&] {
                auto& model = w->remoteView().model();
                for (int r = 0; r < model.rowCount(); ++r)
                    if (model.entry(r).name == "remote.txt")
                        return true;
                return false;
            },
            20000))
            << w->sideStatus(kRemoteSide);
        EXPECT_EQ(readAll(), before + forged) << "the known key stays as it was";
        // The window is closed and gone before the next attempt opens one for the same profile.
        // Closing is finished in the event loop, so it is run until none is left.
        frame->mdiArea()->closeAllSubWindows();
        processEventsUntil([&] { return windows() == 0; });
    }
}

} // namespace
} // namespace tarn::ui
