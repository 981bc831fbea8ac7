/*
 * Shows the transfer queue as one tab for each state above a list of its items, with command
 * buttons below. Commands collect item ids from the chosen rows, pass them to the queue and then
 * call refresh. refresh is the common path for bringing the pane up to date: it reads the model
 * again, finds the chosen items by id, and sets the tab texts, heading and buttons. A timer calls
 * it when the queue's generation has changed, or while the running list is shown. Switching tabs
 * goes through showState, which sets the model's state and the columns shown.
 */
#include "ui/QueuePane.h"

#include "ui/QueueModel.h"
#include "ui/controls/MessageBar.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

namespace tarn::ui {
namespace {

// The progress column as a bar with its percentage in it.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QVariant percent = index.data(QueueModel::kPercentRole);
        // Without a known size there is no bar; the default painting shows the bytes done as text.
        if (!percent.isValid() || percent.toInt() < 0) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The row's selection behind the bar.
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        // Cleared after initStyleOption has filled it in, or the text would be drawn under the
        // bar's own.
        background.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 2, -2, -2);
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = percent.toInt();
        bar.text = index.data(Qt::DisplayRole).toString();
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        bar.state = option.state | QStyle::State_Horizontal;
        bar.palette = option.palette;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
    }
};

// The list's keys: Delete removes the chosen items.
class QueueList : public QTreeView {
public:
    QueueList(QueuePane* pane, QWidget* parent) : QTreeView(parent), pane_(pane) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
            pane_->removeChosen();
            return;
        }
        QTreeView::keyPressEvent(event);
    }

private:
    QueuePane* pane_;
};

// Button labels mark their shortcut letter with an ampersand, which has no place in an accessible
// name.
QString plainLabel(const char* label) {
    return QString::fromUtf8(label).remove(QLatin1Char('&'));
}

QString itemCount(std::int64_t n) {
    return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n);
}

} // namespace

