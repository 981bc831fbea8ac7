/*
 * Builds the main window around an MDI area and keeps its menus, caption and start panel in step
 * with the active and open windows. Commands are created once, in a map keyed by id, and the
 * toolbar, tray and menu bar draw on that map, so it must be filled before any of them is built.
 * Sub-window signals drive the rest: activation rebuilds the menu bar and caption, while closing a
 * connection window or changing the scheduler's state decides whether the start panel covers the
 * area. Connection windows are filled first and join the area only if that worked. The closing_
 * flag stops these handlers during shutdown, when the windows they ask about are going away.
 */
#include "ui/MainFrame.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/DropZones.h"
#include "ui/Icons.h"
#include "ui/ScheduleFrame.h"
#include "ui/StartPanel.h"
#include "ui/controls/LockIndicators.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <algorithm>

namespace tarn::ui {
namespace {

constexpr int kTrayTipLimit = 64;
// Also the width the area must exceed before ShowSchedulerWindow() sizes the window by the area
// instead.
constexpr QSize kSchedulerWindowSize(900, 520);
// A new connection window's share of the area's width and height.
constexpr double kNewWindowShare = 0.8;
// An upper bound: the constructor cuts each dimension down to what availableRoom() returns.
constexpr QSize kFirstSize(1100, 720);
// Per-user settings key: the windows are shown as tabs.
const QString kTabbedSetting = QStringLiteral("Settings/TabbedWindows");
// The share of the screen's free room the main window may take at first.
constexpr double kScreenShare = 0.9;

// The room the screen the window goes to leaves free (panels and docks
// excluded), less a margin; at a large scale factor the first size must
// still fit.
QSize availableRoom(const QWidget& window) {
    // A free area of 1920x1040 gives 1728x936, so the first size of 1100x720 stands; one of
    // 1024x768 gives 922x691, which then becomes the window's size. With no screen at all the
    // first size itself is returned and bounds nothing.
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return kFirstSize;
    return screen->availableGeometry().size() * kScreenShare;
}

} // namespace

// The order of the steps matters: the recent list is read before the menus and start panel show
// it, the commands exist before the toolbar and tray fetch them, and the start panel exists before
// the event filter that resizes it is installed.
CMainFrame::CMainFrame(Configuration& store, CommandHandlers& handlers, QWidget* parent)
    : QMainWindow(parent), store_(store), handlers_(handlers), mdi_(new QMdiArea(this)) {
    setWindowTitle(kMainTitle);
    setWindowIcon(applicationIcon());
    setAcceptDrops(true);
    mdi_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mdi_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setCentralWidget(mdi_);
    connect(mdi_, &QMdiArea::subWindowActivated, this,
            [this](QMdiSubWindow* w) { onSubWindowActivated(w); });

    QSettings settings;
    recent_.ReadList(settings);

    // Must precede buildTray(), the toolbar and rebuildMenuBar(): they look commands up with
    // operator[], which would insert a null action for an id not yet added.
    buildCommands();
    start_ = new StartPanel(
        store_,
        {.connectTo = [this](const QuickConnectRequest& r) { NewQuickConnection(r); },
         .openProfile = [this](const std::string& name) { NewConnectionWindow(false, name); },
         .command =
             [this](int id) {
                 // The panel names commands by id and runs them through the same actions as the
                 // menus; an id without an action is ignored.
                 if (QAction* a = command(id))
                     a->trigger();
             }},
        mdi_);
    // Laid over the area rather than in its place, so that the area keeps
    // its size for the windows placed in it.
    start_->hide();
    // eventFilter() uses start_ without a check, so the filter goes in only once the panel has
    // been created.
    mdi_->installEventFilter(this);
    buildTray();
    QToolBar* bar = addToolBar("Main");
    bar->setObjectName("mainToolbar");
    bar->setIconSize(QSize(16, 16));
    bar->addAction(commands_[cmd::QuickConnect]);
    bar->addSeparator();
    bar->addAction(commands_[cmd::NewProfile]);
    bar->addAction(commands_[cmd::OpenProfile]);
    bar->addAction(commands_[cmd::OrganizeProfiles]);
    bar->addSeparator();
    bar->addAction(commands_[cmd::SystemConfiguration]);
    bar->addSeparator();
    bar->addAction(commands_[cmd::About]);
    // The two toggle commands do nothing when triggered; their effect hangs on the checked state
    // and is connected here, where the toolbar and status bar are at hand. Both start checked,
    // matching bars that start visible.
    connect(commands_[cmd::ToggleToolbar], &QAction::toggled, bar, &QToolBar::setVisible);
    connect(commands_[cmd::ToggleStatusBar], &QAction::toggled, statusBar(),
            &QStatusBar::setVisible);
    statusBar()->setAccessibleName(QStringLiteral("Status bar"));
    statusBar()->showMessage("Ready");
    statusBar()->addPermanentWidget(new LockIndicators(statusBar()));
    rebuildMenuBar();
    resize(kFirstSize.boundedTo(availableRoom(*this)));
    new CDropZones(store_, *this); // drops, the drop-zone window and its list
    showStartPanelOrWindows();
}

// Signals are cut at three levels: the area, each sub-window and the widget inside it, since
// addWindow() and CreateSchedulerWindow() connect to more than the area. A new connection from any
// other object below the area to this frame needs the same treatment here.
CMainFrame::~CMainFrame() {
    closing_ = true;
    // The windows go with the MDI area, after this object has stopped being
    // a CMainFrame: none of their signals may reach it then.
    disconnect(mdi_, nullptr, this, nullptr);
    for (QMdiSubWindow* w : mdi_->subWindowList()) {
        disconnect(w, nullptr, this, nullptr);
        if (w->widget())
            disconnect(w->widget(), nullptr, this, nullptr);
    }
}

// Creates an action owned by the frame and records it under id; a second call with the same id
// would replace the map entry. Frame ownership is what lets file_menu_->clear() drop the action
// from the menu without deleting it.
QAction* CMainFrame::addCommand(int id, const QString& text, std::function<void()> run,
                                QKeySequence key) {
    auto* action = new QAction(commandIcon(id), text, this);
    if (!key.isEmpty()) {
        action->setShortcut(key);
        // A shortcut works only while its action belongs to some widget. Adding it to the frame
        // keeps it working independently of the File menu, which is emptied and refilled on each
        // rebuild.
        addAction(action);
    }
    connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
    commands_[id] = action;
    return action;
}

// Null for an unknown id. Uses find() because operator[] would add an entry, and so cannot be
// called on a const map.
QAction* CMainFrame::command(int id) const {
    auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

void CMainFrame::buildCommands() {
    // Makes a handler for one dialog. The active connection window is looked up when the command
    // runs, not when it is built, so the dialog gets the window active at that moment, or null.
    auto dialog = [this](FrameDialog d) {
        return [this, d] { handlers_.dialog(this, activeConnectionWindow(), d); };
    };
    addCommand(
        cmd::QuickConnect, "&Quick connect", [this] { NewConnectionWindow(true, std::nullopt); },
        QKeySequence(Qt::CTRL | Qt::Key_Q));
    addCommand(cmd::NewProfile, "&New profile", dialog(FrameDialog::NewProfile),
               QKeySequence(Qt::CTRL | Qt::Key_N));
    addCommand(
        cmd::OpenProfile, "&Open profile", [this] { NewConnectionWindow(false, std::nullopt); },
        QKeySequence(Qt::CTRL | Qt::Key_O));
    addCommand(cmd::OrganizeProfiles, "Organi&ze profiles", dialog(FrameDialog::OrganizeProfiles),
               QKeySequence(Qt::CTRL | Qt::Key_Z));
    addCommand(cmd::EditDropZones, "Edi&t dropzone list", [this] {
        if (auto* zones = dropZonesOf(*this))
            zones->EditList(this);
    });
    addCommand(cmd::SystemConfiguration, "&System configuration",
               dialog(FrameDialog::SystemConfiguration));
    addCommand(cmd::About, "&About Tarn FTP...", [this] { about(); });
    addCommand(cmd::Exit, "E&xit", [this] { close(); });
    addCommand(cmd::Restore, "&Restore", [this] { Restore(); });
    // Takes its own copy of dialog, a local that is gone by the time the command runs. Until a
    // scheduler window has been created, the request goes to the shared dialog handler instead.
    addCommand(cmd::Scheduler, "S&cheduler", [this, dialog] {
        if (scheduler_window_)
            ShowSchedulerWindow();
        else
            dialog(FrameDialog::Scheduler)();
    });
    for (int id : {cmd::ToggleToolbar, cmd::ToggleStatusBar}) {
        QAction* a = addCommand(id, id == cmd::ToggleToolbar ? "&Toolbar" : "&Status Bar", [] {});
        a->setCheckable(true);
        a->setChecked(true);
    }
    addCommand(cmd::Cascade, "&Cascade", [this] { mdi_->cascadeSubWindows(); });
    addCommand(cmd::Tile, "&Tile", [this] { mdi_->tileSubWindows(); });
    addCommand(cmd::ArrangeIcons, "&Arrange Icons", [this] {
        // Minimized windows line up along the bottom; the others keep their
        // places.
        const QRect area = mdi_->viewport()->rect();
        int x = 0;
        for (QMdiSubWindow* w : mdi_->subWindowList()) {
            if (!w->isMinimized())
                continue;
            // Minimized windows are laid side by side from the left edge: three of width 160 land
            // at x = 0, 160 and 320, each with its bottom on the area's bottom.
            w->move(x, area.height() - w->height());
            x += w->width();
        }
    });

    file_menu_ = new QMenu("&File", this);
    view_menu_ = new QMenu("&View", this);
    view_menu_->addAction(commands_[cmd::ToggleToolbar]);
    view_menu_->addAction(commands_[cmd::ToggleStatusBar]);
    view_menu_->addSeparator();
    view_menu_->addAction(commands_[cmd::Scheduler]);
    window_menu_ = new QMenu("&Window", this);
    // The open windows are listed anew each time the menu opens.
    connect(window_menu_, &QMenu::aboutToShow, this, [this] { listOpenWindows(); });
    tabbed_ = new QAction(QStringLiteral("Ta&bbed windows"), this);
    tabbed_->setCheckable(true);
    // Set before the toggled handler is connected, so that reading the stored choice does not
    // write it back. The view mode is therefore applied by the explicit call below. With no stored
    // value the windows are not tabbed.
    tabbed_->setChecked(QSettings().value(kTabbedSetting).toBool());
    connect(tabbed_, &QAction::toggled, this, [this](bool on) {
        QSettings().setValue(kTabbedSetting, on);
        showWindowsAsTabs(on);
    });
    showWindowsAsTabs(tabbed_->isChecked());
    window_menu_->addAction(commands_[cmd::Cascade]);
    window_menu_->addAction(commands_[cmd::Tile]);
    window_menu_->addAction(commands_[cmd::ArrangeIcons]);
    window_menu_->addSeparator();
    window_menu_->addAction(tabbed_);
    help_menu_ = new QMenu("&Help", this);
    help_menu_->addAction(commands_[cmd::About]);
}

// Switches the view mode and disables the arrangement commands while tabs are shown, as they place
// free-standing windows. Those three commands must already be in commands_, because the pointers
// are used unchecked.
void CMainFrame::showWindowsAsTabs(bool tabs) {
    mdi_->setViewMode(tabs ? QMdiArea::TabbedView : QMdiArea::SubWindowView);
    if (tabs) {
        mdi_->setTabsClosable(true);
        mdi_->setTabsMovable(true);
        mdi_->setDocumentMode(true);
    }
    for (int id : {cmd::Cascade, cmd::Tile, cmd::ArrangeIcons})
        commands_[id]->setEnabled(!tabs);
}

void CMainFrame::listOpenWindows() {
    // Deleting an action also takes it out of the menu, so only last time's window entries and
    // their separator go; the fixed commands above them stay.
    qDeleteAll(window_entries_);
    window_entries_.clear();
    const QList<QMdiSubWindow*> windows = mdi_->subWindowList();
    if (!windows.isEmpty())
        window_entries_.push_back(window_menu_->addSeparator());
    int n = 0;
    for (QMdiSubWindow* sub : windows) {
        ++n;
        // Ampersands in a title are doubled so that they show as text and do not become a
        // mnemonic: a second window titled "R&D" is listed as "&2 R&&D". From the tenth window on
        // there is no number.
        const QString title = sub->widget() ? sub->widget()->windowTitle() : sub->windowTitle();
        // "&1 title" for the first nine, as desktop programs number them.
        const QString text = (n <= 9 ? QStringLiteral("&%1 ").arg(n) : QString()) +
                             QString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* a = window_menu_->addAction(text);
        window_entries_.push_back(a);
        a->setCheckable(true);
        a->setChecked(sub == mdi_->activeSubWindow());
        // The weak pointer covers a window destroyed after the list was made: it turns null and
        // the entry does nothing.
        connect(a, &QAction::triggered, this, [this, sub = QPointer<QMdiSubWindow>(sub)] {
            if (!sub)
                return;
            if (sub->isMinimized())
                sub->showNormal();
            mdi_->setActiveSubWindow(sub);
        });
    }
}

// Needs buildCommands() to have run, as the menu shares its actions. The Restore entry is a
// separate action from the one in commands_, so its bold font stays confined to this menu.
void CMainFrame::buildTray() {
    tray_menu_ = new QMenu(kMainTitle, this);
    QAction* restore = tray_menu_->addAction("&Restore");
    QFont bold = restore->font();
    bold.setBold(true);
    restore->setFont(bold);
    connect(restore, &QAction::triggered, this, [this] { Restore(); });
    tray_menu_->addSeparator();
    tray_menu_->addAction(commands_[cmd::About]);
    tray_menu_->addAction(commands_[cmd::EditDropZones]);
    tray_menu_->addAction(commands_[cmd::Exit]);

    tray_ = new QSystemTrayIcon(applicationIcon(), this);
    tray_->setToolTip(QString(kMainTitle).left(kTrayTipLimit));
    tray_->setContextMenu(tray_menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger)
            Restore();
    });
    // Shown only while the main window is minimized to the tray.
    tray_->hide();
}

