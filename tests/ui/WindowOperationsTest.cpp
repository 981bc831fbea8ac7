// A connection window's operations on the real engine against a throttled
// vsftpd on 127.0.0.1: download by double click, copy both ways, the
// file-exists question, delete, Cancel, and closing the window mid-copy.

#include "ui/WindowOperations.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeDesktopServices.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/DesktopNotifier.h"
#include "ui/DragDrop.h"
#include "ui/LogView.h"
#include "ui/MainFrame.h"
#include "ui/ResultPanels.h"
#include "ui/controls/TextProgressBar.h"
#include "ui/dialogs/FileExistsDialog.h"
#include "ui/dialogs/RecurrenceDialog.h"
#include "ui/dialogs/SyncPlanDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace tarn::ui {
namespace {

using test::processEventsUntil;

// Upper limit in milliseconds for one wait. The waits are on conditions, so the full 30 seconds
// pass only when the awaited state does not come, and then the assertion around the wait fails.
constexpr int kWaitMs = 30000;
// Slow enough that a copy of the big file is still running when the test
// acts on it.
constexpr std::size_t kBigFile = std::size_t{24} << 20;

// Stands in for the user at the points where a command would open a dialog: the quick connect
// form, a yes/no question and a message. A modal box would hold up the test, so the answers are
// set beforehand in the public fields and what was asked can be read afterwards.
class TestHandlers : public EngineCommandHandlers {
public:
    using EngineCommandHandlers::EngineCommandHandlers;
    // Hands out a copy of the preset request, so one setting serves as many windows as the test
    // opens. While quick is empty the result is empty too, so it has to be filled before a quick
    // connect window is made.
    std::optional<QuickConnectRequest> quickConnect(QWidget*) override { return quick; }

    std::optional<QuickConnectRequest> quick;
    // Questions in the order they came, recorded whether the answer is yes or no.
    std::vector<std::string> asked;
    bool answerYes = true;

protected:
    // Calls onYes before returning. A test can therefore look at the outcome right after
    // trigger(), without running the event loop for the answer.
    void confirm(QWidget*, const char*, const char* question,
                 std::function<void()> onYes) override {
        asked.emplace_back(question);
        if (answerYes)
            onYes();
    }
    void tell(QWidget*, const std::string&) override {}
};

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string rather
// than an exception, so comparing with a non-empty text fails in the ordinary way.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the bytes are written out before the next line can start a copy of them.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Tells whether the view lists the name and also accepts input. A row that is there while the view
// is still disabled counts as not shown, because a click on it would be lost; that makes this the
// condition to wait for before using a row.
bool shows(CRemoteView& view, const std::string& name) {
    for (int r = 0; r < view.model().rowCount(); ++r) {
        if (view.model().entry(r).name == name)
            return view.isEnabled();
    }
    return false;
}

// Looks the name up whether or not the view is enabled, and gives -1 if it is not listed. This
// differs from shows(), which cannot tell a missing row from a disabled view.
int rowOf(CRemoteView& view, const std::string& name) {
    for (int r = 0; r < view.model().rowCount(); ++r) {
        if (view.model().entry(r).name == name)
            return r;
    }
    return -1;
}

// Sends the events a real double click consists of, a plain click first and then the double click.
// The assertion leaves only this helper and not the calling test, so callers first wait until the
// row is shown.
void doubleClickRow(CRemoteView& view, const std::string& name) {
    const int r = rowOf(view, name);
    ASSERT_GE(r, 0) << name;
    QTableView* list = view.list();
    // visualRect is in viewport coordinates, which is why the events below go to the viewport and
    // not to the table itself.
    const QRect rect = list->visualRect(view.model().index(r, ColumnName));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

// Makes this row the whole selection, dropping any earlier one. The selection is set through the
// model with no mouse event, so callers run updateCommandStates() before they use an action: a
// disabled QAction ignores trigger().
void selectRow(CRemoteView& view, const std::string& name) {
    const int r = rowOf(view, name);
    ASSERT_GE(r, 0) << name;
    view.list()->selectionModel()->select(
        view.model().index(r, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Gives each test a server with a small and a big file, an empty local directory but for
// upload.txt, and a connection window that has listed both sides.
class WindowOperationsTest : public ::testing::Test {
protected:
    // A fatal failure in here makes the test framework skip the test body, so the tests can rely
    // on w and on both listings. The files are written before the window opens, so the first
    // listing already has them.
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.output();
        std::filesystem::create_directories(server.root + "/pub");
        writeText(server.root + "/pub/small.txt", "remote small file\n");
        std::string big(kBigFile, '\0');
        // The bytes run through a pattern of 256, and each block of 4096 starts one value later:
        // byte 0 is 0, byte 4096 is 28672 + 1, which is 1 modulo 256. A piece put in the wrong
        // block therefore shows up in a comparison, unless it is off by a multiple of 1 MiB, where
        // the pattern repeats.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 + i / 4096);
        writeText(server.root + "/pub/big.bin", big);
        writeText(local() + "/upload.txt", "local file going up\n");
        QuickConnectRequest r;
        r.host = "127.0.0.1";
        r.port = server.port;
        r.user = "anonymous";
        r.password = "tarn@example.org";
        r.connectType = 1;
        r.initialDirectory = "pub";
        // Has to be in place before NewConnectionWindow below, since the handlers supply the
        // request for a quick connection.
        handlers.quick = r;
        frame.resize(1200, 800);
        frame.show();
        w = frame.NewConnectionWindow(true, std::nullopt);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "big.bin"); }, kWaitMs));
        // The local view must have finished its own first listing before it is sent to another
        // directory.
        ASSERT_TRUE(processEventsUntil([&] { return w->localView().isEnabled(); }, kWaitMs));
        w->localView().ChangeDirectoryTo(local());
        ASSERT_TRUE(
            processEventsUntil([&] { return shows(w->localView(), "upload.txt"); }, kWaitMs));
    }

