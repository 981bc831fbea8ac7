/*
 * Runs one connection window: a remote and a local file view side by side, a message bar above
 * them, result tabs below and a status bar. Opening a profile creates a connection for each view
 * on the window's own host, and work for them is posted there. Menu, toolbar and key input go
 * through one map of actions to the shared command handlers, which start operations; these report
 * back through lockViews, beginSearch, searchFound and operationEnded. The flags busy_ and
 * running_operation_, with the views' states, decide which commands are enabled.
 */
#include "ui/ChildFrame.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "core/ConnectionFactory.h"
#include "ui/CommandIds.h"
#include "ui/ConnectionHost.h"
#include "ui/FileTypes.h"
#include "ui/Icons.h"
#include "ui/ResultPanels.h"
#include "ui/TextFileSave.h"
#include "ui/controls/LockIndicators.h"
#include "ui/controls/TextProgressBar.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace tarn::ui {
namespace {

constexpr int kStatusBarMinHeight = 23;
constexpr int kPaneMinWidth = 100;
// The problem bar's owner for how an operation ended (the views use their
// side numbers plus one).
constexpr int kOperationMessage = 100;
// The remote status pane takes the room first, up to the remote view's
// width; the local status and the progress bar share the rest.
constexpr int kRemoteStatusStretch = 100;

// Each new window takes the next value as its log key, starting at 1, and clears its log under
// that key.
std::atomic<LogKey> nextLogKey{1};

// Used only to measure text widths for the status bar, not shown anywhere.
QString blanks(int n) {
    return QString(n, QLatin1Char(' '));
}

} // namespace

// The views are given references to the host and the store, so host_ has to be built before them,
// and the store and handlers must outlive the window.
CChildFrame::CChildFrame(Configuration& store, CommandHandlers& handlers,
                         std::function<void(const std::string&)> addRecent, QWidget* parent,
                         int connectTimeoutMs)
    : QMainWindow(parent), store_(store), handlers_(handlers), add_recent_(std::move(addRecent)),
      host_(std::make_unique<ConnectionHost>()), log_key_(nextLogKey++),
      outer_(new QSplitter(Qt::Vertical, this)), problem_bar_(new MessageBar(this)),
      inner_(new QSplitter(Qt::Horizontal, outer_)),
      remote_(new CRemoteSideView(*this, *host_, store, inner_, connectTimeoutMs)),
      local_(new CLocalView(*this, *host_, store, inner_, connectTimeoutMs)),
      log_(new CLogView(outer_)), bottom_(new QTabWidget(outer_)),
      failed_(new FailedEntriesPanel(bottom_)), found_(new SearchResultsPanel(bottom_)) {
    inner_->addWidget(remote_);
    inner_->addWidget(local_);
    outer_->addWidget(inner_);
    // Moves log_ out of outer_, its first parent, and into bottom_ as a tab. This has to come
    // before the stretch factors below, which address the splitter's children by index: 0 is
    // inner_, 1 is bottom_.
    buildResultPanels();
    outer_->addWidget(bottom_);
    inner_->setChildrenCollapsible(false);
    outer_->setChildrenCollapsible(false);
    // Without this the drag handlers at the end would not be called and could not refuse a drop.
    setAcceptDrops(true);
    remote_->setMinimumWidth(kPaneMinWidth);
    inner_->setMinimumHeight(kPaneMinWidth);
    // Two thirds of the height for the lists, four tenths of the width for
    // the remote side.
    outer_->setStretchFactor(0, 2);
    outer_->setStretchFactor(1, 1);
    // QSplitter spreads a difference from the real size over its children, so these numbers matter
    // as proportions: 400 of 600 in height, then 400 of 1000 in width.
    outer_->setSizes({400, 200});
    inner_->setSizes({400, 600});
    // The bar sits above the lists and the log, outside the views: a view
    // is disabled while it has no connection, and the bar's buttons must
    // still work then.
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(problem_bar_);
    column->addWidget(outer_, 1);
    setCentralWidget(central);
    // The order is fixed: the toolbar and the status bar look up actions in commands_, and
    // updateCommandStates at the end also needs cancel_button_ from the status bar.
    buildCommands();
    buildToolbar();
    buildStatusBar();
    // Lets eventFilter see the view's resizes and adapt the remote status pane.
    remote_->installEventFilter(this);
    remote_->list()->setFocus();
    updateCommandStates();
}

CChildFrame::~CChildFrame() {
    // An operation on this window's connections stops with it.
    if (running_operation_ != 0)
        handlers_.stopOperation(running_operation_);
    // The connections end on their host's thread; nothing here waits for
    // them.
    std::vector<Ref<CConnection>> connections;
    // Either view may be without a connection, for example when opening failed or no local
    // connection could be made.
    for (CRemoteView* view :
         {static_cast<CRemoteView*>(remote_), static_cast<CRemoteView*>(local_)}) {
        if (Ref<CConnection> c = view->DetachConnection()) {
            // Abort only cuts the running operation short; it never waits.
            c->Abort();
            connections.push_back(std::move(c));
        }
    }
    // Ownership of the host and of the collected connections passes on together. host_ is null
    // from here on, while the child widgets are destroyed only later, by the base class.
    ConnectionHost::retire(std::move(host_), std::move(connections));
}