// Refills the File menu and puts the menu bar together for the active window: a connection window
// adds its file actions and its own menus, the scheduler its actions menu. The Window menu appears
// only with one of these. Call it after any change to the active window, the scheduler's minimized
// state or the recent list.
void CMainFrame::rebuildMenuBar() {
    QMenuBar* bar = menuBar();
    bar->clear();
    CChildFrame* child = activeConnectionWindow();

    file_menu_->clear();
    for (int id : {cmd::QuickConnect, cmd::NewProfile, cmd::OpenProfile, cmd::OrganizeProfiles,
                   cmd::EditDropZones})
        file_menu_->addAction(commands_[id]);
    if (child) {
        file_menu_->addSeparator();
        for (QAction* a : child->fileActions())
            file_menu_->addAction(a);
    }
    file_menu_->addSeparator();
    // Appends at the menu's current end, so it has to run here, between the two separators.
    updateRecentMenu();
    file_menu_->addSeparator();
    file_menu_->addAction(commands_[cmd::SystemConfiguration]);
    file_menu_->addSeparator();
    file_menu_->addAction(commands_[cmd::Exit]);

    bar->addMenu(file_menu_);
    if (child) {
        for (QMenu* m : child->menus())
            bar->addMenu(m);
    }
    // The minimized scheduler window is the active one while no other is
    // open: its menu shows only once it is brought up.
    const bool scheduling = scheduler_sub_ && mdi_->activeSubWindow() == scheduler_sub_ &&
                            !scheduler_sub_->isMinimized();
    if (scheduling)
        bar->addMenu(scheduler_window_->view().actionsMenu());
    bar->addMenu(view_menu_);
    if (child || scheduling)
        bar->addMenu(window_menu_);
    bar->addMenu(help_menu_);
}

