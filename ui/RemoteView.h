#pragma once

// A file list view: the current directory of one connection, and the user's
// handle on it. It drives its connection through connect, login and the
// first listing, follows the user into directories, lists again after
// changes, and shows what the connection reports: status texts, progress
// and rate, and the protocol log (through its owner).
//
// Threads: the view lives on the user-interface thread and never calls a
// connection operation there. Every call goes to the window's connection
// host thread (ConnectionHost); the connection's events come back through
// the notifier as events queued to the view's receiver, handled in arrival
// order. Only the connection's locked state reads (connected, logged in,
// current directory) are made here, and they never wait for an operation.

#include "core/Connection.h"
#include "core/RemoteNotifier.h"
#include "operations/Schedule.h"
#include "operations/UserRequest.h"
#include "ui/CommandHandlers.h"
#include "ui/DragDrop.h"
#include "ui/FileListModel.h"
#include "ui/LogView.h"
#include "ui/controls/MessageBar.h"

#include <QMenu>
#include <QWidget>
#include <ctime>
#include <functional>
#include <memory>

class QComboBox;
class QFileSystemWatcher;
class QTimer;
class QTableView;
class QAction;
class QMessageBox;
class QMimeData;
class QPixmap;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class ConnectionHost;
class CFileExistsDialog;
class CSyncPlanDialog;
class CRemoteView;

// Side indexes, and the progress bar as the third "side" of ShowSideStatus.
inline constexpr int kRemoteSide = 0;
inline constexpr int kLocalSide = 1;
inline constexpr int kProgressSide = 2;

inline constexpr int kConnectTimeoutMs = 60000;
inline constexpr int kHistoryLimit = 30;
inline constexpr int kViewCacheLimit = 20;
// A drag shows at most this many rows, this many pixels off the cursor.
inline constexpr std::size_t kDragImageRows = 6;
inline constexpr int kDragImageOffset = 15;

// Status texts of a view.
namespace viewtext {
inline constexpr char kConnecting[] = "Connecting...";
inline constexpr char kAuthenticating[] = "Authenticating...";
inline constexpr char kConnectionFailed[] = "Connection failed";
inline constexpr char kDisconnected[] = "Disconnected";
} // namespace viewtext

// The state of a view's connection as this thread last saw it. The
// connection's own reads take its lock, which its thread may hold for a
// while (parsing a large listing): the windows read this copy instead,
// refreshed on the connection's thread after every event.
struct ConnectionState {
    bool connected = false;
    bool loggedIn = false;
    bool remote = false;
    bool customCommands = false;
    LinkState link = LinkState::Down;
    TransferMode mode = TransferMode::Automatic;
    std::string currentDirectory;
};

// What a view needs of the window it sits in.
struct OperationOutcome;

class ViewOwner {
public:
    virtual ~ViewOwner() = default;
    virtual void ShowSideStatus(int side, const std::string& text) = 0;
    virtual void SetProgressPercent(int percent) = 0;
    virtual CLogView* logView() = 0;
    // The key of the window's log.
    virtual LogKey logKey() const = 0;
    // An operation borrows the window's connections.
    virtual bool isBusy() const = 0;
    // The operation engine locks or unlocks the views, through a view.
    virtual void lockViews(bool lock, std::uint32_t operation) = 0;
    // The other view of the window (Tab moves there).
    virtual CRemoteView* otherView(const CRemoteView& view) = 0;
    // A command of the window by its number, for the context menu; none
    // when the window has no such command.
    virtual QAction* commandAction(int id) = 0;
    // The bar above the lists where a view tells what failed; none when
    // the owner shows no such bar.
    virtual MessageBar* problemBar() const { return nullptr; }
    // Something changed that the enabled-when rules read.
    virtual void commandStateChanged() = 0;
    // Enter or a double click on a file row of a remote view.
    virtual void activateRemoteFile(CRemoteView& /*view*/, const FileDetails& /*entry*/) {}
    // The view's list lost the keyboard focus because it was disabled, and
    // the focus went nowhere: the window gives it to a part that takes
    // keys, so that its own keys (Reconnect among them) still work.
    virtual void keyboardFocusLost(CRemoteView& /*view*/) {}
    // Where the view's drops are carried out; none takes no drops.
    virtual CommandHandlers* commandHandlers() { return nullptr; }
    // An operation started on view (its source side) ended.
    virtual void operationEnded(CRemoteView& /*view*/, const OperationOutcome& /*outcome*/) {}
    // A search started on view found entry in directory.
    virtual void searchFound(CRemoteView& /*view*/, const std::string& /*directory*/,
                             const FileDetails& /*entry*/) {}
};