    std::string local() const { return localDir.path().toStdString(); }

    // Looks at the operations and at the window's own lock, as either alone could be read too
    // early. It follows w, so a test that has closed the window has to ask runningCount()
    // directly.
    bool idle() { return operations.runningCount() == 0 && !w->busy(); }
    // Idle, and both views have listed their directories again.
    bool settled() {
        return idle() && w->remoteView().isEnabled() && w->localView().isEnabled() &&
               !w->remoteView().operationAttached() && !w->localView().operationAttached();
    }

    // vsftpd sends at most this many bytes a second to anonymous users.
    static test::VsftpdOptions throttled() {
        // At 4,000,000 bytes a second the big file of 25,165,824 bytes takes a little over six
        // seconds, which leaves time to cancel, close or kill in the middle. small.txt is hardly
        // slowed.
        test::VsftpdOptions o;
        o.extra = "anon_max_rate=4000000\n";
        return o;
    }
    // The order of these members matters, as they are destroyed from the last to the first: the
    // frame goes before the handlers it refers to, the handlers before the operations they start,
    // and the server after all of its clients.
    test::VsftpdServer server{throttled()};
    QTemporaryDir localDir;
    WindowOperations operations;
    TestHandlers handlers{operations};
    CMainFrame frame{Configuration::Instance(), handlers};
    // Not owned here: the window belongs to the frame, and the pointer is dangling once the window
    // has been closed and deleted.
    CChildFrame* w = nullptr;
};

TEST_F(WindowOperationsTest, DoubleClickDownloadsAndCopyGoesBothWays) {
    doubleClickRow(w->remoteView(), "small.txt");
    // Read with no event processing after the click, so the lock must be set while the double
    // click is being handled, not when the copy reports back.
    EXPECT_TRUE(w->busy()) << "the window is locked while the copy runs";
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "small.txt"); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    EXPECT_EQ(contentOf(local() + "/small.txt"), "remote small file\n");
    EXPECT_EQ(w->progressBar()->value(), 100);
    // The 18 bytes are shown as 1 K, so sizes below one kilobyte are rounded up. Searching
    // backwards from position 0 tests for a prefix; what follows the bracket varies from run to
    // run.
    EXPECT_EQ(w->progressBar()->textShown().rfind("1 K of 1 K [", 0), 0u)
        << w->progressBar()->textShown();
    // The copy's end is not enough here: the views list their directories again afterwards, and
    // selecting in one of them before that is over could act on a list about to be replaced.
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));

    // Alt+C's command: the local selection goes up into the remote
    // directory, which the remote view lists again.
    selectRow(w->localView(), "upload.txt");
    // The row was selected through the model, so the Copy action is brought up to date by hand
    // before its state is read.
    w->updateCommandStates();
    QAction* up = w->commandAction(cmd::LocalCopy);
    ASSERT_TRUE(up->isEnabled());
    up->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "upload.txt"); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_EQ(contentOf(server.root + "/pub/upload.txt"), "local file going up\n");
}

TEST_F(WindowOperationsTest, ExistingFileIsAskedAboutWithoutBlockingTheWindow) {
    writeText(local() + "/small.txt", "old");
    w->localView().RefreshListing();
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "small.txt"); }, kWaitMs));

    // Downloads small.txt once more, up to its question.
    const auto download = [&] {
        // The listing after the previous round may still have the view disabled, and a double
        // click would then do nothing. A failed assertion leaves only this lambda, which is why
        // the calls are wrapped in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(processEventsUntil([&] { return w->remoteView().isEnabled(); }, kWaitMs));
        doubleClickRow(w->remoteView(), "small.txt");
        ASSERT_TRUE(
            processEventsUntil([&] { return w->localView().questionBox() != nullptr; }, kWaitMs));
    };

    // Skip leaves the file as it was.
    ASSERT_NO_FATAL_FAILURE(download());
    // The question belongs to the view on the receiving side, here the local one. It is reached
    // while the event loop goes on running, which a blocking dialog would not allow.
    CFileExistsDialog* box = w->localView().questionBox();
    EXPECT_EQ(box->windowTitle().toStdString(), "File already exists");
    EXPECT_NE(box->path.find("small.txt"), std::string::npos);
    // A download's target is on this computer, not on the server.
    EXPECT_NE(box->questionLabel()->text().indexOf("already exists on the local disk"), -1)
        << box->questionLabel()->text().toStdString();
    // "old" is 3 bytes long. The comparison stops after 29 characters, inside the word before the
    // time, because the time differs with each run.
    EXPECT_EQ(box->existingLine()->text().left(29), "Existing file: 3 bytes, modif");
    // The size is that of "remote small file" with its newline, 18 bytes, so it comes from the
    // server's side and not from the local file.
    EXPECT_EQ(box->newLine()->text().left(25), "New file: 18 bytes, modif");
    EXPECT_EQ(box->newLine()->text().indexOf("unknown"), -1) << "the listing gives the time";
    box->skipButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_EQ(contentOf(local() + "/small.txt"), "old");

    // Overwrite replaces it.
    ASSERT_NO_FATAL_FAILURE(download());
    // Fetched anew from the view: the box of the previous round was answered and does not serve
    // for this download.
    w->localView().questionBox()->overwriteButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_EQ(contentOf(local() + "/small.txt"), "remote small file\n");

    // Rename keeps it and writes the new file beside it.
    writeText(local() + "/small.txt", "mine");
    ASSERT_NO_FATAL_FAILURE(download());
    w->localView().questionBox()->renameButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    // Both names are checked, because a rename that moved the old file aside would leave the same
    // two contents under swapped names. The number goes before the extension: small.txt becomes
    // "small (1).txt".
    EXPECT_EQ(contentOf(local() + "/small.txt"), "mine");
    EXPECT_EQ(contentOf(local() + "/small (1).txt"), "remote small file\n");
}

