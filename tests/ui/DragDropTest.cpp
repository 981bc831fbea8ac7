// Drag and drop on the connection windows against vsftpd on 127.0.0.1:
// files from the file manager upload into the remote view, rows go from
// pane to pane and from window to window, the drop menu, the data a drag
// out of a pane carries, and the drops a view refuses. The drag events are
// sent to the lists' viewports as the platform would.

#include "ui/DragDrop.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "tests/support/EventLoop.h"
#include "tests/support/VsftpdServer.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/MainFrame.h"
#include "ui/WindowOperations.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QTableView>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tarn::ui {
namespace {

using test::processEventsUntil;

// An upper bound in milliseconds, 30 seconds, for one wait; a wait that runs out fails the test.
constexpr int kWaitMs = 30000;

// Stands in for the dialogs, so that no test blocks on one: the connection request comes from a
// field, and schedule requests and messages are only recorded.
class DropHandlers : public EngineCommandHandlers {
public:
    using EngineCommandHandlers::EngineCommandHandlers;
    std::optional<QuickConnectRequest> quickConnect(QWidget*) override { return quick; }
    void scheduleDrop(CRemoteView&, const DropState& drop, OperationKind kind) override {
        // The drop is stored by value, so a test can still look at its entries and labels after
        // the view has moved on to another drop.
        scheduled.push_back({drop, kind});
    }

    // Filled by openWindow() before each window is made, and left set afterwards.
    std::optional<QuickConnectRequest> quick;
    std::vector<std::pair<DropState, OperationKind>> scheduled;
    std::vector<std::string> told;

protected:
    void tell(QWidget*, const std::string& text) override { told.push_back(text); }
};

// A file that can't be opened gives an empty string, so comparing with a non-empty text also fails
// when the file was never written.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeText(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk when the
    // function returns. The folder must exist already; a failed open is not reported.
    std::ofstream(path, std::ios::binary) << text;
}

// The row is that of the first exact match, or -1 when the view doesn't list the name.
int rowOf(CRemoteView& view, const std::string& name) {
    for (int r = 0; r < view.model().rowCount(); ++r) {
        if (view.model().entry(r).name == name)
            return r;
    }
    return -1;
}

// Listing the name is not enough: the view must be enabled too, so a test that has waited for this
// can go on to use it.
bool shows(CRemoteView& view, const std::string& name) {
    return rowOf(view, name) >= 0 && view.isEnabled();
}

// Replaces the view's selection with these rows. A missing name is a fatal failure, but ASSERT_GE
// returns only from this helper; the calling test runs on.
void selectRows(CRemoteView& view, const std::vector<std::string>& names) {
    auto* selection = view.list()->selectionModel();
    selection->clearSelection();
    for (const std::string& name : names) {
        const int r = rowOf(view, name);
        ASSERT_GE(r, 0) << name;
        // Select adds to what is there, so the names accumulate, and Rows widens the cell in
        // column 0 to its whole row.
        selection->select(view.model().index(r, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// The caller owns the result. The paths are not checked, which lets tests drop files that don't
// exist.
QMimeData* fileUrls(const std::vector<std::string>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const std::string& p : paths)
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(p)));
    data->setUrls(urls);
    return data;
}

// Drags data over view's list and drops it there; whether the view took it
// (the enter, the move and the drop all accepted).
bool dragAndDrop(CRemoteView& view, const QMimeData& data, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* viewport = view.list()->viewport();
    const QPoint at = viewport->rect().center();
    // Copy is the only action on offer. Qt creates these events in the ignored state, so an
    // accepted one means that a handler took it.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(viewport, &move);
    // No drop follows a refused enter or move, so a view's drop code isn't reached when it has
    // turned the drag away.
    if (!enter.isAccepted() || !move.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(viewport, &drop);
    return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
}

// Searches depth first through the submenus. An action that opens a submenu is never a match
// itself, and one without data counts as id 0. Null means that no entry has the id.
QAction* menuCommand(QMenu* menu, int id) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* inner = menuCommand(a->menu(), id))
                return inner;
        } else if (a->data().toInt() == id) {
            return a;
        }
    }
    return nullptr;
}