void CMainFrame::updateRecentMenu() {
    // The entries belong to the frame, not to the menu, whose clear() would
    // delete them under us.
    qDeleteAll(recent_actions_);
    recent_actions_.clear();
    // One disabled entry stands in for an empty list, so that the section between the separators
    // is not left without an item.
    if (recent_.empty()) {
        auto* placeholder = new QAction(QString(), this);
        placeholder->setEnabled(false);
        file_menu_->addAction(placeholder);
        recent_actions_.push_back(placeholder);
        return;
    }
    for (int i = 0; i < kRecentCount; ++i) {
        const std::optional<std::string> name = recent_.GetRecent(i);
        if (!name)
            continue;
        auto* a = new QAction(CRecentFiles::menuText(i, *name), this);
        // Position i is kept even when an earlier position yields no name, so the stored id and
        // the call to OpenRecent() both refer to the list's own numbering: if position 1 is
        // skipped, the next entry still carries FirstRecent + 2.
        a->setData(cmd::FirstRecent + i);
        connect(a, &QAction::triggered, this, [this, i] { OpenRecent(i); });
        file_menu_->addAction(a);
        recent_actions_.push_back(a);
    }
}

void CMainFrame::AddRecent(const std::string& name) {
    recent_.AddRecent(name);
    rebuildMenuBar();
}

