// The main window and its connection windows against real servers on
// 127.0.0.1: quick connect, browsing, the log, Cancel, closing while a
// transfer runs, the caption and the recent-profiles menu.

#include "config/Configuration.h"
#include "config/Keys.h"
#include "local/SmbLogon.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SmbdServer.h"
#include "tests/support/SshdServer.h"
#include "tests/support/VsftpdServer.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/ConnectProblems.h"
#include "ui/MainFrame.h"
#include "ui/ProfileSaver.h"
#include "ui/StartPanel.h"
#include "ui/controls/MessageBar.h"
#include "ui/controls/TextProgressBar.h"
#include "ui/dialogs/QuickConnect.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarn::ui {
namespace {

using test::processEventsUntil;

// The longest a test waits for something to happen, in milliseconds. It is a limit and not a
// pause: the waits end as soon as their condition holds.
constexpr int kServerWaitMs = 20000;

// A window's two lists have types of their own: the local list is never
// handed where the remote list is wanted, nor the other way round, while
// code for either side takes both.
static_assert(std::is_same_v<decltype(std::declval<CChildFrame&>().localView()), CLocalView&>);
static_assert(
    std::is_same_v<decltype(std::declval<CChildFrame&>().remoteView()), CRemoteSideView&>);
static_assert(!std::is_convertible_v<CLocalView&, CRemoteSideView&>);
static_assert(!std::is_convertible_v<CRemoteSideView&, CLocalView&>);
// Both types convert to the base class, which is why shows, rowNames and doubleClickRow below can
// take either side.
static_assert(std::is_convertible_v<CLocalView&, CRemoteView&> &&
              std::is_convertible_v<CRemoteSideView&, CRemoteView&>);

// Stands in for the user and for the operation engine. Where the window would open a dialog it
// gets the answer a test put into quick or selected, so nothing modal blocks the test; an empty
// optional is handed on as it is. What the window asks to be done or told is collected in stopped,
// commands and told for the test to compare.
class TestHandlers : public DefaultCommandHandlers {
public:
    std::optional<QuickConnectRequest> quickConnect(QWidget*) override { return quick; }
    std::optional<std::string> selectProfile(QWidget*) override { return selected; }

    // Stops an operation as the scheduler does: its connections are
    // aborted.
    void stopOperation(std::uint32_t id) override {
        // The id is noted whether or not a connection was handed over, so a test can check the
        // request alone.
        stopped.push_back(id);
        if (operationConnection)
            operationConnection->Abort();
    }

    // With recording off, the call goes on to the default handlers, which is how
    // CommandsWithoutTheirPartSayItInWords gets its message. With it on, a shortcut can be checked
    // by its side and command without starting an operation.
    void sideCommand(CChildFrame& window, CRemoteView& view, SideCommand command) override {
        if (recordSideCommands)
            commands.emplace_back(view.side(), command);
        else
            DefaultCommandHandlers::sideCommand(window, view, command);
    }

    std::optional<QuickConnectRequest> quick;
    std::optional<std::string> selected;
    // Commands of a side are only noted, not carried out.
    bool recordSideCommands = false;
    std::vector<std::pair<int, SideCommand>> commands;
    std::vector<std::uint32_t> stopped;
    // The connection the played operation works on. A test sets it before Cancel is pressed and
    // resets it afterwards, so that the handlers hold no reference to it beyond the operation.
    Ref<CConnection> operationConnection;
    std::vector<std::string> told;

protected:
    void tell(QWidget*, const std::string& text) override { told.push_back(text); }
};

// The names in the order of the model's rows, so comparing the whole vector checks the sorting and
// the place of ".." as well as the contents.
std::vector<std::string> rowNames(CRemoteView& view) {
    std::vector<std::string> out;
    for (int r = 0; r < view.model().rowCount(); ++r)
        out.push_back(view.model().entry(r).name);
    return out;
}

// True when the name is listed and the view is enabled. The second half matters in waits: a locked
// view may still show its earlier rows, and a test that went on then would send its clicks to a
// disabled list.
bool shows(CRemoteView& view, const std::string& name) {
    const auto names = rowNames(view);
    return std::find(names.begin(), names.end(), name) != names.end() && view.isEnabled();
}

// Goes through real mouse events, so it also covers the way from the click to the change of
// directory. A name that is not listed adds a failure but does not stop the test; the wait that
// follows then runs out.
void doubleClickRow(CRemoteView& view, const std::string& name) {
    for (int r = 0; r < view.model().rowCount(); ++r) {
        if (view.model().entry(r).name != name)
            continue;
        QTableView* list = view.list();
        // visualRect answers in viewport coordinates, so the clicks go to the viewport and not to
        // the table itself, whose header would shift them.
        const QRect rect = list->visualRect(view.model().index(r, ColumnName));
        // A double click is a press, a release and the double-click press.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        return;
    }
    ADD_FAILURE() << "no row " << name;
}

// A listener on 127.0.0.1 that accepts (the kernel does) and never speaks;
// port stays 0 when it could not be set up.
struct SilentListener {
    // The address is zeroed, so bind asks for port 0 and the kernel picks a free one; getsockname
    // then reads back which. The && chain sets port only after every step has succeeded, so tests
    // check for 0 before they use it.
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    // May be called more than once: fd becomes -1, so the destructor does nothing after a test has
    // closed the listener itself.
    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fd = -1;
    std::uint16_t port = 0;
};

// Saves a picture of widget when TARN_UI_SHOTS names a directory.
void keepScreenshot(QWidget& widget, const char* name) {
    if (const char* dir = std::getenv("TARN_UI_SHOTS"))
        widget.grab().save(QString(dir) + "/" + name + ".png");
}

// Makes a file of the given size by writing its last byte alone: for size 10 it seeks to offset 9
// and puts one byte. The gap reads as zeros and takes no room on file systems with sparse files,
// which is what makes the 256 MiB file cheap.
void writeFile(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size) - 1);
    out.put('x');
}

