/*
 * Fills the two tables and carries out their commands. Posted events reach handleEvent, which
 * picks the matching on() overload; that changes a SchedulerRowsModel, and the command states are
 * worked out again afterwards. Rows are addressed by record id, since row numbers shift as entries
 * come and go. The scheduler's records and the connection windows' operations share the Active
 * table, so window_operations_ remembers which ids belong to the windows and Stop can be sent to
 * the right owner. Selecting rows or switching tabs also changes which log is on show.
 */
#include "ui/SchedulerView.h"

#include "operations/Schedule.h"
#include "scheduler/Scheduler.h"
#include "ui/CommandHandlers.h"
#include "ui/CommandIds.h"
#include "ui/Icons.h"
#include "ui/TextFileSave.h"
#include "ui/WindowOperations.h"
#include "ui/dialogs/RecurrenceDialog.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>

namespace tarn::ui {
namespace {

// The order must match ActiveColumn, because the event handlers write cells by those enum values.
// The number of headers also fixes how many cells a row holds.
const std::vector<const char*> kActiveHeaders = {
    "P", "Server", "Operation", "Current file", "Total size", "Size done", "    Progress    "};
const std::vector<int> kActiveWidths = {20, 200, 80, 200, 100, 100, 150};
// Same order as ScheduledColumn, and as the cell lists built in addRecordRow and refreshScheduled,
// which fill the columns by position.
const std::vector<const char*> kScheduledHeaders = {
    "Name", "Source", "Destination", "Operation", "Last known status", "Pattern/State"};
const std::vector<int> kScheduledWidths = {100, 150, 150, 80, 200, 150};

// Draws the progress column as a bar.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Columns other than the progress column fall through to the standard painting. In a model
    // whose progress column is -1 no column matches, so no bar is drawn.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The cast is unchecked: this delegate may only be set on a view whose model is a
        // SchedulerRowsModel itself, with no proxy model in between.
        const auto* model = static_cast<const SchedulerRowsModel*>(index.model());
        if (index.column() != model->progressColumn()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(1, 1, -1, -1);
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = model->at(index.row()).progress;
        bar.text = QString::number(bar.progress) + "%";
        bar.textVisible = true;
        bar.state = option.state | QStyle::State_Horizontal;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
    }
};

} // namespace

// ---- rows ----

SchedulerRowsModel::SchedulerRowsModel(std::vector<const char*> headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

// A linear search by id. The result holds only until the next insertion or removal, so callers
// look the row up anew for each event.
int SchedulerRowsModel::find(std::uint32_t id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id == id)
            return static_cast<int>(i);
    }
    return -1;
}

// Short rows are padded with empty cells up to the number of headers, so that data() and the event
// handlers can index a column without checking. An Active row arrives with 3 cells and is stored
// with 7.
void SchedulerRowsModel::add(SchedulerRow row) {
    row.cells.resize(headers_.size());
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
}

void SchedulerRowsModel::set(int row, SchedulerRow value) {
    value.cells.resize(headers_.size());
    rows_[static_cast<std::size_t>(row)] = std::move(value);
    changed(row);
}

// An id that is not listed is ignored, so a removal may be announced twice or for the other list
// without harm. The erase has to sit between the begin and end calls, which keep the views'
// selection and row count in step.
void SchedulerRowsModel::remove(std::uint32_t id) {
    const int row = find(id);
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
}

// Redraws the whole row. Call it after editing a row through at(), which hands out a plain
// reference and tells the views nothing.
void SchedulerRowsModel::changed(int row) {
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

// A table has no child rows, so a valid parent yields 0 here and in columnCount.
int SchedulerRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int SchedulerRowsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

// The progress column returns the number from the row's progress field, not its cell text, which
// stays empty. Qt::UserRole gives the record id in whichever column it is asked for.
QVariant SchedulerRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const SchedulerRow& r = at(index.row());
    if (role == Qt::DisplayRole) {
        if (index.column() == progress_column_)
            return r.progress;
        return QString::fromStdString(r.cells[static_cast<std::size_t>(index.column())]);
    }
    if (role == Qt::UserRole)
        return r.id;
    return {};
}

