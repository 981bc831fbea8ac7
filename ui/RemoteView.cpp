/*
 * Shows one side's directory and works it through a connection whose calls run on the host's
 * thread. Commands are posted there by run; answers and engine events come back to the
 * user-interface thread, where the on overloads count running operations, set cursor and enabled
 * state, and let onEnd start the next step: connect, login, first listing, fill. The view decides
 * by state_, a copy read on the host's thread after events, so it can lag behind the connection.
 * Late answers pass through a shared link that the destructor cuts. Sorting, path history,
 * dialogs, keys and drag and drop build on this.
 */
#include "ui/RemoteView.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "platform/CrossThreadCall.h"
#include "ui/CommandIds.h"
#include "ui/ConnectProblems.h"
#include "ui/ConnectionHost.h"
#include "ui/ProfileSaver.h"
#include "ui/TransferText.h"
#include "ui/controls/HistoryBox.h"
#include "ui/dialogs/FileExistsDialog.h"
#include "ui/dialogs/SyncPlanDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileSystemWatcher>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace tarn::ui {

namespace {
// The widest date a list shows: a date is shown whole.
constexpr char kWidestDate[] = "Wed May 28 00:00:00 2088";
// How long a watched directory must stay unchanged before it is listed
// again; a busy view waits as long again.
constexpr int kDiskChangeSettleMs = 400;
} // namespace

// Receives the notifier's and the engine's events and the results of calls
// made on the host's thread, on the user-interface thread.
class CRemoteView::Receiver : public ViewReceiver {
public:
    explicit Receiver(CRemoteView& view) : view_(view) {}

protected:
    void onEvent(ViewEvent& event) override { view_.handleEvent(event); }

private:
    CRemoteView& view_;
};

// A receiver that calls on other threads may still post to, until the view
// cuts the link.
struct ViewHandle::Link {
    // Held while posting as well as while cutting, so when cut() returns no post is still using
    // the receiver and it may be destroyed.
    std::mutex mutex;
    ViewReceiver* receiver = nullptr; // guarded by mutex

    // Queues fn for the view's thread unless the view has gone.
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        if (receiver)
            postCall(receiver, std::move(fn));
    }
    // Unlike the overload above, this runs postEvent at once, on the calling thread and with the
    // mutex held. postEvent must not call back into the same link, since std::mutex cannot be
    // locked twice by one thread.
    void post(const std::function<void(ViewReceiver&)>& postEvent) {
        std::lock_guard lock(mutex);
        if (receiver)
            postEvent(*receiver);
    }
    void cut() {
        std::lock_guard lock(mutex);
        receiver = nullptr;
    }
};

// The view's raw pointer is only dereferenced inside the queued function; the link refuses the
// call once the view has cut it. A handle without a link drops the call silently.
void ViewHandle::call(std::function<void(CRemoteView&)> fn) const {
    if (link_)
        link_->post([view = view_, fn = std::move(fn)] { fn(*view); });
}

void ViewHandle::postTo(std::function<void(ViewReceiver&)> post) const {
    if (link_)
        link_->post(post);
}

namespace {

// Width of the frame around the list that has the focus.
constexpr int kFocusMarkWidth = 2;

bool isParentName(const std::string& name) {
    return name == "..";
}

// Strips spaces and tabs only; a text of nothing else gives an empty string, which callers take as
// no path at all. end is the last character kept, hence the + 1: for " a " both begin and end are
// 1 and the length is 1.
std::string trimmedText(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    const auto end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// The part of path after its last "/" or "\".
std::string lastComponent(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// CR and LF each end an item and empty items are dropped, so "a\r\nb" gives "a" and "b" with
// nothing between them. This is how StartConnection reads back the text saveHistory joins.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!item.empty())
                out.push_back(std::move(item));
            // A string that was moved from has an unspecified value, so it is emptied before it
            // collects the next item.
            item.clear();
        } else {
            item += c;
        }
    }
    // The last item has no line end after it and would be lost without this.
    if (!item.empty())
        out.push_back(std::move(item));
    return out;
}

int settingInt(const ServerConfiguration& profile, const SettingKey& key) {
    return static_cast<int>(parseSettingInteger(profile.Get(key.name, key.absent)));
}

// The views of this process by the serial their drags carry (user-interface
// thread only).
std::map<std::uint64_t, CRemoteView*>& viewsBySerial() {
    static std::map<std::uint64_t, CRemoteView*> views;
    return views;
}

// Numbers are not handed out again within a run, so a drag whose view has closed finds no entry in
// the map instead of a newer view that happens to sit at the same address.
std::uint64_t nextViewSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next++;
}

CRemoteView* viewOfSerial(std::uint64_t serial) {
    const auto& views = viewsBySerial();
    const auto it = views.find(serial);
    return it == views.end() ? nullptr : it->second;
}

// The list of a view: its rows are dragged by the view's own rules, and
// what is dragged over it is answered by the view.
class FileTable : public QTableView {
public:
    FileTable(CRemoteView& view, QWidget* parent) : QTableView(parent), view_(view) {
        setDragEnabled(true);
        setDragDropMode(QAbstractItemView::DragDrop);
        setDropIndicatorShown(false);
        // An item view receives its drag events on its viewport, so that is the widget that has to
        // accept them.
        viewport()->setAcceptDrops(true);
    }

    // state() is protected in Qt's item view; this opens it to the view's key filter, which must
    // leave the keys to an open name editor.
    bool editing() const { return state() == EditingState; }

protected:
    void startDrag(Qt::DropActions) override { view_.startRowDrag(); }
    void dragEnterEvent(QDragEnterEvent* event) override { answer(*event); }
    void dragMoveEvent(QDragMoveEvent* event) override { answer(*event); }
    void dropEvent(QDropEvent* event) override {
        // Asked again at the drop itself, because an operation may have begun or the source view
        // may have become busy since the last move event.
        if (!event->mimeData() || !view_.acceptsDrop(*event->mimeData())) {
            event->ignore();
            return;
        }
        // The drop is reported as a copy whatever action was proposed: a source that is told its
        // files were moved may delete them.
        event->setDropAction(Qt::CopyAction);
        event->accept();
        view_.dropped(*event->mimeData(), event->modifiers(),
                      viewport()->mapToGlobal(event->position().toPoint()));
    }

private:
    void answer(QDragMoveEvent& event) {
        if (event.mimeData() && view_.acceptsDrop(*event.mimeData())) {
            event.setDropAction(Qt::CopyAction);
            event.accept();
        } else {
            event.ignore();
        }
    }

    CRemoteView& view_;
};

} // namespace

// A view without a connection is labelled "local" too, since there is no host name to ask for.
std::string labelOfView(const CRemoteView& view) {
    const Ref<CConnection>& c = view.connection();
    return c && view.state().remote ? c->hostName() : std::string("local");
}