// One FTP server, one main window and a small tree for each test: "pub" with two files and a
// folder, and "big.bin" for transfers that must still be running when the test acts.
class FtpWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests need
        // not check the server again.
        ASSERT_TRUE(server.started()) << server.output();
        std::filesystem::create_directories(server.root + "/pub/sub");
        writeFile(server.root + "/pub/a.txt", 10);
        writeFile(server.root + "/pub/b.bin", 3000);
        writeFile(server.root + "/pub/sub/inner.txt", 5);
        writeFile(server.root + "/big.bin", kBigFile);
        // Set here so that openListed can open a connection without further preparation. A test
        // that needs another host changes this request first.
        handlers.quick = request();
        frame.resize(1200, 800);
        frame.show();
    }

    // A connectType of 1 is plain FTP. The other numbers used in these tests are 0 for the local
    // file system, 3 for SFTP and 4 for FTP with TLS from the start.
    QuickConnectRequest request() const {
        QuickConnectRequest r;
        r.host = "127.0.0.1";
        r.port = server.port;
        r.user = "anonymous";
        r.password = "tarn@example.org";
        r.connectType = 1;
        return r;
    }

    // Opens a quick connection and returns it once the remote list shows "pub" and is enabled.
    // Null means that no window came or that the listing did not arrive in time, so callers assert
    // on the result before using it.
    CChildFrame* openListed() {
        CChildFrame* w = frame.NewConnectionWindow(true, std::nullopt);
        if (!w)
            return nullptr;
        const bool listed =
            processEventsUntil([&] { return shows(w->remoteView(), "pub"); }, kServerWaitMs);
        return listed ? w : nullptr;
    }

    // Tells when a download has begun or ended, as the operation engine
    // waits for it before it reads.
    class DownloadWatch : public Notifier {
    public:
        // Start, end, error and cancel all release the waiting reader. If only the start did, a
        // download that failed to open would hold the thread for the full 20 s.
        void OnTransferBegun(CConnection&, OperationCode op, const std::string&) override {
            settle(op);
        }
        void OnBegin(CConnection&, OperationCode, std::int64_t) override {}
        void OnProgress(CConnection&, OperationCode, std::int64_t, const std::string&,
                        std::int64_t) override {}
        void OnEnd(CConnection&, OperationCode op, std::int64_t) override { settle(op); }
        void OnError(CConnection&, OperationCode op, int, const std::string&) override {
            settle(op);
        }
        void OnCancel(CConnection&, OperationCode op) override { settle(op); }

        // The predicate covers the case where the event came before the wait: settled_ is already
        // true and the call returns at once. Nothing sets it back, so a watch serves one download.
        // True says that the waiting is over, not that data will come; the first Read tells that.
        bool wait() {
            std::unique_lock lock(mutex_);
            return cond_.wait_for(lock, std::chrono::seconds(20), [this] { return settled_; });
        }

    private:
        void settle(OperationCode op) {
            // The connection reports its other operations to the same listeners, and a listing
            // that ends must not pass for the download.
            if (op != OperationCode::Download)
                return;
            std::lock_guard lock(mutex_);
            settled_ = true;
            cond_.notify_all();
        }
        std::mutex mutex_;
        std::condition_variable cond_;
        bool settled_ = false;
    };

    // Reads the big file as the operation engine would, slowly, on a thread
    // of its own: the transfer stays running while the test acts.
    struct SlowDownload {
        // The listener is added before the thread starts and so before OpenRead, which keeps an
        // early event from being missed. The lambda holds this, so the object must stay where it
        // is until the thread has ended.
        SlowDownload(Ref<CConnection> c, std::string path) : connection(std::move(c)) {
            connection->AddListener(watch.get());
            thread = std::thread([this, path] {
                if (connection->OpenRead(path, 0) && watch->wait()) {
                    std::vector<char> buffer(16384);
                    for (;;) {
                        // Zero and negative results both end the loop, so the end of the file, an
                        // error and an aborted connection all lead to the same clean-up.
                        const int n = connection->Read(buffer);
                        if (n <= 0)
                            break;
                        received += n;
                        // Sets the pace the tests depend on. At 16384 bytes a read, the 256 MiB
                        // file takes at least 16384 reads, and with 2 ms after each that is more
                        // than 32 s. The tests wait at most 20 s for the thread to finish, so a
                        // download that ends in time was stopped and did not simply run out.
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    connection->CloseTransfer();
                }
                // The order counts: the listener goes while the connection is still held, then the
                // reference, and finished is set last. A test that sees finished therefore knows
                // that this thread no longer touches the connection.
                connection->RemoveListener(watch.get());
                connection.reset();
                finished = true;
            });
        }
        // Joins even when an assertion has left the test early, since destroying a joinable
        // std::thread ends the program. In that case it may wait until the download is through.
        ~SlowDownload() {
            if (thread.joinable())
                thread.join();
        }
        Ref<DownloadWatch> watch = makeRef<DownloadWatch>();
        Ref<CConnection> connection;
        std::thread thread;
        // Written by the reading thread and polled from the test's thread, hence atomic.
        std::atomic<std::int64_t> received{0};
        std::atomic<bool> finished{false};
    };

    // 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB.
    static constexpr std::size_t kBigFile = std::size_t{256} << 20;
    // Members are destroyed in reverse order, so the frame goes first, while the handlers it
    // refers to and the server it is connected to still exist. Keep them in this order.
    test::VsftpdServer server;
    TestHandlers handlers;
    CMainFrame frame{Configuration::Instance(), handlers};
};

TEST_F(FtpWindowTest, QuickConnectListsBrowsesAndLogs) {
    CChildFrame* w = openListed();
    ASSERT_NE(w, nullptr);
    CRemoteView& remote = w->remoteView();
    EXPECT_EQ(frame.windowTitle().toStdString(), "Tarn FTP - 127.0.0.1");
    // vsftpd without chroot starts anonymous logins in its root, by its
    // real path.
    const std::string root = server.root;
    EXPECT_EQ(w->sideStatus(kRemoteSide), root);

    doubleClickRow(remote, "pub");
    ASSERT_TRUE(processEventsUntil([&] { return shows(remote, "sub"); }, kServerWaitMs))
        << w->sideStatus(kRemoteSide) << " " << rowNames(remote).size();
    EXPECT_EQ(w->sideStatus(kRemoteSide), root + "/pub");
    // Folders come before files, each group by name, and ".." leads: "sub" stands before "a.txt"
    // although it sorts after it. Row 3, read next, is therefore "b.bin" with its 3000 bytes.
    EXPECT_EQ(rowNames(remote), (std::vector<std::string>{"..", "sub", "a.txt", "b.bin"}));
    EXPECT_EQ(cellText(remote.model().entry(3), ColumnSize), "3000");

    // A typed path takes another way into the view than a double click, and it may skip levels.
    QLineEdit* typed = remote.historyCombo()->lineEdit();
    typed->setText(QString::fromStdString(root + "/pub/sub"));
    QTest::keyClick(typed, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return shows(remote, "inner.txt"); }, kServerWaitMs));
    EXPECT_EQ(w->sideStatus(kRemoteSide), root + "/pub/sub");

    doubleClickRow(remote, "..");
    ASSERT_TRUE(processEventsUntil([&] { return shows(remote, "a.txt"); }, kServerWaitMs));
    // The latest folder is first and none is listed twice. The visits were root, pub, pub/sub and
    // pub again: after three of them the history reads pub/sub, pub, root, and the return moves
    // pub to the front.
    EXPECT_EQ(remote.history(), (std::vector<std::string>{root + "/pub", root + "/pub/sub", root}));

    // The conversation is in the log, sent lines blue and received green,
    // the password masked.
    const auto* log = w->log().model().log(w->logKey());
    ASSERT_NE(log, nullptr);
    bool user = false, welcome = false;
    for (const LogEntry& e : *log) {
        user = user || (e.sent && e.text == "USER anonymous");
        // 230 is FTP's reply for a completed login. Calling rfind with position 0 matches at the
        // very start of the text, so a 230 further inside a line does not count.
        welcome = welcome || (!e.sent && e.text.rfind("230", 0) == 0);
        // Checked on every entry in both directions, so the password may not turn up in a reply
        // that echoes it either.
        EXPECT_EQ(e.text.find("tarn@example.org"), std::string::npos) << e.text;
    }
    EXPECT_TRUE(user);
    EXPECT_TRUE(welcome);
    LogModel& logModel = w->log().model();
    for (int r = 0; r < logModel.rowCount(); ++r) {
        // Row r of the model is compared with entry r of the window's log, so this also relies on
        // the model showing that log, unfiltered and in the same order.
        const QColor colour =
            logModel.data(logModel.index(r, 2), Qt::ForegroundRole).value<QColor>();
        EXPECT_EQ(colour, (*log)[r].sent ? QColor(0, 100, 255) : QColor(100, 200, 100));
    }
    keepScreenshot(frame, "connection-window");
}

// The window's local side opens in a share of an SMB server that accepts
// and never answers: each of its calls would wait out libsmbclient's 30 s.
// The window's FTP listing does not wait with it.
TEST_F(FtpWindowTest, ASilentSmbServerDoesNotDelayTheFtpListing) {
    // Far below the 30 s a silent share would cost, yet with room for a slow machine. The wait
    // itself may last up to 20 s, so a late listing is still measured and reported before the
    // bound fails.
    constexpr int kBoundMs = 5000;
    SilentListener listener;
    ASSERT_NE(listener.port, 0);

    Configuration& store = Configuration::Instance();
    const std::string name = "ftp beside a silent share";
    Ref<ServerConfiguration> profile = store.CreateNewProfile();
    profile->Set(keys::kName.name, name);
    profile->Set(keys::kConnectType.name, "1");
    profile->Set(keys::kServer.name, "127.0.0.1");
    profile->Set(keys::kPort.name, std::to_string(server.port));
    profile->Set(keys::kUser.name, "anonymous");
    profile->Set(keys::kPassword.name, "tarn@example.org");
    // This entry alone leads to the silent listener: it is the folder of the local side, while
    // kServer and kPort above send the remote side to the working FTP server.
    profile->Set(keys::kLocalDir.name,
                 "smb://127.0.0.1:" + std::to_string(listener.port) + "/files");
    ASSERT_TRUE(store.AddProfile(*profile));
    // With false as its first argument NewConnectionWindow takes a stored profile, and this is the
    // name the handlers give it.
    handlers.selected = name;

    QElapsedTimer clock;
    // Started before the window is made, so time spent inside that call counts as much as time
    // spent waiting for events.
    clock.start();
    CChildFrame* w = frame.NewConnectionWindow(false, std::nullopt);
    ASSERT_NE(w, nullptr);
    const bool listed =
        processEventsUntil([&] { return shows(w->remoteView(), "pub"); }, kServerWaitMs);
    const qint64 tookMs = clock.elapsed();
    std::cout << "FTP listing beside a silent SMB server: " << tookMs << " ms\n";
    EXPECT_TRUE(listed) << w->sideStatus(kRemoteSide);
    EXPECT_LT(tookMs, kBoundMs);
    // The SMB call ends as the server goes.
    listener.close();
    frame.close();
    // The store is shared by the tests of this program, so the profile is taken out again.
    EXPECT_TRUE(store.DeleteProfile(name));
}

