// A file list view's handling of its connection's events, driven through the
// notifier as a connection would drive it: the busy count, the status pane,
// the progress bar and its transfer text; the connect timer; and the keys
// of a name being edited.

#include "config/Configuration.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeConnection.h"
#include "ui/ConnectionHost.h"
#include "ui/RemoteView.h"

#include <QApplication>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace tarn::ui {
namespace {

// Keeps what the view reports to its owner and answers its questions with fixed values: not busy,
// no second view and no command actions.
class RecordingOwner : public ViewOwner {
public:
    void ShowSideStatus(int side, const std::string& text) override { status[side] = text; }
    void SetProgressPercent(int p) override { percent = p; }
    CLogView* logView() override { return &log; }
    // The same key is opened in Fixture's constructor and read by the log test; the three have to
    // agree.
    LogKey logKey() const override { return 9; }
    bool isBusy() const override { return false; }
    void lockViews(bool, std::uint32_t) override {}
    CRemoteView* otherView(const CRemoteView&) override { return nullptr; }
    QAction* commandAction(int) override { return nullptr; }
    void commandStateChanged() override {}
    void activateRemoteFile(CRemoteView&, const FileDetails& entry) override {
        activated.push_back(entry.name);
    }

    // Indexed by side without a check, so a side must be 0 to 2. Each call overwrites the last,
    // and a test sees only the final text of a side.
    std::string status[3];
    std::vector<std::string> activated;
    int percent = 0;
    CLogView log;
};

// A remote connection that writes down the calls the view makes on it. Its
// connect ends within the call when told to, as a local connection's does.
class RecordingConnection : public test::FakeConnection {
public:
    RecordingConnection() { remote = true; }

    // With the flag set, both events are sent before the call returns. Without it the connect is
    // accepted and no event follows, which to the view is a connect that never ends.
    bool Connect() override {
        if (connectEndsAtOnce) {
            NotifyBegin(OperationCode::Connect);
            NotifyEnd(OperationCode::Connect);
        }
        return true;
    }
    // Only notes the call and sends no event, so a status shown before the disconnect is not
    // replaced by one this connection caused.
    bool Disconnect() override { return record("disconnect"); }
    bool Rename(const std::string& from, const std::string& to) override {
        return record("rename " + from + " to " + to);
    }
    bool ChangeDirectory(const std::string& name) override { return record("cd " + name); }

    // Returns a copy made under the lock, so the caller can walk through it while further calls
    // are being recorded.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Set before StartConnection; atomic so that Connect can read it on whichever thread calls it.
    std::atomic<bool> connectEndsAtOnce{false};

private:
    // Answers true, so the view takes each recorded request as accepted.
    bool record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        return true;
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A view with its own owner, host and connection. The view is declared last because its
// constructor takes the owner and host, and so it is also destroyed first, while they still exist.
struct Fixture {
    explicit Fixture(int connectTimeoutMs = kConnectTimeoutMs)
        : view(kRemoteSide, owner, host, Configuration::Instance(), nullptr, connectTimeoutMs) {
        view.AttachConnection(connection);
        owner.log.OpenLog(9);
    }
    // Events sent through the notifier are queued, and the view changes only when they are
    // dispatched here. This dispatches posted events alone: it neither waits nor fires timers.
    void deliver() { QCoreApplication::sendPostedEvents(); }