CRemoteView::CRemoteView(int side, ViewOwner& owner, ConnectionHost& host, Configuration& store,
                         QWidget* parent, int connectTimeoutMs)
    : QWidget(parent), side_(side), owner_(owner), host_(host), store_(store),
      receiver_(std::make_unique<Receiver>(*this)), link_(std::make_shared<ReceiverLink>()),
      notifier_(makeRef<CRemoteNotifier>(receiver_.get())), history_(new QComboBox(this)),
      list_(new FileTable(*this, this)), connect_timer_(new QTimer(this)),
      disk_watcher_(new QFileSystemWatcher(this)), disk_change_timer_(new QTimer(this)),
      serial_(nextViewSerial()) {
    // The map holds a plain pointer, so the destructor has to erase this entry before the view
    // goes.
    viewsBySerial()[serial_] = this;
    // From here on, functions on other threads can post to this view.
    link_->receiver = receiver_.get();
    auto* layout = new QVBoxLayout(this);
    // Room for the frame that marks the focused list.
    layout->setContentsMargins(kFocusMarkWidth, kFocusMarkWidth, kFocusMarkWidth, kFocusMarkWidth);
    layout->setSpacing(2);
    layout->addWidget(history_);
    layout->addWidget(list_, 1);

    const bool remoteSide = side_ == kRemoteSide;
    const QString pathName =
        remoteSide ? QStringLiteral("Remote folder path") : QStringLiteral("Local folder path");
    history_->setAccessibleName(pathName);
    list_->setAccessibleName(remoteSide ? QStringLiteral("Remote files")
                                        : QStringLiteral("Local files"));
    history_->setEditable(true);
    // Qt must not add typed text by itself: AddToHistory looks after the order, the removal of
    // repeats and the limit.
    history_->setInsertPolicy(QComboBox::NoInsert);
    offerHistoryWithoutFillingIn(*history_);
    history_->lineEdit()->setAccessibleName(pathName);
    history_->setMaxVisibleItems(kHistoryLimit);
    // In an editable box the line edit gets the key presses, so the filter goes on it and not on
    // the box.
    history_->lineEdit()->installEventFilter(this);
    connect(history_, &QComboBox::activated, this,
            [this](int index) { ChangeDirectoryTo(history_->itemText(index).toStdString()); });
    connect(history_->lineEdit(), &QLineEdit::returnPressed, this,
            [this] { ChangeDirectoryTo(history_->lineEdit()->text().toStdString()); });

    // Changes come in bursts (a program writing a tree): one listing after
    // the burst.
    disk_change_timer_->setSingleShot(true);
    disk_change_timer_->setInterval(kDiskChangeSettleMs);
    // Starting a running timer begins its interval anew, so the wait is measured from the last
    // change: changes at 0, 100 and 300 ms give one timeout at 700 ms.
    connect(disk_watcher_, &QFileSystemWatcher::directoryChanged, this,
            [this] { disk_change_timer_->start(); });
    connect(disk_change_timer_, &QTimer::timeout, this, [this] { listAgainAfterDiskChange(); });

    list_->setModel(&model_);
    // A table keeps no record per row: a 100,000-row list lays out at once.
    list_->verticalHeader()->hide();
    list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Room for the font or a 16-pixel icon height, whichever is more, plus 4: a font 13 pixels
    // high gives rows of 20, one of 22 gives 26.
    list_->verticalHeader()->setDefaultSectionSize(std::max(list_->fontMetrics().height(), 16) + 4);
    list_->setShowGrid(false);
    list_->setWordWrap(false);
    list_->setCornerButtonEnabled(false);
    list_->horizontalHeader()->setHighlightSections(false);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    // Clicks on the header go to SortByColumn instead, which flips the direction and stores the
    // order in the profile.
    list_->setSortingEnabled(false);
    list_->installEventFilter(this);
    QHeaderView* header = list_->horizontalHeader();
    header->setSectionsClickable(true);
    header->setStretchLastSection(true);
    header->setSortIndicatorShown(false);
    const QFontMetrics fm = header->fontMetrics();
    // Starting widths come from the header texts, with more room added for the name and type
    // columns, whose contents tend to be wider than their titles.
    for (int c = 0; c < FileColumnCount; ++c)
        list_->setColumnWidth(c, fm.horizontalAdvance(QString::fromLatin1(kFileColumnHeaders[c])) +
                                     (c == ColumnName || c == ColumnType ? 40 : 16));
    // Replaces the width the loop has just given the date column, so it has to come after it.
    list_->setColumnWidth(
        ColumnDate, list_->fontMetrics().horizontalAdvance(QString::fromLatin1(kWidestDate)) + 24);
    connect(header, &QHeaderView::sectionClicked, this, [this](int c) { SortByColumn(c); });
    connect(list_, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { ActivateRow(index.row()); });
    // The new name is taken when the editor commits; leaving it with Escape commits nothing, so
    // nothing is renamed.
    connect(list_->itemDelegate(), &QAbstractItemDelegate::commitData, this,
            [this](QWidget* editor) {
                auto* edit = qobject_cast<QLineEdit*>(editor);
                if (edit)
                    renameEntry(list_->currentIndex(), edit->text());
            });
    // The edit is carried out by Rename; the model keeps its label until the
    // directory is listed again.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { owner_.commandStateChanged(); });

    connect_timer_->setSingleShot(true);
    connect_timer_->setInterval(connectTimeoutMs);
    connect(connect_timer_, &QTimer::timeout, this, [this] {
        connect_timer_->stop();
        // Set before the disconnect is posted, so that when its end reaches onEnd it is told as a
        // timeout and not as a lost connection.
        connect_timed_out_ = true;
        run([](CConnection& c) { return c.Disconnect(); });
    });
}

CRemoteView::~CRemoteView() {
    viewsBySerial().erase(serial_);
    // An open question goes unanswered: the operation takes its default.
    question_.reset();
    // An open plan goes while this view still stands (the dialog tells
    // it when it goes); its question is cancelled.
    delete sync_plan_box_;
    sync_plan_.reset();
    // The override cursor belongs to the whole application, so a view that closes while busy would
    // leave the wait cursor behind.
    setWaitCursor(false);
    saveHistory();
    // The notifier may outlive the view inside a connection that is still
    // delivering an event: it stops posting first.
    notifier_->Detach();
    // Results still being worked out on the host's thread now find no receiver and are dropped, so
    // the view pointer they carry is not used.
    link_->cut();
    if (connection_)
        connection_->RemoveListener(notifier_.get());
}

void CRemoteView::AttachConnection(Ref<CConnection> connection) {
    if (connection_)
        connection_->RemoveListener(notifier_.get());
    connection_ = std::move(connection);
    // Everything known of the former connection is forgotten. Only the remote flag and the
    // directory are filled in below; the rest follows with the first refreshState after an event.
    state_ = {};
    profile_ = nullptr;
    if (connection_) {
        // A new connection runs no operation yet: its lock is free.
        connection_->AddListener(notifier_.get());
        profile_ = connection_->profile();
        state_.remote = connection_->isRemote();
        state_.currentDirectory = connection_->currentDirectory();
    }
}

namespace {

// Runs on the host's thread, where asking the connection holds up no window, and returns a whole
// copy, so that the view takes over all values together.
ConnectionState readState(const CConnection& c) {
    ConnectionState s;
    s.connected = c.isConnected();
    s.loggedIn = c.isLoggedIn();
    s.remote = c.isRemote();
    s.customCommands = c.acceptsCustomCommands();
    s.link = c.linkState();
    s.mode = c.transferMode();
    s.currentDirectory = c.currentDirectory();
    return s;
}

} // namespace

// Works in two hops, to the host's thread and back, so state_ still has its former values when
// this returns. Code that needs the new values must wait for the commandStateChanged that follows
// their arrival.
void CRemoteView::refreshState() {
    if (!connection_)
        return;
    host_.post([connection = connection_, link = link_, this] {
        ConnectionState s = readState(*connection);
        link->post([this, s = std::move(s)]() mutable {
            state_ = std::move(s);
            owner_.commandStateChanged();
        });
    });
}

// The mode is set on the host's thread and then read back through refreshState, so that state_
// shows what the connection has taken and not merely what was asked.
void CRemoteView::setTransferMode(TransferMode mode) {
    run(
        [mode](CConnection& c) {
            c.setTransferMode(mode);
            return true;
        },
        [this](bool) { refreshState(); });
}

// Hands the view's reference to the caller and leaves the view without a connection. The history
// has to be saved first, since saveHistory does nothing once the connection is gone.
Ref<CConnection> CRemoteView::DetachConnection() {
    saveHistory();
    if (connection_)
        connection_->RemoveListener(notifier_.get());
    return std::exchange(connection_, nullptr);
}

// call runs on the host's thread; done, when given, gets its result on the user-interface thread.
// That result tells whether the operation was started, while its outcome arrives later as an
// event. The closure holds its own reference, so a connection detached meanwhile lives until the
// call is over. Without a connection neither function runs, so done cannot be relied on for
// clean-up.
void CRemoteView::run(std::function<bool(CConnection&)> call, std::function<void(bool)> done) {
    if (!connection_)
        return;
    host_.post([connection = connection_, call = std::move(call), done = std::move(done),
                link = link_]() mutable {
        const bool ok = call(*connection);
        if (done)
            link->post([done = std::move(done), ok] { done(ok); });
    });
}

// ---- connecting ----