// ---- opening ----

bool CChildFrame::OpenConnection(bool quick, const std::optional<std::string>& profileName) {
    if (quick) {
        // An empty request means that nothing was chosen, and the window stays unopened.
        const std::optional<QuickConnectRequest> request = handlers_.quickConnect(this);
        return request && OpenQuickConnection(*request);
    }
    Ref<ServerConfiguration> profile;
    if (profileName) {
        profile = store_.GetProfile(*profileName, false);
    } else {
        const std::optional<std::string> chosen = handlers_.selectProfile(this);
        if (!chosen)
            return false;
        profile = store_.GetProfile(*chosen, false);
        // Only a profile chosen in the dialog here is added to the recent ones, not one passed by
        // name or a quick connection. It is added before connecting, so it stays there even if the
        // opening fails.
        if (profile && !profile->Get(keys::kName.name).empty() && add_recent_)
            add_recent_(profile->Get(keys::kName.name));
    }
    if (!profile)
        return false;
    // Read before the profile is moved away in the next call. An empty title makes openWithProfile
    // return false.
    const std::string title = profile->Get(keys::kServer.name, keys::kServer.absent);
    return openWithProfile(std::move(profile), title);
}

bool CChildFrame::OpenQuickConnection(const QuickConnectRequest& r) {
    // The local kind with a directory (an smb:// URL) needs a profile of its
    // own to carry it; without one it is the system profile.
    if (r.connectType == static_cast<int>(ConnectType::Local) && r.initialDirectory.empty())
        return openWithProfile(store_.GetProfile(keys::kSystem, true), "Local host");
    // The host doubles as the window title, so a request with an empty host opens nothing.
    Ref<ServerConfiguration> profile = store_.CreateTemporaryProfile(
        r.host, r.port, r.user, r.password, r.connectType, r.initialDirectory);
    return openWithProfile(std::move(profile), r.host);
}

// Creates both connections, attaches them to the views and starts them. True means that the remote
// connection was created and started, not that it has connected; the views' states tell that
// later.
bool CChildFrame::openWithProfile(Ref<ServerConfiguration> profile, std::string title) {
    if (!profile || title.empty())
        return false;
    Ref<CConnection> remote = host_->create(*profile);
    if (!remote)
        return false;
    // Has to be read before the reference to the profile is dropped on the next line.
    const std::string localDirectory = profile->Get(keys::kLocalDir.name);
    profile.reset();
    remote_->AttachConnection(remote);
    // The settings are queued on the host before StartConnection is called below. The lambda holds
    // its own reference, so the connection lives until the job has run.
    host_->post([remote] { (void)remote->LoadSettings(); });

    // The local side runs on the system profile with its type forced to Local, whatever the remote
    // profile says. If the profile or the connection can't be had, the window still opens, with
    // the remote side alone.
    const Ref<ServerConfiguration> system = store_.GetProfile(keys::kSystem, true);
    Ref<CConnection> local;
    if (system)
        local = host_->create(*system, static_cast<int>(ConnectType::Local));
    if (local) {
        local_->AttachConnection(local);
        host_->post([local, localDirectory] {
            (void)local->LoadSettings();
            // A profile without a local directory asks for no particular listing here.
            if (!localDirectory.empty())
                (void)local->List(localDirectory);
        });
        local_->StartConnection();
    }
    remote_->StartConnection();

    server_title_ = std::move(title);
    server_pane_->setText(QString::fromStdString(server_title_));
    setWindowTitle(QString::fromStdString(server_title_));
    // Run directly, since the commands depend on the profile and the connections just attached.
    updateCommandStates();
    return true;
}

// ---- layout ----

QAction* CChildFrame::addCommand(int id, const QString& text, std::function<void()> run,
                                 QKeySequence key) {
    // In a menu, Qt shows the part of the text after a tab in the shortcut column but binds
    // nothing to it; only key does that. The two are given separately and can differ.
    auto* action = new QAction(commandIcon(id), text, this);
    if (!key.isEmpty()) {
        action->setShortcut(key);
        // The key works only while the focus is in this window or one of its children, so several
        // windows can use the same keys. The shortcut also needs the addAction below, which ties
        // the action to this widget.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
    }
    connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
    // The id is the handle by which menus, toolbar and updateCommandStates find the action; adding
    // the same id again would replace the entry.
    commands_[id] = action;
    return action;
}