    RecordingOwner owner;
    ConnectionHost host;
    Ref<RecordingConnection> connection = makeRef<RecordingConnection>();
    CRemoteView view;
};

using Events = std::function<void(CConnection&)>;
constexpr auto kDownload = OperationCode::Download;

// Each row gets a fresh Fixture, sends its events to the connection, delivers them in one go and
// compares the end state. What the view showed between two events of a row is not seen.
TEST(ViewEvents, TableThroughTheNotifier) {
    struct Row {
        const char* name;
        Events events;
        int busy;
        bool enabled;
        std::string status;         // remote status pane
        std::string progressPrefix; // start of the progress bar's text
        std::string progressSuffix;
        int percent;
    } rows[] = {
        {"begin counts up and disables the view",
         [](CConnection& c) { c.NotifyBegin(OperationCode::Chmod); }, 1, false, "", "", "", 0},
        {"end counts down and enables it again",
         [](CConnection& c) {
             c.NotifyBegin(OperationCode::Chmod);
             c.NotifyEnd(OperationCode::Chmod);
         },
         0, true, "", "", "", 0},
        {"the count never goes below 0",
         [](CConnection& c) {
             // Two ends at 0 and then a begin must give 1; a count that had gone down to -2 would
             // stand at -1.
             c.NotifyEnd(OperationCode::Chmod);
             c.NotifyEnd(OperationCode::Chmod);
             c.NotifyBegin(OperationCode::Chmod);
         },
         1, false, "", "", "", 0},
        {"the idle code is not counted", [](CConnection& c) { c.NotifyBegin(OperationCode::Idle); },
         0, true, "", "", "", 0},
        {"transfer begun counts down and shows the file name",
         [](CConnection& c) {
             // The begin takes the count to 1 and the transfer's start back to 0, so the view can
             // be used while the file is moving.
             c.NotifyBegin(kDownload);
             c.NotifyTransferBegun(kDownload, "/pub/dir/file.iso");
         },
         0, true, "file.iso", "", "", 0},
        {"a Windows path shows its last part too",
         [](CConnection& c) { c.NotifyTransferBegun(kDownload, "C:\\temp\\a.txt"); }, 0, true,
         "a.txt", "", "", 0},
        {"progress shows the percentage and the rate",
         [](CConnection& c) {
             // The last argument of NotifyProgress is the offset the transfer resumed from: 1024 +
             // 4096 = 5120 bytes, which is 5 K of 10 K and 50 percent. The text between prefix and
             // suffix is left unchecked.
             c.NotifyBegin(kDownload, 10240);
             c.NotifyProgress(kDownload, 4096, "f", 1024);
         },
         1, false, "", "5 K of 10 K [", " Kb/s]", 50},
        {"a resumed transfer's rate counts only the bytes this run moved",
         [](CConnection& c) {
             // The position is 8192 + 1024 = 9216 bytes, so 9 K and 90 percent, but the rate
             // begins with 1024.00, this run's bytes without the offset.
             c.NotifyBegin(kDownload, 10240);
             c.NotifyProgress(kDownload, 1024, "f", 8192);
         },
         1, false, "", "9 K of 10 K [1024.00 ", "/s]", 90},
        {"progress without a known total shows nothing",
         [](CConnection& c) {
             // The begin carries no total, so the bytes can't be turned into a percentage and the
             // pane and bar stay as they were.
             c.NotifyBegin(kDownload);
             c.NotifyProgress(kDownload, 4024, "f", 8048);
         },
         1, false, "", "", "", 0},
        {"the end of a download clears the status and fills the bar",
         [](CConnection& c) {
             // The count is back at 0 once the transfer has begun, and the end must leave it
             // there. The bar goes to 100 although no progress was reported.
             c.NotifyBegin(kDownload, 100);
             c.NotifyTransferBegun(kDownload, "/x/f.bin");
             c.NotifyEnd(kDownload);
         },
         0, true, "", "", "", 100},
        {"an error shows the transfer text, not the error text",
         [](CConnection& c) {
             // 1024 of 2048 bytes gives 1 K of 2 K and 50 percent; the error keeps both and takes
             // the count from 1 to 0.
             c.NotifyBegin(kDownload, 2048);
             c.NotifyProgress(kDownload, 1024, "f", 0);
             c.NotifyError(kDownload, 550, "Permission denied");
         },
         0, true, "", "1 K of 2 K [", "/s]", 50},
        {"a failed connect disables the view and says so",
         [](CConnection& c) {
             // The one row where a count of 0 leaves the view disabled: with no connection there
             // is nothing to operate on.
             c.NotifyBegin(OperationCode::Connect);
             c.NotifyError(OperationCode::Connect, 111, "Connection refused");
         },
         0, false, "Connection failed", "", "", 0},
        {"a cancel counts down",
         [](CConnection& c) {
             // The bar stays at 0 here, while a normal end fills it.
             c.NotifyBegin(kDownload, 10);
             c.NotifyCancel(kDownload);
         },
         0, true, "", "", "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        r.events(*f.connection);
        f.deliver();
        EXPECT_EQ(f.view.busyCount(), r.busy);
        EXPECT_EQ(f.view.isEnabled(), r.enabled);
        EXPECT_EQ(f.owner.status[kRemoteSide], r.status);
        const std::string& progress = f.owner.status[kProgressSide];
        // A search limited to position 0 tests how the text starts. An empty prefix matches any
        // text, so those rows are checked for an empty pane separately.
        EXPECT_EQ(progress.rfind(r.progressPrefix, 0), 0u) << progress;
        if (r.progressPrefix.empty()) {
            EXPECT_EQ(progress, "") << "no transfer ran";
        }
        if (!r.progressSuffix.empty()) {
            // Stops the test before the subtraction below could wrap around on a text shorter than
            // the suffix.
            ASSERT_GE(progress.size(), r.progressSuffix.size());
            EXPECT_EQ(progress.substr(progress.size() - r.progressSuffix.size()), r.progressSuffix)
                << progress;
        }
        EXPECT_EQ(f.owner.percent, r.percent);
        // The override cursor belongs to the whole application, so a view destroyed while still
        // busy must give it back too, or the next row that ends at 0 would fail.
        EXPECT_FALSE(QApplication::overrideCursor() && r.busy == 0)
            << "the wait cursor ends with the last operation";
    }
}

TEST(ViewEvents, OnlyTheViewsOwnConnectionReachesTheLog) {
    Fixture f;
    auto other = makeRef<test::FakeConnection>();
    f.connection->NotifyProtocolLine(Direction::Sent, "RETR a");
    // Another connection's line reaching this view's notifier is ignored.
    ViewEvent stray = ProtocolLine{other.get(), Direction::Received, "not mine"};
    // Handed over directly, while the line above is still queued, so the view alone can reject it,
    // by the connection the event carries.
    f.view.handleEvent(stray);
    f.deliver();
    const auto* log = f.owner.log.model().log(9);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->front().text, "RETR a");
    EXPECT_TRUE(log->front().sent);
}

TEST(ViewEvents, AListingEndWhileAnOperationIsAttachedDoesNotRefill) {
    Fixture f;
    Listing listing;
    FileDetails e;
    e.name = "a";
    e.index = kFirstFileIndex;
    listing[e.index] = e;
    f.connection->setListing(listing);
    // The listing holds one entry, so a refill would show as one row; 0 rows proves that the end
    // of the listing was passed over.
    f.view.setOperationAttached(true);
    f.connection->NotifyEnd(OperationCode::List);
    f.deliver();
    // Runs the loop once more, in case the delivery itself queued a refill.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.view.model().rowCount(), 0);
}

// Covers both ways out of the wait: a listing that starts enables the view when it ends, and a
// refused one has to enable it without any listing event.
TEST(ViewEvents, AfterTheLoginTheViewWaitsForItsFirstListing) {
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "the listing starts" : "the listing is refused");
        Fixture f;
        f.connection->listStarts = starts;
        f.connection->NotifyBegin(OperationCode::Login);
        f.connection->NotifyEnd(OperationCode::Login);
        f.deliver();
        // No drop or command may reach the connection before the listing
        // has taken it to the first directory.
        EXPECT_FALSE(f.view.isEnabled());
        // The view asks for the listing by itself after the login. The connection's listCalls
        // shows that it did, whether or not the listing starts.
        ASSERT_TRUE(test::processEventsUntil([&] { return f.connection->listCalls > 0; }));
        if (starts) {
            QCoreApplication::processEvents();
            EXPECT_FALSE(f.view.isEnabled());
            // The view must still be disabled after a pass of the event loop; only then does the
            // test send the listing's begin and end.
            f.connection->NotifyBegin(OperationCode::List);
            f.connection->NotifyEnd(OperationCode::List);
            f.deliver();
        }
        EXPECT_TRUE(test::processEventsUntil([&] { return f.view.isEnabled(); }));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
}

// A connect that has ended stops the connect timer, even when it ended
// before the view learnt that it had started; one that never ends is cut
// off when the timer fires.
TEST(ViewEvents, TheConnectTimerLastsAsLongAsTheConnect) {
    constexpr int kTimeoutMs = 100;
    for (const bool endsAtOnce : {true, false}) {
        SCOPED_TRACE(endsAtOnce ? "the connect ends within the call" : "the connect never ends");
        Fixture f(kTimeoutMs);
        f.connection->connectEndsAtOnce = endsAtOnce;
        f.view.StartConnection();
        // The condition is never true, so this runs the event loop for the full 400 ms, four times
        // the timeout, and a timer still running would fire.
        test::processEventsUntil([] { return false; }, 4 * kTimeoutMs);
        const std::vector<std::string> calls = f.connection->calls();
        // Exactly one disconnect for the connect that never ends, so the timer may not fire twice,
        // and none for the one that ended.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "disconnect"), endsAtOnce ? 0 : 1);
        EXPECT_EQ(f.owner.status[kRemoteSide],
                  endsAtOnce ? viewtext::kAuthenticating : viewtext::kConnecting);
    }
}

// Enter in the name editor only ends the edit: the row it names is neither
// entered nor opened.
TEST(ViewEvents, EnterWhileEditingANameOnlyRenames) {
    struct Row {
        const char* name;
        Qt::Key key;
    } rows[] = {
        {"folder", Qt::Key_Return},
        {"file.txt", Qt::Key_Return},
        {"file.txt", Qt::Key_Enter},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + (r.key == Qt::Key_Enter ? " (keypad)" : ""));
        Fixture f;
        Listing listing;
        // The index decides what an entry is: isDirectoryIndex makes the directory flag from it,
        // so the numbers matter as much as the names.
        const std::pair<std::uint32_t, const char*> entries[] = {
            {kParentIndex, ".."}, {1, "folder"}, {kFirstFileIndex, "file.txt"}};
        for (const auto& [index, name] : entries) {
            FileDetails e;
            e.index = index;
            e.name = name;
            e.is_directory = isDirectoryIndex(index);
            listing[index] = e;
        }
        f.connection->setListing(listing);
        f.view.show();
        // The end of a listing makes the view fill its model from the connection's listing; three
        // entries give three rows.
        f.connection->NotifyEnd(OperationCode::List);
        f.deliver();
        ASSERT_TRUE(test::processEventsUntil([&] { return f.view.model().rowCount() == 3; }));

        QTableView* list = f.view.list();
        int row = 0;
        // Finds the row by name and assumes no sort order. The name has to be one of the entries,
        // as the loop has no other end.
        while (f.view.model().entry(row).name != r.name)
            ++row;
        list->selectionModel()->setCurrentIndex(f.view.model().index(row, 0),
                                                QItemSelectionModel::ClearAndSelect |
                                                    QItemSelectionModel::Rows);
        f.view.editSelectedName();
        // Qt makes an item's editor a child of the view's viewport, not of the view itself.
        auto* editor = list->viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr) << "no editor opened";
        // Selects the whole name, so the typed text replaces it whatever part the editor had
        // selected on opening.
        editor->selectAll();
        QTest::keyClicks(editor, "renamed");
        QTest::keyClick(editor, r.key);
        test::processEventsUntil([&] { return !f.connection->calls().empty(); });
        // Time for a second call, were there one.
        test::processEventsUntil([] { return false; }, 50);
        // Compares the full list of calls, so a "cd folder" set off by the same key press would
        // fail here as well as a missing rename.
        EXPECT_EQ(f.connection->calls(),
                  (std::vector<std::string>{std::string("rename ") + r.name + " to renamed"}));
        EXPECT_TRUE(f.owner.activated.empty()) << "the file was opened";

        // The edit over, Enter opens the row again.
        QTest::keyClick(list, r.key);
        const bool folder = std::string(r.name) == "folder";
        // A folder is entered through the connection, a file is passed to the owner. back() has an
        // element to return, since the rename is already recorded.
        EXPECT_TRUE(test::processEventsUntil([&] {
            return folder ? f.connection->calls().back() == "cd folder"
                          : f.owner.activated == std::vector<std::string>{r.name};
        }));
    }
}

} // namespace
} // namespace tarn::ui