void CRemoteView::StartConnection() {
    if (!connection_)
        return;
    // Disabled at once and not only at the first OperationBegun, so that no key or drop gets in
    // between this call and that event.
    setEnabled(false);
    connect_timer_->stop();
    // These flags are set before the call is posted, because events can arrive before its answer
    // does. logging_in_ lasts beyond the connect, so that a refused login is also told as a
    // connect problem.
    connecting_ = true;
    logging_in_ = true;
    connect_timed_out_ = false;
    user_disconnect_ = false;
    untell();
    owner_.ShowSideStatus(side_, viewtext::kConnecting);
    if (state_.remote && owner_.logView())
        owner_.logView()->OpenLog(owner_.logKey());

    if (const Ref<ServerConfiguration>& profile = profile_) {
        history_->clear();
        for (const std::string& item : splitLines(profile->Get(keys::kHistory.name)))
            history_->addItem(QString::fromStdString(item));
        // Adding the first item to an empty box makes it the current one; this undoes that, since
        // no folder has been opened yet.
        history_->setCurrentIndex(-1);
        sort_ascending_ = settingInt(*profile, keys::kSortAscending) != 0;
        // sort.column is written "-1"; its unsigned reading wraps to it.
        sort_column_ = settingInt(*profile, keys::kSortColumn);
        // -1 stands for unsorted. A stored number that names no column of this list is treated the
        // same, because it would otherwise reach the model and the header as a column index.
        if (sort_column_ < -1 || sort_column_ >= FileColumnCount)
            sort_column_ = -1;
        // The mask keeps a stored number within 0 to 3 before the cast; a 5 in the file would be
        // read as 1.
        sort_type_ = static_cast<SortType>(settingInt(*profile, keys::kSortType) & 3);
    }
    run(
        [](CConnection& c) {
            c.SetUseCache(true);
            c.listingCache().SetLimit(kViewCacheLimit);
            return c.Connect();
        },
        [this](bool started) {
            // A connect may have ended before this answer came back (a
            // local one ends within the call): its timer is not started.
            if (started) {
                if (connecting_)
                    connect_timer_->start();
            } else {
                // The connect was not taken up, so the state is put right here instead of in an
                // event handler.
                connecting_ = false;
                owner_.ShowSideStatus(side_, viewtext::kDisconnected);
                owner_.commandStateChanged();
            }
        });
}

void CRemoteView::RefreshListing() {
    if (!connection_)
        return;
    startListing([](CConnection& c) {
        // The cached listing is dropped in the same call that lists, on the host's thread, so no
        // other call can fill the cache in between and List has to fetch the directory again.
        c.listingCache().Remove(c.currentDirectory());
        return c.List("");
    });
}

// Sets the cursor and disables the view right away but leaves busy_count_ alone, which only events
// change. When call is refused, done goes back to what the count asks for; when it starts, the end
// of the listing does so in onEnd.
void CRemoteView::startListing(std::function<bool(CConnection&)> call) {
    setWaitCursor(true);
    setEnabled(false);
    run(std::move(call), [this](bool ok) {
        if (!ok) {
            setWaitCursor(busy_count_ > 0);
            setEnabled(busy_count_ == 0 && !owner_.isBusy());
        }
    });
}

// Leaves the listing cache alone, unlike RefreshListing, so a listing that is still held there may
// be used.
void CRemoteView::listAgain() {
    startListing([](CConnection& c) { return c.List(""); });
}