void CChildFrame::buildCommands() {
    // These three helpers only bind the window, the view and the command. The work is done by
    // handlers_ when the action is triggered.
    auto side = [this](CRemoteView* view, SideCommand c) {
        return [this, view, c] { handlers_.sideCommand(*this, *view, c); };
    };
    auto schedule = [this](CRemoteView* view, OperationKind k) {
        return [this, view, k] { handlers_.scheduleSelection(*this, *view, k); };
    };
    auto dialog = [this](FrameDialog d) { return [this, d] { handlers_.dialog(this, this, d); }; };

    addCommand(cmd::Close, "&Close", [this] {
        // Inside a container it is the container that has to close, or it would stay behind empty;
        // without a parent the window closes itself.
        if (auto* w = parentWidget())
            w->close();
        else
            close();
    });
    addCommand(cmd::Cancel, "&Cancel", [this] { cancel(); });
    addCommand(cmd::Binary, "&Binary", [this] { setTransferMode(TransferMode::Binary); });
    addCommand(cmd::Ascii, "&ASCII", [this] { setTransferMode(TransferMode::Text); });
    addCommand(cmd::Auto, "A&uto", [this] { setTransferMode(TransferMode::Automatic); });
    // No action group keeps these exclusive: updateCommandStates ticks the one that matches the
    // mode in the remote view's state.
    for (int id : {cmd::Binary, cmd::Ascii, cmd::Auto})
        commands_[id]->setCheckable(true);

    // The Copy caption names Ctrl+C and the window's key is Ctrl+Y: Ctrl+C
    // stays free for copying text in the path box and the log. In a file
    // list Ctrl+C copies that list's selected rows (the list handles it).
    addCommand(cmd::RemoteCopy, "&Copy\tCtrl+C", side(remote_, SideCommand::Copy),
               QKeySequence(Qt::CTRL | Qt::Key_Y));
    addCommand(cmd::RemoteDelete, "&Delete\tCtrl+D", side(remote_, SideCommand::Delete),
               QKeySequence(Qt::CTRL | Qt::Key_D));
    addCommand(cmd::RemoteRename, "&Rename\tCtrl+R", side(remote_, SideCommand::Rename),
               QKeySequence(Qt::CTRL | Qt::Key_R));
    addCommand(cmd::RemoteSearch, "&Search\tCtrl+S", side(remote_, SideCommand::Search),
               QKeySequence(Qt::CTRL | Qt::Key_S));
    addCommand(cmd::Chmod, "Ch&mod\tCtrl+M", side(remote_, SideCommand::Chmod),
               QKeySequence(Qt::CTRL | Qt::Key_M));
    addCommand(cmd::CustomCommand, "C&ustom command", side(remote_, SideCommand::CustomCommand));
    addCommand(cmd::RemoteCreateDirectory, "Crea&te directory\tCtrl+T",
               side(remote_, SideCommand::CreateDirectory), QKeySequence(Qt::CTRL | Qt::Key_T));
    addCommand(cmd::RemoteSynchronize, "Synchronize files",
               side(remote_, SideCommand::Synchronize));
    // Both refresh commands name F5 in their caption and bind no key here: in Qt, one key on two
    // enabled actions of the same window is ambiguous and triggers neither.
    addCommand(cmd::RemoteRefresh, "&Refresh\tF5", [this] { remote_->RefreshListing(); });
    addCommand(cmd::RemoteUnsorted, "&Unsorted", [this] { remote_->Unsort(); });
    addCommand(cmd::RemoteSaveList, "S&ave directory list",
               [this] { saveDirectoryList(*remote_); });

    addCommand(cmd::LocalCopy, "&Copy\tAlt+C", side(local_, SideCommand::Copy),
               QKeySequence(Qt::ALT | Qt::Key_C));
    addCommand(cmd::LocalDelete, "&Delete\tAlt+D", side(local_, SideCommand::Delete),
               QKeySequence(Qt::ALT | Qt::Key_D));
    addCommand(cmd::LocalRename, "&Rename\tAlt+R", side(local_, SideCommand::Rename),
               QKeySequence(Qt::ALT | Qt::Key_R));
    addCommand(cmd::LocalSearch, "&Search\tAlt+S", side(local_, SideCommand::Search),
               QKeySequence(Qt::ALT | Qt::Key_S));
    addCommand(cmd::LocalCreateDirectory, "Crea&te directory\tAlt+T",
               side(local_, SideCommand::CreateDirectory), QKeySequence(Qt::ALT | Qt::Key_T));
    addCommand(cmd::LocalSynchronize, "Synchronize files", side(local_, SideCommand::Synchronize));
    addCommand(cmd::LocalRefresh, "&Refresh\tF5", [this] { local_->RefreshListing(); });
    addCommand(cmd::LocalUnsorted, "&Unsorted", [this] { local_->Unsort(); });
    addCommand(cmd::Explorer, "E&xplorer", [this] { explore(); });
    addCommand(cmd::LocalSaveList, "S&ave directory list", [this] { saveDirectoryList(*local_); });

    // Both arrays run in step with five consecutive command ids per side. With i = 2,
    // RemoteScheduleFirst + 2 gets the caption "&Rename" and OperationKind::Rename. A new kind
    // means changing the loops over 5 in the menus and in updateCommandStates too.
    const OperationKind kinds[] = {OperationKind::Copy, OperationKind::Remove,
                                   OperationKind::Rename, OperationKind::Search,
                                   OperationKind::Synch};
    const char* const names[] = {"&Copy", "&Delete", "&Rename", "&Search", "&Synchronize"};
    for (int i = 0; i < 5; ++i) {
        addCommand(cmd::RemoteScheduleFirst + i, names[i], schedule(remote_, kinds[i]));
        addCommand(cmd::LocalScheduleFirst + i, names[i], schedule(local_, kinds[i]));
    }

    addCommand(
        cmd::Disconnect, "D&isconnect\tCtrl-I", [this] { remote_->Disconnect(); },
        QKeySequence(Qt::CTRL | Qt::Key_I));
    addCommand(
        cmd::Reconnect, "R&econnect\tCtrl+E",
        [this] {
            // Tested again when triggered, because commandStateChanged refreshes the enabled
            // states with a delay and the action may still be enabled for an older state.
            if (remote_->connection() && !remote_->state().connected)
                remote_->StartConnection();
        },
        QKeySequence(Qt::CTRL | Qt::Key_E));
    addCommand(cmd::ConnectionConfiguration, "Connection con&figuration",
               dialog(FrameDialog::ConnectionConfiguration));
    addCommand(cmd::SaveCurrentProfile, "&Save current profile",
               dialog(FrameDialog::SaveCurrentProfile));
    addCommand(cmd::ExportLog, "Ex&port log information", [this] { exportLog(); });
    addCommand(cmd::ClearLog, "C&lear log information", [this] { log_->ClearLog(log_key_); });
    addCommand(
        cmd::NextPane, "Next pane", [this] { movePaneFocus(1); }, QKeySequence(Qt::Key_F6));
    addCommand(
        cmd::PreviousPane, "Previous pane", [this] { movePaneFocus(-1); },
        QKeySequence(Qt::SHIFT | Qt::Key_F6));

    // The window's menus, shown by the main window while this one is active.
    auto* remoteMenu = new QMenu("&Remote", this);
    // The menus take the actions made above, so a change of state shows in menu and toolbar alike.
    // An id must have gone through addCommand first: operator[] would add a null action for an
    // unknown one.
    for (int id :
         {cmd::RemoteCopy, cmd::RemoteDelete, cmd::RemoteRename, cmd::RemoteSearch, cmd::Chmod,
          cmd::CustomCommand, cmd::RemoteCreateDirectory, cmd::RemoteSynchronize})
        remoteMenu->addAction(commands_[id]);
    QMenu* remoteSchedule = remoteMenu->addMenu("&Schedule");
    for (int i = 0; i < 5; ++i)
        remoteSchedule->addAction(commands_[cmd::RemoteScheduleFirst + i]);
    remoteMenu->addSeparator();
    for (int id : {cmd::RemoteRefresh, cmd::RemoteUnsorted, cmd::RemoteSaveList})
        remoteMenu->addAction(commands_[id]);

    auto* localMenu = new QMenu("&Local", this);
    for (int id : {cmd::LocalCopy, cmd::LocalDelete, cmd::LocalRename, cmd::LocalSearch,
                   cmd::LocalCreateDirectory, cmd::LocalSynchronize})
        localMenu->addAction(commands_[id]);
    QMenu* localSchedule = localMenu->addMenu("&Schedule");
    for (int i = 0; i < 5; ++i)
        localSchedule->addAction(commands_[cmd::LocalScheduleFirst + i]);
    localMenu->addSeparator();
    for (int id : {cmd::LocalRefresh, cmd::LocalUnsorted, cmd::Explorer, cmd::LocalSaveList})
        localMenu->addAction(commands_[id]);

    auto* transferMenu = new QMenu("Transfer", this);
    for (int id : {cmd::Cancel, cmd::Binary, cmd::Ascii, cmd::Auto})
        transferMenu->addAction(commands_[id]);
    transferMenu->addSeparator();
    for (int id : {cmd::Reconnect, cmd::Disconnect})
        transferMenu->addAction(commands_[id]);
    // The menus belong to this window as its children; the list only keeps their order.
    menus_ = {remoteMenu, localMenu, transferMenu};
}

