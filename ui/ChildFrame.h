#pragma once

// A connection window: the remote file list on the left, the local one on
// the right, the protocol log below, a toolbar, and a status bar with one
// status text per side, a progress bar and a Cancel button. The window owns
// no connection: each view holds one, and both live on the window's
// connection host thread.

#include "ui/CommandHandlers.h"
#include "ui/RemoteView.h"

#include <QMainWindow>
#include <functional>
#include <map>
#include <memory>

class QLabel;
class QMenu;
class QPushButton;
class QSplitter;
class QTabWidget;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class ConnectionHost;
class FailedEntriesPanel;
class SearchResultsPanel;
class TextProgressBar;

class CChildFrame : public QMainWindow, public ViewOwner {
public:
    // addRecent puts a profile name at the top of the recent list;
    // connectTimeoutMs is how long each view's connect may take.
    CChildFrame(Configuration& store, CommandHandlers& handlers,
                std::function<void(const std::string&)> addRecent, QWidget* parent = nullptr,
                int connectTimeoutMs = kConnectTimeoutMs);
    ~CChildFrame() override;

    // Fills the window: quick connect, a profile by name, or (no name) the
    // profile list. False when the window cannot be filled; the caller then
    // closes it. Nothing is shown to the user in that case.
    [[nodiscard]] bool OpenConnection(bool quick, const std::optional<std::string>& profileName);
    // The same with the quick-connect answer already at hand.
    [[nodiscard]] bool OpenQuickConnection(const QuickConnectRequest& request);

    const std::string& serverTitle() const { return server_title_; }
    CRemoteSideView& remoteView() { return *remote_; }
    CLocalView& localView() { return *local_; }
    CLogView& log() { return *log_; }
    // Below the lists, beside the log: what the last operation did not
    // finish, and what the last search found.
    QTabWidget* bottomTabs() const { return bottom_; }
    FailedEntriesPanel* failedEntries() const { return failed_; }
    SearchResultsPanel* searchResults() const { return found_; }
    // A search of expression under start begins on view: its results list
    // empties and comes to the front.
    void beginSearch(CRemoteView& view, const std::string& expression, const std::string& start);
    bool busy() const { return busy_; }
    std::uint32_t runningOperation() const { return running_operation_; }
    QPushButton* cancelButton() const { return cancel_button_; }
    TextProgressBar* progressBar() const { return progress_; }
    std::string sideStatus(int side) const;
    // The window's menus (File items of its own, Remote, Local, Transfer),
    // for the main window's menu bar while this window is active.
    const std::vector<QMenu*>& menus() const { return menus_; }
    // Commands of the window's own File menu part.
    std::vector<QAction*> fileActions() const;
    // The pane that holds the focus: 0 remote, 1 local, 2 log, -1 none.
    int focusedPane() const;
    // F6 and Shift+F6: the focus moves to the next or the previous pane.
    void movePaneFocus(int step);
    // Re-reads the enabled-when rules.
    void updateCommandStates();

    // ViewOwner.
    void ShowSideStatus(int side, const std::string& text) override;
    void SetProgressPercent(int percent) override;
    CLogView* logView() override { return log_; }
    LogKey logKey() const override { return log_key_; }
    bool isBusy() const override { return busy_; }
    void lockViews(bool lock, std::uint32_t operation) override;
    CRemoteView* otherView(const CRemoteView& view) override;
    QAction* commandAction(int id) override;
    MessageBar* problemBar() const override { return problem_bar_; }
    void commandStateChanged() override;
    void activateRemoteFile(CRemoteView& view, const FileDetails& entry) override;
    CommandHandlers* commandHandlers() override { return &handlers_; }
    void operationEnded(CRemoteView& view, const OperationOutcome& outcome) override;
    void searchFound(CRemoteView& view, const std::string& directory,
                     const FileDetails& entry) override;
    void keyboardFocusLost(CRemoteView& view) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A drag its lists refused ends here: it must not reach the main
    // window, where dropped files would offer a drop-zone upload instead.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool openWithProfile(Ref<ServerConfiguration> profile, std::string title);
    QAction* addCommand(int id, const QString& text, std::function<void()> run,
                        QKeySequence key = {});
    void buildCommands();
    void buildToolbar();
    void buildStatusBar();
    void cancel();
    void setTransferMode(TransferMode mode);
    void saveDirectoryList(CRemoteView& view);
    void exportLog();
    void explore();
    void buildResultPanels();
    void showBottomTab(QWidget* panel);
    // The list of the tab shown below the files (the log's, or a panel's).
    QWidget* bottomList() const;

    Configuration& store_;
    CommandHandlers& handlers_;
    std::function<void(const std::string&)> add_recent_;
    std::unique_ptr<ConnectionHost> host_;
    LogKey log_key_;
    QSplitter* outer_;
    // Above the lists: why a connect, a login or a change of directory
    // failed.
    MessageBar* problem_bar_;
    QSplitter* inner_;
    CRemoteSideView* remote_;
    CLocalView* local_;
    CLogView* log_;
    QTabWidget* bottom_;
    FailedEntriesPanel* failed_;
    SearchResultsPanel* found_;
    // The views the failed entries and the search results are of.
    CRemoteView* failed_view_ = nullptr;
    CRemoteView* search_view_ = nullptr;
    QLabel* remote_status_ = nullptr;
    QLabel* local_status_ = nullptr;
    TextProgressBar* progress_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QLabel* server_pane_ = nullptr;
    std::map<int, QAction*> commands_;
    std::vector<QMenu*> menus_;
    bool busy_ = false;
    std::uint32_t running_operation_ = 0;
    std::string server_title_;
    bool update_queued_ = false;
};

} // namespace tarn::ui