// Gives each test its own server, local folder and main frame, with one window logged in at pub on
// the remote side and at the temporary folder on the local side.
class DragDropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.output();
        // The folders and files must be there before the window opens, since its views list them
        // then.
        std::filesystem::create_directories(server.root + "/pub");
        std::filesystem::create_directories(server.root + "/other");
        writeText(server.root + "/pub/remote.txt", "remote file\n");
        writeText(local() + "/one.txt", "first local file\n");
        writeText(local() + "/two.txt", "second local file\n");
        // With 0, a plain drop of rows or files starts its copy at once; tests of the menu set 1
        // themselves.
        setAlwaysMenu("0");
        w = openWindow("pub");
        ASSERT_NE(w, nullptr);
        w->localView().ChangeDirectoryTo(local());
        ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "one.txt"); }, kWaitMs));
    }
    // The configuration is shared by the whole process, so the key goes back to its default or the
    // next tests would run with this one's value.
    void TearDown() override { setAlwaysMenu(keys::kAlwaysMenu.absent); }

    static void setAlwaysMenu(std::string_view value) {
        Configuration::Instance()
            .GetProfile(keys::kSystem, true)
            ->Set(keys::kAlwaysMenu.name, value);
    }

    // Leaves the request in the handlers, opens a window and waits until it can be used. Null if
    // no window was made or it didn't get ready in time.
    CChildFrame* openWindow(const char* directory) {
        QuickConnectRequest r;
        r.host = "127.0.0.1";
        r.port = server.port;
        r.user = "anonymous";
        r.password = "tarn@example.org";
        r.connectType = 1;
        r.initialDirectory = directory;
        handlers.quick = r;
        CChildFrame* opened = frame.NewConnectionWindow(true, std::nullopt);
        if (!opened)
            return nullptr;
        if (!processEventsUntil(
                [&] {
                    // Being logged in is not enough: both views must be enabled as well, because
                    // the tests select rows and drop straight away.
                    return opened->remoteView().isEnabled() &&
                           opened->remoteView().state().loggedIn && opened->localView().isEnabled();
                },
                kWaitMs))
            return nullptr;
        return opened;
    }

    std::string local() const { return localDir.path().toStdString(); }
    // This also holds before an operation has begun, so a test whose copy starts late must first
    // wait for busy() or for a visible result.
    bool idle() { return operations.runningCount() == 0 && !w->busy(); }

    // The order of the members matters: they are destroyed in reverse, so the frame goes before
    // the handlers it was given, those before the operations they refer to, and the server last.
    test::VsftpdServer server;
    QTemporaryDir localDir;
    WindowOperations operations;
    DropHandlers handlers{operations};
    CMainFrame frame{Configuration::Instance(), handlers};
    CChildFrame* w = nullptr;
};

TEST_F(DragDropTest, FilesFromTheFileManagerUploadIntoTheRemoteView) {
    std::filesystem::create_directories(local() + "/folder/inner");
    writeText(local() + "/folder/inner/deep.txt", "deep\n");
    QTemporaryDir elsewhere;
    writeText(elsewhere.path().toStdString() + "/stray.txt", "stray\n");
    // The same name exists in both folders, so code that joined the dropped name to the first
    // file's folder would find a file here and upload the wrong one.
    writeText(local() + "/stray.txt", "a namesake that was not dropped\n");
    std::unique_ptr<QMimeData> data(
        fileUrls({local() + "/one.txt", local() + "/folder", local() + "/missing.txt",
                  local() + "/two.txt", elsewhere.path().toStdString() + "/stray.txt"}));

    ASSERT_TRUE(dragAndDrop(w->remoteView(), *data));
    // The dropped paths are read in the background, so the window is still idle just after the
    // drop. Without this wait, the next one would succeed at once and the checks would run before
    // the upload.
    ASSERT_TRUE(processEventsUntil([&] { return w->busy(); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return idle(); }, kWaitMs));
    // The missing file is left out and does not make the whole operation fail.
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    EXPECT_EQ(contentOf(server.root + "/pub/one.txt"), "first local file\n");
    EXPECT_EQ(contentOf(server.root + "/pub/two.txt"), "second local file\n");
    EXPECT_EQ(contentOf(server.root + "/pub/folder/inner/deep.txt"), "deep\n");
    // A file from another folder was read from the first file's folder:
    // the namesake that was not dropped went up.
    EXPECT_FALSE(std::filesystem::exists(server.root + "/pub/stray.txt"));
    EXPECT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "one.txt"); }, kWaitMs))
        << "the remote view lists its directory again";
}