void CRemoteView::listFirstDirectory() {
    std::string directory;
    std::string initial;
    // A remote view first tries the folder saved at the last disconnect, which is how a reconnect
    // returns to it. Failing that, the profile's initial directory is used, and failing that, an
    // empty path goes to List.
    if (state_.remote)
        directory = saved_directory_;
    // A local profile may name a directory too: a quick connection to an
    // smb:// share is one.
    if (directory.empty() && profile_)
        initial = profile_->Get(keys::kInitDir.name);
    owner_.ShowSideStatus(side_, state_.currentDirectory);
    // A first folder that cannot be opened (a mistyped path in an address)
    // is told as any other, not left as an empty list.
    asked_directory_ = directory.empty() ? initial : directory;
    // A relative initial directory is taken from the directory the login
    // left, which only the connection's thread reads without waiting. The
    // view takes no command or drop before the listing has ended: until the
    // call has run on that thread the connection is still in the login's
    // directory.
    startListing([directory, initial](CConnection& c) {
        std::string path = directory;
        if (path.empty() && !initial.empty()) {
            path = initial;
            // "smb://server/share" is as absolute as "/pub".
            if (path[0] != '/' && path[0] != '\\' && path.find("://") == std::string::npos) {
                // With the login directory "/home/u" and the initial directory "pub/", base
                // becomes "/home/u/", path "/home/u/pub/", and the trailing slash is then dropped
                // to give "/home/u/pub".
                std::string base = c.currentDirectory();
                if (!base.empty() && base.back() != '/' && base.back() != '\\')
                    base += '/';
                path = base + path;
                if (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
                    path.pop_back();
            }
        }
        return c.List(path);
    });
}

// ---- events ----

void CRemoteView::handleEvent(ViewEvent& event) {
    // The event's held type picks the on overload, so a new event type needs one of its own to
    // compile. The event is passed as a changeable reference because some handlers move the
    // question or plan out of it.
    std::visit([this](auto& e) { on(e); }, event);
}

// After a notifier event: the state the windows read, and the commands'
// enabled-when rules. Progress and protocol lines change neither.
void CRemoteView::on(TransferBegun& e) {
    // The count goes down as soon as data starts to flow, so the view can be used during the
    // transfer unless the owner is busy. With nothing else running, the countDown at the
    // operation's end then finds 0 and does nothing.
    countDown(e.op);
    owner_.ShowSideStatus(side_, lastComponent(e.path));
    refreshState();
    owner_.commandStateChanged();
}

void CRemoteView::on(OperationBegun& e) {
    countUp(e.op);
    // A negative argument counts as 0, and a total of 0 makes the progress handler skip the
    // percentage, which would otherwise divide by it.
    transfer_total_ = static_cast<std::uint64_t>(std::max<std::int64_t>(e.argument, 0));
    transfer_start_ = std::time(nullptr);
    transfer_done_ = 0;
    // -1 marks that no progress has been seen yet; the first TransferProgress event replaces it.
    transfer_started_at_ = -1;
    refreshState();
    owner_.commandStateChanged();
}

void CRemoteView::on(TransferProgress& e) {
    // Only the first event sets the position this transfer began from; later ones leave it, so the
    // status text can take account of what was there before.
    if (transfer_started_at_ < 0)
        transfer_started_at_ = std::max<std::int64_t>(e.before, 0);
    if (transfer_total_ != 0) {
        transfer_done_ = static_cast<std::uint64_t>(std::max<std::int64_t>(e.total, 0));
        // More bytes can arrive than were announced: 250 of 200 works out as 125 and is shown as
        // 100.
        owner_.SetProgressPercent(
            static_cast<int>(std::min<std::uint64_t>(transfer_done_ * 100 / transfer_total_, 100)));
        showTransferText();
    }
    owner_.commandStateChanged();
}

void CRemoteView::on(OperationFailed& e) {
    const OperationCode op = e.op;
    countDown(op);
    if (op == OperationCode::Connect) {
        connectEnded();
        // countDown may just have enabled the view, but after a failed connect there is nothing to
        // work on. This must therefore come after it.
        setEnabled(false);
        owner_.ShowSideStatus(side_, viewtext::kConnectionFailed);
    }
    // A failed List is told as a folder problem only while asked_directory_ names a folder that
    // was asked for. A repeated listing of the shown directory fails without opening a message
    // here.
    if (op == OperationCode::Connect || (op == OperationCode::Login && logging_in_))
        showConnectProblem(op, e.error);
    else if (op == OperationCode::ChangeDirectory ||
             (op == OperationCode::List && !asked_directory_.empty()))
        showDirectoryProblem(e.error);
    // The transfer text tells how far a transfer got; after a failed
    // connect or command no transfer ran, and "1 K of 1 K" would claim
    // one finished.
    if (op == OperationCode::Download || op == OperationCode::Upload)
        showTransferText();
    refreshState();
    owner_.commandStateChanged();
}

void CRemoteView::on(OperationCancelled& e) {
    countDown(e.op);
    refreshState();
    owner_.commandStateChanged();
}

void CRemoteView::on(ProtocolLine& e) {
    // Lines of a connection that this view has let go of are dropped, so that they do not appear
    // in the log under the view's present key.
    if (connection_ && e.connection == connection_.get() && owner_.logView())
        owner_.logView()->AddLine(owner_.logKey(), e.direction, e.text);
    owner_.commandStateChanged();
}

void CRemoteView::on(OperationEnded& e) {
    countDown(e.op);
    if (e.op == OperationCode::Connect || e.op == OperationCode::Disconnect)
        connectEnded();
    // Comes after countDown, which may enable the view, so that onEnd has the last word, as when a
    // disconnect disables it. It comes before refreshState, so the steps in onEnd work with the
    // state read after an earlier event.
    onEnd(e.op);
    refreshState();
    owner_.commandStateChanged();
}

void CRemoteView::on(ViewsLocked& e) {
    owner_.lockViews(e.locked, e.operation);
}

void CRemoteView::on(FileExistsAsked& e) {
    if (e.question)
        askFileExists(std::move(e.question));
}

void CRemoteView::on(SyncPlanAsked& e) {
    if (e.plan)
        askSyncPlan(std::move(e.plan));
}

void CRemoteView::on(RunEnded& e) {
    // Cleared before the listing below: while it is set, countUp and countDown ignore operations
    // and onEnd would not fill the list.
    attached_ = false;
    // The operation may have changed this directory: show it afresh.
    if (connection_ && state_.connected && state_.loggedIn)
        listAgain();
    if (e.kind == OperationKind::Search) {
        auto* box = new QMessageBox(
            QMessageBox::Information, "Search complete",
            QString::asprintf("The requested search is complete, you can view results in %s",
                              search_result_file_.c_str()),
            QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, so the events behind this one are still handled while the box
        // stands; it deletes itself when closed.
        box->open();
    }
    refreshState();
    owner_.commandStateChanged();
}

void CRemoteView::connectEnded() {
    connecting_ = false;
    connect_timer_->stop();
}

// Only the step from 0 to 1 touches the cursor and the enabled state, so overlapping operations
// need as many endings as beginnings before the view is free again. Operations of an attached run
// are not counted.
void CRemoteView::countUp(OperationCode op) {
    if (op == OperationCode::Idle || attached_)
        return;
    if (++busy_count_ == 1) {
        setWaitCursor(true);
        setEnabled(false);
    }
}

// An ending without a counted beginning is ignored instead of taking the count below 0. The view
// is enabled only when the owner is not busy, since a longer operation may be holding it.
void CRemoteView::countDown(OperationCode op) {
    if (op == OperationCode::Idle || attached_ || busy_count_ == 0)
        return;
    if (--busy_count_ == 0) {
        setEnabled(!owner_.isBusy());
        setWaitCursor(false);
    }
}

// Qt keeps override cursors on a stack, so each one set needs exactly one restore. The flag makes
// sure this view has at most one entry there, however often the counters, listings and endings
// call this.
void CRemoteView::setWaitCursor(bool on) {
    if (on == wait_cursor_)
        return;
    wait_cursor_ = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void CRemoteView::onEnd(OperationCode op) {
    // Transfers come before the test of attached_, so their status is also finished off within a
    // longer run. The steps below it are skipped then, because the run itself decides what comes
    // next.
    if (op == OperationCode::Download || op == OperationCode::Upload) {
        owner_.ShowSideStatus(side_, "");
        owner_.SetProgressPercent(100);
        return;
    }
    if (attached_ || !connection_)
        return;
    switch (op) {
    case OperationCode::Connect:
        owner_.ShowSideStatus(side_, viewtext::kAuthenticating);
        run([](CConnection& c) { return c.Login(); });
        break;
    case OperationCode::Disconnect:
        owner_.ShowSideStatus(side_, viewtext::kConnectionFailed);
        // Three cases meet here. The connect timer's disconnect is told as a timeout, where an
        // interval of 20000 ms reads as "20 seconds". One the user asked for is not told. Any
        // other is a lost connection, told only when no message is showing, so that an earlier
        // message with the cause is not replaced.
        if (connect_timed_out_)
            showConnectProblem(
                OperationCode::Connect,
                ErrorPayload{ETIMEDOUT, "no answer within " +
                                            std::to_string(connect_timer_->interval() / 1000) +
                                            " seconds"});
        else if (!user_disconnect_ && (!problemBar() || problemBar()->isHidden()))
            showLostConnection();
        connect_timed_out_ = false;
        user_disconnect_ = false;
        logging_in_ = false;
        // Disconnect keeps the directory; the copy read after the last
        // operation holds it.
        saved_directory_ = state_.currentDirectory;
        setEnabled(false);
        break;
    case OperationCode::Login:
        logging_in_ = false;
        untell();
        listFirstDirectory();
        break;
    case OperationCode::List:
        // asked_directory_ stays set from the request through the directory change to the end of
        // this listing. Only now is the folder known to be open, so an earlier problem message can
        // go.
        if (!asked_directory_.empty()) {
            asked_directory_.clear();
            untell();
        }
        // startListing set the cursor and disabled the view without counting, so both are put back
        // here even when countDown had nothing to do. It comes before FillList because showEntries
        // gives the focus only to an enabled view.
        setEnabled(!owner_.isBusy());
        setWaitCursor(false);
        FillList();
        break;
    case OperationCode::ChangeDirectory:
    case OperationCode::MakeDirectory:
    case OperationCode::Rename:
        listAgain();
        break;
    default:
        break;
    }
}

void CRemoteView::showTransferText() {
    const std::int64_t seconds =
        transfer_start_ ? static_cast<std::int64_t>(std::time(nullptr) - transfer_start_) : 0;
    owner_.ShowSideStatus(
        kProgressSide,
        transferText(transfer_done_, transfer_total_, seconds,
                     static_cast<std::uint64_t>(std::max<std::int64_t>(transfer_started_at_, 0))));
}

// ---- the list ----

void CRemoteView::FillList() {
    // Numbers each fill so that only the newest is shown. If fills 4 and 5 are both under way, the
    // answer of 4 finds the counter at 5 and is dropped.
    const std::uint64_t generation = ++fill_generation_;
    // The copy of a large listing is made on the host's thread; here the
    // rows are only swapped in.
    host_.post([connection = connection_, link = link_, generation, this] {
        Listing listing;
        connection->GetListing(listing);
        const std::string directory = connection->currentDirectory();
        std::vector<FileDetails> entries;
        entries.reserve(listing.size());
        for (auto& [index, entry] : listing)
            entries.push_back(std::move(entry));
        entries = FileListModel::prepareEntries(std::move(entries));
        link->post([this, generation, entries = std::move(entries), directory]() mutable {
            if (generation == fill_generation_)
                showEntries(std::move(entries), directory);
        });
    });
}

void CRemoteView::showEntries(std::vector<FileDetails> entries, const std::string& directory) {
    // The folder whose rows are on screen, which can differ from the connection's while a change
    // is under way. showDirectoryProblem returns to it and the disk watcher follows it.
    shown_directory_ = directory;
    owner_.ShowSideStatus(side_, directory);
    if (!directory.empty())
        AddToHistory(directory);
    // The rows of the last listing are destroyed on the host's thread: a
    // large directory's take a while to free.
    host_.post([old = model_.setEntries(std::move(entries))] {});
    // The sort order belongs to the view and has to be applied to each new set of rows. It is done
    // before rows are looked up by name below, because sorting changes their numbers.
    if (sort_column_ != -1) {
        model_.sortRows(sort_column_, sort_type_, sort_ascending_);
        list_->horizontalHeader()->setSortIndicatorShown(true);
        list_->horizontalHeader()->setSortIndicator(
            sort_column_, sort_ascending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
    watchShownDirectory();
    // Holds for one listing only: the flag is taken and reset together, so that the next listing
    // the user asks for starts with a fresh selection.
    if (std::exchange(quiet_listing_, false)) {
        // Listed again because the disk changed: the user's place stays.
        QItemSelectionModel* selection = list_->selectionModel();
        // Rows are matched by name since their numbers may have shifted; an entry that has gone is
        // just not selected again. NoUpdate moves the current row without disturbing the selection
        // built up beside it.
        for (int i = 0; i < model_.rowCount(); ++i) {
            const std::string& name = model_.entry(i).name;
            if (name == kept_current_)
                selection->setCurrentIndex(model_.index(i, 0), QItemSelectionModel::NoUpdate);
            if (std::find(kept_selection_.begin(), kept_selection_.end(), name) !=
                kept_selection_.end())
                selection->select(model_.index(i, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        // Refreshing disabled the view and so took the focus from the list. It is given back only
        // if the list had it, so that it is not pulled away from another widget.
        if (kept_focus_ && isEnabled())
            list_->setFocus();
        owner_.commandStateChanged();
        return;
    }
    if (isEnabled())
        list_->setFocus();
    if (model_.rowCount() > 0) {
        // Starts on the first row unless showEntryIn left a name to look for; a name that is not
        // in the listing also ends on row 0.
        int row = 0;
        for (int i = 0; !select_after_.empty() && i < model_.rowCount(); ++i) {
            if (model_.entry(i).name == select_after_) {
                row = i;
                break;
            }
        }
        // Used up by this listing, so that a later one does not jump to the same name.
        select_after_.clear();
        const QModelIndex first = model_.index(row, 0);
        list_->selectionModel()->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect |
                                                            QItemSelectionModel::Rows);
        list_->scrollTo(first);
    }
    owner_.commandStateChanged();
}

void CRemoteView::watchShownDirectory() {
    // The watcher is asked what it watches instead of the view remembering it, because Qt drops a
    // directory by itself when it is removed from the disk.
    const QStringList watched = disk_watcher_->directories();
    // Only this machine's directories: a share's path begins with two
    // slashes or a scheme, a server's are never watched.
    const bool onDisk = connection_ && !state_.remote && shown_directory_.starts_with('/') &&
                        !shown_directory_.starts_with("//");
    const QString wanted = onDisk ? QString::fromStdString(shown_directory_) : QString();
    if (watched.size() == 1 && watched.front() == wanted)
        return;
    if (!watched.isEmpty())
        disk_watcher_->removePaths(watched);
    if (!wanted.isEmpty())
        disk_watcher_->addPath(wanted);
}

void CRemoteView::listAgainAfterDiskChange() {
    if (!connection_ || shown_directory_.empty())
        return;
    // Never in the middle of the user's own work: once it is over.
    if (!isEnabled() || owner_.isBusy()) {
        disk_change_timer_->start();
        return;
    }
    // Names are kept, not row numbers, and they are read now because the refresh replaces the
    // model's rows.
    kept_selection_.clear();
    for (const QModelIndex& row : list_->selectionModel()->selectedRows())
        kept_selection_.push_back(model_.entry(row.row()).name);
    const QModelIndex current = list_->currentIndex();
    kept_current_ = current.isValid() ? model_.entry(current.row()).name : std::string();
    kept_focus_ = list_->hasFocus();
    quiet_listing_ = true;
    // listAgain would not do here: the change on the disk has made the cached listing stale, and
    // RefreshListing drops it.
    RefreshListing();
}

// The name is only remembered here; showEntries looks for it when the listing of the directory
// arrives, so it has to be set before the change is asked for.
void CRemoteView::showEntryIn(const std::string& directory, const std::string& name) {
    select_after_ = name;
    ChangeDirectoryTo(directory);
}

void CRemoteView::SortByColumn(int column) {
    if (column < 0 || column >= FileColumnCount)
        return;
    sort_type_ = sortTypeOf(column);
    // Compared with the former column before that is overwritten: from an unsorted list, clicks on
    // columns 1, 1 and 2 sort ascending, descending and ascending.
    sort_ascending_ = column != sort_column_ ? true : !sort_ascending_;
    sort_column_ = column;
    model_.sortRows(sort_column_, sort_type_, sort_ascending_);
    list_->horizontalHeader()->setSortIndicatorShown(true);
    list_->horizontalHeader()->setSortIndicator(column, sort_ascending_ ? Qt::AscendingOrder
                                                                        : Qt::DescendingOrder);
    saveSortOrder();
    owner_.commandStateChanged();
}

// With -1 as the column, the next click on any header counts as a new column and starts ascending,
// whatever the direction was before.
void CRemoteView::Unsort() {
    sort_ascending_ = false;
    sort_column_ = -1;
    model_.unsort();
    list_->horizontalHeader()->setSortIndicatorShown(false);
    saveSortOrder();
    owner_.commandStateChanged();
}

void CRemoteView::saveSortOrder() {
    if (!connection_)
        return;
    const Ref<ServerConfiguration>& profile = profile_;
    if (!profile)
        return;
    profile->Set(keys::kSortAscending.name, sort_ascending_ ? "1" : "0");
    profile->Set(keys::kSortColumn.name, std::to_string(sort_column_));
    // An unsorted list has no type of its own, so the stored one is left as it was.
    if (sort_column_ != -1)
        profile->Set(keys::kSortType.name, std::to_string(static_cast<int>(sort_type_)));
    // The file is written on the saver's thread; a temporary profile stays
    // unfiled, so a quick connection never becomes a stored profile here.
    ProfileSaver::instance().refile(store_, profile);
}

void CRemoteView::saveHistory() {
    if (!connection_)
        return;
    const Ref<ServerConfiguration>& profile = profile_;
    if (!profile)
        return;
    // What stands in the box goes to the front of the history before saving, even if it was typed
    // and not opened.
    const std::string current = history_->currentText().toStdString();
    if (!trimmedText(current).empty())
        AddToHistory(current);
    std::string joined;
    for (const std::string& item : history()) {
        if (!joined.empty())
            joined += "\r\n";
        joined += item;
    }
    profile->Set(keys::kHistory.name, joined);
    ProfileSaver::instance().save(store_, profile);
}

void CRemoteView::AddToHistory(const std::string& directory) {
    const QString text = QString::fromStdString(trimmedText(directory));
    if (text.isEmpty())
        return;
    // Runs from the end, because removing an item moves those behind it up by one. Letter case is
    // ignored, so "/Pub" takes the place of "/pub" and keeps the new spelling.
    for (int i = history_->count() - 1; i >= 0; --i) {
        if (history_->itemText(i).compare(text, Qt::CaseInsensitive) == 0)
            history_->removeItem(i);
    }
    history_->insertItem(0, text);
    while (history_->count() > kHistoryLimit)
        history_->removeItem(history_->count() - 1);
    // In an editable box this also writes the directory into the edit field.
    history_->setCurrentIndex(0);
}

std::vector<std::string> CRemoteView::history() const {
    std::vector<std::string> out;
    for (int i = 0; i < history_->count(); ++i)
        out.push_back(history_->itemText(i).toStdString());
    return out;
}

// ---- moving around ----

void CRemoteView::ActivateRow(int row) {
    if (!connection_ || row < 0 || row >= model_.rowCount())
        return;
    const FileDetails& e = model_.entry(row);
    if (isDirectoryIndex(e.index)) {
        // Copied out of the model, whose rows may have been replaced by the time the host's thread
        // makes the call.
        const std::string name = e.name;
        run([name](CConnection& c) { return c.ChangeDirectory(name); });
        return;
    }
    if (state_.remote) {
        owner_.activateRemoteFile(*this, e);
        return;
    }
    {
        std::string path = state_.currentDirectory;
        // Adds the slash only where it is missing: "/home" and "a.txt" give "/home/a.txt", while
        // the root "/" gives "/a.txt" and not "//a.txt".
        if (path.empty() || path.back() != '/')
            path += '/';
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path + e.name)));
    }
}

void CRemoteView::ChangeDirectoryTo(const std::string& path) {
    if (!connection_ || !state_.connected || !state_.loggedIn)
        return;
    const std::string directory = trimmedText(path);
    // A path that is already being opened is not asked for again; choosing an item and pressing
    // Enter both lead here, and the second signal must not start a second change.
    if (directory.empty() || directory == asked_directory_)
        return;
    // Set before the call is posted, so that a failure event can name the folder even if it comes
    // before the answer.
    asked_directory_ = directory;
    run([directory](CConnection& c) { return c.ChangeDirectory(directory); },
        [this, directory](bool started) {
            // A later request may have put its own path here meanwhile; only this request's path
            // is cleared.
            if (!started && asked_directory_ == directory)
                asked_directory_.clear();
        });
}

void CRemoteView::Disconnect() {
    if (!connection_)
        return;
    // Tells onEnd that the coming end of the connection was wanted, so that it shows no message
    // about a lost one.
    user_disconnect_ = true;
    untell();
    run([](CConnection& c) { return c.Disconnect(); });
}

std::string CRemoteView::serverName() const {
    if (!profile_ || !state_.remote)
        return "the local connection";
    return profile_->Get(keys::kServer.name) + ":" + profile_->Get(keys::kPort.name);
}

void CRemoteView::showConnectProblem(OperationCode op, const ErrorPayload& error) {
    const ConnectProblem problem = classifyConnectProblem(op, error.code, error.text);
    const QString text =
        QString::fromStdString(connectProblemText(problem, serverName(), error.text));
    // A password is asked for only when the login itself was refused, there is a profile to hold
    // the answer, and the owner has a bar to hold the fields. In other cases the bar offers a
    // plain retry.
    const bool askPassword =
        problem == ConnectProblem::LoginRefused && profile_ && owner_.problemBar();
    // After a refused login the bar takes the password again: kept for this
    // session unless the user asks to save it with the profile.
    QLineEdit* password = nullptr;
    QCheckBox* save = nullptr;
    std::vector<MessageBar::Action> actions;
    if (askPassword) {
        password = new QLineEdit;
        password->setEchoMode(QLineEdit::Password);
        password->setPlaceholderText("Password");
        password->setAccessibleName("Password");
        save = new QCheckBox("&Save it");
        save->setToolTip("Keep the password in the profile; otherwise it is used until Tarn "
                         "closes");
        // The bar deletes its fields only later: they are still there when
        // the button's action runs.
        actions.push_back({"&Log in", [this, password, save] {
                               // Read before StartConnection, which clears the bar these fields
                               // belong to.
                               const std::string typed = password->text().toStdString();
                               if (save->isChecked()) {
                                   profile_->Set(keys::kPassword.name, typed);
                                   ProfileSaver::instance().refile(store_, profile_);
                               } else {
                                   profile_->setSessionValue(keys::kPassword.name, typed);
                               }
                               StartConnection();
                           }});
    } else {
        actions.push_back({"&Retry", [this] { StartConnection(); }});
    }
    if (QAction* edit = owner_.commandAction(cmd::ConnectionConfiguration))
        actions.push_back({"&Edit the profile...", [edit] { edit->trigger(); }});
    MessageBar* bar = tell(text, std::move(actions));
    if (!askPassword)
        return;
    // bar is not null here, since askPassword is only true when the owner has a problem bar, the
    // one tell returns.
    bar->addField(password);
    bar->addField(save);
    // Enter in the field does the same as the button. The button is found by its label, so this
    // text must match the one given to the action above.
    connect(password, &QLineEdit::returnPressed, bar->button("&Log in"), &QPushButton::click);
    password->setFocus();
}

MessageBar* CRemoteView::tell(const QString& text, std::vector<MessageBar::Action> actions) {
    // In the log too, where the conversation that led to it stands.
    showEngineLine(text.toStdString());
    MessageBar* bar = owner_.problemBar();
    // side_ + 1 is the number untell clears by, so that each side takes away its own message and
    // leaves the other's.
    if (bar)
        bar->showMessage(text, std::move(actions), side_ + 1);
    return bar;
}

void CRemoteView::untell() {
    if (MessageBar* bar = owner_.problemBar())
        bar->clearFor(side_ + 1);
}

void CRemoteView::showLostConnection() {
    tell(QString::fromStdString(
             "The connection to " + serverName() + " was lost. Reconnect returns to " +
             (saved_directory_.empty() ? std::string("the first folder") : saved_directory_) + "."),
         {{"R&econnect", [this] { StartConnection(); }}});
}

void CRemoteView::showDirectoryProblem(const ErrorPayload& error) {
    // The box, and the connection, go back to the folder the list shows
    // (an FTP connection takes a new directory before its listing fails).
    history_->setEditText(QString::fromStdString(shown_directory_));
    // Taken and cleared before the way back begins, so that the listing which follows is not
    // mistaken for the one asked for.
    const std::string asked = std::exchange(asked_directory_, {});
    if (!shown_directory_.empty())
        run([back = shown_directory_](CConnection& c) {
            // If only the listing failed and the connection never left the shown folder, no change
            // is needed.
            return c.currentDirectory() == back || c.ChangeDirectory(back);
        });
    tell(QString::fromStdString("Could not open " +
                                (asked.empty() ? std::string("the folder") : "\"" + asked + "\"") +
                                (error.text.empty() ? std::string(".") : ": " + error.text)));
}

void CRemoteView::editSelectedName() {
    const QModelIndex current = list_->currentIndex();
    // The parent entry cannot be renamed. The edit opens in the name column whichever cell of the
    // row is current.
    if (current.isValid() && !isParentName(model_.entry(current.row()).name))
        list_->edit(model_.index(current.row(), ColumnName));
}

// The handle shares the link, so it may be kept longer than the view; its calls are dropped once
// the view has cut the link.
ViewHandle CRemoteView::handle() {
    return ViewHandle(link_, this);
}

void CRemoteView::showEngineLine(const std::string& text) {
    if (CLogView* log = owner_.logView())
        log->AddLine(owner_.logKey(), Direction::Received, text);
}

void CRemoteView::askFileExists(std::shared_ptr<PendingQuestion> question) {
    // Closed before question_ is replaced, so that the old dialog's finished handler still finds
    // its question and the worker waiting on it gets a reply.
    if (question_box_)
        question_box_->close();
    question_ = std::move(question);
    auto* dialog = new CFileExistsDialog(question_->request().facts(), store_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    question_box_ = dialog;
    // The handler holds the question weakly, so that resetting question_ in the destructor lets it
    // go and a dialog ending later has nothing to answer.
    const std::weak_ptr<PendingQuestion> weak = question_;
    connect(dialog, &QDialog::finished, this, [this, dialog, weak](int result) {
        // Whatever way the dialog ended, the worker gets a reply: a
        // cancelled dialog counts as Skip.
        if (const std::shared_ptr<PendingQuestion> q = weak.lock()) {
            const int reply = result == CFileExistsDialog::kCancelled ? kReplySkip : result;
            q->request().answer(reply, dialog->remember);
        }
        // If a newer dialog has taken this one's place, its question must stay.
        if (question_box_ == dialog) {
            question_box_ = nullptr;
            question_.reset();
        }
    });
    // Modal to this window only, without a nested event loop: the window's
    // own events go on while the worker waits.
    dialog->open();
}

void CRemoteView::askSyncPlan(std::shared_ptr<PendingSyncPlan> plan) {
    if (sync_plan_box_)
        sync_plan_box_->close();
    auto* dialog =
        new CSyncPlanDialog(plan->pending.ref(), QString::fromStdString(plan->sourceLabel),
                            QString::fromStdString(plan->destinationLabel), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    sync_plan_box_ = dialog;
    // Held while the dialog is open: dropping it cancels the question.
    sync_plan_ = std::move(plan);
    // A dialog closed for a newer one is deleted only later, when the newer plan is already held;
    // the comparison keeps it from dropping that plan. When destroyed is sent the dialog's own
    // destructor has run, so its pointer may be compared but not used.
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (sync_plan_box_ == dialog) {
            sync_plan_box_ = nullptr;
            sync_plan_.reset();
        }
    });
    dialog->open();
}

bool CRemoteView::hasSelection() const {
    return list_->selectionModel() && list_->selectionModel()->hasSelection();
}

std::vector<FileDetails> CRemoteView::selectedEntries() const {
    std::vector<int> rows;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::vector<FileDetails> out;
    for (int row : rows) {
        const FileDetails& e = model_.entry(row);
        // The parent entry is left out, so that a command on the selection cannot reach the
        // directory above.
        if (!isParentName(e.name))
            out.push_back(e);
    }
    // Put in the order of the entries' index, so that the result does not depend on how the list
    // is sorted or in which order the rows were clicked.
    std::sort(out.begin(), out.end(),
              [](const FileDetails& a, const FileDetails& b) { return a.index < b.index; });
    return out;
}

void CRemoteView::renameEntry(const QModelIndex& index, const QString& newName) {
    if (!index.isValid() || !connection_)
        return;
    const std::string oldName = model_.entry(index.row()).name;
    const std::string name = newName.toStdString();
    // An editor can also commit a name that was not changed, and that must not start an operation.
    // The two dot names stand for directories and cannot be given to an entry.
    if (name.empty() || name == "." || name == ".." || name == oldName)
        return;
    run([oldName, name](CConnection& c) { return c.Rename(oldName, name); });
}

void CRemoteView::selectAllButParent() {
    QItemSelection selection;
    const int rows = model_.rowCount();
    // Only row 0 is tested for the parent entry. Of five rows led by "..", rows 1 to 4 are
    // selected; if ".." is the only row, first equals rows and the selection is merely cleared.
    int first = 0;
    if (rows > 0 && isParentName(model_.entry(0).name))
        first = 1;
    if (first < rows)
        selection.select(model_.index(first, 0), model_.index(rows - 1, FileColumnCount - 1));
    list_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void CRemoteView::GoToParent() {
    if (!connection_ || !state_.connected || !state_.loggedIn)
        return;
    run([](CConnection& c) { return c.ChangeDirectory(".."); });
}

void CRemoteView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!focus_marked_)
        return;
    QPainter painter(this);
    // The frame lies outside the list: its top band falls in the layout's spacing below the path
    // box, the others in the margins. Children are drawn over their parent, so a frame wider than
    // those gaps would be partly hidden.
    const QRect around = list_->geometry().adjusted(-kFocusMarkWidth, -kFocusMarkWidth,
                                                    kFocusMarkWidth, kFocusMarkWidth);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Active, QPalette::Highlight));
    // Four bands, so the list's own drawing is left alone.
    painter.drawRect(QRect(around.topLeft(), QSize(around.width(), kFocusMarkWidth)));
    // QRect's bottom is its last row and not the one after it, hence the + 1: with top 0 and
    // height 100 it is 99, and a band 2 high begins at 98 and fills 98 and 99. The right-hand band
    // is worked out the same way.
    painter.drawRect(QRect(QPoint(around.left(), around.bottom() - kFocusMarkWidth + 1),
                           QSize(around.width(), kFocusMarkWidth)));
    painter.drawRect(QRect(around.topLeft(), QSize(kFocusMarkWidth, around.height())));
    painter.drawRect(QRect(QPoint(around.right() - kFocusMarkWidth + 1, around.top()),
                           QSize(kFocusMarkWidth, around.height())));
}

bool CRemoteView::eventFilter(QObject* watched, QEvent* event) {
    // Focus events are only noted here and still reach the list. Of the key presses below, a
    // result of true keeps the key from the widget and false lets the widget handle it.
    if (watched == list_ &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        focus_marked_ = event->type() == QEvent::FocusIn;
        update();
        if (event->type() == QEvent::FocusOut && !list_->isEnabled()) {
            // Where the focus goes is known once the disabling is over.
            QTimer::singleShot(0, this, [this] {
                if (!QApplication::focusWidget())
                    owner_.keyboardFocusLost(*this);
            });
        }
    }
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (watched == history_->lineEdit()) {
        // From the path box, Tab goes to this view's list and from there to the other view's list;
        // Shift+Tab goes from the list to its path box and from there to the other list. The key
        // is used up even when there is no other view.
        if (key->key() == Qt::Key_Tab) {
            list_->setFocus();
            return true;
        }
        if (key->key() == Qt::Key_Backtab) {
            if (CRemoteView* other = owner_.otherView(*this))
                other->list()->setFocus();
            return true;
        }
        return false;
    }
    if (watched != list_)
        return false;
    // While a name is being edited the keys are its editor's. Enter, which
    // the editor passes on after ending the edit, must not then open the
    // row as well; the list's other keys do not act either.
    if (static_cast<FileTable*>(list_)->editing())
        return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (key->key() == Qt::Key_Tab) {
        if (CRemoteView* other = owner_.otherView(*this))
            other->list()->setFocus();
        return true;
    }
    if (key->key() == Qt::Key_Backtab) {
        history_->setFocus();
        return true;
    }
    // The keys from here on act on the directory and need a connection; moving the focus above
    // works without one.
    if (!connection_)
        return false;
    // Ctrl+C copies the selected rows, as the Copy command does: the list
    // has no text of its own to put on the clipboard.
    if (key->matches(QKeySequence::Copy)) {
        if (QAction* a =
                owner_.commandAction(side_ == kRemoteSide ? cmd::RemoteCopy : cmd::LocalCopy))
            a->trigger();
        return true;
    }
    // Arrow keys can carry the keypad modifier, so it is masked out before the comparison. Alt has
    // to be the only other modifier.
    if (key->key() == Qt::Key_Backspace ||
        (key->key() == Qt::Key_Up && (key->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier)) {
        GoToParent();
        return true;
    }
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // One row is opened however many are selected; with none selected the key does nothing but
        // is still used up.
        if (!list_->selectionModel()->selectedRows().isEmpty())
            ActivateRow(list_->selectionModel()->selectedRows().first().row());
        return true;
    case Qt::Key_F2:
        editSelectedName();
        return true;
    case Qt::Key_F5:
        RefreshListing();
        return true;
    case Qt::Key_Delete:
        if (QAction* a =
                owner_.commandAction(side_ == kRemoteSide ? cmd::RemoteDelete : cmd::LocalDelete))
            a->trigger();
        return true;
    case Qt::Key_Home:
    case Qt::Key_End:
        // Ctrl+Home and Ctrl+End select that row alone; a plain list would
        // only move the current row and keep the selection.
        if ((key->modifiers() & Qt::ControlModifier) && model_.rowCount() > 0) {
            const int row = key->key() == Qt::Key_Home ? 0 : model_.rowCount() - 1;
            const QModelIndex index = model_.index(row, 0);
            list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                                QItemSelectionModel::Rows);
            list_->scrollTo(index);
            return true;
        }
        return false;
    case Qt::Key_A:
        // Handled here because the table's own select-all would take in the parent entry too.
        if (key->modifiers() & Qt::ControlModifier) {
            selectAllButParent();
            return true;
        }
        return false;
    default:
        return false;
    }
}

