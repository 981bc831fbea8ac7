#pragma once

// The lists of the scheduler window: operation records under the tabs
// "Active" and "Scheduled", with the log of the selected record shown in
// the window's log view. The scheduler and the windows' operations post to
// it; it never waits for them.

#include "platform/EventReceiver.h"
#include "scheduler/SchedulerEvents.h"
#include "ui/LogView.h"
#include "ui/WindowOperations.h"

#include <QAbstractTableModel>
#include <QMainWindow>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTabWidget;
class QTableView;
class QMenu;
class QLabel;
class QAction;

namespace tarn {
class CScheduler;
class Configuration;
class ScheduleRecord;
} // namespace tarn

namespace tarn::ui {

// One row of either list.
struct SchedulerRow {
    std::uint32_t id = 0;
    std::vector<std::string> cells;
    std::int64_t total = 0; // Active: the number shown in "Total size"
    int progress = 0;       // Active: 0 to 100
};

class SchedulerRowsModel : public QAbstractTableModel {
public:
    SchedulerRowsModel(std::vector<const char*> headers, QObject* parent = nullptr);

    // The row of id, or -1.
    int find(std::uint32_t id) const;
    void add(SchedulerRow row);
    void set(int row, SchedulerRow value);
    void remove(std::uint32_t id);
    SchedulerRow& at(int row) { return rows_[static_cast<std::size_t>(row)]; }
    const SchedulerRow& at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    void changed(int row);
    // The progress column, or -1.
    int progressColumn() const { return progress_column_; }
    void setProgressColumn(int column) { progress_column_ = column; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<const char*> headers_;
    std::vector<SchedulerRow> rows_;
    int progress_column_ = -1;
};

// Active list columns.
enum ActiveColumn {
    ActiveMark,
    ActiveServer,
    ActiveOperation,
    ActiveCurrentFile,
    ActiveTotalSize,
    ActiveSizeDone,
    ActiveProgress,
};
// Scheduled list columns.
enum ScheduledColumn {
    ScheduledName,
    ScheduledSource,
    ScheduledDestination,
    ScheduledOperation,
    ScheduledStatus,
    ScheduledPattern,
};

// What the lists take: the scheduler's rows and the windows' operations.
using SchedulerViewReceiver =
    EventReceiver<RecordListed, ActiveOperationRow, ScheduledRowChanged, RowRemoved,
                  CurrentFileChanged, TotalSizeKnown, BytesDoneChanged>;
using SchedulerLogReceiver = EventReceiver<RecordLogLine>;

class CSchedulerView : public QWidget {
public:
    // scheduler may be null (no schedules in this process); stopOperation
    // stops an operation a connection window started.
    CSchedulerView(CScheduler* scheduler, CLogView& log,
                   std::function<void(std::uint32_t)> stopOperation, QWidget* parent = nullptr);
    ~CSchedulerView() override;

    // Forgets the scheduler (it could not start here): the lists show only
    // the windows' operations.
    void setScheduler(CScheduler* scheduler);
    // Where "&Edit"'s profile buttons keep the profiles' settings.
    void setProfileStore(Configuration* store) { profile_store_ = store; }

    // Where the scheduler and the operations post the lists' and the log's
    // events.
    SchedulerViewReceiver* viewReceiver() const;
    SchedulerLogReceiver* logReceiver() const;
    void handleEvent(SchedulerViewReceiver::Event& event);
    void handleLogLine(const RecordLogLine& line);

    SchedulerRowsModel& active() { return active_; }
    SchedulerRowsModel& scheduled() { return scheduled_; }
    QTabWidget* tabs() const { return tabs_; }
    QTableView* activeList() const { return active_list_; }
    QTableView* scheduledList() const { return scheduled_list_; }
    // The "Actions" menu of the window.
    QMenu* actionsMenu() const { return actions_; }
    QAction* command(int id) const;
    void updateCommandStates();

    // The "Pattern/State" text of a record.
    static std::string patternText(const ScheduleRecord& record, bool running);

private:
    class ViewReceiver;
    class LogReceiver;
    void on(RecordListed& event);
    void on(ActiveOperationRow& row);
    void on(ScheduledRowChanged& event);
    void on(RowRemoved& event);
    void on(CurrentFileChanged& event);
    void on(TotalSizeKnown& event);
    void on(BytesDoneChanged& event);
    void buildCommands();
    QTableView* makeList(SchedulerRowsModel& model);
    QTableView* visibleList() const;
    std::vector<std::uint32_t> selectedIds(QTableView* list) const;
    void showSelectedLog();
    void addRecordRow(const Ref<ScheduleRecord>& record, bool scheduled);
    void refreshScheduled(std::uint32_t id);
    void startItems();
    void stopItems();
    void editItem();
    void skipItems();
    void exportLog();
    void clearLogs();
    void tell(const std::string& text);

    CScheduler* scheduler_;
    Configuration* profile_store_ = nullptr;
    CLogView& log_;
    std::function<void(std::uint32_t)> stop_operation_;
    std::unique_ptr<ViewReceiver> view_receiver_;
    std::unique_ptr<LogReceiver> log_receiver_;
    SchedulerRowsModel active_;
    SchedulerRowsModel scheduled_;
    QTabWidget* tabs_;
    QTableView* active_list_;
    QTableView* scheduled_list_;
    QMenu* actions_ = nullptr;
    std::map<int, QAction*> commands_;
    // Active rows of the windows' operations (not the scheduler's).
    std::vector<std::uint32_t> window_operations_;
};

} // namespace tarn::ui