std::vector<QAction*> CChildFrame::fileActions() const {
    std::vector<QAction*> out;
    // The method is const, so it uses at(), which throws for an id that was not added instead of
    // inserting an entry.
    for (int id : {cmd::Close, cmd::ConnectionConfiguration, cmd::SaveCurrentProfile,
                   cmd::ExportLog, cmd::ClearLog})
        out.push_back(commands_.at(id));
    return out;
}

void CChildFrame::buildToolbar() {
    QToolBar* bar = addToolBar("Connection");
    // QMainWindow::saveState and restoreState recognise a toolbar by its object name, so it should
    // stay the same.
    bar->setObjectName("connectionToolbar");
    bar->setIconSize(QSize(16, 16));
    bar->addAction(commands_[cmd::Cancel]);
    bar->addAction(commands_[cmd::RemoteCopy]);
    bar->addSeparator();
    bar->addAction(commands_[cmd::Binary]);
    bar->addAction(commands_[cmd::Ascii]);
    bar->addAction(commands_[cmd::Auto]);
    bar->addSeparator();
    bar->addAction(commands_[cmd::Reconnect]);
    bar->addAction(commands_[cmd::Disconnect]);
    bar->addAction(commands_[cmd::RemoteRefresh]);
}

void CChildFrame::buildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setMinimumHeight(kStatusBarMinHeight);
    bar->setSizeGripEnabled(false);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto pane = [&](const QFont& font, int templateBlanks) {
        auto* label = new QLabel(bar);
        label->setFont(font);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        // Half the width of that many blanks: at 8 pixels a blank, 62 blanks give 496 / 2 = 248.
        // The three panes made with this helper get their final minimum width further down.
        label->setMinimumWidth(QFontMetrics(font).horizontalAdvance(blanks(templateBlanks)) / 2);
        return label;
    };
    remote_status_ = pane(fixed, 62);
    local_status_ = pane(fixed, 62);
    // Both status texts give way before the progress bar and Cancel do.
    local_status_->setMinimumWidth(kPaneMinWidth);
    progress_ = new TextProgressBar(bar);
    // The larger of the two, so the bar doesn't get narrower than its own minimum hint in a small
    // font.
    progress_->setMinimumWidth(std::max(bar->fontMetrics().horizontalAdvance(blanks(105)) / 2,
                                        progress_->minimumSizeHint().width()));
    cancel_button_ = new QPushButton("Cancel", bar);
    // Goes through the action, so button, menu and toolbar run the same cancel. The button's
    // enabled state is not tied to the action; updateCommandStates sets both.
    connect(cancel_button_, &QPushButton::clicked, commands_[cmd::Cancel], &QAction::trigger);
    server_pane_ = pane(bar->font(), 0);
    // Room for the longest dotted IPv4 address.
    server_pane_->setMinimumWidth(bar->fontMetrics().horizontalAdvance("000.000.000.000"));
    remote_status_->setMinimumWidth(kPaneMinWidth);
    bar->setAccessibleName(QStringLiteral("Status bar"));
    remote_status_->setAccessibleName(QStringLiteral("Remote folder"));
    local_status_->setAccessibleName(QStringLiteral("Local folder"));
    progress_->setAccessibleName(QStringLiteral("Transfer progress"));
    server_pane_->setAccessibleName(QStringLiteral("Server"));
    bar->addWidget(remote_status_, kRemoteStatusStretch);
    bar->addWidget(local_status_, 1);
    bar->addWidget(progress_, 1);
    bar->addWidget(cancel_button_);
    // Permanent widgets stay at the right end and are not covered by a temporary status message,
    // unlike those added with addWidget.
    bar->addPermanentWidget(server_pane_);
    bar->addPermanentWidget(new LockIndicators(bar));
}

