#pragma once

// The main window: a multiple-document frame whose children are the
// connection windows. It owns the recent-profiles list and the tray icon,
// answers the commands that need no connection window, and hides the
// program in the tray when minimized.

#include "ui/CommandHandlers.h"
#include "ui/RecentFiles.h"

#include <QMainWindow>
#include <QPoint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QSystemTrayIcon;
class QAction;

namespace tarn {
class Configuration;
class CScheduler;
} // namespace tarn

namespace tarn::ui {

class CChildFrame;
class CScheduleFrame;
class StartPanel;

inline constexpr char kMainTitle[] = "Tarn FTP";

class CMainFrame : public QMainWindow {
public:
    CMainFrame(Configuration& store, CommandHandlers& handlers, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // A new connection window; none when it could not be filled (it is
    // closed again then).
    CChildFrame* NewConnectionWindow(bool quick, const std::optional<std::string>& profileName);
    // Quick connect with the dialog's answer given (tests, scripts).
    CChildFrame* NewQuickConnection(const QuickConnectRequest& request);
    void OpenRecent(int position);
    void AddRecent(const std::string& name);

    // Creates the scheduler window (minimized) for scheduler, which may be
    // null when another process runs the schedules; notice says so in
    // words. stopOperation stops an operation a connection window started.
    CScheduleFrame* CreateSchedulerWindow(CScheduler* scheduler,
                                          std::function<void(std::uint32_t)> stopOperation,
                                          const std::string& notice);
    CScheduleFrame* schedulerWindow() const { return scheduler_window_; }
    // Brings the scheduler window up and makes it the active one.
    void ShowSchedulerWindow();

    CChildFrame* activeConnectionWindow() const;
    QMdiArea* mdiArea() const { return mdi_; }
    // Shown in place of the window area while no connection window is open
    // and the scheduler window is not up.
    StartPanel* startPanel() const { return start_; }
    QMenu* recentMenu() const { return file_menu_; }
    // The recent entries as the File menu shows them.
    QList<QAction*> recentActions() const { return recent_actions_; }
    QMenu* trayMenu() const { return tray_menu_; }
    QMenu* windowMenu() const { return window_menu_; }
    // Window > Tabbed windows.
    QAction* tabbedWindows() const { return tabbed_; }
    QAction* command(int id) const;
    // The caption: "Tarn FTP", and " - " and the active window's title.
    void updateCaption();
    // Back from the tray.
    void Restore();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Keeps the start panel over the whole window area.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QAction* addCommand(int id, const QString& text, std::function<void()> run,
                        QKeySequence key = {});
    void buildCommands();
    void buildTray();
    void rebuildMenuBar();
    void updateRecentMenu();
    // Window menu: below the arrangement commands and the tabs choice, one
    // entry per open window, the active one checked; made anew as the menu
    // opens.
    void listOpenWindows();
    void showWindowsAsTabs(bool tabs);
    CChildFrame* addWindow(CChildFrame* window, bool opened);
    // Gives a new window its size and place: one step below and right of
    // the last new window, back at the top left when it would not fit
    // whole inside the area.
    void placeNewWindow(QMdiSubWindow& sub);
    void onSubWindowActivated(QMdiSubWindow* window);
    // The start panel or the window area, whichever the open windows call for.
    void showStartPanelOrWindows();
    std::vector<std::string> recentNames() const;
    void about();

    Configuration& store_;
    CommandHandlers& handlers_;
    QMdiArea* mdi_;
    StartPanel* start_ = nullptr;
    CRecentFiles recent_;
    std::map<int, QAction*> commands_;
    QList<QAction*> recent_actions_;
    QMenu* file_menu_ = nullptr;
    QMenu* view_menu_ = nullptr;
    QMenu* window_menu_ = nullptr;
    QAction* tabbed_ = nullptr;
    QList<QAction*> window_entries_; // owned by window_menu_
    QMenu* help_menu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* tray_menu_ = nullptr;
    bool closing_ = false;
    // Where the next new window goes.
    QPoint next_window_at_;
    CScheduleFrame* scheduler_window_ = nullptr;
    QMdiSubWindow* scheduler_sub_ = nullptr;
};

} // namespace tarn::ui