TEST_F(WindowOperationsTest, AFileDeletedSinceTheListingIsCopiedWithoutAQuestion) {
    writeText(local() + "/small.txt", "old");
    w->localView().RefreshListing();
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "small.txt"); }, kWaitMs));
    // Removed behind the view's back and without a refresh, so the listing still shows a file that
    // is no longer on the disk. The copy has to go by the disk.
    std::filesystem::remove(local() + "/small.txt");
    doubleClickRow(w->remoteView(), "small.txt");
    // Ends on either outcome. If a question does come up, the next line fails at once instead of
    // the test waiting the full time for a copy that is held up by it.
    ASSERT_TRUE(processEventsUntil(
        [&] { return idle() || w->localView().questionBox() != nullptr; }, kWaitMs));
    EXPECT_EQ(w->localView().questionBox(), nullptr) << "nothing is there to ask about";
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_EQ(contentOf(local() + "/small.txt"), "remote small file\n");
}

// The scheduler window used to come in front after a question was
// answered and cover the connection window's Cancel: the copy disabled
// the lists under the focus, the focus went nowhere, and when the main
// window was activated again the first window able to take the focus, the
// scheduler's, took it.
TEST_F(WindowOperationsTest, AnsweringAQuestionLeavesTheSchedulerWindowBehind) {
    // As at start-up: the scheduler window is made before any connection
    // window.
    frame.hide();
    // A main window of its own, as the fixture's frame already has a connection window and the
    // order in which the two kinds are made matters here. It shares the handlers, so its copies
    // are counted by the same operations object.
    CMainFrame main{Configuration::Instance(), handlers};
    main.CreateSchedulerWindow(nullptr, {}, "");
    main.resize(1200, 800);
    main.show();
    // Tells Qt directly which window is active, so that focus is handed out without depending on a
    // window manager.
    QApplication::setActiveWindow(&main);
    main.ShowSchedulerWindow();
    CChildFrame* window = main.NewConnectionWindow(true, std::nullopt);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(
        processEventsUntil([&] { return shows(window->remoteView(), "small.txt"); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return window->localView().isEnabled(); }, kWaitMs));
    writeText(local() + "/small.txt", "old");
    window->localView().ChangeDirectoryTo(local());
    ASSERT_TRUE(
        processEventsUntil([&] { return shows(window->localView(), "small.txt"); }, kWaitMs));
    QMdiArea* area = main.mdiArea();
    // The connection window was opened last, so it is the active one. The next line makes sure of
    // this, since the checks in the loop compare against this subwindow.
    QMdiSubWindow* connection = area->activeSubWindow();
    ASSERT_EQ(connection->widget(), window);
    // The stacking order lists the lowest window first, so the last one is the one on top. Being
    // active and being on top are checked separately, as one does not prove the other.
    auto inFront = [&] { return area->subWindowList(QMdiArea::StackingOrder).back(); };

    // Skip comes first and leaves "old" in place, so the second round meets an existing file again
    // and the Overwrite has something to replace. The content check after the loop relies on that.
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "Overwrite" : "Skip");
        ASSERT_TRUE(processEventsUntil(
            [&] { return window->remoteView().isEnabled() && !window->busy(); }, kWaitMs));
        // The focus has to be inside the list when the copy starts and disables it; otherwise
        // there is no focus to lose and the case under test does not arise.
        window->remoteView().list()->setFocus();
        doubleClickRow(window->remoteView(), "small.txt");
        ASSERT_TRUE(processEventsUntil([&] { return window->localView().questionBox() != nullptr; },
                                       kWaitMs));
        CFileExistsDialog* box = window->localView().questionBox();
        (overwrite ? box->overwriteButton() : box->skipButton())->click();
        // The dialog has gone: the window manager activates the main window
        // again.
        QApplication::setActiveWindow(nullptr);
        // Setting no active window first makes this a real change. Naming the window that is
        // already active would do nothing, and the focus would not be handed out again.
        QApplication::setActiveWindow(&main);
        // While the copy runs, its Cancel must stay in sight.
        EXPECT_EQ(area->activeSubWindow(), connection);
        EXPECT_EQ(inFront(), connection);
        ASSERT_TRUE(processEventsUntil([&] { return operations.runningCount() == 0; }, kWaitMs));
        // The condition is false throughout, so this just runs events for 200 ms and lets a late
        // activation or focus change arrive before the order is read again.
        processEventsUntil([] { return false; }, 200);
        EXPECT_EQ(area->activeSubWindow(), connection);
        EXPECT_EQ(inFront(), connection);
    }
    EXPECT_EQ(contentOf(local() + "/small.txt"), "remote small file\n");
    main.close();
}