// The limit does not drop below the pane's minimum: a view 340 pixels wide gives 340, one of 60
// gives 100. The event is only observed and goes on to the view.
bool CChildFrame::eventFilter(QObject* watched, QEvent* event) {
    // The remote status pane follows the width of the remote view, as far
    // as the other panes leave room: a fixed width pushed them over each
    // other, the Cancel button over the progress text.
    if (watched == remote_ && event->type() == QEvent::Resize && remote_status_)
        remote_status_->setMaximumWidth(std::max(kPaneMinWidth, remote_->width()));
    return QMainWindow::eventFilter(watched, event);
}

// ---- ViewOwner ----

void CChildFrame::ShowSideStatus(int side, const std::string& text) {
    // The views are built before the status bar, hence the null checks: a text that arrives too
    // early is dropped, as is one for an unknown side.
    const QString t = QString::fromStdString(text);
    if (side == kRemoteSide && remote_status_)
        remote_status_->setText(t);
    else if (side == kLocalSide && local_status_)
        local_status_->setText(t);
    else if (side == kProgressSide && progress_)
        progress_->setText(text);
}

// Needs the finished status bar, as the panes are used without a check. Any side other than remote
// and local yields the progress text.
std::string CChildFrame::sideStatus(int side) const {
    if (side == kRemoteSide)
        return remote_status_->text().toStdString();
    if (side == kLocalSide)
        return local_status_->text().toStdString();
    return progress_->textShown();
}

void CChildFrame::SetProgressPercent(int percent) {
    // Values out of range are pulled in: -5 shows as 0 and 130 as 100.
    progress_->setValue(std::clamp(percent, 0, 100));
}

void CChildFrame::lockViews(bool lock, std::uint32_t operation) {
    // Operations bracket their run with this call. running_operation_ is 0 whenever the views are
    // unlocked, and cancel and the destructor read 0 as "nothing to stop".
    busy_ = lock;
    running_operation_ = lock ? operation : 0;
    // Unlocking alone does not enable a view: while its own busy count is above 0 it stays
    // disabled.
    remote_->setEnabled(!lock && remote_->busyCount() == 0);
    local_->setEnabled(!lock && local_->busyCount() == 0);
    updateCommandStates();
}

CRemoteView* CChildFrame::otherView(const CRemoteView& view) {
    // The two sides have different types, so one is cast to the common base to give the
    // conditional a single type. Any view other than remote_ gets remote_ back.
    return &view == remote_ ? static_cast<CRemoteView*>(local_) : remote_;
}