void CRemoteView::contextMenuEvent(QContextMenuEvent* event) {
    drop_.source = nullptr;
    const bool remote = side_ == kRemoteSide;
    QMenu menu(this);
    // Each item mirrors a command of the owner: it copies the enabled state as the menu is built
    // and triggers the command when chosen. An item whose command the owner does not have is shown
    // but disabled.
    auto add = [&](QMenu& into, int id, const char* text) {
        QAction* command = owner_.commandAction(id);
        QAction* item = into.addAction(QString::fromLatin1(text));
        if (!command) {
            item->setEnabled(false);
            return;
        }
        item->setEnabled(command->isEnabled());
        connect(item, &QAction::triggered, command, &QAction::trigger);
    };
    if (!remote) {
        add(menu, cmd::Explorer, "Open e&xplorer");
        menu.addSeparator();
    }
    add(menu, remote ? cmd::RemoteCreateDirectory : cmd::LocalCreateDirectory, "&Create directory");
    if (remote)
        add(menu, cmd::Chmod, "C&hmod");
    if (connection_ && state_.customCommands)
        add(menu, cmd::CustomCommand, "C&ustom command");
    menu.addSeparator();
    QMenu* execute = menu.addMenu("E&xecute");
    add(*execute, remote ? cmd::RemoteCopy : cmd::LocalCopy, "&Copy");
    add(*execute, remote ? cmd::RemoteDelete : cmd::LocalDelete, "&Delete");
    add(*execute, remote ? cmd::RemoteRename : cmd::LocalRename, "&Rename");
    add(*execute, remote ? cmd::RemoteSearch : cmd::LocalSearch, "&Search");
    add(*execute, remote ? cmd::RemoteSynchronize : cmd::LocalSynchronize, "&Synchronize");
    QMenu* schedule = menu.addMenu("Schedu&le");
    // The schedule commands of a side must have consecutive ids in the order of names, because the
    // loop counts up from this one: first + 2 is its "&Rename".
    const int first = remote ? cmd::RemoteScheduleFirst : cmd::LocalScheduleFirst;
    const char* const names[] = {"&Copy", "&Delete", "&Rename", "&Search", "&Synchronize"};
    for (int i = 0; i < 5; ++i)
        add(*schedule, first + i, names[i]);
    menu.exec(event->globalPos());
}