QVariant SchedulerRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= columnCount())
        return {};
    return QString::fromLatin1(headers_[static_cast<std::size_t>(section)]);
}

// ---- view ----

class CSchedulerView::ViewReceiver : public SchedulerViewReceiver {
public:
    explicit ViewReceiver(CSchedulerView& view) : view_(view) {}

protected:
    void onEvent(Event& event) override { view_.handleEvent(event); }

private:
    CSchedulerView& view_;
};

// The event type has a single alternative, so the std::get below cannot pick the wrong one.
class CSchedulerView::LogReceiver : public SchedulerLogReceiver {
public:
    explicit LogReceiver(CSchedulerView& view) : view_(view) {}

protected:
    void onEvent(Event& event) override { view_.handleLogLine(std::get<RecordLogLine>(event)); }

private:
    CSchedulerView& view_;
};

// The models are given their headers before makeList attaches views to them, and the commands are
// built before the first updateCommandStates, which dereferences the actions without a null check.
CSchedulerView::CSchedulerView(CScheduler* scheduler, CLogView& log,
                               std::function<void(std::uint32_t)> stopOperation, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler), log_(log), stop_operation_(std::move(stopOperation)),
      view_receiver_(std::make_unique<ViewReceiver>(*this)),
      log_receiver_(std::make_unique<LogReceiver>(*this)), active_(kActiveHeaders),
      scheduled_(kScheduledHeaders), tabs_(new QTabWidget(this)) {
    active_.setProgressColumn(ActiveProgress);
    active_list_ = makeList(active_);
    scheduled_list_ = makeList(scheduled_);
    for (int c = 0; c < static_cast<int>(kActiveWidths.size()); ++c)
        active_list_->setColumnWidth(c, kActiveWidths[static_cast<std::size_t>(c)]);
    for (int c = 0; c < static_cast<int>(kScheduledWidths.size()); ++c)
        scheduled_list_->setColumnWidth(c, kScheduledWidths[static_cast<std::size_t>(c)]);
    active_list_->setItemDelegate(new ProgressDelegate(active_list_));
    tabs_->addTab(active_list_, "Active");
    tabs_->addTab(scheduled_list_, "Scheduled");
    tabs_->setCurrentIndex(0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs_);
    // Connected after both tabs are in place: adding the first tab already emits currentChanged,
    // and the handler needs the actions that buildCommands creates further down.
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        showSelectedLog();
        updateCommandStates();
    });
    // Goes through the action instead of calling editItem directly, so a double click does nothing
    // while Edit is disabled.
    connect(scheduled_list_, &QTableView::doubleClicked, this,
            [this] { command(cmd::SchedulerEdit)->trigger(); });
    buildCommands();
    // Picks up the records that exist before events start to arrive. List(false) fills the
    // Scheduled tab and List(true) the Active tab. A record that is announced again later is
    // recognised by its id and not added twice.
    if (scheduler_) {
        for (const Ref<ScheduleRecord>& r : scheduler_->List(false))
            addRecordRow(r, true);
        for (const Ref<ScheduleRecord>& r : scheduler_->List(true))
            addRecordRow(r, false);
    }
    updateCommandStates();
}

// Defined here and not in the header because the unique_ptr members need the complete ViewReceiver
// and LogReceiver classes to delete them.
CSchedulerView::~CSchedulerView() = default;

// Swaps the pointer and regreys the commands; rows already listed are not touched here. With null,
// Start and Skip are disabled and the handlers that use the scheduler check for it first.
void CSchedulerView::setScheduler(CScheduler* scheduler) {
    scheduler_ = scheduler;
    updateCommandStates();
}

SchedulerViewReceiver* CSchedulerView::viewReceiver() const {
    return view_receiver_.get();
}

SchedulerLogReceiver* CSchedulerView::logReceiver() const {
    return log_receiver_.get();
}

QTableView* CSchedulerView::makeList(SchedulerRowsModel& model) {
    auto* list = new QTableView(this);
    list->setModel(&model);
    list->verticalHeader()->hide();
    list->setShowGrid(true);
    list->setWordWrap(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->horizontalHeader()->setStretchLastSection(true);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // setModel must come before this connection, because it gives the view a new selection model
    // and a connection to an earlier one would not see the changes.
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        showSelectedLog();
        updateCommandStates();
    });
    return list;
}