QAction* CChildFrame::commandAction(int id) {
    // Uses find, so asking for an unknown id returns null and leaves no empty entry in the map.
    auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

void CChildFrame::activateRemoteFile(CRemoteView& view, const FileDetails& entry) {
    // Copies just the activated entry, whatever else is selected, and does nothing while an
    // operation has the views locked.
    if (!busy_)
        handlers_.copyEntries(*this, view, {entry});
}

void CChildFrame::keyboardFocusLost(CRemoteView& view) {
    // The window's keys are bound to the window and its children: with the
    // focus nowhere they do nothing, while the toolbar still works.
    CRemoteView* other = otherView(view);
    // A disabled widget can't take the focus. During an operation both views are disabled, and the
    // list in the current bottom tab takes it.
    if (other && other->isEnabled())
        other->list()->setFocus(Qt::OtherFocusReason);
    else
        bottomList()->setFocus(Qt::OtherFocusReason);
}

void CChildFrame::commandStateChanged() {
    // Many events arrive in a burst: the rules are read once after it.
    if (update_queued_)
        return;
    // The zero timer fires once control is back in the event loop. The flag is cleared before the
    // update runs, so a change reported during it queues another pass. With this as context the
    // call is dropped if the window goes first.
    update_queued_ = true;
    QTimer::singleShot(0, this, [this] {
        update_queued_ = false;
        updateCommandStates();
    });
}

// ---- commands ----

void CChildFrame::updateCommandStates() {
    // What most commands need: no operation running, the view enabled, and its connection present,
    // connected and logged in.
    auto usable = [this](CRemoteView& v) {
        return !busy_ && v.isEnabled() && v.connection() && v.state().connected &&
               v.state().loggedIn;
    };
    const bool rc = static_cast<bool>(remote_->connection());
    const ConnectionState& rs = remote_->state();
    const bool R = usable(*remote_);
    const bool L = usable(*local_);
    const bool rsel = remote_->hasSelection();
    const bool lsel = local_->hasSelection();
    // Renaming asks for less than the other file commands: on the remote side a connection without
    // login will do, on the local side an enabled view with a selection.
    const bool renameR = !busy_ && remote_->isEnabled() && rc && rs.connected && rsel;
    const bool renameL = !busy_ && local_->isEnabled() && lsel;
    const bool rconnected = rc && rs.connected;
    const bool rloggedIn = rconnected && rs.loggedIn;
    const bool rconnecting = rc && rs.link == LinkState::Connecting;
    // A disabled local view counts as work that can be cancelled. A disabled remote view counts
    // only while logged in or connecting, because it is also disabled when it has no connection,
    // and then there is nothing to cancel.
    const bool cancelOn =
        busy_ || !local_->isEnabled() || (!remote_->isEnabled() && (rloggedIn || rconnecting));
    // The system profile, on which a quick local connection opens, can be neither configured nor
    // saved from here; saving also needs a temporary profile.
    const Ref<ServerConfiguration>& profile = remote_->profile();
    const bool system = profile && store_.IsSystem(*profile);

    // The id must be in commands_: operator[] would create a null entry for a missing one and the
    // call would go through it.
    auto set = [this](int id, bool on) { commands_[id]->setEnabled(on); };
    set(cmd::Cancel, cancelOn);
    cancel_button_->setEnabled(cancelOn);
    const TransferMode mode = rs.mode;
    for (auto [id, m] :
         {std::pair{cmd::Binary, TransferMode::Binary}, std::pair{cmd::Ascii, TransferMode::Text},
          std::pair{cmd::Auto, TransferMode::Automatic}}) {
        set(id, !busy_);
        // Also undoes the tick that Qt toggles by itself on a click, if the mode did not follow.
        commands_[id]->setChecked(mode == m);
    }
    for (int id : {cmd::RemoteCopy, cmd::RemoteDelete, cmd::RemoteSynchronize})
        set(id, R && rsel);
    for (int i = 0; i < 5; ++i)
        set(cmd::RemoteScheduleFirst + i, R && rsel);
    set(cmd::RemoteRename, renameR);
    set(cmd::Chmod, renameR && rs.remote);
    set(cmd::CustomCommand, !busy_ && remote_->isEnabled() && rconnected && rs.customCommands);
    for (int id : {cmd::RemoteSearch, cmd::RemoteCreateDirectory, cmd::RemoteRefresh})
        set(id, R);
    set(cmd::RemoteUnsorted, remote_->sortColumn() != -1);
    for (int id : {cmd::LocalCopy, cmd::LocalDelete, cmd::LocalSynchronize})
        set(id, L && lsel);
    for (int i = 0; i < 5; ++i)
        set(cmd::LocalScheduleFirst + i, L && lsel);
    set(cmd::LocalRename, renameL);
    for (int id : {cmd::LocalSearch, cmd::LocalCreateDirectory, cmd::LocalRefresh})
        set(id, L);
    set(cmd::LocalUnsorted, local_->sortColumn() != -1);
    set(cmd::Reconnect, rc && !rconnected && !rconnecting);
    set(cmd::Disconnect, rloggedIn);
    set(cmd::ConnectionConfiguration, profile && !system);
    set(cmd::SaveCurrentProfile, profile && profile->temporary() && !system);
}

void CChildFrame::cancel() {
    // A running operation is stopped through the handlers alone. Only without one are the two
    // connections cut directly.
    if (running_operation_ != 0) {
        handlers_.stopOperation(running_operation_);
        return;
    }
    for (CRemoteView* view :
         {static_cast<CRemoteView*>(remote_), static_cast<CRemoteView*>(local_)}) {
        const Ref<CConnection>& c = view->connection();
        if (!c)
            continue;
        if (view->state().connected) {
            // Abort never waits: it is made here, at once, so that it also
            // reaches a transfer whose thread is blocked in Read or Write.
            c->Abort();
        } else {
            // Covers a connection that is still being made. The lambda copies the reference, so
            // the connection stays alive until the host has run the job, even if the view lets go
            // of it.
            host_->post([c] { (void)c->Disconnect(); });
        }
    }
}

void CChildFrame::setTransferMode(TransferMode mode) {
    // Only the remote view carries a mode; the ticks in updateCommandStates come from its state.
    remote_->setTransferMode(mode);
}

void CChildFrame::saveDirectoryList(CRemoteView& view) {
    // Written in listing order, not in the order the view is sorted by. An empty listing returns
    // before a file name is asked for.
    const std::vector<FileDetails>& entries = view.model().entriesInListingOrder();
    if (entries.empty())
        return;
    const QString file = askTextFileName(this, true);
    if (file.isEmpty())
        return;
    std::FILE* f = std::fopen(file.toLocal8Bit().constData(), "w");
    if (!f) {
        tellWriteFailed(this, file, errno);
        return;
    }
    for (const FileDetails& e : entries) {
        const bool directory = isDirectoryIndex(e.index);
        const std::string type = directory ? "<DIR>" : fileTypeName(e.displayName());
        // An empty file gets a blank size, just like a directory.
        const std::string size = directory || e.size == 0 ? "" : std::to_string(e.size);
        // The widths are minimums: a name over 40 bytes is written whole and pushes the other
        // columns to the right. Padding counts bytes, so names with multi-byte characters line up
        // less exactly.
        std::fprintf(f, "%40s %15s %15s %15s %8s %15s\n", e.displayName().c_str(), type.c_str(),
                     e.owner.c_str(), e.attributes.c_str(), size.c_str(), e.dateText().c_str());
    }
    // Has to be read before fclose, after which the stream is gone. Output is buffered, so a full
    // disk may show only when fclose flushes the rest; both results count.
    const bool written = !std::ferror(f);
    if (std::fclose(f) != 0 || !written)
        tellWriteFailed(this, file, errno);
}

void CChildFrame::exportLog() {
    const QString file = askTextFileName(this, false);
    if (file.isEmpty())
        return;
    // Cleared first, so that a value other than 0 afterwards comes from the export. A failure that
    // leaves errno at 0 is not reported.
    errno = 0;
    if (!log_->ExportLog(file.toStdString()) && errno != 0)
        tellWriteFailed(this, file, errno);
}

int CChildFrame::focusedPane() const {
    const QWidget* focus = QApplication::focusWidget();
    // The order gives the pane numbers that movePaneFocus uses: 0 remote, 1 local, 2 bottom tabs.
    // With the focus elsewhere the result is -1.
    const QWidget* panes[] = {remote_, local_, bottom_};
    for (int i = 0; i < 3; ++i) {
        if (focus && (focus == panes[i] || panes[i]->isAncestorOf(focus)))
            return i;
    }
    return -1;
}

void CChildFrame::movePaneFocus(int step) {
    const int current = focusedPane();
    // Adding 3 keeps the sum from going negative: from pane 0 a step of -1 gives 2 % 3 = 2, from
    // pane 2 a step of 1 gives 6 % 3 = 0. No focused pane counts as 0, so F6 then goes to the
    // local list.
    const int next = ((current < 0 ? 0 : current) + step + 3) % 3;
    if (next == 0)
        remote_->list()->setFocus(Qt::ShortcutFocusReason);
    else if (next == 1)
        local_->list()->setFocus(Qt::ShortcutFocusReason);
    else
        bottomList()->setFocus(Qt::ShortcutFocusReason);
}

QWidget* CChildFrame::bottomList() const {
    if (bottom_->currentWidget() == log_)
        return log_->table();
    // The cast relies on each tab other than the log being an EntryPanel. A tab of another type
    // needs its own case here.
    return static_cast<EntryPanel*>(bottom_->currentWidget())->list();
}

// ---- what operations leave ----

void CChildFrame::buildResultPanels() {
    // The tabs are hidden by index below, so the order of the addTab calls matters: 0 log, 1 not
    // finished, 2 search results.
    bottom_->setDocumentMode(true);
    bottom_->addTab(log_, "Log");
    bottom_->addTab(failed_, "Not finished");
    bottom_->addTab(found_, "Search results");
    // Shown once they hold something.
    bottom_->setTabVisible(1, false);
    bottom_->setTabVisible(2, false);
    // Runs on the view whose operation left the entries, as operationEnded recorded it. While
    // another operation is running the request is dropped, and started is not passed on.
    failed_->runAgain = [this](OperationKind kind, std::vector<FailedEntry> entries,
                               std::function<void()> started) {
        if (failed_view_ && !busy_)
            handlers_.runPlaced(*this, *failed_view_, kind, std::move(entries), std::move(started));
    };
    using Found = SearchResultsPanel::Found;
    // Works on the view that was searched last, and also during an operation, as it only
    // navigates.
    found_->openFolder = [this](const Found& f) {
        if (search_view_)
            search_view_->showEntryIn(f.directory, f.entry.name);
    };
    // Turns search results into the entry form that runPlaced takes. For a copy the target is the
    // folder the other view shows at that moment, not when the search ran; for a removal it stays
    // empty.
    const auto placed = [this](std::vector<Found> found, bool copy) {
        const CRemoteView* to = search_view_ ? otherView(*search_view_) : nullptr;
        std::vector<FailedEntry> entries;
        for (Found& f : found) {
            // Copied first, because the entry it comes from is moved away in the next statement.
            const std::string name = f.entry.name;
            entries.push_back(
                {std::move(f.entry),
                 name,
                 {std::move(f.directory), copy && to ? to->state().currentDirectory : std::string(),
                  std::nullopt},
                 {}});
        }
        return entries;
    };
    found_->copy = [this, placed](std::vector<Found> found) {
        if (search_view_ && !busy_)
            handlers_.runPlaced(*this, *search_view_, OperationKind::Copy,
                                placed(std::move(found), true), {});
    };
    found_->remove = [this, placed](std::vector<Found> found) {
        if (search_view_ && !busy_)
            handlers_.runPlaced(*this, *search_view_, OperationKind::Remove,
                                placed(std::move(found), false), {});
    };
}

void CChildFrame::showBottomTab(QWidget* panel) {
    // The panel has to be one of the tabs from buildResultPanels; it is unhidden before it is
    // selected.
    bottom_->setTabVisible(bottom_->indexOf(panel), true);
    bottom_->setCurrentWidget(panel);
}

void CChildFrame::beginSearch(CRemoteView& view, const std::string& expression,
                              const std::string& start) {
    // From here on only this view's results count: searchFound and operationEnded compare against
    // it, so late finds from a search on the other side are ignored.
    search_view_ = &view;
    found_->begin(expression, start, view.state().remote);
    showBottomTab(found_);
}

void CChildFrame::searchFound(CRemoteView& view, const std::string& directory,
                              const FileDetails& entry) {
    if (&view == search_view_)
        found_->add(directory, entry);
}

void CChildFrame::operationEnded(CRemoteView& view, const OperationOutcome& outcome) {
    const auto kind = static_cast<OperationKind>(outcome.kind);
    // Comes before the early return below, so the panel learns the end of a search whether it
    // succeeded, failed or was cancelled.
    if (kind == OperationKind::Search && &view == search_view_)
        found_->end(outcome.status);
    if (outcome.status == statustext::kFinishedOk) {
        // Clears only a message about an earlier operation; what the views put into the bar under
        // their own numbers stays.
        problem_bar_->clearFor(kOperationMessage);
        // What was left has all run again.
        if (failed_->entries().empty() && bottom_->isTabVisible(bottom_->indexOf(failed_))) {
            bottom_->setTabVisible(bottom_->indexOf(failed_), false);
            failed_->clearEntries();
        }
        // Success shows no message. Entries still listed from an earlier run keep their tab.
        return;
    }
    // Why, in words: the status is "Failed: REASON".
    std::string why = outcome.status;
    // "Failed: REASON" becomes "REASON", which the sentence below puts after its own "failed: ". A
    // status without the prefix is used as it is.
    const std::string prefix = std::string(statustext::kFailed) + ": ";
    if (why.starts_with(prefix))
        why.erase(0, prefix.size());
    const bool cancelled = why == statustext::kCancelled;
    // The two-argument arg fills both places in one pass, so a "%1" inside the reason is left as
    // it stands.
    QString text =
        QString("The %1 %2")
            .arg(operationWords(outcome.kind),
                 cancelled ? QString("was cancelled.") : "failed: " + QString::fromStdString(why));
    // The reason may bring its own full stop, and the text for a cancelled operation does, so one
    // is added only when missing.
    if (!text.endsWith('.'))
        text += '.';
    std::vector<MessageBar::Action> actions;
    if (!outcome.failed.empty()) {
        // A copy runs again only between the views it ran between.
        CRemoteView* other = otherView(view);
        // Without a destination, the entries can run again from this view alone. With one, the
        // other view's current handle must still equal it, which fails once that side has a
        // different connection.
        const bool canRunAgain =
            !outcome.destination || (other && outcome.destination == other->handle());
        // What is still listed of another side's operation goes.
        if (failed_view_ != &view)
            failed_->clearEntries();
        failed_view_ = &view;
        failed_->showEntries(outcome.kind, outcome.failed, canRunAgain);
        bottom_->setTabVisible(bottom_->indexOf(failed_), true);
        const std::size_t n = outcome.failed.size();
        // One entry adds "1 entry was not finished.", three add "3 entries were not finished."
        text += QString(" %1 not finished.")
                    .arg(n == 1 ? QString("1 entry was") : QString("%1 entries were").arg(n));
        actions.push_back({"&Show them", [this] { showBottomTab(failed_); }});
        if (canRunAgain)
            actions.push_back({"&Run them again", [this] {
                                   // Tested on the click, since the message can stay up while a
                                   // new operation starts.
                                   if (!busy_)
                                       failed_->runChosen(true);
                               }});
    }
    // Shown under the operation's own number, so the next successful operation can clear it.
    problem_bar_->showMessage(text, std::move(actions), kOperationMessage);
}

void CChildFrame::explore() {
    if (!local_->connection())
        return;
    // fromLocalFile escapes characters such as "#" and "%", which would otherwise be read as parts
    // of a URL.
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(local_->state().currentDirectory)));
}

void CChildFrame::dragEnterEvent(QDragEnterEvent* event) {
    // Taken with no action: the cursor says no and the drop goes nowhere.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
}

void CChildFrame::dragMoveEvent(QDragMoveEvent* event) {
    // Qt asks again as the pointer moves, so the refusal from dragEnterEvent is repeated here.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
}

void CChildFrame::dropEvent(QDropEvent* event) {
    // The drag source is told that nothing was done, so a source that offered a move has no reason
    // to delete its data.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
}

} // namespace tarn::ui