// A question of the operation engine on its way to the user. Dropping the
// last holder without an answer cancels it, so that the worker never waits
// for a window that has gone.
template <class Request> class PendingRequest {
public:
    explicit PendingRequest(Ref<Request> request) : request_(std::move(request)) {}
    ~PendingRequest() { request_->cancel(); }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    Request& request() { return *request_; }
    const Ref<Request>& ref() const { return request_; }

private:
    Ref<Request> request_;
};
using PendingQuestion = PendingRequest<FileExistsRequest>;

// A synchronization's plan for the user to review, with the names of the
// two sides.
struct PendingSyncPlan {
    explicit PendingSyncPlan(Ref<SyncPlanRequest> request) : pending(std::move(request)) {}
    PendingRequest<SyncPlanRequest> pending;
    std::string sourceLabel;
    std::string destinationLabel;
};

// The operation engine's events to a view.
//
// An operation borrows the window's connections (locked) or gives them back.
struct ViewsLocked {
    bool locked = false;
    std::uint32_t operation = 0;
};
// An operation that ran on the view's connection ended.
struct RunEnded {
    std::uint32_t operation = 0;
    OperationKind kind = OperationKind::Copy;
};
// What to do with an existing destination file?
struct FileExistsAsked {
    std::shared_ptr<PendingQuestion> question;
};
// A synchronization's plan to review.
struct SyncPlanAsked {
    std::shared_ptr<PendingSyncPlan> plan;
};

// What a view takes on its thread: its notifier's events and the engine's.
using ViewReceiver = EventReceiver<TransferBegun, OperationBegun, TransferProgress, OperationEnded,
                                   OperationFailed, OperationCancelled, ProtocolLine, ViewsLocked,
                                   RunEnded, FileExistsAsked, SyncPlanAsked>;
using ViewEvent = ViewReceiver::Event;

// A handle on a view that other threads may keep and copy: what is queued
// through it runs on the view's thread, and is dropped once the view has
// gone.
class ViewHandle {
public:
    ViewHandle() = default;
    void call(std::function<void(CRemoteView&)> fn) const;
    template <class Event>
    requires ViewReceiver::takes<Event>
    void post(Event event) const {
        postTo([event = std::move(event)](ViewReceiver& receiver) mutable {
            receiver.post(std::move(event));
        });
    }
    bool operator==(const ViewHandle& other) const { return view_ == other.view_; }
    explicit operator bool() const { return static_cast<bool>(link_); }

private:
    friend class CRemoteView;
    struct Link;
    void postTo(std::function<void(ViewReceiver&)> post) const;
    ViewHandle(std::shared_ptr<Link> link, CRemoteView* view)
        : link_(std::move(link)), view_(view) {}
    std::shared_ptr<Link> link_;
    CRemoteView* view_ = nullptr; // only touched on the view's thread
};

// How an operation ended, for the window that started it: its status and
// the entries it did not finish.
struct OperationOutcome {
    std::uint32_t id = 0;
    OperationKind kind = OperationKind::Copy;
    std::string status;
    std::vector<FailedEntry> failed;
    // The view it wrote to; none when it worked on one side.
    ViewHandle destination;
};

class CRemoteView : public QWidget {
public:
    // connectTimeoutMs: how long a connect may take before the view
    // disconnects it.
    CRemoteView(int side, ViewOwner& owner, ConnectionHost& host, Configuration& store,
                QWidget* parent = nullptr, int connectTimeoutMs = kConnectTimeoutMs);
    ~CRemoteView() override;

    int side() const { return side_; }

    // Keeps connection and listens to it.
    void AttachConnection(Ref<CConnection> connection);
    // Hands the connection over (for the window to retire with its host);
    // the view stops listening first.
    Ref<CConnection> DetachConnection();
    // Starts connecting; the view then logs in and lists by itself.
    void StartConnection();
    // The user's Disconnect: the end of the connection is not a problem to
    // tell.
    void Disconnect();
    // The bar above the list that tells why a connect, a login or a change
    // of directory failed, and offers the next step.
    MessageBar* problemBar() const { return owner_.problemBar(); }
    void RefreshListing();
    void Unsort();
    // A click on a column header.
    void SortByColumn(int column);
    // Enter or a double click on a row.
    void ActivateRow(int row);
    // Makes path the current directory (the history combo, or typed).
    void ChangeDirectoryTo(const std::string& path);
    // Goes to directory and selects the entry called name there.
    void showEntryIn(const std::string& directory, const std::string& name);
    // Backspace or Alt+Up in the list: the parent of the current directory.
    void GoToParent();
    // Whether the list carries the mark of the list the keys go to.
    bool focusMarked() const { return focus_marked_; }
    // Starts editing the name of the current row (not of "..").
    void editSelectedName();

