#pragma once

// The transfer queue at the bottom of the main window: tabs for the
// queued, running, failed and done items with their counts, the list of
// the tab chosen (source, destination, size, progress, rate, time left,
// and why an item failed), and what the user does to the queue: pause and
// resume it, remove items, retry one or all failed ones, move queued ones
// up and down. The same commands are on the list's context menu.

#include "operations/TransferQueue.h"

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QPushButton;
class QTabBar;
class QTimer;
class QTreeView;

namespace tarn::ui {

class MessageBar;
class QueueModel;

class QueuePane : public QWidget {
public:
    static constexpr char kPause[] = "&Pause all";
    static constexpr char kResume[] = "Resu&me all";
    static constexpr char kRemove[] = "Re&move";
    static constexpr char kRetry[] = "&Retry";
    static constexpr char kRetryAll[] = "Retry all &failed";
    static constexpr char kMoveUp[] = "Move &up";
    static constexpr char kMoveDown[] = "Move &down";
    // How often the pane looks whether the queue changed.
    static constexpr int kPollMs = 500;
    // A selection up to this many rows follows its items when the queue
    // changes, each searched this many rows either way; a larger one stays
    // on its rows.
    static constexpr int kFollowedRows = 1000;
    static constexpr int kFollowDistance = 200;

    // queue must outlive the pane.
    explicit QueuePane(TransferQueue& queue, QWidget* parent = nullptr);
    ~QueuePane() override;

    QueueModel& model() const { return *model_; }
    QTabBar* tabs() const { return tabs_; }
    QTreeView* list() const { return list_; }
    QLabel* heading() const { return heading_; }
    MessageBar* messages() const { return messages_; }
    // The button with this label, or null.
    QPushButton* button(const QString& label) const;

    // Shows the list of state.
    void showState(QueueState state);
    // Reads the queue's counts and the rows on screen again.
    void refresh();

    // What the buttons and the context menu do. The chosen items are the
    // selected rows of the list shown.
    void pauseOrResume();
    void removeChosen();
    void retryChosen();
    void retryAllFailed();
    void moveChosen(bool up);
    std::vector<std::int64_t> chosenIds() const;

    // Where the pane's failures go besides its message bar: the window's
    // log.
    std::function<void(const std::string& text)> logLine;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPushButton* addButton(const char* label, std::function<void()> run);
    // Shows a failed change in words (and logs it); true when it went well.
    bool report(const StoreResult& result);
    void updateTabs();
    void updateCommands();
    void showMenu(const QPoint& at);
    // Selects rows (only them), showing the first when scroll is set.
    void selectRows(const std::vector<int>& rows, bool scroll);
    // The rows the items (by row before a change, and id) have now; an
    // item not found near its row (gone, or far away) is left out.
    std::vector<int> rowsNowOf(const std::vector<std::pair<int, std::int64_t>>& chosen);

    TransferQueue& queue_;
    QueueModel* model_;
    QTabBar* tabs_;
    QTreeView* list_;
    QLabel* heading_;
    MessageBar* messages_;
    QWidget* buttons_;
    QTimer* poll_;
    std::uint64_t seen_generation_ = 0;
};

} // namespace tarn::ui