// ---- drag and drop ----

QMimeData* CRemoteView::dragData() const {
    // The serial is what lets a view of this process find the source again when the rows are
    // dropped on it.
    return makeViewDragData(serial_, !state_.remote, state_.currentDirectory, selectedEntries());
}

QPixmap CRemoteView::dragImage() const {
    // The name cells of the first six selected rows, where they stand.
    std::vector<int> rows;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows())
        rows.push_back(index.row());
    if (rows.size() > kDragImageRows)
        rows.resize(kDragImageRows);
    QWidget* viewport = list_->viewport();
    std::vector<QRect> cells;
    QRect area;
    for (int row : rows) {
        // Cut to the visible part of the list; a selected row that is scrolled out of sight gives
        // an empty rectangle and is skipped, so the image can show fewer rows than were picked.
        const QRect cell =
            list_->visualRect(model_.index(row, ColumnName)).intersected(viewport->rect());
        if (cell.isEmpty())
            continue;
        cells.push_back(cell);
        area |= cell;
    }
    if (area.isEmpty())
        return {};
    QPixmap image(area.size());
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Cells keep their distance from each other: if area starts at y 40, a cell at y 60 is drawn
    // at y 20, and rows between that are not selected stay transparent.
    for (const QRect& cell : cells)
        painter.drawPixmap(cell.topLeft() - area.topLeft(), viewport->grab(cell));
    return image;
}