std::vector<std::string> CMainFrame::recentNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < kRecentCount; ++i) {
        if (const std::optional<std::string> name = recent_.GetRecent(i))
            names.push_back(*name);
    }
    return names;
}

// A connection window counts even when minimized, the scheduler window only when it is not. With
// just a minimized scheduler the panel therefore shows; one minimized connection window is enough
// to keep it away.
void CMainFrame::showStartPanelOrWindows() {
    if (closing_)
        return;
    const QList<QMdiSubWindow*> windows = mdi_->subWindowList();
    const bool connections = std::any_of(windows.begin(), windows.end(), [](QMdiSubWindow* w) {
        return dynamic_cast<CChildFrame*>(w->widget()) != nullptr;
    });
    const bool scheduling = scheduler_sub_ && !scheduler_sub_->isMinimized();
    const bool start = !connections && !scheduling;
    // Leaves a panel already on view alone, so that a repeated call neither refreshes it nor moves
    // the focus to its address field.
    if (start == start_->isVisible())
        return;
    if (start) {
        start_->refresh(recentNames());
        start_->setGeometry(mdi_->rect());
        start_->show();
        start_->raise();
        start_->address()->setFocus();
    } else {
        start_->hide();
    }
}

// Only watches: the event is passed on, so the area still handles its own resize. The panel is an
// overlay outside any layout and would otherwise keep its old size.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mdi_ && event->type() == QEvent::Resize)
        start_->setGeometry(mdi_->rect());
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::OpenRecent(int position) {
    const std::optional<std::string> name = recent_.GetRecent(position);
    if (name)
        NewConnectionWindow(false, *name);
}