TEST_F(FtpWindowTest, SortingAQuickConnectionFilesNoProfileAndCaptionFollowsTheActiveWindow) {
    CChildFrame* first = openListed();
    ASSERT_NE(first, nullptr);
    QHeaderView* header = first->remoteView().list()->horizontalHeader();
    // The x position comes from sectionViewportPosition, which allows for column widths and
    // scrolling; five pixels further lies within the header of the size column.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(ColumnSize) + 5, 5));
    EXPECT_EQ(first->remoteView().sortColumn(), ColumnSize);
    EXPECT_TRUE(first->remoteView().sortAscending());
    // Saving runs off this thread. Flushing first makes the check below look at the state after
    // any save the click has caused.
    ProfileSaver::instance().flush();
    // Refiling used to file the temporary profile, which then also made the
    // next quick connection fail to file its own.
    EXPECT_FALSE(Configuration::Instance().GetProfile("Temporary", false));

    // The same server under another name, so the two windows differ in their captions.
    handlers.quick->host = "localhost";
    CChildFrame* second = frame.NewConnectionWindow(true, std::nullopt);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(frame.windowTitle().toStdString(), "Tarn FTP - localhost");
    // subWindowList returns the windows in the order of their creation by default, so front() is
    // the first connection, whichever is active.
    frame.mdiArea()->setActiveSubWindow(frame.mdiArea()->subWindowList().front());
    EXPECT_EQ(frame.windowTitle().toStdString(), "Tarn FTP - 127.0.0.1");
    frame.mdiArea()->closeAllSubWindows();
    EXPECT_EQ(frame.windowTitle().toStdString(), "Tarn FTP");
}

// The test plays the operation engine: it locks the window (ViewsLocked), as
// the engine's worker does, and reads the file.
TEST_F(FtpWindowTest, CancelButtonStopsTheRunningOperation) {
    CChildFrame* w = openListed();
    ASSERT_NE(w, nullptr);
    CRemoteView& remote = w->remoteView();
    EXPECT_FALSE(w->cancelButton()->isEnabled()) << "nothing runs: nothing to cancel";
    auto lock = [&](bool on) {
        // 7 is an arbitrary operation id. The window has to remember it from the lock and pass it
        // to stopOperation, which is what the check of handlers.stopped proves.
        ViewEvent locked = ViewsLocked{on, 7};
        remote.handleEvent(locked);
    };
    lock(true);
    // Lets stopOperation abort the very connection the download reads from.
    handlers.operationConnection = remote.connection();
    SlowDownload download(remote.connection(), server.root + "/big.bin");
    // Bytes have arrived, so Cancel meets a transfer that is running and not one still being
    // opened.
    ASSERT_TRUE(processEventsUntil([&] { return download.received > 0; }, kServerWaitMs));
    processEventsUntil([&] { return w->sideStatus(kRemoteSide) == "big.bin"; });
    EXPECT_TRUE(w->busy());
    EXPECT_FALSE(remote.isEnabled()) << "a busy window keeps its views locked";
    ASSERT_TRUE(w->cancelButton()->isEnabled());
    QTest::mouseClick(w->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(handlers.stopped, (std::vector<std::uint32_t>{7}));
    ASSERT_TRUE(processEventsUntil([&] { return download.finished.load(); }, kServerWaitMs))
        << download.received;
    // Less than the whole file: the reader was stopped and did not reach the end.
    EXPECT_LT(download.received, static_cast<std::int64_t>(kBigFile));
    handlers.operationConnection.reset();

    // Cancelling does not unlock the views. The engine does that when its operation is over, and
    // here the test has to do it in its place.
    lock(false);
    ASSERT_TRUE(processEventsUntil([&] { return remote.isEnabled(); }, kServerWaitMs));
    EXPECT_FALSE(w->cancelButton()->isEnabled());
    // A listing on the same connection after the abort shows that it can be used again, not just
    // that the buttons look right.
    w->commandAction(cmd::RemoteRefresh)->trigger();
    EXPECT_TRUE(processEventsUntil([&] { return shows(remote, "big.bin"); }, kServerWaitMs))
        << "the connection is usable after the cancel";
}

TEST_F(FtpWindowTest, ClosingTheWindowDuringATransferEndsIt) {
    CChildFrame* w = openListed();
    ASSERT_NE(w, nullptr);
    // The download holds its own reference to the connection, which therefore outlives the window.
    // No operation is handed to the handlers here, so it is the closing of the window that has to
    // end the read.
    SlowDownload download(w->remoteView().connection(), server.root + "/big.bin");
    ASSERT_TRUE(processEventsUntil([&] { return download.received > 0; }, kServerWaitMs));
    frame.mdiArea()->closeAllSubWindows();
    // The closed window is deleted later, as the main loop would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(frame.mdiArea()->subWindowList().isEmpty());
    ASSERT_TRUE(processEventsUntil([&] { return download.finished.load(); }, kServerWaitMs))
        << download.received;
    EXPECT_LT(download.received, static_cast<std::int64_t>(kBigFile));
}

TEST_F(FtpWindowTest, CommandsWithoutTheirPartSayItInWords) {
    CChildFrame* w = openListed();
    ASSERT_NE(w, nullptr);
    // Row 0 is "..", so row 1 is the first real entry. Copy needs such a selection to be enabled.
    w->remoteView().list()->selectionModel()->select(w->remoteView().model().index(1, 0),
                                                     QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
    // Brings the actions in line with the new selection. A disabled QAction ignores trigger(), and
    // the test would then see no message at all.
    w->updateCommandStates();
    QAction* copy = w->commandAction(cmd::RemoteCopy);
    ASSERT_TRUE(copy->isEnabled());
    copy->trigger();
    ASSERT_EQ(handlers.told.size(), 1u);
    EXPECT_EQ(handlers.told[0], "Copy is not available yet in this version of Tarn.");
}

// The server makes its host key anew for each run, so its known_hosts line has to be written
// before a window connects. There is no frame among the members: the test stores a profile first
// and then builds its own.
class SftpWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.output();
        const std::filesystem::path ssh = std::filesystem::path(std::getenv("HOME")) / ".ssh";
        std::filesystem::create_directories(ssh);
        std::ofstream(ssh / "known_hosts", std::ios::app) << server.knownHostsLine();
        writeFile(server.root + "/remote.txt", 100);
    }

    test::SshdServer server;
    TestHandlers handlers;
};