void CRemoteView::startRowDrag() {
    // selectedEntries leaves out the parent entry, so a drag of ".." alone does not start.
    if (!connection_ || selectedEntries().empty())
        return;
    auto* drag = new QDrag(list_);
    drag->setMimeData(dragData());
    const QPixmap image = dragImage();
    if (!image.isNull()) {
        drag->setPixmap(image);
        // Drawn to the right of and below the cursor.
        drag->setHotSpot(QPoint(-kDragImageOffset, -kDragImageOffset));
    }
    // Copy only: a file manager never moves (deletes) the local files.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

bool CRemoteView::acceptsDrop(const QMimeData& data) const {
    if (!isEnabled() || !connection_ || !state_.connected || !state_.loggedIn || owner_.isBusy() ||
        !owner_.commandHandlers())
        return false;
    if (const CRemoteView* source = viewOfSerial(viewSerialOf(data))) {
        // Rows may go to another view but not back to their own. The source must still be
        // connected, enabled and not busy, because the operation will need its connection as well.
        return source != this && source->connection() && source->isEnabled() &&
               !source->owner().isBusy();
    }
    // Files of this machine: from the file manager, or rows of a local
    // view of another instance.
    return !droppedPaths(data).empty();
}

void CRemoteView::dropped(const QMimeData& data, Qt::KeyboardModifiers modifiers,
                          const QPoint& at) {
    if (!acceptsDrop(data))
        return;
    const bool menu = (modifiers & Qt::ControlModifier) || dropMenuAlways(store_);
    if (CRemoteView* source = viewOfSerial(viewSerialOf(data))) {
        // A snapshot of the source as it is now: when a menu is offered the command runs later,
        // and the selection or directory may have changed by then.
        DropState drop;
        drop.source = source;
        drop.entries = source->selectedEntries();
        drop.sourceDirectory = source->state().currentDirectory;
        drop.sourceLabel = labelOfView(*source);
        if (source->profile())
            drop.sourceProfile = source->profile()->Serialize();
        fillDropDestination(drop);
        if (menu)
            offerDropMenu(std::move(drop), at);
        else
            executeDrop(drop, OperationKind::Copy);
        return;
    }
    // The files' status is read where a slow disk holds up no window.
    host_.post([paths = droppedPaths(data), link = link_, menu, at, this] {
        // paths was taken out of the mime data before posting, since that data need not outlive
        // the drop event.
        DroppedFiles files = readDroppedFiles(paths);
        link->post([this, files = std::move(files), menu, at]() mutable {
            droppedFiles(std::move(files), menu, at);
        });
    });
}

void CRemoteView::droppedFiles(DroppedFiles files, bool menu, const QPoint& at) {
    // An operation has a single source directory, so files from other folders are left out and
    // named in the log.
    for (const std::string& path : files.elsewhere)
        showEngineLine("Not copied: " + path + " is not in " + files.directory +
                       ", the folder of the first dropped file");
    // Files from outside belong to no view with a profile, so the system profile serves as the
    // source's. Without it the drop is given up.
    const Ref<ServerConfiguration> system = store_.GetProfile(keys::kSystem, true);
    if (!system)
        return;
    DropState drop;
    drop.fromOutside = true;
    drop.entries = std::move(files.entries);
    drop.sourceDirectory = files.directory;
    drop.sourceLabel = "local";
    drop.sourceProfile = system->Serialize();
    fillDropDestination(drop);
    if (menu)
        offerDropMenu(std::move(drop), at);
    else if (!drop.entries.empty())
        executeDrop(drop, OperationKind::Copy);
}

void CRemoteView::fillDropDestination(DropState& drop) const {
    if (profile_)
        drop.destinationProfile = profile_->Serialize();
    drop.destinationDirectory = state_.currentDirectory;
    drop.destinationLabel = labelOfView(*this);
}

void CRemoteView::offerDropMenu(DropState drop, const QPoint& at) {
    // Kept in a member because the menu's command runs after this has returned; the next drop
    // replaces it.
    drop_ = std::move(drop);
    if (drop_menu_)
        drop_menu_->close();
    QMenu* menu = makeDropMenu(this, [this](int id) { runDropCommand(id); });
    drop_menu_ = menu;
    // Opened once the drop is over, right-aligned at the drop point.
    QTimer::singleShot(0, menu,
                       [menu, at] { menu->popup(at - QPoint(menu->sizeHint().width(), 0)); });
}

void CRemoteView::executeDrop(const DropState& drop, OperationKind kind) {
    if (CommandHandlers* handlers = owner_.commandHandlers())
        handlers->executeDrop(*this, drop, kind);
}

void CRemoteView::runDropCommand(int id) {
    const bool synchronize =
        id == dropcmd::ExecuteSynchronize || id == dropcmd::ScheduleSynchronize;
    const OperationKind kind = synchronize ? OperationKind::Synch : OperationKind::Copy;
    // Copied before source is cleared in the member, so the handlers still receive the view the
    // rows came from.
    DropState drop = drop_;
    // The target is forgotten after a command; the entries stay until the
    // next drop.
    drop_.source = nullptr;
    if (id == dropcmd::ExecuteCopy || id == dropcmd::ExecuteSynchronize) {
        executeDrop(drop, kind);
        return;
    }
    if (id != dropcmd::ScheduleCopy && id != dropcmd::ScheduleSynchronize)
        return;
    // With no entries there would be nothing to carry out at the scheduled time, so the user hears
    // a beep and no schedule is made.
    if (drop.entries.empty()) {
        QApplication::beep();
        return;
    }
    if (CommandHandlers* handlers = owner_.commandHandlers())
        handlers->scheduleDrop(*this, drop, kind);
}

} // namespace tarn::ui