TEST_F(DragDropTest, DroppedFilesAreNumberedAsAListing) {
    std::filesystem::create_directories(local() + "/folder");
    // Four paths go in and three entries come out: the one ending in ".." names no file and is
    // dropped. The folder's trailing slash must not end up in its name.
    const DroppedFiles files = readDroppedFiles(
        {local() + "/one.txt", local() + "/folder/", local() + "/two.txt", local() + "/.."});
    EXPECT_EQ(files.directory, local());
    ASSERT_EQ(files.entries.size(), 3u);
    EXPECT_EQ(files.entries[0].name, "one.txt");
    EXPECT_EQ(files.entries[0].index, kFirstFileIndex);
    // "first local file" is 16 characters, and the newline makes 17.
    EXPECT_EQ(files.entries[0].size, 17);
    // The time is kept in whole minutes, with no seconds left over.
    EXPECT_EQ(files.entries[0].modified % 60, 0);
    EXPECT_EQ(files.entries[1].name, "folder");
    EXPECT_EQ(files.entries[1].index, kFirstDirectoryIndex);
    EXPECT_TRUE(files.entries[1].is_directory);
    // Files and directories are counted separately: two.txt is the third entry but the second
    // file, so the folder before it uses up no file number.
    EXPECT_EQ(files.entries[2].index, kFirstFileIndex + 1);
}

TEST_F(DragDropTest, RowsGoFromPaneToPaneAtOnceOrByTheMenu) {
    // always_menu 0: the local rows go up at once.
    selectRows(w->localView(), {"one.txt"});
    std::unique_ptr<QMimeData> up(w->localView().dragData());
    ASSERT_TRUE(dragAndDrop(w->remoteView(), *up));
    // No wait for busy() is needed: one.txt wasn't in pub before, so the remote view can show it
    // only once the upload is done and the directory has been listed again.
    ASSERT_TRUE(
        processEventsUntil([&] { return idle() && shows(w->remoteView(), "one.txt"); }, kWaitMs));
    EXPECT_EQ(contentOf(server.root + "/pub/one.txt"), "first local file\n");

    // Ctrl offers the menu instead; nothing runs until a command is chosen.
    ASSERT_TRUE(processEventsUntil([&] { return w->localView().isEnabled(); }, kWaitMs));
    selectRows(w->remoteView(), {"remote.txt"});
    std::unique_ptr<QMimeData> down(w->remoteView().dragData());
    ASSERT_TRUE(dragAndDrop(w->localView(), *down, Qt::ControlModifier));
    // The menu is there as soon as the drop returns, because rows from a view need no reading from
    // disk, unlike files from outside.
    ASSERT_NE(w->localView().dropMenu(), nullptr);
    EXPECT_FALSE(w->busy());
    EXPECT_EQ(w->localView().dropState().source, &w->remoteView());
    // The server shows its real paths, so the remote directory is the same string as the folder on
    // this machine.
    EXPECT_EQ(w->localView().dropState().sourceDirectory, server.root + "/pub");
    EXPECT_EQ(w->localView().dropState().destinationDirectory, local());

    // The schedule commands hand the drop to the scheduling dialog.
    menuCommand(w->localView().dropMenu(), dropcmd::ScheduleSynchronize)->trigger();
    ASSERT_EQ(handlers.scheduled.size(), 1u);
    EXPECT_EQ(handlers.scheduled[0].second, OperationKind::Synch);
    const DropState& scheduled = handlers.scheduled[0].first;
    ASSERT_EQ(scheduled.entries.size(), 1u);
    EXPECT_EQ(scheduled.entries[0].name, "remote.txt");
    EXPECT_EQ(scheduled.sourceLabel, "127.0.0.1");
    EXPECT_EQ(scheduled.destinationLabel, "local");
    EXPECT_FALSE(scheduled.sourceProfile.empty());
    EXPECT_FALSE(scheduled.destinationProfile.empty());

    // With always_menu at its default every drop offers the menu; Execute
    // Copy runs it.
    setAlwaysMenu("1");
    // The same drag data is dropped a second time, now without Ctrl, so it is the setting alone
    // that brings up the menu.
    ASSERT_TRUE(dragAndDrop(w->localView(), *down));
    ASSERT_NE(w->localView().dropMenu(), nullptr);
    EXPECT_FALSE(w->busy());
    menuCommand(w->localView().dropMenu(), dropcmd::ExecuteCopy)->trigger();
    ASSERT_TRUE(
        processEventsUntil([&] { return idle() && shows(w->localView(), "remote.txt"); }, kWaitMs));
    EXPECT_EQ(contentOf(local() + "/remote.txt"), "remote file\n");
}