// ---- connection windows ----

CChildFrame* CMainFrame::NewConnectionWindow(bool quick,
                                             const std::optional<std::string>& profileName) {
    auto* window =
        new CChildFrame(store_, handlers_, [this](const std::string& n) { AddRecent(n); });
    // The window is filled before addWindow() runs, so a failed or declined opening never shows an
    // empty window in the area.
    return addWindow(window, window->OpenConnection(quick, profileName));
}

CChildFrame* CMainFrame::NewQuickConnection(const QuickConnectRequest& request) {
    auto* window =
        new CChildFrame(store_, handlers_, [this](const std::string& n) { AddRecent(n); });
    return addWindow(window, window->OpenQuickConnection(request));
}

// Takes charge of window in either case: it is deleted when opened is false, and otherwise handed
// to a sub-window that is destroyed on closing.
CChildFrame* CMainFrame::addWindow(CChildFrame* window, bool opened) {
    if (!opened) {
        delete window;
        return nullptr;
    }
    start_->hide();
    QMdiSubWindow* sub = mdi_->addSubWindow(window);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    // The check waits for the next turn of the event loop: destroyed is sent from inside the
    // sub-window's destructor, too early to list the remaining windows reliably.
    connect(sub, &QObject::destroyed, this,
            [this] { QTimer::singleShot(0, this, [this] { showStartPanelOrWindows(); }); });
    sub->setWindowIcon(applicationIcon());
    connect(window, &QWidget::windowTitleChanged, this, [this] { updateCaption(); });
    placeNewWindow(*sub);
    sub->show();
    window->remoteView().list()->setFocus();
    mdi_->setActiveSubWindow(sub);
    updateCaption();
    return window;
}

// With an area of 1000x700 the size is 800x560. At a step of 24, windows start at (0,0), (24,24)
// and so on to (120,120); the next, at (144,144), would reach down to 704 and goes back to the top
// left. The step is the title bar's height, at least 16, which leaves the titles of earlier
// windows uncovered.
void CMainFrame::placeNewWindow(QMdiSubWindow& sub) {
    const QRect area = mdi_->viewport()->rect();
    // Large, with room left for a few steps of the cascade.
    const QSize size = (area.size() * kNewWindowShare).expandedTo(sub.minimumSizeHint());
    const int step =
        std::max(sub.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &sub), 16);
    QRect place(next_window_at_, size);
    if (!area.contains(place))
        place.moveTopLeft(area.topLeft());
    // A window larger than the whole area still starts at its top left.
    sub.setGeometry(place);
    next_window_at_ = place.topLeft() + QPoint(step, step);
}