QueuePane::QueuePane(TransferQueue& queue, QWidget* parent)
    : QWidget(parent), queue_(queue), model_(new QueueModel(queue, this)), tabs_(new QTabBar(this)),
      list_(new QueueList(this, this)), heading_(new QLabel(this)), messages_(new MessageBar(this)),
      buttons_(new QWidget(this)), poll_(new QTimer(this)) {
    setAccessibleName(QStringLiteral("Transfer queue"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    column->addWidget(messages_);
    messages_->hide();

    // Tabs are added in kQueueStates order, while showState uses a state's numeric value as its
    // tab index. The two agree only as long as that array lists the states by value from 0.
    for (const QueueState state : kQueueStates)
        tabs_->addTab(QString::fromLatin1(queueStateName(state)));
    tabs_->setAccessibleName(QStringLiteral("Queue lists"));
    tabs_->setExpanding(false);
    tabs_->setDocumentMode(true);
    auto* top = new QHBoxLayout;
    top->addWidget(tabs_);
    top->addStretch(1);
    heading_->setTextFormat(Qt::PlainText);
    heading_->setAccessibleName(QStringLiteral("Queue status"));
    top->addWidget(heading_);
    column->addLayout(top);

    list_->setModel(model_);
    list_->setAccessibleName(QStringLiteral("Queued files"));
    list_->setRootIsDecorated(false);
    // Lets the view take one row's height for all of them, rather than measure rows and so have
    // their pages read.
    list_->setUniformRowHeights(true);
    list_->setAlternatingRowColors(true);
    list_->setAllColumnsShowFocus(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The view does not take ownership of a delegate, so the list is made its parent.
    list_->setItemDelegateForColumn(QueueModel::ColumnProgress, new ProgressDelegate(list_));
    // Paths keep their two ends, the folder's start and the file's name.
    list_->setTextElideMode(Qt::ElideMiddle);
    QHeaderView* header = list_->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QueueModel::ColumnSource, QHeaderView::Stretch);
    header->setSectionResizeMode(QueueModel::ColumnDestination, QHeaderView::Stretch);
    header->resizeSection(QueueModel::ColumnSize, 80);
    header->resizeSection(QueueModel::ColumnProgress, 110);
    header->resizeSection(QueueModel::ColumnRate, 90);
    header->resizeSection(QueueModel::ColumnTimeLeft, 80);
    header->resizeSection(QueueModel::ColumnWhy, 320);
    column->addWidget(list_, 1);

    auto* row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    addButton(kPause, [this] { pauseOrResume(); });
    addButton(kRemove, [this] { removeChosen(); });
    addButton(kRetry, [this] { retryChosen(); });
    addButton(kRetryAll, [this] { retryAllFailed(); });
    addButton(kMoveUp, [this] { moveChosen(true); });
    addButton(kMoveDown, [this] { moveChosen(false); });
    row->addStretch(1);
    column->addWidget(buttons_);

    // Connected after the tabs are added, because adding the first one makes it current and emits
    // currentChanged.
    connect(tabs_, &QTabBar::currentChanged, this,
            [this](int tab) { showState(kQueueStates[static_cast<std::size_t>(tab)]); });
    connect(list_, &QWidget::customContextMenuRequested, this, &QueuePane::showMenu);
    // Has to follow setModel, which gives the view a new selection model.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateCommands(); });
    connect(poll_, &QTimer::timeout, this, [this] {
        // A hidden pane reads again when shown. The running list's rates
        // and times change while the file does not.
        if (!isVisible())
            return;
        if (queue_.generation() != seen_generation_ || model_->state() == QueueState::Running)
            refresh();
    });

    // A failed open is shown in the message bar and the pane is still built. From here on the
    // buttons must exist, since updateCommands looks them up and uses them unchecked.
    report(model_->open());
    showState(QueueState::Queued);
    refresh();
    poll_->start(kPollMs);
}

QueuePane::~QueuePane() = default;

// Catches up on changes that the timer passed over while the pane was hidden.
void QueuePane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (queue_.generation() != seen_generation_)
        refresh();
}

QPushButton* QueuePane::addButton(const char* label, std::function<void()> run) {
    auto* b = new QPushButton(QString::fromUtf8(label), buttons_);
    b->setAccessibleName(plainLabel(label));
    buttons_->layout()->addWidget(b);
    connect(b, &QPushButton::clicked, this, [run = std::move(run)] { run(); });
    return b;
}

// Finds a button by its present text, ampersand included, so labels must differ from one another.
// The pause button is found only under the label it carries at the moment.
QPushButton* QueuePane::button(const QString& label) const {
    for (QPushButton* b : buttons_->findChildren<QPushButton*>()) {
        if (b->text() == label)
            return b;
    }
    return nullptr;
}

// Returns whether the result was a success. A failure goes to the message bar and, when logLine is
// set, to the log as well.
bool QueuePane::report(const StoreResult& result) {
    if (result)
        return true;
    messages_->showMessage(QString::fromStdString(result.error));
    messages_->show();
    if (logLine)
        logLine(result.error);
    return false;
}

void QueuePane::showState(QueueState state) {
    const int tab = static_cast<int>(state);
    if (tabs_->currentIndex() != tab) {
        tabs_->setCurrentIndex(tab); // comes back here through currentChanged
        return;
    }
    // A change of state resets the model, which drops the selection, so rows chosen in one list
    // are not carried over to another.
    model_->setState(state);
    list_->setAccessibleName(QString::fromLatin1(queueStateName(state)) + QStringLiteral(" files"));
    list_->setColumnHidden(QueueModel::ColumnWhy, state != QueueState::Failed);
    const bool running = state == QueueState::Running;
    list_->setColumnHidden(QueueModel::ColumnRate, !running);
    list_->setColumnHidden(QueueModel::ColumnTimeLeft, !running);
    // The selection dropped by a model reset emits no selectionChanged, so this call is what
    // brings the buttons up to date.
    refresh();
}

void QueuePane::refresh() {
    // Noted before the file is read, so a change that arrives during the read still differs at the
    // next poll and is read then.
    seen_generation_ = queue_.generation();
    // The items chosen stay chosen where the change moved them: a row
    // chosen is an item, and a command must not reach the item that took
    // its row.
    std::vector<std::pair<int, std::int64_t>> chosen;
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    // Ids are collected before the model refreshes, because afterwards a row number may stand for
    // another item. Larger selections are not followed and keep their row numbers.
    if (rows.size() <= kFollowedRows) {
        for (const QModelIndex& index : rows) {
            if (const QueueItem* item = model_->itemAt(index.row()))
                chosen.emplace_back(index.row(), item->id);
        }
    }
    const StoreResult r = model_->refresh();
    // Items not found again drop out of the selection; when none is found, the empty list clears
    // it.
    if (!rows.isEmpty() && rows.size() <= kFollowedRows)
        selectRows(rowsNowOf(chosen), false);
    // A failure whose text the message bar already holds is not reported again, so repeated polls
    // do not fill the log with it.
    if (!r && model_->lastError() != messages_->text().toStdString())
        report(r);
    updateTabs();
    updateCommands();
    list_->viewport()->update();
}

void QueuePane::updateTabs() {
    const QueueCounts& counts = model_->counts();
    for (const QueueState state : kQueueStates) {
        const auto i = static_cast<std::size_t>(state);
        const QString text = QStringLiteral("%1 (%2)")
                                 .arg(QString::fromLatin1(queueStateName(state)))
                                 .arg(counts[i]);
        // Only a changed text is set, so a poll that finds the same counts does not make the tab
        // bar lay itself out again.
        if (tabs_->tabText(static_cast<int>(i)) != text)
            tabs_->setTabText(static_cast<int>(i), text);
    }
    const std::int64_t waiting = counts[static_cast<std::size_t>(QueueState::Queued)];
    const std::int64_t running = counts[static_cast<std::size_t>(QueueState::Running)];
    QString text;
    // Paused comes before the counts, so the heading says so even while items are still running.
    if (queue_.paused())
        text = QStringLiteral("Paused: no transfer starts until the queue is resumed.");
    else if (waiting == 0 && running == 0)
        text = QStringLiteral("Nothing waits to be transferred.");
    else
        text = QStringLiteral("%1 waiting, %2 running.").arg(itemCount(waiting)).arg(running);
    heading_->setText(text);
}

void QueuePane::updateCommands() {
    const QueueState state = model_->state();
    const bool chosen = list_->selectionModel()->hasSelection();
    // One button serves as both pause and resume, so it is looked up under whichever label it
    // carries now.
    QPushButton* pause = button(kPause) ? button(kPause) : button(kResume);
    pause->setText(QString::fromUtf8(queue_.paused() ? kResume : kPause));
    pause->setAccessibleName(plainLabel(queue_.paused() ? kResume : kPause));
    button(kRemove)->setEnabled(chosen && state != QueueState::Running);
    button(kRetry)->setEnabled(chosen && state == QueueState::Failed);
    // Depends on the failed count rather than the list shown, so it can be used from each tab and
    // without a selection.
    button(kRetryAll)->setEnabled(model_->counts()[static_cast<std::size_t>(QueueState::Failed)] >
                                  0);
    button(kMoveUp)->setEnabled(chosen && state == QueueState::Queued);
    button(kMoveDown)->setEnabled(chosen && state == QueueState::Queued);
}

// Builds the menu from the buttons, so their texts, order and enabled states match. Choosing an
// entry clicks its button, which does nothing if a poll has disabled it while the menu was open.
void QueuePane::showMenu(const QPoint& at) {
    QMenu menu(this);
    menu.setAccessibleName(QStringLiteral("Queue commands"));
    for (QPushButton* b : buttons_->findChildren<QPushButton*>()) {
        QAction* a = menu.addAction(b->text());
        a->setEnabled(b->isEnabled());
        connect(a, &QAction::triggered, b, &QPushButton::click);
    }
    // The position arrives in the viewport's coordinates, not the pane's or the list's.
    menu.exec(list_->viewport()->mapToGlobal(at));
}

// Rows whose item cannot be read are left out. Each id is copied at once, since the next itemAt
// may evict the page that the pointer leads into.
std::vector<std::int64_t> QueuePane::chosenIds() const {
    std::vector<std::int64_t> ids;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows()) {
        if (const QueueItem* item = model_->itemAt(index.row()))
            ids.push_back(item->id);
    }
    return ids;
}