    const Ref<CConnection>& connection() const { return connection_; }
    // The connection's profile, kept at attach time (it never changes).
    const Ref<ServerConfiguration>& profile() const { return profile_; }
    const ConnectionState& state() const { return state_; }
    // Reads the connection's state on its thread and brings state() up to
    // date when done.
    void refreshState();
    // Sets the connection's transfer mode on its thread.
    void setTransferMode(TransferMode mode);
    bool hasSelection() const;
    // The selected entries except "..", in listing order.
    std::vector<FileDetails> selectedEntries() const;
    int sortColumn() const { return sort_column_; }
    bool sortAscending() const { return sort_ascending_; }
    int busyCount() const { return busy_count_; }
    bool operationAttached() const { return attached_; }
    void setOperationAttached(bool on) { attached_ = on; }
    QTableView* list() const { return list_; }
    QComboBox* historyCombo() const { return history_; }
    FileListModel& model() { return model_; }
    // Directories in the history, most recent first.
    std::vector<std::string> history() const;
    void AddToHistory(const std::string& directory);

    // Handles one event of the notifier or the operation engine.
    void handleEvent(ViewEvent& event);
    ViewHandle handle();
    // A line of the operation engine's own, for the window's log.
    void showEngineLine(const std::string& text);
    // Asks the user what to do with an existing destination file, in a
    // window-modal dialog that does not hold up the event loop; the answer
    // goes to the request.
    void askFileExists(std::shared_ptr<PendingQuestion> question);
    // The open file-exists dialog, or null (tests answer it).
    CFileExistsDialog* questionBox() const { return question_box_; }
    // Shows a synchronization's plan; Run answers it with the ticked rows.
    void askSyncPlan(std::shared_ptr<PendingSyncPlan> plan);
    CSyncPlanDialog* syncPlanBox() const { return sync_plan_box_; }
    // Runs call on the connection's thread; then, back here, gives its
    // result to done (when the view still exists).
    void runOnConnection(std::function<bool(CConnection&)> call,
                         std::function<void(bool)> done = {}) {
        run(std::move(call), std::move(done));
    }
    ViewOwner& owner() const { return owner_; }

    // Drag and drop. The drag data of the selected rows.
    QMimeData* dragData() const;
    // Whether this view takes a drop of data now: it is usable, and the
    // rows come from another usable view or the data names local files.
    bool acceptsDrop(const QMimeData& data) const;
    // Carries out an accepted drop: at once, or by the drop menu when Ctrl
    // is held or "always_menu" is set. at is where the menu opens.
    void dropped(const QMimeData& data, Qt::KeyboardModifiers modifiers, const QPoint& at);
    // The open drop menu, or null (tests choose from it).
    QMenu* dropMenu() const { return drop_menu_; }
    const DropState& dropState() const { return drop_; }
    // A command of the drop menu (1287 to 1290).
    void runDropCommand(int id);
    // Starts dragging the selected rows (the list's drag start).
    void startRowDrag();