CScheduleFrame* CMainFrame::CreateSchedulerWindow(CScheduler* scheduler,
                                                  std::function<void(std::uint32_t)> stopOperation,
                                                  const std::string& notice) {
    // There is one scheduler window per frame. A later call returns it as it is and ignores the
    // arguments, including a new notice.
    if (scheduler_window_)
        return scheduler_window_;
    scheduler_window_ = new CScheduleFrame(scheduler, std::move(stopOperation));
    scheduler_window_->setNotice(notice);
    scheduler_window_->view().setProfileStore(&store_);
    scheduler_sub_ = mdi_->addSubWindow(scheduler_window_);
    scheduler_sub_->setWindowIcon(applicationIcon());
    // The frame is not laid out yet: its area has no size to go by.
    scheduler_sub_->resize(kSchedulerWindowSize);
    // Connected before showMinimized(), so the first minimizing already passes through it. The
    // closing_ check matters because closing the sub-windows can change this one's state too.
    connect(scheduler_sub_, &QMdiSubWindow::windowStateChanged, this, [this] {
        if (closing_)
            return;
        rebuildMenuBar();
        showStartPanelOrWindows();
    });
    scheduler_sub_->showMinimized();
    return scheduler_window_;
}

void CMainFrame::ShowSchedulerWindow() {
    if (!scheduler_sub_)
        return;
    start_->hide();
    scheduler_sub_->showNormal();
    // In an area 1200x800 the window becomes 960x640. In one no wider than 900 this step is left
    // out and the window keeps the size it has.
    if (mdi_->viewport()->width() > kSchedulerWindowSize.width())
        scheduler_sub_->resize(mdi_->viewport()->size() * 0.8);
    mdi_->setActiveSubWindow(scheduler_sub_);
    // Runs after both the restore and the activation, because the scheduler's menu is added only
    // when its window is active and not minimized. If it was already the active one while
    // minimized, no activation signal would follow to do this.
    rebuildMenuBar();
}

// Null when no window is active and also when the active one is the scheduler's, so callers must
// check the result.
CChildFrame* CMainFrame::activeConnectionWindow() const {
    QMdiSubWindow* sub = mdi_->activeSubWindow();
    return sub ? dynamic_cast<CChildFrame*>(sub->widget()) : nullptr;
}

// The argument is not used: Qt passes null when no window is active, and the two calls below ask
// the area themselves.
void CMainFrame::onSubWindowActivated(QMdiSubWindow*) {
    if (closing_)
        return;
    rebuildMenuBar();
    updateCaption();
}

void CMainFrame::updateCaption() {
    QMdiSubWindow* sub = mdi_->activeSubWindow();
    QString title = kMainTitle;
    if (sub && sub->widget() && !sub->widget()->windowTitle().isEmpty())
        title += " - " + sub->widget()->windowTitle();
    setWindowTitle(title);
}

// ---- tray, closing ----

void CMainFrame::changeEvent(QEvent* event) {
    // The base class handles the event first; only window state changes concern the code below.
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    if (isMinimized()) {
        const bool toTray =
            parseSettingInteger(store_.GetValue(keys::kSystem, keys::kMinimizeTray.name,
                                                keys::kMinimizeTray.absent)) != 0;
        // Without a tray to come back from, the window keeps its taskbar
        // entry: hiding it would leave no way back.
        if (toTray && QSystemTrayIcon::isSystemTrayAvailable()) {
            tray_->show();
            // Hiding is put off until control is back in the event loop, so the window is not
            // hidden in the middle of its own state change.
            QTimer::singleShot(0, this, [this] { hide(); });
        }
    }
}

// Serves the Restore command as well as the tray's menu and clicks. The window is shown and raised
// before the tray icon goes, so one way back exists throughout.
void CMainFrame::Restore() {
    tray_->setIcon(applicationIcon());
    showNormal();
    raise();
    activateWindow();
    tray_->hide();
    setWindowIcon(applicationIcon());
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    QSettings settings;
    tray_->hide();
    recent_.WriteList(settings);
    // Set before the sub-windows close: each closing can activate another window or change the
    // scheduler's state, and those handlers would rebuild menus for windows on their way out.
    closing_ = true;
    mdi_->closeAllSubWindows();
    event->accept();
}

void CMainFrame::about() {
    auto* box = new QMessageBox(QMessageBox::NoIcon, "About Tarn FTP",
                                "<b>Tarn FTP</b><br>A file-transfer client for FTP, FTP over "
                                "TLS and SFTP.",
                                QMessageBox::Ok, this);
    box->setIconPixmap(applicationIcon().pixmap(64, 64));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once instead of blocking, so the box must live on the heap; the
    // delete-on-close attribute frees it when it is dismissed.
    box->open();
}

} // namespace tarn::ui