void QueuePane::pauseOrResume() {
    // The refresh that follows swaps the button's label and the heading, whether or not the change
    // succeeded.
    report(queue_.setPaused(!queue_.paused()));
    refresh();
}

void QueuePane::removeChosen() {
    refresh(); // the rows chosen are read as they are now
    const std::vector<std::int64_t> ids = chosenIds();
    if (ids.empty())
        return;
    report(queue_.remove(ids));
    // Cleared before the refresh, which would otherwise search the nearby rows for items that have
    // just been removed.
    list_->clearSelection();
    refresh();
}

void QueuePane::retryChosen() {
    refresh(); // the rows chosen are read as they are now
    const std::vector<std::int64_t> ids = chosenIds();
    if (ids.empty())
        return;
    report(queue_.retry(ids));
    // Items retried are expected to leave the failed list, so the choice is dropped rather than
    // followed.
    list_->clearSelection();
    refresh();
}

// Acts on the whole failed list, so unlike the commands on chosen rows it needs no refresh
// beforehand.
void QueuePane::retryAllFailed() {
    report(queue_.retryAllFailed());
    list_->clearSelection();
    refresh();
}

// Collects row and id together: the ids go to the queue, and the old rows tell where to look for
// the items afterwards, so that the selection travels with them and the command can be repeated.
void QueuePane::moveChosen(bool up) {
    refresh(); // the rows chosen are read as they are now
    std::vector<std::pair<int, std::int64_t>> chosen;
    for (const QModelIndex& index : list_->selectionModel()->selectedRows()) {
        if (const QueueItem* item = model_->itemAt(index.row()))
            chosen.emplace_back(index.row(), item->id);
    }
    if (chosen.empty())
        return;
    std::vector<std::int64_t> ids;
    for (const auto& c : chosen)
        ids.push_back(c.second);
    report(queue_.move(ids, up));
    refresh();
    // Each moved at most one place.
    std::vector<int> rows;
    for (const auto& [row, id] : chosen) {
        // The new place is tried first, then the old one for an item that could not move. Moving
        // row 0 up tries -1, for which itemAt gives null, and then finds the item still at 0.
        for (const int at : {up ? row - 1 : row + 1, row}) {
            const QueueItem* item = model_->itemAt(at);
            if (item && item->id == id) {
                rows.push_back(at);
                break;
            }
        }
    }
    // Replaces the selection that refresh restored and scrolls to the first item found, so it
    // stays in view over repeated moves.
    selectRows(rows, true);
}