TEST_F(WindowOperationsTest, DeleteAsksFirstAndRemovesTheSelection) {
    selectRow(w->remoteView(), "small.txt");
    w->updateCommandStates();
    handlers.answerYes = false;
    w->commandAction(cmd::RemoteDelete)->trigger();
    // The question is recorded while trigger() runs, so no wait is needed. The size is asserted
    // because the next line reads the first element.
    ASSERT_EQ(handlers.asked.size(), 1u);
    EXPECT_EQ(handlers.asked[0], "Do you want to remove requested files and directories?");
    EXPECT_FALSE(w->busy()) << "No starts nothing";
    EXPECT_TRUE(std::filesystem::exists(server.root + "/pub/small.txt"));

    handlers.answerYes = true;
    // The selection from the start of the test still stands, because a No changed nothing and the
    // directory was not listed again.
    w->commandAction(cmd::RemoteDelete)->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_FALSE(std::filesystem::exists(server.root + "/pub/small.txt"));
    // The row may vanish while the view is still being filled, so the view must be enabled as well
    // for its absence to count.
    EXPECT_TRUE(processEventsUntil(
        [&] { return w->remoteView().isEnabled() && rowOf(w->remoteView(), "small.txt") < 0; },
        kWaitMs))
        << "the view lists the directory again";
}

// The plan of the window's synchronization once it shows, as "action path"
// lines; the dialog stays open for the test to answer.
std::vector<std::string> planShown(CRemoteView& view) {
    // Returns no lines if the plan does not appear in time. The function has a result, so it
    // cannot use a fatal assertion; the caller's comparison fails on the empty list instead.
    std::vector<std::string> lines;
    if (!processEventsUntil([&] { return view.syncPlanBox() != nullptr; }, kWaitMs))
        return lines;
    // One line looks like "delete mirror/kept.txt (deletes)". The suffix comes from the item's own
    // flag and not from the action text, so a test notices if the two disagree.
    for (const SyncPlanItem& item : view.syncPlanBox()->model().items())
        lines.push_back(std::string(syncPlanActionText(item.action)) + " " + item.path +
                        (item.deletes ? " (deletes)" : ""));
    // Sorted so that the expected lists do not depend on the plan's own order. The comparison is
    // by bytes: "copy" comes before "delete", and the left arrow (E2 86 90) before the right one
    // (E2 86 92).
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(WindowOperationsTest, SynchronizeShowsItsPlanAndGoesFromTheLastAgreedState) {
    // One file on each side that the other lacks, so that the first plan has to show a copy in
    // both directions.
    std::filesystem::create_directories(local() + "/mirror");
    writeText(local() + "/mirror/kept.txt", "source file\n");
    std::filesystem::create_directories(server.root + "/pub/mirror");
    writeText(server.root + "/pub/mirror/only-remote.txt", "destination only\n");
    w->localView().RefreshListing();
    w->remoteView().RefreshListing();
    ASSERT_TRUE(processEventsUntil(
        [&] { return shows(w->localView(), "mirror") && shows(w->remoteView(), "mirror"); },
        kWaitMs));
    std::vector<QString> questions;
    bool yes = false;
    // questioner() gives access to a shared function, not one of this window's. The replacement
    // refers to local variables of this test and must not outlive them, so the saved one is put
    // back below.
    const auto savedQuestioner = CRecurrenceDialog::questioner();
    CRecurrenceDialog::questioner() = [&](QWidget*, const QString& text) {
        questions.push_back(text);
        return yes;
    };
    const std::string remoteOnly = server.root + "/pub/mirror/only-remote.txt";

    // No: the question comes before a first run, which has no state to go
    // by.
    selectRow(w->localView(), "mirror");
    w->updateCommandStates();
    w->commandAction(cmd::LocalSynchronize)->trigger();
    // The question is asked within trigger(), so its count can be checked immediately. Its number
    // is followed through the whole test to tell which runs asked.
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], CRecurrenceDialog::kFirstSyncStartWarning);
    EXPECT_FALSE(w->busy());
    EXPECT_EQ(operations.runningCount(), 0u);

    // The drop menu's Execute > Synchronize asks the same; No starts nothing.
    DropState drop;
    // Filled by hand with what a drag from the local view would carry, so the drop command can be
    // run without moving a mouse or opening the menu.
    drop.source = &w->localView();
    drop.entries = w->localView().selectedEntries();
    handlers.executeDrop(w->remoteView(), drop, OperationKind::Synch);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[1], CRecurrenceDialog::kFirstSyncStartWarning);
    EXPECT_FALSE(w->busy());

    // Yes: the plan comes first. A first run deletes only the entries it
    // names: inside "mirror" what is only on the destination is copied back.
    yes = true;
    // Each run selects the directory again, as the views have been listed anew since the run
    // before.
    const auto synchronize = [&] {
        selectRow(w->localView(), "mirror");
        w->updateCommandStates();
        w->commandAction(cmd::LocalSynchronize)->trigger();
    };
    synchronize();
    EXPECT_EQ(planShown(w->localView()),
              (std::vector<std::string>{"copy \u2190 mirror/only-remote.txt",
                                        "copy \u2192 mirror/kept.txt"}));
    // planShown() gives an empty list if no plan came up. This stops the test there, before the
    // box is used through a null pointer.
    ASSERT_NE(w->localView().syncPlanBox(), nullptr);
    w->localView().syncPlanBox()->runButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    // Three so far: the refused command, the refused drop and this accepted run.
    EXPECT_EQ(questions.size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(remoteOnly));
    EXPECT_EQ(contentOf(local() + "/mirror/only-remote.txt"), "destination only\n");
    EXPECT_EQ(contentOf(server.root + "/pub/mirror/kept.txt"), "source file\n");

    // The next run goes from the agreed state, with no first-run question: a
    // file added on the server is copied back, never deleted. Unticked, it
    // is left as it is and proposed again.
    writeText(server.root + "/pub/mirror/server-only.txt", "added on the server\n");
    // No view is refreshed after the file was added. Both sides already list "mirror", and the
    // plan finds the new file inside it by reading the directories itself.
    synchronize();
    EXPECT_EQ(planShown(w->localView()),
              (std::vector<std::string>{"copy \u2190 mirror/server-only.txt"}));
    // Index 0 is the only item in this plan. The tick is cleared through the model's check state
    // role, the way a view does it when the user clicks the box.
    w->localView().syncPlanBox()->model().setData(
        w->localView().syncPlanBox()->model().index(0, SyncPlanModel::ColumnAction), Qt::Unchecked,
        Qt::CheckStateRole);
    w->localView().syncPlanBox()->runButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    EXPECT_FALSE(std::filesystem::exists(local() + "/mirror/server-only.txt"));
    EXPECT_TRUE(std::filesystem::exists(server.root + "/pub/mirror/server-only.txt"));

    // A file deleted here since the agreed state is deleted there, marked as
    // a deletion in the plan; Cancel runs nothing.
    std::filesystem::remove(local() + "/mirror/kept.txt");
    // The left-over server-only.txt must turn up again next to the deletion, which shows that
    // leaving it out in the previous run was not recorded as agreement.
    synchronize();
    EXPECT_EQ(planShown(w->localView()),
              (std::vector<std::string>{"copy \u2190 mirror/server-only.txt",
                                        "delete mirror/kept.txt (deletes)"}));
    // Closing the dialog this way is the Cancel. The window still has to come back to rest before
    // the next run can be started.
    w->localView().syncPlanBox()->reject();
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    EXPECT_TRUE(std::filesystem::exists(server.root + "/pub/mirror/kept.txt"));
    synchronize();
    // The same two proposals as before the Cancel, so the cancelled run did not alter the agreed
    // state. This time both are carried out, as the checks at the end confirm.
    ASSERT_EQ(planShown(w->localView()).size(), 2u);
    w->localView().syncPlanBox()->runButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    CRecurrenceDialog::questioner() = savedQuestioner;
    EXPECT_EQ(questions.size(), 3u) << "only the first run asked";
    EXPECT_FALSE(std::filesystem::exists(server.root + "/pub/mirror/kept.txt"));
    EXPECT_EQ(contentOf(local() + "/mirror/server-only.txt"), "added on the server\n");
}