    // Remembers the result file of a search that runs on this view.
    void setSearchResultFile(std::string path) { search_result_file_ = std::move(path); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // The frame around the list that has the focus.
    void paintEvent(QPaintEvent* event) override;

private:
    class Receiver;
    using ReceiverLink = ViewHandle::Link;

    // Runs call on the host's thread; then, back here, gives its result to
    // done (when the view still exists).
    void run(std::function<bool(CConnection&)> call, std::function<void(bool)> done = {});
    // The connect has ended (or was cut off): its timer stops.
    void connectEnded();
    void countUp(OperationCode op);
    void countDown(OperationCode op);
    void setWaitCursor(bool on);
    void onEnd(OperationCode op);
    // Runs the listing call with the view disabled until the listing's
    // end; a listing that did not start gives the view back at once.
    void startListing(std::function<bool(CConnection&)> call);
    void listFirstDirectory();
    void listAgain();
    // Takes the connection's listing (copied on the host's thread) and
    // shows it.
    void FillList();
    void showEntries(std::vector<FileDetails> entries, const std::string& directory);
    void showTransferText();
    void saveSortOrder();
    void saveHistory();
    void renameEntry(const QModelIndex& index, const QString& newName);
    void selectAllButParent();
    void droppedFiles(DroppedFiles files, bool menu, const QPoint& at);
    // A failure to tell in the bar: what failed, why, and what may help.
    // Shows text in the owner's bar as this view's message; untell clears
    // it when it is still this view's.
    MessageBar* tell(const QString& text, std::vector<MessageBar::Action> actions = {});
    void untell();
    void on(TransferBegun& event);
    void on(OperationBegun& event);
    void on(TransferProgress& event);
    void on(OperationEnded& event);
    void on(OperationFailed& event);
    void on(OperationCancelled& event);
    void on(ProtocolLine& event);
    void on(ViewsLocked& event);
    void on(RunEnded& event);
    void on(FileExistsAsked& event);
    void on(SyncPlanAsked& event);
    void showConnectProblem(OperationCode op, const ErrorPayload& error);
    void showLostConnection();
    void showDirectoryProblem(const ErrorPayload& error);
    // "host:port" of the profile, or the connection's kind when local.
    std::string serverName() const;
    void fillDropDestination(DropState& drop) const;
    void offerDropMenu(DropState drop, const QPoint& at);
    void executeDrop(const DropState& drop, OperationKind kind);
    QPixmap dragImage() const;

    const int side_;
    ViewOwner& owner_;
    ConnectionHost& host_;
    Configuration& store_;
    Ref<CConnection> connection_;
    Ref<ServerConfiguration> profile_;
    ConnectionState state_;
    std::unique_ptr<Receiver> receiver_;
    // How work on the host's thread reaches receiver_: cut before the
    // receiver goes, so nothing is posted to it afterwards.
    std::shared_ptr<ReceiverLink> link_;
    Ref<CRemoteNotifier> notifier_;
    FileListModel model_;
    QComboBox* history_;
    QTableView* list_;
    QTimer* connect_timer_;
    // The list has the focus: the view draws a frame in the highlight
    // colour around it, so the user sees which list the keys act on.
    bool focus_marked_ = false;
    // From StartConnection until its connect ends: the connect timer runs
    // only within this time.
    bool connecting_ = false;
    // Why the connection is ending, when the view knows: the timer gave up
    // on the connect, or the user disconnected.
    bool connect_timed_out_ = false;
    bool user_disconnect_ = false;
    // From the connect until the login ended: a drop then is a failure of
    // the connect, not a lost connection.
    bool logging_in_ = false;
    // The directory last asked for by name, from the request until the
    // listing after it ended: the message names it when either fails, and
    // the same request again meanwhile is not sent twice.
    std::string asked_directory_;
    // The entry to select once the next listing is shown.
    std::string select_after_;
    // The directory whose entries the list shows.
    std::string shown_directory_;
    // A directory on this machine's disk that the list shows is watched:
    // entries made, removed or renamed there by other programs are listed
    // anew, without taking the focus or the selection.
    QFileSystemWatcher* disk_watcher_;
    QTimer* disk_change_timer_;
    // The next listing shown is such a quiet one: the selected names, the
    // current row's name and the list's focus are kept.
    bool quiet_listing_ = false;
    std::vector<std::string> kept_selection_;
    std::string kept_current_;
    bool kept_focus_ = false;
    void watchShownDirectory();
    void listAgainAfterDiskChange();

    int busy_count_ = 0;
    bool attached_ = false;
    bool wait_cursor_ = false;
    std::uint64_t transfer_total_ = 0;
    std::uint64_t transfer_done_ = 0;
    std::time_t transfer_start_ = 0;
    // Where in the file this run's transfer started (a resume starts past
    // 0); unknown (-1) until its first progress.
    std::int64_t transfer_started_at_ = -1;
    std::string saved_directory_;
    int sort_column_ = -1;
    bool sort_ascending_ = false;
    SortType sort_type_ = SortType::None;
    std::string search_result_file_;
    // Bumped by every FillList: a listing copied for an older request is
    // not shown over a newer one.
    std::uint64_t fill_generation_ = 0;
    CFileExistsDialog* question_box_ = nullptr;
    std::shared_ptr<PendingQuestion> question_;
    CSyncPlanDialog* sync_plan_box_ = nullptr;
    std::shared_ptr<PendingSyncPlan> sync_plan_;
    // Names this view in the data of its drags.
    const std::uint64_t serial_;
    DropState drop_;
    QPointer<QMenu> drop_menu_;
};

// The two lists of a connection window are the same view on either side,
// each with a type of its own: code that needs one side says so in its
// type, and neither list can be handed where the other is wanted. Code that
// serves either side takes a CRemoteView.
//
// The list of the remote side (side 0): the server's files, or this
// machine's in a window opened on the system profile.
class CRemoteSideView final : public CRemoteView {
public:
    CRemoteSideView(ViewOwner& owner, ConnectionHost& host, Configuration& store,
                    QWidget* parent = nullptr, int connectTimeoutMs = kConnectTimeoutMs)
        : CRemoteView(kRemoteSide, owner, host, store, parent, connectTimeoutMs) {}
};

// The local file list (side 1).
class CLocalView final : public CRemoteView {
public:
    CLocalView(ViewOwner& owner, ConnectionHost& host, Configuration& store,
               QWidget* parent = nullptr, int connectTimeoutMs = kConnectTimeoutMs)
        : CRemoteView(kLocalSide, owner, host, store, parent, connectTimeoutMs) {}
};

// How an operation names the side a view shows: the server's host name, or
// "local".
std::string labelOfView(const CRemoteView& view);

} // namespace tarn::ui