// Looks for each item around its old row, up to kFollowDistance away on both sides. An item from
// row 10 that is now at 7 is found after trying 10, 9, 11, 8 and 12. Rows outside the list give
// null without a read, and an item not found within the distance is left out.
std::vector<int> QueuePane::rowsNowOf(const std::vector<std::pair<int, std::int64_t>>& chosen) {
    std::vector<int> rows;
    for (const auto& [row, id] : chosen) {
        // Nearest first: most changes move a row by a few places.
        for (int distance = 0; distance <= kFollowDistance; ++distance) {
            const int below = row + distance;
            const int above = row - distance;
            const QueueItem* item = model_->itemAt(above);
            if (item && item->id == id) {
                rows.push_back(above);
                break;
            }
            // At distance 0 both sides are the same row, which has just been checked.
            item = distance > 0 ? model_->itemAt(below) : nullptr;
            if (item && item->id == id) {
                rows.push_back(below);
                break;
            }
        }
    }
    return rows;
}

// Selects from the first column to the last, because selectedRows reports only rows selected in
// full. ClearAndSelect swaps the old selection for the new in one step, and an empty list of rows
// clears it. The current row, where the keyboard focus is, does not move.
void QueuePane::selectRows(const std::vector<int>& rows, bool scroll) {
    QItemSelection selection;
    for (const int row : rows)
        selection.select(model_->index(row, 0), model_->index(row, QueueModel::ColumnCount - 1));
    list_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (scroll && !rows.empty())
        list_->scrollTo(model_->index(rows.front(), 0));
}

} // namespace tarn::ui