TEST_F(WindowOperationsTest, CancelButtonStopsTheCopyAndTheWindowIsUsableAgain) {
    doubleClickRow(w->remoteView(), "big.bin");
    const std::string target = local() + "/big.bin";
    // The copy writes beside the target until the whole file is there.
    const std::string part = target + ".tarn-part";
    // Waits for the first bytes, so that the Cancel hits a transfer in progress and not its
    // preparation. The existence test has to come first, since file_size throws for a missing
    // file.
    ASSERT_TRUE(processEventsUntil(
        [&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 0; },
        kWaitMs));
    ASSERT_TRUE(w->cancelButton()->isEnabled());
    QTest::mouseClick(w->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_FALSE(std::filesystem::exists(target)) << "no half file under the real name";
    // The partial file stays on disk after a Cancel; if it were gone, file_size would throw here.
    // Being shorter than the source proves that the copy was stopped before its end.
    EXPECT_LT(std::filesystem::file_size(part), kBigFile);
    EXPECT_EQ(operations.lastEndedStatus().rfind("Failed", 0), 0u);
    // The window's log says how it ended, not only the scheduler's list.
    EXPECT_TRUE(processEventsUntil(
        [&] {
            // The log is looked up by this window's key and may not be there yet, hence the null
            // test. The last line is not taken for granted: any entry with the operation's final
            // status will do.
            const auto* log = w->log().model().log(w->logKey());
            return log && std::any_of(log->begin(), log->end(), [&](const LogEntry& e) {
                       return e.text == operations.lastEndedStatus();
                   });
        },
        kWaitMs));

    // The connection is handed back and works.
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    // The enabled states are read again once the burst of events is over.
    EXPECT_TRUE(processEventsUntil([&] { return !w->cancelButton()->isEnabled(); }));
    // A second transfer over the same window is the proof that the Cancel left the connection
    // usable, which an enabled view alone would not show.
    doubleClickRow(w->remoteView(), "small.txt");
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_EQ(contentOf(local() + "/small.txt"), "remote small file\n");
}

TEST_F(WindowOperationsTest, AServerStoppedMidCopyIsToldInTheWindowAndWhatWasLeftRunsAgain) {
    // The same bytes that SetUp wrote to the server, built again so that the finished download can
    // be compared with them at the end.
    std::string big(kBigFile, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    selectRow(w->remoteView(), "big.bin");
    // Select without clearing adds this row to big.bin, so the copy has two files to account for
    // when the server goes away.
    w->remoteView().list()->selectionModel()->select(
        w->remoteView().model().index(rowOf(w->remoteView(), "small.txt"), 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    w->updateCommandStates();
    w->commandAction(cmd::RemoteCopy)->trigger();
    const std::string part = local() + "/big.bin.tarn-part";
    ASSERT_TRUE(processEventsUntil(
        [&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 0; },
        kWaitMs));
    // Done only after part of big.bin has arrived, so there is something for the second run to
    // continue from.
    server.kill();
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));

    // Said in the window, not only in the log, with what was not finished.
    MessageBar* bar = w->problemBar();
    ASSERT_TRUE(processEventsUntil([&] { return bar->isVisible(); }, kWaitMs));
    const std::string said = bar->text().toStdString();
    // Only the beginning is fixed. The reason after the colon depends on how the broken connection
    // was noticed.
    EXPECT_EQ(said.rfind("The copy failed: ", 0), 0u) << said;
    EXPECT_NE(said.find("not finished"), std::string::npos) << said;
    FailedEntriesPanel* failed = w->failedEntries();
    ASSERT_FALSE(failed->entries().empty());
    EXPECT_EQ(failed->entries().front().entry.name, "big.bin");
    EXPECT_FALSE(failed->entries().front().reason.empty());
    // The panel's tab is hidden while it has nothing to list. It must be visible now, and the last
    // check of this test expects it hidden again.
    EXPECT_TRUE(w->bottomTabs()->isTabVisible(w->bottomTabs()->indexOf(failed)));
    EXPECT_FALSE(std::filesystem::exists(local() + "/big.bin"));

    // The server comes back; only what was left runs again, the broken
    // file from where it stopped.
    ASSERT_TRUE(server.restart()) << server.output();
    QPushButton* again = bar->button("&Run them again");
    ASSERT_NE(again, nullptr);
    again->click();
    // First the window's lock, then the operations. The second wait is allowed twice the time, as
    // the remainder of big.bin comes at the limited rate.
    ASSERT_TRUE(processEventsUntil([&] { return !w->busy(); }, kWaitMs) &&
                processEventsUntil([&] { return idle(); }, kWaitMs * 2));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both strings of 24 MiB if they
    // differed.
    EXPECT_TRUE(contentOf(local() + "/big.bin") == big) << "big.bin differs from the server's";
    EXPECT_EQ(contentOf(local() + "/small.txt"), "remote small file\n");
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_FALSE(bar->isVisible()) << bar->text().toStdString();
    EXPECT_TRUE(failed->entries().empty()) << "what ran again is no longer listed";
    EXPECT_FALSE(w->bottomTabs()->isTabVisible(w->bottomTabs()->indexOf(failed)));
}

// Checks the panel alone, with no window or server. What matters is the time between handing
// entries over and learning that their run has begun: until then the user could still say No, and
// the entries must not be lost.
TEST(FailedEntriesPanelTest, EntriesLeaveTheListOnlyOnceTheirRunStarted) {
    FailedEntriesPanel panel;
    std::vector<FailedEntry> failed;
    for (const char* name : {"a", "b", "c"}) {
        FailedEntry f;
        f.entry.name = name;
        f.entry.index = kFirstFileIndex;
        f.place.sourceDirectory = "/d/";
        f.reason = "Refused";
        failed.push_back(f);
    }
    panel.showEntries(OperationKind::Remove, failed, true);
    std::vector<std::string> ran;
    std::function<void()> started;
    // Takes the place of the window. It notes the names it was given and keeps the callback
    // without calling it, so the test decides when the run counts as started.
    panel.runAgain = [&](OperationKind, std::vector<FailedEntry> entries,
                         std::function<void()> then) {
        ran.clear();
        for (const FailedEntry& f : entries)
            ran.push_back(f.entry.name);
        started = std::move(then);
    };
    const auto listed = [&] {
        std::vector<std::string> names;
        for (const FailedEntry& f : panel.entries())
            names.push_back(f.entry.name);
        return names;
    };

    // Not started (the question answered No): the list keeps them.
    panel.list()->topLevelItem(1)->setSelected(true);
    // With one row selected, only that entry is handed over. The list is checked before and after
    // started(), to show that the click alone takes nothing out.
    panel.button(FailedEntriesPanel::kRunAgain)->click();
    EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b", "c"}));
    // Started: they go.
    started();
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c"}));

    // A start after the list changed takes nothing out of the new list.
    panel.runChosen(true);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
    // The run of a and c has been handed over but not started when b is added, so the list is a,
    // c, b. The callback from the older list then has to leave all three, although two of them
    // bear the names it was given.
    panel.showEntries(OperationKind::Remove, {failed[1]}, true);
    started();
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c", "b"}));
}

// A copy holds off system sleep while it runs; ended while another window
// is in front, it says so through the desktop's notification service,
// failures included, and not while the user looks at its window.
TEST_F(WindowOperationsTest, ACopyHoldsOffSleepAndIsToldWhenItsWindowIsNotInFront) {
    // A message bus of the test's own, so neither the real desktop's notifications nor its sleep
    // lock is touched. It is declared before everything connected to it and is therefore destroyed
    // after them.
    test::DBusSession bus;
    // Where no bus can be started the test is skipped and not failed, as that says nothing about
    // the code.
    if (!bus.unavailable().empty())
        GTEST_SKIP() << bus.unavailable();
    test::BusConnections connections(bus);
    test::FakeNotifications notifications(connections.connect("notifications"));
    test::FakeLogin1 login(connections.connect("login1"));
    ASSERT_TRUE(notifications.registered() && login.registered());
    DesktopNotifier desktop(connections.connect("client"), connections.connect("client-sleep"));
    // Every copy counts as long here.
    desktop.setLongOperation(std::chrono::milliseconds(0));
    operations.setDesktop(&desktop);
    // Takes the notifier away from the operations on every way out of the test, a failed assertion
    // included. The operations belong to the fixture and outlive the local notifier; being
    // declared after it, this guard is destroyed before it.
    struct Unset {
        WindowOperations& o;
        ~Unset() { o.setDesktop(nullptr); }
    } unset{operations};

    // In front: sleep held off while it runs, no notification.
    frame.activateWindow();
    // Whether a notification is sent depends on which window is active, so the copy must not start
    // before the activation has taken effect.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    doubleClickRow(w->remoteView(), "big.bin");
    const std::string part = local() + "/big.bin.tarn-part";
    ASSERT_TRUE(processEventsUntil(
        [&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 0; },
        kWaitMs));
    // The lock is asked for without waiting: it reaches login1 through the
    // bus, maybe after the first bytes.
    ASSERT_TRUE(processEventsUntil([&] { return !login.locks.empty(); }, kWaitMs));
    // Exactly one lock for one copy. The entry stays in the list after its release, which is why
    // held(0) can be asked both during the copy and after it.
    ASSERT_EQ(login.locks.size(), 1u);
    EXPECT_EQ(login.locks[0].what, "sleep");
    EXPECT_TRUE(processEventsUntil([&] { return login.held(0); }, kWaitMs))
        << "held while the copy runs";
    QTest::mouseClick(w->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    EXPECT_TRUE(processEventsUntil([&] { return !login.held(0); }, kWaitMs))
        << "released when it ends";
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    // That nothing arrives cannot be waited for as a condition, so the events run for 300 ms to
    // give an unwanted notification time to come through the bus. The 1000 is just the outer
    // limit.
    QDeadlineTimer settle(300);
    processEventsUntil([&] { return settle.hasExpired(); }, 1000);
    // The text after << is evaluated only if the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(notifications.received.empty())
        << notifications.received.front().summary.toStdString();

    // Another window in front: the end is told, and so is a failure.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    doubleClickRow(w->remoteView(), "small.txt");
    // Waits for exactly one, which also relies on the cancelled copy above having sent none.
    ASSERT_TRUE(processEventsUntil([&] { return notifications.received.size() == 1; }, kWaitMs));
    EXPECT_EQ(notifications.received[0].summary, "Copy finished");
    EXPECT_NE(notifications.received[0].body.indexOf("127.0.0.1"), -1)
        << notifications.received[0].body.toStdString();
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));

    // Gone from the server since it was listed.
    std::filesystem::remove(local() + "/small.txt");
    // Both copies have to go. With the local one still there, the download could stop at the
    // file-exists question instead of failing on the server's side. The remote view is not
    // refreshed, so the row can still be double clicked.
    std::filesystem::remove(server.root + "/pub/small.txt");
    doubleClickRow(w->remoteView(), "small.txt");
    ASSERT_TRUE(processEventsUntil([&] { return notifications.received.size() == 2; }, kWaitMs));
    EXPECT_EQ(notifications.received[1].summary.left(13), "Copy failed: ")
        << notifications.received[1].summary.toStdString();
}

TEST_F(WindowOperationsTest, ClosingTheWindowMidCopyStopsTheOperation) {
    doubleClickRow(w->remoteView(), "big.bin");
    const std::string target = local() + "/big.bin";
    const std::string part = target + ".tarn-part";
    ASSERT_TRUE(processEventsUntil(
        [&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 0; },
        kWaitMs));
    // Closes the connection window through the MDI area while the frame stays, as the user would
    // with the window's own close button.
    frame.mdiArea()->closeAllSubWindows();
    // Windows deleted with deleteLater wait for the event loop. Sending those events here destroys
    // the window now, while the copy is still under way, which is the case to be tested.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The window no longer exists. From here on idle() and settled() must not be used, since they
    // follow this pointer.
    w = nullptr;
    ASSERT_TRUE(processEventsUntil([&] { return operations.runningCount() == 0; }, kWaitMs));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_LT(std::filesystem::file_size(part), kBigFile);
}

// The three kinds of server, each opened as a user would, listed, a file
// downloaded by double click, the conversation in the window's log.
enum class Kind { Ftp, Ftps, Sftp };

// Not built on WindowOperationsTest, whose SetUp would start an anonymous FTP server and open a
// window for each kind.
class EveryProtocolTest : public ::testing::TestWithParam<Kind> {};

TEST_P(EveryProtocolTest, OpensListsDownloadsByDoubleClickAndLogs) {
    test::TestCertificates certs;
    // Only the server of the kind under test is started; the other stays empty. Further down, sshd
    // being filled is what tells an SFTP run from the other two.
    std::optional<test::VsftpdServer> ftp;
    std::optional<test::SshdServer> sshd;
    std::string root;
    if (GetParam() == Kind::Sftp) {
        sshd.emplace();
        ASSERT_TRUE(sshd->started()) << sshd->output();
        const std::filesystem::path ssh = std::filesystem::path(std::getenv("HOME")) / ".ssh";
        std::filesystem::create_directories(ssh);
        // Added before the window connects, so that the client finds the server's host key among
        // the known ones. Appending keeps the lines that are already there.
        std::ofstream(ssh / "known_hosts", std::ios::app) << sshd->knownHostsLine();
        root = sshd->root;
    } else {
        test::VsftpdOptions o;
        if (GetParam() == Kind::Ftps) {
            // OpenSSL reads its default certificate authorities from this variable. It must be set
            // before the connection is made, so that the server's certificate can be verified
            // against the test's own authority.
            setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
            o.tls = true;
            o.certificateFile = certs.serverCert;
            o.keyFile = certs.serverKey;
        }
        ftp.emplace(o);
        ASSERT_TRUE(ftp->started()) << ftp->output();
        root = ftp->root;
    }
    writeText(root + "/fetched.txt", "over the wire\n");
    QTemporaryDir localDir;
    const std::string local = localDir.path().toStdString();

    WindowOperations operations;
    TestHandlers handlers(operations);
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.show();
    CChildFrame* w = nullptr;
    const std::string name = "every protocol sftp";
    if (sshd) {
        // Quick connect has no key file: an SFTP key login is a profile's.
        Configuration& store = Configuration::Instance();
        // A profile holds its values as text, so the port is converted. The connect type is "3"
        // here, while the quick connect branch uses the numbers 1 for FTP and 2 for FTPS.
        Ref<ServerConfiguration> profile = store.CreateNewProfile();
        profile->Set(keys::kName.name, name);
        profile->Set(keys::kConnectType.name, "3");
        profile->Set(keys::kServer.name, "127.0.0.1");
        profile->Set(keys::kPort.name, std::to_string(sshd->port));
        profile->Set(keys::kUser.name, sshd->user);
        profile->Set(keys::kKeyFile.name, sshd->clientKey);
        // An SFTP login sees the machine's own paths, so the server's directory has to be named in
        // full. The FTP logins start in theirs and need no initial directory.
        profile->Set(keys::kInitDir.name, root);
        // The configuration is shared by the whole process, so the profile would be seen by later
        // tests; it is deleted again at the end.
        ASSERT_TRUE(store.AddProfile(*profile));
        w = frame.NewConnectionWindow(false, name);
    } else {
        QuickConnectRequest r;
        r.host = "127.0.0.1";
        r.port = ftp->port;
        r.user = "anonymous";
        r.password = "tarn@example.org";
        r.connectType = GetParam() == Kind::Ftps ? 2 : 1;
        handlers.quick = r;
        w = frame.NewConnectionWindow(true, std::nullopt);
    }
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "fetched.txt"); }, kWaitMs))
        << w->sideStatus(kRemoteSide);
    ASSERT_TRUE(processEventsUntil([&] { return w->localView().isEnabled(); }, kWaitMs));
    // The new directory is empty, so there is no file name that shows() could wait for. The wait
    // below compares the view's current directory instead.
    w->localView().ChangeDirectoryTo(local);
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return w->localView().isEnabled() && w->localView().state().currentDirectory == local;
        },
        kWaitMs));

    doubleClickRow(w->remoteView(), "fetched.txt");
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "fetched.txt"); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return operations.runningCount() == 0; }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    EXPECT_EQ(contentOf(local + "/fetched.txt"), "over the wire\n");

    const auto* log = w->log().model().log(w->logKey());
    ASSERT_NE(log, nullptr);
    bool sent = false, received = false, download = false;
    for (const LogEntry& e : *log) {
        sent = sent || e.sent;
        received = received || !e.sent;
        // The name has to be in a line the client sent. A server's reply or a listing that
        // mentions the file does not prove that the download's command was logged.
        download = download || (e.sent && e.text.find("fetched.txt") != std::string::npos);
    }
    EXPECT_TRUE(sent);
    // SFTP logs its commands in FTP's words; it has no replies to show.
    EXPECT_TRUE(received || GetParam() == Kind::Sftp);
    EXPECT_TRUE(download) << "the download's command is in the log";
    frame.close();
    // Carries out the deletions that closing has put off, before the profile the window was opened
    // with is removed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (sshd)
        (void)Configuration::Instance().DeleteProfile(name);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryProtocolTest,
                         ::testing::Values(Kind::Ftp, Kind::Ftps, Kind::Sftp),
                         [](const auto& info) {
                             // Becomes the end of the test's name, such as
                             // OpensListsDownloadsByDoubleClickAndLogs/Ftps, in place of a bare
                             // index. The names have to differ from one another and may hold no
                             // spaces or punctuation.
                             return std::string(info.param == Kind::Ftp    ? "Ftp"
                                                : info.param == Kind::Ftps ? "Ftps"
                                                                           : "Sftp");
                         });

} // namespace
} // namespace tarn::ui