TEST_F(SftpWindowTest, StoredProfileOpensListsAndJoinsTheRecentMenu) {
    Configuration& store = Configuration::Instance();
    // The ampersand is there for the menu, where a single one would mark a shortcut letter.
    const std::string name = "sftp & co";
    Ref<ServerConfiguration> profile = store.CreateNewProfile();
    profile->Set(keys::kName.name, name);
    profile->Set(keys::kConnectType.name, "3");
    profile->Set(keys::kServer.name, "127.0.0.1");
    profile->Set(keys::kPort.name, std::to_string(server.port));
    profile->Set(keys::kUser.name, server.user);
    // The server takes keys and no passwords, so the profile names the unencrypted client key,
    // which needs no passphrase prompt.
    profile->Set(keys::kKeyFile.name, server.clientKey);
    ASSERT_TRUE(store.AddProfile(*profile));

    CMainFrame frame(store, handlers);
    frame.show();
    handlers.selected = name;
    CChildFrame* w = frame.NewConnectionWindow(false, std::nullopt);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(
        processEventsUntil([&] { return shows(w->remoteView(), "remote.txt"); }, kServerWaitMs))
        << w->sideStatus(kRemoteSide);
    ASSERT_FALSE(frame.recentActions().isEmpty());
    // "&1" makes the digit the shortcut, and the doubled "&&" shows as one ampersand. The latest
    // profile is in front.
    EXPECT_EQ(frame.recentActions().front()->text().toStdString(), "&1 sftp && co");

    // Sorting a stored profile writes the order into its file, off this
    // thread.
    w->remoteView().SortByColumn(ColumnSize);
    ProfileSaver::instance().flush();
    // A second Configuration on the same directory reads the profile from disk. Asking store would
    // return what it holds in memory and prove nothing about the file, and without the flush above
    // the file might not be written yet.
    Configuration reread(store.BaseDirectory(), store.BaseDirectory() / "keys");
    const Ref<ServerConfiguration> stored = reread.GetProfile(name, false);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Get(keys::kSortColumn.name), "4");
    EXPECT_EQ(stored->Get(keys::kSortType.name), "1");

    // The recent entry opens a second window on the same profile.
    frame.OpenRecent(0);
    EXPECT_EQ(frame.mdiArea()->subWindowList().size(), 2);
    keepScreenshot(frame, "sftp-window");
    frame.close();
    // Deleted after the frame is closed, when no window works with the profile any more.
    ASSERT_TRUE(store.DeleteProfile(name));
}

// No server: the same threads, messages and listing hand-over as a network
// window, on the local file system.
TEST(LocalWindowTest, QuickConnectLocalBrowsesTheLocalFileSystem) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    std::filesystem::create_directories(root + "/inner");
    writeFile(root + "/inner/deep.txt", 3);
    writeFile(root + "/top.txt", 3);

    TestHandlers handlers;
    handlers.quick = QuickConnectRequest{};
    handlers.quick->connectType = 0;
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.show();
    CChildFrame* w = frame.NewConnectionWindow(true, std::nullopt);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(frame.windowTitle().toStdString(), "Tarn FTP - Local host");
    CRemoteView& remote = w->remoteView();
    // The view on the remote side shows the local file system for this kind of connection: its
    // side says where it stands in the window, not what it is connected to.
    ASSERT_FALSE(remote.connection()->isRemote());
    // The first listing has to be in before the directory is changed, so that the change meets a
    // connection that is ready.
    ASSERT_TRUE(processEventsUntil([&] { return remote.model().rowCount() > 0; }, kServerWaitMs));

    remote.ChangeDirectoryTo(root);
    ASSERT_TRUE(processEventsUntil([&] { return shows(remote, "top.txt"); }, kServerWaitMs));
    doubleClickRow(remote, "inner");
    ASSERT_TRUE(processEventsUntil([&] { return shows(remote, "deep.txt"); }, kServerWaitMs));
    EXPECT_EQ(w->sideStatus(kRemoteSide), root + "/inner");
    doubleClickRow(remote, "..");
    ASSERT_TRUE(processEventsUntil([&] { return shows(remote, "top.txt"); }, kServerWaitMs));
    remote.SortByColumn(ColumnName);
    // Sorting by the column that is already the sort column reverses the order, so the second call
    // leaves it descending.
    remote.SortByColumn(ColumnName);
    EXPECT_FALSE(remote.sortAscending());
    frame.close();
    // Windows marked for later deletion are freed when their DeferredDelete event is delivered. No
    // main loop runs here, so the events are sent by hand while the handlers still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Entries another program makes or removes in a directory on this machine