// Returns null for an id that buildCommands did not register.
QAction* CSchedulerView::command(int id) const {
    auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

// Each entry is stored in commands_ under its id, which is how updateCommandStates and the double
// click find it. A new command that depends on the selection also needs a line in
// updateCommandStates.
void CSchedulerView::buildCommands() {
    actions_ = new QMenu("&Actions", this);
    auto add = [this](int id, const char* text, std::function<void()> run) {
        auto* a = actions_->addAction(commandIcon(id), QString::fromLatin1(text));
        connect(a, &QAction::triggered, this, [run = std::move(run)] { run(); });
        commands_[id] = a;
    };
    add(cmd::SchedulerStart, "S&tart item", [this] { startItems(); });
    add(cmd::SchedulerStop, "&Stop item", [this] { stopItems(); });
    add(cmd::SchedulerEdit, "&Edit", [this] { editItem(); });
    add(cmd::SchedulerSkip, "S&kip schedule", [this] { skipItems(); });
    actions_->addSeparator();
    add(cmd::ExportLog, "Ex&port log information", [this] { exportLog(); });
    add(cmd::ClearLog, "C&lear log information", [this] { clearLogs(); });
}

// Relies on the order in which the constructor adds the tabs: index 0 is Active, 1 is Scheduled.
QTableView* CSchedulerView::visibleList() const {
    return tabs_->currentIndex() == 0 ? active_list_ : scheduled_list_;
}

// Selected rows come back in no promised order, so they are sorted to follow the table from top to
// bottom; selecting row 4 and then row 1 gives the ids of rows 1 and 4. Returning ids rather than
// rows lets callers go on while their actions add or remove rows.
std::vector<std::uint32_t> CSchedulerView::selectedIds(QTableView* list) const {
    std::vector<int> rows;
    for (const QModelIndex& i : list->selectionModel()->selectedRows())
        rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    auto& model = list == active_list_ ? active_ : scheduled_;
    std::vector<std::uint32_t> out;
    for (int r : rows)
        out.push_back(model.at(r).id);
    return out;
}

// Start, Edit and Skip apply to the Scheduled tab, while Stop and Clear log work on either. Must
// run after anything that changes the selection, the tab or the scheduler pointer.
void CSchedulerView::updateCommandStates() {
    const bool onScheduled = tabs_->currentIndex() == 1;
    const bool selection = visibleList()->selectionModel()->hasSelection();
    const bool haveScheduler = scheduler_ != nullptr;
    command(cmd::SchedulerStart)->setEnabled(onScheduled && selection && haveScheduler);
    command(cmd::SchedulerStop)->setEnabled(selection);
    command(cmd::SchedulerEdit)->setEnabled(onScheduled && selection);
    command(cmd::SchedulerSkip)->setEnabled(onScheduled && selection && haveScheduler);
    command(cmd::ClearLog)->setEnabled(selection);
}

// With several rows selected the topmost one decides. An empty selection leaves the log that is on
// show in place.
void CSchedulerView::showSelectedLog() {
    const std::vector<std::uint32_t> ids = selectedIds(visibleList());
    if (!ids.empty())
        log_.ShowLog(ids.front());
}

// Running takes precedence over the schedule: a recurring record shows "Active" during its run and
// its next date, in the system's short format, afterwards. "Recurring" appears when there is no
// valid next run.
std::string CSchedulerView::patternText(const ScheduleRecord& record, bool running) {
    const StoredSchedule data = record.snapshot();
    if (running)
        return "Active";
    if (data.recurrenceMode == RecurrenceMode::Recurring) {
        if (data.nextRun.isValid())
            return QLocale::system()
                .toString(data.nextRun.toDateTime(), QLocale::ShortFormat)
                .toStdString();
        return "Recurring";
    }
    return "Manual";
}

void CSchedulerView::addRecordRow(const Ref<ScheduleRecord>& record, bool scheduled) {
    const std::uint32_t id = record->id();
    // Opened before the duplicate checks, so the record's log is there even when its row already
    // exists or it is listed under the other tab.
    log_.model().openLog(id);
    const StoredSchedule data = record->snapshot();
    SchedulerRow row;
    row.id = id;
    if (scheduled) {
        if (scheduled_.find(id) >= 0)
            return;
        row.cells = {data.name,
                     data.sourceLabel,
                     data.destinationLabel,
                     Schedule::kindName(data.kind),
                     data.lastStatus,
                     patternText(*record, scheduler_ && scheduler_->IsRunning(id))};
        scheduled_.add(std::move(row));
    } else {
        if (active_.find(id) >= 0)
            return;
        // "+" marks a persistent record and "-" one that is not. The remaining columns start empty
        // and are filled by the progress events.
        row.cells = {record->persistent() ? "+" : "-", data.sourceLabel,
                     Schedule::kindName(data.kind)};
        active_.add(std::move(row));
    }
    updateCommandStates();
}

// Rebuilds the row from the record's current state. The row is dropped when the scheduler is gone,
// no longer knows the id, or holds the record as not persistent. An id without a row is ignored,
// not added.
void CSchedulerView::refreshScheduled(std::uint32_t id) {
    const int row = scheduled_.find(id);
    if (row < 0)
        return;
    // A null scheduler gives a null record, so past the next check scheduler_ can be used without
    // testing it again.
    const Ref<ScheduleRecord> record = scheduler_ ? scheduler_->Find(id) : nullptr;
    if (!record || !record->persistent()) {
        scheduled_.remove(id);
        return;
    }
    const StoredSchedule data = record->snapshot();
    SchedulerRow& r = scheduled_.at(row);
    r.cells = {data.name,
               data.sourceLabel,
               data.destinationLabel,
               Schedule::kindName(data.kind),
               data.lastStatus,
               patternText(*record, scheduler_->IsRunning(id))};
    scheduled_.changed(row);
}

void CSchedulerView::handleEvent(SchedulerViewReceiver::Event& event) {
    std::visit([this](auto& e) { on(e); }, event);
    updateCommandStates();
}

// addRecordRow leaves an existing row as it is, so a scheduled record that is listed again needs
// the refresh to show its new data.
void CSchedulerView::on(RecordListed& e) {
    const bool scheduled = e.list == ScheduleList::Scheduled;
    addRecordRow(e.record, scheduled);
    if (scheduled)
        refreshScheduled(e.record->id());
}

void CSchedulerView::on(ActiveOperationRow& op) {
    if (active_.find(op.id) >= 0)
        return;
    log_.model().openLog(op.id);
    SchedulerRow row;
    row.id = op.id;
    row.cells = {op.persistent ? "+" : "-", op.server, op.operation};
    active_.add(std::move(row));
    // Marks the id as a window's operation, so that stopItems calls stop_operation_ for it instead
    // of asking the scheduler.
    window_operations_.push_back(op.id);
}

void CSchedulerView::on(ScheduledRowChanged& e) {
    refreshScheduled(e.id);
}

// Forgetting the id in window_operations_ together with its row keeps a later Stop from being sent
// to a window for an operation that has ended.
void CSchedulerView::on(RowRemoved& e) {
    if (e.list == ScheduleList::Scheduled) {
        scheduled_.remove(e.id);
    } else {
        active_.remove(e.id);
        std::erase(window_operations_, e.id);
    }
    // A record on neither list has no log any more.
    if (active_.find(e.id) < 0 && scheduled_.find(e.id) < 0 &&
        !(scheduler_ && scheduler_->Find(e.id)))
        log_.RemoveLog(e.id);
}

// A new file starts from nothing: the sizes of the previous one are cleared, and total goes back
// to 0 so that byte counts arriving before the new size do not move the bar.
void CSchedulerView::on(CurrentFileChanged& e) {
    if (const int row = active_.find(e.id); row >= 0) {
        SchedulerRow& r = active_.at(row);
        r.cells[ActiveCurrentFile] = e.file;
        r.cells[ActiveTotalSize].clear();
        r.cells[ActiveSizeDone].clear();
        r.total = 0;
        r.progress = 0;
        active_.changed(row);
    }
}

void CSchedulerView::on(TotalSizeKnown& e) {
    if (const int row = active_.find(e.id); row >= 0) {
        SchedulerRow& r = active_.at(row);
        r.total = e.size;
        r.cells[ActiveTotalSize] = std::to_string(e.size);
        r.progress = 0;
        active_.changed(row);
    }
}

// With a total of 2000, a count of 500 gives 25 percent, and 2500 gives 125, which is cut to 100.
// A negative count is taken as 0 for the bar. While the total is 0 the bar keeps its value, which
// also avoids dividing by zero; the count itself is still shown.
void CSchedulerView::on(BytesDoneChanged& e) {
    if (const int row = active_.find(e.id); row >= 0) {
        SchedulerRow& r = active_.at(row);
        r.cells[ActiveSizeDone] = std::to_string(e.count);
        if (r.total > 0)
            r.progress = static_cast<int>(
                std::min<std::int64_t>(std::max<std::int64_t>(e.count, 0) * 100 / r.total, 100));
        active_.changed(row);
    }
}

void CSchedulerView::handleLogLine(const RecordLogLine& line) {
    log_.AddLine(static_cast<LogKey>(line.id), line.direction, line.text);
}

void CSchedulerView::startItems() {
    if (!scheduler_)
        return;
    for (std::uint32_t id : selectedIds(scheduled_list_)) {
        if (scheduler_->IsRunning(id))
            break;
        scheduler_->RequestStart(id);
    }
}

// The ids are copied out first, so rows may vanish during the loop. On the Active tab a window's
// operation goes to the stop callback and other ids to the scheduler; the Scheduled tab calls
// Remove with the two flags swapped.
void CSchedulerView::stopItems() {
    const bool activeTab = tabs_->currentIndex() == 0;
    for (std::uint32_t id : selectedIds(visibleList())) {
        if (activeTab) {
            if (std::find(window_operations_.begin(), window_operations_.end(), id) !=
                window_operations_.end()) {
                if (stop_operation_)
                    stop_operation_(id);
            } else if (scheduler_) {
                scheduler_->Remove(id, true, false);
            }
        } else if (scheduler_) {
            scheduler_->Remove(id, false, true);
        }
    }
}

// Edits the topmost selected record. The Ref keeps the record alive while the dialog runs, even if
// the scheduler drops it meanwhile.
void CSchedulerView::editItem() {
    if (!scheduler_)
        return;
    const std::vector<std::uint32_t> ids = selectedIds(scheduled_list_);
    if (ids.empty())
        return;
    const Ref<ScheduleRecord> record = scheduler_->Find(ids.front());
    if (!record)
        return;
    // Owned by this view, which may go while the dialog is open.
    QPointer<CSchedulerView> self(this);
    QPointer<CRecurrenceDialog> dialog = new CRecurrenceDialog(record, profile_store_, this);
    const int result = dialog->exec();
    if (dialog)
        dialog->deleteLater();
    // exec() runs its own event loop, in which this view may be destroyed or setScheduler called.
    // self has to be tested before scheduler_, which is a member of the view.
    if (result != QDialog::Accepted || !self || !scheduler_)
        return;
    if (const StoreResult r = scheduler_->Save(record->id()); !r)
        tell(r.error);
}

// A failure is reported and the loop goes on with the next id, so several failures open several
// boxes.
void CSchedulerView::skipItems() {
    if (!scheduler_)
        return;
    for (std::uint32_t id : selectedIds(scheduled_list_)) {
        if (const StoreResult r = scheduler_->Skip(id); !r)
            tell(r.error);
    }
}

void CSchedulerView::exportLog() {
    const QString file = askTextFileName(this, false);
    if (file.isEmpty())
        return;
    // Cleared so that a value left behind by an earlier call is not reported as the reason for
    // this failure.
    errno = 0;
    if (!log_.ExportLog(file.toStdString()) && errno != 0)
        tellWriteFailed(this, file, errno);
}

void CSchedulerView::clearLogs() {
    for (std::uint32_t id : selectedIds(visibleList()))
        log_.ClearLog(id);
}

// open() returns at once, so callers carry on while the message is still showing; the box deletes
// itself when closed.
void CSchedulerView::tell(const std::string& text) {
    auto* box = new QMessageBox(QMessageBox::Information, "Tarn FTP", QString::fromStdString(text),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace tarn::ui