TEST_F(DragDropTest, ADropOfFilesThatAreGoneStartsNothing) {
    setAlwaysMenu("1");
    std::unique_ptr<QMimeData> data(fileUrls({local() + "/gone.txt"}));
    // The drop is accepted although the file doesn't exist; that comes out only when the paths are
    // read.
    ASSERT_TRUE(dragAndDrop(w->remoteView(), *data));
    // The files are read away from this thread; the menu follows.
    ASSERT_TRUE(processEventsUntil([&] { return w->remoteView().dropMenu() != nullptr; }));
    EXPECT_TRUE(w->remoteView().dropState().entries.empty());
    menuCommand(w->remoteView().dropMenu(), dropcmd::ScheduleCopy)->trigger();
    EXPECT_TRUE(handlers.scheduled.empty()) << "an empty schedule is refused with a beep";
    // Called directly rather than through the menu: with no entries, Execute Copy must return
    // without starting an operation or showing a message.
    w->remoteView().runDropCommand(dropcmd::ExecuteCopy);
    EXPECT_FALSE(w->busy());
    EXPECT_EQ(operations.runningCount(), 0u);
    EXPECT_TRUE(handlers.told.empty());
}

TEST_F(DragDropTest, RowsGoFromOneWindowToAnother) {
    CChildFrame* second = openWindow("other");
    ASSERT_NE(second, nullptr);
    selectRows(w->remoteView(), {"remote.txt"});
    std::unique_ptr<QMimeData> data(w->remoteView().dragData());
    ASSERT_TRUE(dragAndDrop(second->remoteView(), *data));
    // No events are processed between the drop and this check, so both windows must be marked busy
    // within the drop itself. That is why the wait below can look for the idle state directly.
    EXPECT_TRUE(w->busy() && second->busy()) << "both windows wait for the copy";
    ASSERT_TRUE(processEventsUntil(
        [&] { return operations.runningCount() == 0 && !w->busy() && !second->busy(); }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    EXPECT_EQ(contentOf(server.root + "/other/remote.txt"), "remote file\n");
    EXPECT_TRUE(
        processEventsUntil([&] { return shows(second->remoteView(), "remote.txt"); }, kWaitMs));
}

TEST_F(DragDropTest, ALocalDragCarriesTheFilesPathsAndARemoteOneNone) {
    selectRows(w->localView(), {"one.txt", "two.txt"});
    // This variable hides the fixture's local(), hence this->local() below.
    std::unique_ptr<QMimeData> local(w->localView().dragData());
    ASSERT_TRUE(local->hasUrls());
    std::vector<std::string> paths = droppedPaths(*local);
    // The order in which the drag lists its paths is not part of what is tested.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths,
              (std::vector<std::string>{this->local() + "/one.txt", this->local() + "/two.txt"}));
    for (const std::string& path : paths)
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;

    selectRows(w->remoteView(), {"remote.txt"});
    std::unique_ptr<QMimeData> remote(w->remoteView().dragData());
    EXPECT_FALSE(remote->hasUrls()) << "remote rows are no files of this machine";
    // With no paths to carry, the drag still identifies the view it came from by a nonzero serial.
    EXPECT_NE(viewSerialOf(*remote), 0u);
}

TEST_F(DragDropTest, RefusedDrops) {
    selectRows(w->localView(), {"one.txt"});
    std::unique_ptr<QMimeData> rows(w->localView().dragData());
    std::unique_ptr<QMimeData> files(fileUrls({local() + "/two.txt"}));
    auto notLocal = std::make_unique<QMimeData>();
    notLocal->setUrls({QUrl("https://example.org/file.txt")});
    auto otherProcess = std::make_unique<QMimeData>();
    // Written by hand instead of by dragData(), so the format is that of a view's rows but no view
    // of this process made it.
    otherProcess->setData(kViewDragMime, "1 1");

    EXPECT_FALSE(dragAndDrop(w->localView(), *rows)) << "onto the view the rows came from";
    EXPECT_FALSE(dragAndDrop(w->remoteView(), *notLocal)) << "no file of this machine";
    EXPECT_FALSE(dragAndDrop(w->remoteView(), *otherProcess)) << "another process's rows";

    // A view that is not connected takes nothing.
    w->commandAction(cmd::Disconnect)->trigger();
    // The disconnect takes effect while events are processed, so the drops below have to wait for
    // the state to change.
    ASSERT_TRUE(processEventsUntil([&] { return !w->remoteView().state().connected; }, kWaitMs));
    // Both kinds of data are accepted by a connected remote view in the tests above, so here the
    // refusal comes from the lost connection.
    EXPECT_FALSE(dragAndDrop(w->remoteView(), *rows));
    EXPECT_FALSE(dragAndDrop(w->remoteView(), *files));
    EXPECT_EQ(operations.runningCount(), 0u);
    EXPECT_EQ(w->remoteView().dropMenu(), nullptr);
}

} // namespace
} // namespace tarn::ui