// show up in its list by themselves, and the user keeps the selection and
// the focus.
TEST(LocalWindowTest, TheListFollowsChangesOnDiskAndKeepsTheUsersPlace) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        writeFile(root + "/" + name, 3);
    TestHandlers handlers;
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.show();
    QuickConnectRequest local;
    local.connectType = 0;
    CChildFrame* w = frame.NewQuickConnection(local);
    ASSERT_NE(w, nullptr);
    CRemoteView& view = w->remoteView();
    ASSERT_TRUE(processEventsUntil([&] { return view.model().rowCount() > 0; }, kServerWaitMs));
    view.ChangeDirectoryTo(root);
    ASSERT_TRUE(processEventsUntil([&] { return shows(view, "c.txt"); }, kServerWaitMs));
    // Looks the row up each time, since rows move when the list is refreshed; -1 when the name is
    // not listed.
    auto rowOf = [&](const std::string& name) {
        for (int r = 0; r < view.model().rowCount(); ++r) {
            if (view.model().entry(r).name == name)
                return r;
        }
        return -1;
    };
    QItemSelectionModel* selection = view.list()->selectionModel();
    // "b.txt" is chosen because its row changes. With ".." on top it is row 2; once "a.txt" is
    // gone it is row 1 and row 2 holds "c.txt". A selection kept by row number would end on the
    // wrong file.
    selection->select(view.model().index(rowOf("b.txt"), 0),
                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The focus is put in the other list, so that a refresh which takes it for itself is noticed.
    w->localView().list()->setFocus();

    writeFile(root + "/new.txt", 3);
    std::filesystem::remove(root + "/a.txt");
    // shows is also false for a disabled view, so the second half alone would prove nothing. The
    // first half demands an enabled view, and together they mean that "a.txt" is really gone.
    ASSERT_TRUE(processEventsUntil([&] { return shows(view, "new.txt") && !shows(view, "a.txt"); },
                                   kServerWaitMs));
    const QModelIndexList selected = selection->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(view.model().entry(selected.front().row()).name, "b.txt");
    EXPECT_TRUE(w->localView().list()->hasFocus()) << "the other list keeps the focus";
    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// An smb:// URL typed into quick connect opens the local kind in that share;
// before, the local kind always opened the local top level.
TEST(LocalWindowTest, QuickConnectSmbUrlOpensTheShare) {
    test::SmbdServer server;
    if (!server.started())
        GTEST_SKIP() << "smbd did not start (it needs root): " << server.output();
    writeFile(server.root + "/shared.txt", 3);
    int asked = 0;
    // Answers in place of the logon dialog, at once and with the right password. The lambda refers
    // to the local asked, so the prompter is taken out again before the test returns.
    setSmbLogonPrompter([&asked](const SmbLogonQuestion&, SmbLogonReply reply) {
        ++asked;
        SmbLogonAnswer answer;
        answer.accepted = true;
        answer.password = test::SmbdServer::kPassword;
        reply(answer);
    });
    const std::string share = server.url("/files");
    auto read = readQuickConnect(1, QString::fromStdString(share), "21", "", "");
    ASSERT_TRUE(std::holds_alternative<QuickConnectRequest>(read));

    TestHandlers handlers;
    handlers.quick = std::get<QuickConnectRequest>(std::move(read));
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.show();
    CChildFrame* w = frame.NewConnectionWindow(true, std::nullopt);
    ASSERT_NE(w, nullptr);
    CRemoteView& remote = w->remoteView();
    EXPECT_FALSE(remote.connection()->isRemote());
    EXPECT_TRUE(processEventsUntil([&] { return shows(remote, "shared.txt"); }, kServerWaitMs))
        << w->sideStatus(kRemoteSide);
    // The status shows the URL as it was typed, with the user name and without the password.
    EXPECT_EQ(w->sideStatus(kRemoteSide), share);
    // The URL carries no password, so the logon must have been asked for. How many times is left
    // open.
    EXPECT_GE(asked, 1);
    setSmbLogonPrompter({});
    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A local connection's connect ends within the call; its connect timer used
// to start after that and disconnect both lists once it fired.
TEST(LocalWindowTest, ListsOutliveTheConnectTimeout) {
    constexpr int kTimeoutMs = 300;
    TestHandlers handlers;
    // Built without a main frame, because the constructor takes the timeout as an argument and 300
    // ms keeps the test short.
    CChildFrame w(Configuration::Instance(), handlers, {}, nullptr, kTimeoutMs);
    w.resize(1000, 700);
    w.show();
    QuickConnectRequest local;
    local.connectType = 0;
    ASSERT_TRUE(w.OpenQuickConnection(local));
    auto listed = [](CRemoteView& view) { return view.model().rowCount() > 0 && view.isEnabled(); };
    // Both lists must have been filled first, or the check after the timeout could not tell a lost
    // connection from one that had not come up.
    ASSERT_TRUE(processEventsUntil([&] { return listed(w.remoteView()) && listed(w.localView()); },
                                   kServerWaitMs));
    // The condition never holds, so this just runs the event loop for 900 ms, three times the
    // timeout: a timer still pending would fire in that time.
    processEventsUntil([] { return false; }, 3 * kTimeoutMs);
    for (CRemoteView* view : std::initializer_list<CRemoteView*>{&w.remoteView(), &w.localView()}) {
        SCOPED_TRACE(view->side() == kRemoteSide ? "remote list" : "local list");
        EXPECT_TRUE(view->isEnabled());
        EXPECT_NE(w.sideStatus(view->side()), "Connection failed");
    }
    // The commands are checked as well, since a disconnected side could keep its rows on screen
    // while its actions are disabled.
    for (int id : {cmd::LocalRefresh, cmd::LocalSearch, cmd::RemoteRefresh})
        EXPECT_TRUE(w.commandAction(id)->isEnabled()) << id;
}

TEST(ConnectProblemsTest, EachFailureIsNamedForWhatWentWrong) {
    using P = ConnectProblem;
    // Some cases carry the reason in the code and others, with code 0, in the text alone:
    // ECONNREFUSED with a general message and "Connection refused" without a code both have to
    // come out as Refused. A text that matches nothing known gives Other.
    const struct {
        OperationCode op;
        int code;
        const char* text;
        P problem;
    } cases[] = {
        {OperationCode::Connect, ECONNREFUSED, "Connection failed", P::Refused},
        {OperationCode::Connect, 0, "Error connecting: Connection refused", P::Refused},
        {OperationCode::Connect, ETIMEDOUT, "Connection failed", P::TimedOut},
        {OperationCode::Connect, 0, "Host not found: nowhere.invalid", P::HostNotFound},
        {OperationCode::Connect, EHOSTUNREACH, "Connection failed", P::Unreachable},
        {OperationCode::Connect, 0, "TLS handshake failed: wrong version number", P::Tls},
        {OperationCode::Login, 530, "Server rejected the authentication", P::LoginRefused},
        {OperationCode::Connect, 0, "Authentication failed", P::LoginRefused},
        // An errno that is also a reply code's number is an errno only for
        // a connect.
        {OperationCode::Login, ECONNREFUSED, "Server rejected the authentication", P::LoginRefused},
        {OperationCode::Connect, 0, "Connection closed by the server", P::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyConnectProblem(c.op, c.code, c.text), c.problem) << c.text;
        // Whatever the problem, the message has to name the address, since several windows may be
        // open at once.
        const std::string told = connectProblemText(c.problem, "h:21", c.text);
        EXPECT_NE(told.find("h:21"), std::string::npos) << told;
    }
}

// A window's failures to connect, log in or change directory, told in the
// bar above its list with the next step offered.
class ConnectFailureTest : public ::testing::Test {
protected:
    // Long enough for a server on this machine to answer and short enough for the test that waits
    // it out.
    static constexpr int kTimeoutMs = 1500;

    void SetUp() override {
        window.resize(1000, 700);
        window.show();
    }

    // A request for plain FTP on this machine. The defaults are an anonymous login, which the
    // vsftpd tests use; the refused login passes its own user and password.
    static QuickConnectRequest ftp(std::uint16_t port, const std::string& user = "anonymous",
                                   const std::string& password = "tarn@example.org") {
        QuickConnectRequest r;
        r.host = "127.0.0.1";
        r.port = port;
        r.user = user;
        r.password = password;
        r.connectType = 1;
        return r;
    }

    // The bar's text once it shows, "" when it did not within the wait.
    std::string barText() {
        MessageBar* bar = window.remoteView().problemBar();
        // isHidden looks at the bar's own state and not at that of the windows around it. A bar
        // that already shows ends the wait at once.
        processEventsUntil([&] { return !bar->isHidden(); }, kServerWaitMs);
        return bar->text().toStdString();
    }

    TestHandlers handlers;
    CChildFrame window{Configuration::Instance(), handlers, {}, nullptr, kTimeoutMs};
};

TEST_F(ConnectFailureTest, ClosedPortAndSilentServerSayWhyAndOfferARetry) {
    // Nothing listens on a port just freed.
    ASSERT_TRUE(window.OpenQuickConnection(ftp(test::freeLocalPort())));
    // OpenQuickConnection returned true although the port is closed: the result says that the
    // attempt has begun, and the refusal arrives later through the event loop.
    const std::string refused = barText();
    EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
    EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;
    MessageBar* bar = window.remoteView().problemBar();
    // Asserted, not just expected, because the button is clicked further down and a null pointer
    // would crash there.
    ASSERT_NE(bar->button("&Retry"), nullptr);
    EXPECT_NE(bar->button("&Edit the profile..."), nullptr);
    EXPECT_EQ(window.sideStatus(kRemoteSide), "Connection failed");
    const auto* log = window.log().model().log(window.logKey());
    ASSERT_NE(log, nullptr);
    // The log must hold the same sentence word for word, so a user who has put the bar away can
    // still read it.
    EXPECT_TRUE(std::any_of(log->begin(), log->end(), [&](const LogEntry& e) {
        return e.text == refused;
    })) << "the log tells it too";

    // Retry connects again: the same refusal comes back in the bar.
    bar->button("&Retry")->click();
    EXPECT_NE(barText().find("refused"), std::string::npos);
}

TEST_F(ConnectFailureTest, ServerThatNeverGreetsEndsWithinTheConnectTimeout) {
    SilentListener listener;
    ASSERT_NE(listener.port, 0);
    ASSERT_TRUE(window.OpenQuickConnection(ftp(listener.port)));
    // Read before the listener is closed: closing it would end the connection in another way, and
    // the timeout would no longer be what is tested.
    const std::string silent = barText();
    listener.close();
    // The limit of 1500 ms is told in whole seconds, rounded down to 1.
    EXPECT_NE(silent.find("no answer within 1 seconds"), std::string::npos) << silent;
    EXPECT_NE(window.remoteView().problemBar()->button("&Retry"), nullptr);
}

TEST_F(ConnectFailureTest, RefusedLoginTakesThePasswordAgainForThisSessionOnly) {
    test::PureFtpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    ASSERT_TRUE(window.OpenQuickConnection(
        ftp(server.port, test::PureFtpdServer::kUser, "not-the-password")));
    const std::string refused = barText();
    EXPECT_NE(refused.find("refused the login"), std::string::npos) << refused;
    MessageBar* bar = window.remoteView().problemBar();
    // Found by type: the bar for a refused login contains a password field, and the assertion
    // guards the typing below.
    auto* password = bar->findChild<QLineEdit*>();
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    ASSERT_NE(bar->findChild<QCheckBox*>(), nullptr);
    // Unticked to begin with, so that keeping the password takes a decision by the user. The test
    // leaves it so and then checks that nothing was kept.
    EXPECT_FALSE(bar->findChild<QCheckBox*>()->isChecked());

    QTest::keyClicks(password, test::PureFtpdServer::kPassword);
    QTest::keyClick(password, Qt::Key_Return);
    CRemoteView& remote = window.remoteView();
    ASSERT_TRUE(processEventsUntil(
        [&] {
            // Being logged in is not enough: the list must also be filled and enabled, which shows
            // that the window went on from the login to its first folder.
            return remote.state().loggedIn && remote.isEnabled() && remote.model().rowCount() > 0;
        },
        kServerWaitMs));
    EXPECT_TRUE(bar->isHidden());
    // Used for the login, never kept with the profile's stored keys.
    const Ref<ServerConfiguration>& profile = remote.profile();
    // The password is there for the running session, for instance to connect again, but the
    // serialized form that would be written to a file does not contain it.
    EXPECT_EQ(profile->Get(keys::kPassword.name), test::PureFtpdServer::kPassword);
    EXPECT_EQ(profile->Serialize().find(test::PureFtpdServer::kPassword), std::string::npos);
}

TEST_F(ConnectFailureTest, AMissingFirstFolderIsToldNotLeftAsAnEmptyList) {
    test::VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    QuickConnectRequest request = ftp(server.port);
    // The login succeeds and the first change of directory fails, which is another path through
    // the window than a folder typed later.
    request.initialDirectory = "/no/such/first";
    ASSERT_TRUE(window.OpenQuickConnection(request));
    const std::string told = barText();
    EXPECT_NE(told.find("Could not open \"/no/such/first\""), std::string::npos) << told;
    // 550 is FTP's reply for a file or folder that is not available; the server's own answer has
    // to be part of the message.
    EXPECT_NE(told.find("550"), std::string::npos) << told;
}

TEST_F(ConnectFailureTest, MissingFolderIsToldAndThePathBoxShowsTheListedOne) {
    test::VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    std::filesystem::create_directories(server.root + "/pub");
    ASSERT_TRUE(window.OpenQuickConnection(ftp(server.port)));
    CRemoteView& remote = window.remoteView();
    ASSERT_TRUE(processEventsUntil([&] { return shows(remote, "pub"); }, kServerWaitMs));
    // Kept from the connection's state, because the server reports the real path of its root and
    // the checks below compare against exactly that.
    const std::string listed = remote.state().currentDirectory;
    QLineEdit* box = remote.historyCombo()->lineEdit();
    box->setText("/no/such/folder");
    QTest::keyClick(box, Qt::Key_Return);
    const std::string told = barText();
    EXPECT_NE(told.find("Could not open \"/no/such/folder\""), std::string::npos) << told;
    EXPECT_NE(told.find("550"), std::string::npos) << told;
    // The typed path must not stay in the box, or it would name a folder the list does not show.
    EXPECT_EQ(box->text().toStdString(), listed);
    EXPECT_TRUE(processEventsUntil([&] { return shows(remote, "pub"); }, kServerWaitMs))
        << "the list still shows the folder it showed";
    // A separate check from the one before: the rows could be right while the connection stood in
    // another folder, and the next relative command would then go wrong.
    EXPECT_TRUE(processEventsUntil(
        [&] { return remote.state().currentDirectory == listed && remote.isEnabled(); },
        kServerWaitMs))
        << "and the connection stands there again: " << remote.state().currentDirectory;

    // Going somewhere that exists puts the bar away.
    box->setText(QString::fromStdString(listed + "/pub"));
    QTest::keyClick(box, Qt::Key_Return);
    // Both have to hold together: the bar gone and the new folder reached.
    EXPECT_TRUE(processEventsUntil(
        [&] {
            return remote.problemBar()->isHidden() &&
                   remote.state().currentDirectory == listed + "/pub";
        },
        kServerWaitMs));
}

TEST(LocalWindowTest, HistoryNeverFillsInWhatEnterTakes) {
    TestHandlers handlers;
    CChildFrame w(Configuration::Instance(), handlers, {}, nullptr);
    w.resize(1000, 700);
    w.show();
    QuickConnectRequest local;
    local.connectType = 0;
    ASSERT_TRUE(w.OpenQuickConnection(local));
    CRemoteView& view = w.remoteView();
    ASSERT_TRUE(processEventsUntil([&] { return view.model().rowCount() > 0 && view.isEnabled(); },
                                   kServerWaitMs));
    QTemporaryDir big;
    // Gives the box an entry that begins with "/", which is what a completion would offer as soon
    // as that character is typed.
    view.AddToHistory(big.path().toStdString());
    // "/" is the start of every entry: typed in full, it is what Enter
    // opens.
    QLineEdit* box = view.historyCombo()->lineEdit();
    box->clear();
    box->setFocus();
    // Typed key by key, because setText would not set off a completion.
    QTest::keyClicks(box, "/");
    EXPECT_EQ(box->text().toStdString(), "/");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(processEventsUntil(
        [&] { return view.state().currentDirectory == "/" && view.isEnabled(); }, kServerWaitMs))
        << view.state().currentDirectory;

    QTemporaryDir settingsDir;
    // The dialog gets settings in a temporary directory, so the history of the person running the
    // tests has no part in it. The directory is declared first and therefore outlives the
    // settings, which may still write when they are destroyed.
    QSettings settings(settingsDir.filePath("quick.ini"), QSettings::IniFormat);
    CQuickConnect quick(settings);
    quick.kind->setCurrentIndex(1);
    // The stored host is the typed one and more, so filling it in would turn "example.org" into
    // "example.org/big".
    quick.host->addItem("example.org/big");
    quick.host->lineEdit()->clear();
    QTest::keyClicks(quick.host->lineEdit(), "example.org");
    EXPECT_EQ(quick.host->currentText().toStdString(), "example.org");
}

TEST(LocalWindowTest, F6MovesBetweenThePanesAndCtrlEndSelectsTheLastRow) {
    TestHandlers handlers;
    handlers.quick = QuickConnectRequest{};
    handlers.quick->connectType = 0;
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.show();
    // Keyboard focus belongs to the active window. Without this QApplication::focusWidget() could
    // be null, and the key presses below would have no target.
    QApplication::setActiveWindow(&frame);
    CChildFrame* w = frame.NewConnectionWindow(true, std::nullopt);
    ASSERT_NE(w, nullptr);
    QTemporaryDir dir;
    writeFile(dir.path().toStdString() + "/a.txt", 3);
    writeFile(dir.path().toStdString() + "/b.txt", 3);
    ASSERT_TRUE(
        processEventsUntil([&] { return w->remoteView().model().rowCount() > 0; }, kServerWaitMs));
    w->remoteView().ChangeDirectoryTo(dir.path().toStdString());
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "b.txt"); }, kServerWaitMs));
    w->remoteView().list()->setFocus();
    ASSERT_TRUE(processEventsUntil([&] { return w->focusedPane() == 0; }));
    // Remote, local, log, and round again; Shift goes back.
    for (int expected : {1, 2, 0}) {
        // The target is looked up again for each press, since the press before has moved the focus
        // to another pane.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        EXPECT_EQ(w->focusedPane(), expected);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
    // From pane 0, Shift+F6 wraps round to the last one, the log.
    EXPECT_EQ(w->focusedPane(), 2);

    // Ctrl+End and Ctrl+Home select that row alone (a plain table would
    // keep row 0 selected, and Enter would go up a directory).
    CRemoteView& remote = w->remoteView();
    QTest::keyClick(remote.list(), Qt::Key_End, Qt::ControlModifier);
    auto rows = remote.list()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    // The rows are "..", "a.txt" and "b.txt", so the last is row 2. Asking for exactly one
    // selected row catches a selection that has been extended instead of moved.
    EXPECT_EQ(rows.front().row(), remote.model().rowCount() - 1);
    QTest::keyClick(remote.list(), Qt::Key_Home, Qt::ControlModifier);
    rows = remote.list()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front().row(), 0);
    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The window's keys with the focus where a user has it. Ctrl+C used to
