// The main and connection windows' dialog commands, run offscreen on a
// store of their own: each opens its dialog, and what the dialog accepted is
// read back from the profile files.

#include "config/Configuration.h"
#include "config/Keys.h"
#include "tests/support/EventLoop.h"
#include "tests/support/VsftpdServer.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/FileListView.h"
#include "ui/MainFrame.h"
#include "ui/ProfileSaver.h"
#include "ui/dialogs/ConfigPages.h"
#include "ui/dialogs/ProfileDialog.h"
#include "ui/dialogs/ProfileListDialog.h"
#include "ui/dialogs/QuickConnectDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace tarn::ui {
namespace {

using test::processEventsUntil;

// Answers every dialog with the next function of a script; a dialog with
// no answer left is cancelled and counted.
class ScriptedHandlers : public DefaultCommandHandlers {
public:
    using DefaultCommandHandlers::DefaultCommandHandlers;

    std::vector<std::function<int(QDialog&)>> answers;
    std::vector<std::string> opened; // the dialogs' class names, in order
    std::vector<std::string> told;

protected:
    int runDialog(QDialog& dialog) override {
        opened.push_back(typeid(dialog).name());
        if (answers.empty())
            return QDialog::Rejected;
        auto answer = std::move(answers.front());
        answers.erase(answers.begin());
        return answer(dialog);
    }
    void tell(QWidget*, const std::string& text) override { told.push_back(text); }
};

// Accepts a dialog the way its OK button does, giving the result.
int accept(QDialog& dialog) {
    dialog.accept();
    return dialog.result();
}

CServerConfigDialog& serverPage(QDialog& dialog) {
    return *static_cast<CServerConfigDialog*>(static_cast<CServerConfigDlg&>(dialog).page(0));
}

void selectRow(CProfileListDialog& list, const QString& name) {
    const auto rows = list.list->findItems(name, Qt::MatchExactly, 1);
    ASSERT_EQ(rows.size(), 1) << name.toStdString();
    list.list->setCurrentItem(rows.front());
}

class DialogCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = dir.path().toStdString();
        store = std::make_unique<Configuration>(base, base / "keys");
        settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
        handlers = std::make_unique<ScriptedHandlers>(store.get(), settings.get());
        frame = std::make_unique<CMainFrame>(*store, *handlers);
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
    EXPECT_FALSE(reread("New profile- new version- new version"));
    EXPECT_EQ(windows(), 1);
}

TEST_F(DialogCommandsTest, OrganizeProfilesEditsAndConnects) {
    addProfile("alpha", "127.0.0.1");
    handlers->answers.push_back([this](QDialog& d) {
        auto& list = dynamic_cast<CProfileListDialog&>(d);
        EXPECT_FALSE(list.connectButton->isHidden()) << "organizing shows Connect";
        selectRow(list, "alpha");
        // "&Edit" opens the profile dialog through the same handlers.
        handlers->answers.push_back([](QDialog& profile) {
            serverPage(profile).server->setText("localhost");
            return accept(profile);
        });
        list.editButton->click();
        selectRow(list, "alpha");
        list.connectButton->click();
        return list.result();
    });
    frame->command(cmd::OrganizeProfiles)->trigger();

    EXPECT_EQ(reread("alpha")->Get(keys::kServer.name), "localhost");
    EXPECT_EQ(windows(), 1) << "Connect opened a window";
    ASSERT_FALSE(frame->recentActions().isEmpty());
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
        auto& page = *static_cast<CSystemWideDialog*>(static_cast<CServerConfigDlg&>(d).page(0));
        page.minimizeTray->setChecked(true);
        page.showDropzone->setChecked(false);
        return accept(d);
    });
    frame->command(cmd::SystemConfiguration)->trigger();
    const auto system = reread(std::string(keys::kSystem));
    ASSERT_TRUE(system);
    EXPECT_EQ(system->Get(keys::kMinimizeTray.name), "1");
    EXPECT_EQ(system->Get(keys::kShowDropzone.name), "0");
}

TEST_F(DialogCommandsTest, QuickConnectHandsBackTheDialogsRequestAndKeepsTheHistory) {
    handlers->answers.push_back([](QDialog& d) {
        auto& quick = dynamic_cast<CQuickConnect&>(d);
        quick.kind->setCurrentIndex(3);
        EXPECT_EQ(quick.port->text(), "22");
        quick.host->setEditText("sftp://example.org/pub/files");
        quick.user->setText("me");
        return accept(d);
    });
    const auto request = handlers->quickConnect(frame.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->connectType, 3);
    EXPECT_EQ(request->host, "example.org");
    EXPECT_EQ(request->initialDirectory, "/pub/files");
    EXPECT_EQ(request->port, 22);
    EXPECT_EQ(request->user, "me");
    settings->beginGroup("Settings");
    EXPECT_EQ(settings->value("QuickConnectHistory0").toString(), "sftp://example.org/pub/files");
    settings->endGroup();

    EXPECT_FALSE(handlers->quickConnect(frame.get())) << "cancelled";
}

// Connection configuration and Save current profile act on the window's
// remote profile: a quick connection's temporary one here.
class ConnectionProfileTest : public DialogCommandsTest {
protected:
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
    EXPECT_FALSE(reread("passing"));
    EXPECT_EQ(w->remoteView().connection()->profile()->Get(keys::kPort.name), "2121");
}

} // namespace
} // namespace tarn::ui