// copy nothing (only Ctrl+Y did), Backspace and Alt+Up did not go up, and
// Ctrl+E did nothing once the disconnected list had lost the focus.
TEST_F(FtpWindowTest, AcceleratorsActWhereTheFocusIs) {
    QTemporaryDir dir;
    const std::string localDir = dir.path().toStdString();
    std::filesystem::create_directories(localDir + "/sub");
    // The local folder gets an "a.txt" like the one in the server's "pub", so goTo and selectRow
    // work the same on either side.
    writeFile(localDir + "/sub/a.txt", 3);
    // Ctrl+C would otherwise start a copy; here the side and the command are all that matters.
    handlers.recordSideCommands = true;
    QApplication::setActiveWindow(&frame);
    CChildFrame* w = openListed();
    ASSERT_NE(w, nullptr);
    CRemoteView& remote = w->remoteView();
    CRemoteView& local = w->localView();
    // Waits for the directory and for "a.txt" in it. The path may change before the rows do, and a
    // row selected in between would belong to the old listing.
    auto goTo = [&](CRemoteView& view, const std::string& path) {
        view.ChangeDirectoryTo(path);
        return processEventsUntil(
            [&] { return view.state().currentDirectory == path && shows(view, "a.txt"); },
            kServerWaitMs);
    };
    // Sets the current row along with the selection, as a click does. A name that is not listed
    // leaves both as they were.
    auto selectRow = [](CRemoteView& view, const std::string& name) {
        for (int r = 0; r < view.model().rowCount(); ++r) {
            if (view.model().entry(r).name == name)
                view.list()->selectionModel()->setCurrentIndex(view.model().index(r, 0),
                                                               QItemSelectionModel::ClearAndSelect |
                                                                   QItemSelectionModel::Rows);
        }
    };
    // Keys go where the application sends them: to the focused widget.
    auto press = [&](QWidget* focus, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        // The focus is moved and waited for first, and the commands are updated after that,
        // because which of them are enabled can depend on the focused side.
        focus->setFocus();
        processEventsUntil([&] { return QApplication::focusWidget() == focus; });
        w->updateCommandStates();
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        // Gives queued work 50 ms to run. The case that expects no command needs this most:
        // without the pause a late one would go unnoticed.
        processEventsUntil([] { return false; }, 50);
    };

    const std::string top = remote.state().currentDirectory;
    ASSERT_TRUE(goTo(remote, top + "/pub"));
    ASSERT_TRUE(goTo(local, localDir + "/sub"));
    // Each row names the place of the focus, the key and the commands it must give. The last row
    // expects none: in the path box Ctrl+C belongs to the text field.
    const struct {
        const char* name;
        CRemoteView* view;
        bool inPathBox;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::pair<int, SideCommand>> commands;
    } copies[] = {
        {"Ctrl+C in the remote list",
         &remote,
         false,
         Qt::Key_C,
         Qt::ControlModifier,
         {{kRemoteSide, SideCommand::Copy}}},
        {"Ctrl+Y in the remote list",
         &remote,
         false,
         Qt::Key_Y,
         Qt::ControlModifier,
         {{kRemoteSide, SideCommand::Copy}}},
        {"Ctrl+C in the local list",
         &local,
         false,
         Qt::Key_C,
         Qt::ControlModifier,
         {{kLocalSide, SideCommand::Copy}}},
        {"Alt+C in the local list",
         &local,
         false,
         Qt::Key_C,
         Qt::AltModifier,
         {{kLocalSide, SideCommand::Copy}}},
        {"Ctrl+C in the path box copies text only",
         &remote,
         true,
         Qt::Key_C,
         Qt::ControlModifier,
         {}},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        selectRow(*c.view, "a.txt");
        // Emptied for each case, so that a command from the one before cannot satisfy the next.
        handlers.commands.clear();
        press(c.inPathBox ? static_cast<QWidget*>(c.view->historyCombo()->lineEdit())
                          : c.view->list(),
              c.key, c.modifiers);
        EXPECT_EQ(handlers.commands, c.commands);
    }

    // The list the keys go to wears a frame in the highlight colour.
    press(local.list(), Qt::Key_Shift, Qt::NoModifier);
    // Takes a picture of the view and reads one pixel just left of the list, at half its height,
    // where the frame is drawn. This checks what is painted, while focusMarked reports the view's
    // own idea of it.
    auto marked = [](CRemoteView& view) {
        const QImage shot = view.grab().toImage();
        const QRect list = view.list()->geometry();
        return shot.pixelColor(list.left() - 1, list.center().y()) ==
               view.palette().color(QPalette::Active, QPalette::Highlight);
    };
    EXPECT_TRUE(local.focusMarked() && marked(local));
    EXPECT_FALSE(remote.focusMarked() || marked(remote));
    keepScreenshot(*w, "focused-list");

    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } ups[] = {
        {"Backspace", Qt::Key_Backspace, Qt::NoModifier},
        {"Alt+Up", Qt::Key_Up, Qt::AltModifier},
    };
    for (const auto& c : ups) {
        SCOPED_TRACE(c.name);
        // Each case starts in "pub" again, since the one before has moved up to the top.
        ASSERT_TRUE(goTo(remote, top + "/pub"));
        press(remote.list(), c.key, c.modifiers);
        EXPECT_TRUE(processEventsUntil(
            [&] { return remote.state().currentDirectory == top && shows(remote, "big.bin"); },
            kServerWaitMs))
            << remote.state().currentDirectory;
    }

    // Ctrl+I, then Ctrl+E, from the keyboard alone.
    press(remote.list(), Qt::Key_I, Qt::ControlModifier);
    // The states are updated inside the condition because the disconnect takes effect later, and
    // the action does not show it until they are worked out again.
    ASSERT_TRUE(processEventsUntil(
        [&] {
            w->updateCommandStates();
            return w->commandAction(cmd::Reconnect)->isEnabled();
        },
        kServerWaitMs));
    // Ctrl+E goes to whatever widget has the focus now, and none is set by hand: a disconnected
    // list may have lost it, and the key has to work from where the user is left.
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr) << "the keyboard reaches no window";
    QTest::keyClick(focus, Qt::Key_E, Qt::ControlModifier);
    EXPECT_TRUE(processEventsUntil(
        [&] { return remote.state().connected && remote.isEnabled() && shows(remote, "pub"); },
        kServerWaitMs))
        << "focus on " << focus->metaObject()->className();
}

// The transfer text used to wrap onto a second line and run over the bar's
// edges. It stays on one line inside the bar, elided when the bar is too
// narrow for it.
TEST(TextProgressBarLook, TextStaysOnOneLineInsideTheBar) {
    TestHandlers handlers;
    CChildFrame w(Configuration::Instance(), handlers, {}, nullptr);
    w.resize(1000, 700);
    w.show();
    TextProgressBar* bar = w.progressBar();
    const QString text = "430080 K of 512000 K [20480.00 Kb/s]";
    bar->setText(text.toStdString());
    bar->setValue(50);
    // Lets the layout settle and the bar work out its text before sizes are compared.
    QCoreApplication::processEvents();
    keepScreenshot(w, "progress-bar");
    EXPECT_FALSE(bar->geometry().intersects(w.cancelButton()->geometry()))
        << "the Cancel button covers the text";
    w.resize(800, 600);
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar->geometry().intersects(w.cancelButton()->geometry()))
        << "the Cancel button covers the text in a smaller window";
    // The text comes back uncut, so here it fits. The narrow bar below covers the case where it
    // does not.
    EXPECT_EQ(bar->displayedText(), text) << "the window's bar is wide enough for it";
    EXPECT_LE(bar->fontMetrics().horizontalAdvance(text), bar->textArea().width());
    EXPECT_TRUE(bar->rect().contains(bar->textArea()));

    // A bar on its own can be forced to 120 pixels, which the window's layout would not allow for
    // its own bar.
    TextProgressBar narrow;
    narrow.setText(text.toStdString());
    narrow.setFixedWidth(120);
    narrow.show();
    QCoreApplication::processEvents();
    const QString shown = narrow.displayedText();
    EXPECT_NE(shown, text);
    EXPECT_LE(narrow.fontMetrics().horizontalAdvance(shown), narrow.textArea().width());
    // displayedText is what is drawn and textShown what was set: shortening must not change the
    // latter, or a bar that grows again could not show the whole text.
    EXPECT_EQ(narrow.textShown(), text.toStdString()) << "the whole text is kept";
}

// New windows used to cascade partly off the area. Each one lies wholly
// inside it, a step below and right of the last, back at the top left when
// the next step would leave it.
TEST(LocalWindowTest, NewWindowsCascadeInsideTheArea) {
    TestHandlers handlers;
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.resize(1000, 700);
    frame.show();
    QuickConnectRequest local;
    local.connectType = 0;
    // The viewport is the part the windows lie in, and their geometry is given in its coordinates,
    // so the two can be compared directly.
    const QRect area = frame.mdiArea()->viewport()->rect();
    std::vector<QPoint> places;
    for (int i = 0; i < 12; ++i) {
        CChildFrame* w = frame.NewQuickConnection(local);
        ASSERT_NE(w, nullptr);
        // QMdiArea wraps each added widget in a QMdiSubWindow, and it is that outer frame which
        // has a place in the area.
        auto* sub = qobject_cast<QMdiSubWindow*>(w->parentWidget());
        ASSERT_NE(sub, nullptr);
        SCOPED_TRACE(i);
        EXPECT_TRUE(area.contains(sub->geometry()));
        places.push_back(sub->pos());
    }
    EXPECT_GT(places[1].x(), places[0].x());
    EXPECT_GT(places[1].y(), places[0].y());
    // The first place counts itself once, so any other number means that a later window came back
    // to it. Twelve windows are enough to reach that point in an area of this size.
    EXPECT_NE(std::count(places.begin(), places.end(), places[0]), 1)
        << "the cascade starts again at the top left";
    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(RecentFiles, MovesToTheTopAndDoublesAmpersands) {
    CRecentFiles recent;
    for (const char* n : {"a", "b", "c", "d", "e", "f"})
        recent.AddRecent(n);
    // The list holds five entries. After six additions it reads f, e, d, c, b, and "a" has dropped
    // out.
    EXPECT_EQ(recent.GetRecent(0), "f");
    EXPECT_EQ(recent.GetRecent(4), "b") << "the oldest entry left the list";
    // Names are compared without regard to case: "C" replaces "c" and moves to the front, giving
    // C, f, e, d, b. Were it taken as new, "b" would have dropped out.
    recent.AddRecent("C");
    EXPECT_EQ(recent.GetRecent(0), "C");
    EXPECT_EQ(recent.GetRecent(1), "f");
    EXPECT_EQ(recent.GetRecent(4), "b") << "an entry of the same name moved up, none dropped";
    // Five entries have the indexes 0 to 4, so 5 gives an empty result and not an error.
    EXPECT_FALSE(recent.GetRecent(5));
    EXPECT_EQ(CRecentFiles::menuText(0, "R&D").toStdString(), "&1 R&&D");
    // The shortcut digit is the index plus one, and the tenth entry takes 0 because a shortcut is
    // a single character.
    EXPECT_EQ(CRecentFiles::menuText(9, "x").toStdString(), "&0 x");
}

TEST(LocalWindowTest, WindowMenuListsTheOpenWindowsAndOffersTabs) {
    TestHandlers handlers;
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.show();
    QuickConnectRequest local;
    local.connectType = 0;
    CChildFrame* first = frame.NewQuickConnection(local);
    CChildFrame* second = frame.NewQuickConnection(local);
    ASSERT_TRUE(first && second);
    first->setWindowTitle(QStringLiteral("R&D share"));
    ASSERT_EQ(frame.activeConnectionWindow(), second);

    QMenu* menu = frame.windowMenu();
    // The window entries are brought up to date when the menu is about to show. It is not opened
    // here, so the signal is sent by hand.
    emit menu->aboutToShow();
    std::vector<QAction*> entries;
    for (QAction* a : menu->actions()) {
        // The window entries are told from the other commands by their text, which begins with "&"
        // and a digit.
        if (a->text().startsWith(QLatin1Char('&')) && a->text().at(1).isDigit())
            entries.push_back(a);
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("&1 R&&D share"));
    EXPECT_FALSE(entries[0]->isChecked());
    EXPECT_TRUE(entries[1]->isChecked()) << "the active window is checked";
    entries[0]->trigger();
    EXPECT_EQ(frame.activeConnectionWindow(), first);

    frame.tabbedWindows()->setChecked(true);
    EXPECT_EQ(frame.mdiArea()->viewMode(), QMdiArea::TabbedView);
    // Tiling arranges free windows side by side and has no meaning while they are tabs.
    EXPECT_FALSE(frame.command(cmd::Tile)->isEnabled());
    frame.tabbedWindows()->setChecked(false);
    EXPECT_EQ(frame.mdiArea()->viewMode(), QMdiArea::SubWindowView);
    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The first size fits the screen's free room: at a scale factor of 2 a
// 1100 x 720 window took 2200 x 1440 pixels of a smaller screen.
TEST(LocalWindowTest, TheMainWindowFirstOpensWithinTheScreen) {
    TestHandlers handlers;
    CMainFrame frame(Configuration::Instance(), handlers);
    const QRect room = frame.screen()->availableGeometry();
    // On a larger screen the checks below would pass without the size ever having been limited, so
    // the test insists on a small one.
    ASSERT_LT(room.width(), 1100) << "the test screen is smaller than the first size";
    EXPECT_LE(frame.width(), room.width());
    EXPECT_LE(frame.height(), room.height());
}

TEST(StartPanelTest, AddressesAreReadAsQuickConnectReadsThem) {
    struct Case {
        const char* typed;
        int kind; // -1: refused
        const char* host;
        int port;
        const char* user;
        const char* directory;
    };
    // Without a scheme an address is FTP, and a scheme sets both the kind and the default port: 22
    // for SFTP, 990 for ftps. In the second case the blanks are cut off, "me" is taken from before
    // the "@", 2121 from after the colon and "/pub" as the folder. 99999 is above 65535, the
    // highest port there is, and is refused.
    const Case cases[] = {
        {"ftp.example.org", 1, "ftp.example.org", 21, "anonymous", ""},
        {"  me@host.example:2121/pub ", 1, "host.example", 2121, "me", "/pub"},
        {"sftp://deploy@10.0.0.5/srv", 3, "10.0.0.5", 22, "deploy", "/srv"},
        {"ftps://secure.example", 4, "secure.example", 990, "anonymous", ""},
        {"", -1, "", 0, "", ""},
        {"ftp://host:99999", -1, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto read = readStartAddress(QString::fromLatin1(c.typed), QStringLiteral("pw"));
        if (c.kind < 0) {
            ASSERT_TRUE(std::holds_alternative<QString>(read));
            // A refusal comes as a text for the user, so an empty one would leave the reason
            // untold.
            EXPECT_FALSE(std::get<QString>(read).isEmpty());
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<QuickConnectRequest>(read));
        const auto& r = std::get<QuickConnectRequest>(read);
        EXPECT_EQ(r.connectType, c.kind);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.user, c.user);
        // The password comes from its own field and is handed on in each case, also when the user
        // is left at "anonymous".
        EXPECT_EQ(r.password, "pw");
        EXPECT_EQ(r.initialDirectory, c.directory);
    }
}

TEST(StartPanelTest, ShownWhileNoConnectionWindowIsOpenAndOpensAProfileWithOneClick) {
    Configuration& store = Configuration::Instance();
    Ref<ServerConfiguration> home = store.CreateNewProfile();
    home->Set(keys::kName.name, "Home folder");
    home->Set(keys::kConnectType.name, "0");
    ASSERT_TRUE(store.AddProfile(*home));
    TestHandlers handlers;
    CMainFrame frame(store, handlers);
    // The scheduler window is a subwindow too, which is why the counts below are 2 with one
    // connection open and 1 with none.
    frame.CreateSchedulerWindow(nullptr, {}, "");
    frame.show();
    StartPanel* panel = frame.startPanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    EXPECT_TRUE(panel->isVisible()) << "a minimized scheduler window does not hide it";
    EXPECT_EQ(panel->geometry(), frame.mdiArea()->rect());

    QListWidget* profiles = panel->profiles();
    // Matched by its beginning, since the entry may show more than the profile's name.
    const auto found = profiles->findItems(QStringLiteral("Home folder"), Qt::MatchStartsWith);
    ASSERT_EQ(found.size(), 1);
    QTest::mouseClick(profiles->viewport(), Qt::LeftButton, {},
                      profiles->visualItemRect(found.front()).center());
    ASSERT_EQ(frame.mdiArea()->subWindowList().size(), 2);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_NE(frame.activeConnectionWindow(), nullptr);

    // A refused address is told below the field and opens nothing.
    frame.mdiArea()->closeAllSubWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The panel comes back once the closed window is gone, which may take another turn of the
    // event loop.
    EXPECT_TRUE(test::processEventsUntil([&] { return panel->isVisible(); }));
    panel->address()->setEditText(QStringLiteral("ftp://host:99999"));
    QTest::keyClick(panel->address()->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(panel->problem()->isVisible());
    EXPECT_EQ(frame.mdiArea()->subWindowList().size(), 1);

    // A scheduler window the user has brought up does hide the panel, unlike the minimized one at
    // the start.
    frame.ShowSchedulerWindow();
    EXPECT_FALSE(panel->isVisible());
    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(store.DeleteProfile("Home folder"));
}

} // namespace
} // namespace tarn::ui
