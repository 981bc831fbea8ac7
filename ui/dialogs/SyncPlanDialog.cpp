/*
 * Shows a proposed synchronization as a table and hands the user's choice of rows back to the
 * request behind it. SyncPlanModel keeps its items fixed and holds one tick per item in a parallel
 * vector, so a row number indexes both. Ticks change through setData() or tickDeletions();
 * dataChanged then makes the dialog recount the rows with countOf() and rewrite the summary line
 * and the Run button. The request gets the ticks through answer() on accept and a cancel() on
 * reject or destruction, while a timer polls for a request that has ended in the meantime.
 */
#include "ui/dialogs/SyncPlanDialog.h"

#include <QBrush>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFont>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <array>

namespace tarn::ui {
namespace {

bool isCopy(SyncPlanAction a) {
    return a == SyncPlanAction::CopyToDestination || a == SyncPlanAction::CopyToSource;
}

// Counts of a plan by kind, over the rows that pass the filter.
struct Counts {
    int all = 0;
    int toDestination = 0;
    int toSource = 0;
    int deletions = 0;
    int directories = 0;
    int conflicts = 0;
};

// Take is called with the row index, not the item, so that a caller can look up the tick of the
// same row. The whole plan is counted with a filter that returns true for any index.
template <class Take> Counts countOf(const std::vector<SyncPlanItem>& items, Take take) {
    Counts c;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!take(i))
            continue;
        // Counted ahead of the switch, so the total does not depend on the action having a case
        // there.
        ++c.all;
        switch (items[i].action) {
        case SyncPlanAction::CopyToDestination:
            ++c.toDestination;
            break;
        case SyncPlanAction::CopyToSource:
            ++c.toSource;
            break;
        case SyncPlanAction::DeleteOnSource:
        case SyncPlanAction::DeleteOnDestination:
            ++c.deletions;
            break;
        case SyncPlanAction::MakeDirectoryOnSource:
        case SyncPlanAction::MakeDirectoryOnDestination:
            ++c.directories;
            break;
        case SyncPlanAction::Conflict:
            ++c.conflicts;
            break;
        }
    }
    return c;
}

QString countsText(const Counts& c) {
    QStringList parts;
    const auto add = [&](int n, const char* one, const char* many) {
        // Kinds with a count of zero are left out, so an empty selection gives an empty string.
        // Two copies to the destination and one deletion give "2 copies →, 1 deletion".
        if (n > 0)
            parts << QString("%1 %2").arg(n).arg(QString::fromUtf8(n == 1 ? one : many));
    };
    add(c.toDestination, "copy \u2192", "copies \u2192");
    add(c.toSource, "copy \u2190", "copies \u2190");
    add(c.deletions, "deletion", "deletions");
    add(c.directories, "new directory", "new directories");
    add(c.conflicts, "conflict (both kept)", "conflicts (both kept)");
    return parts.join(", ");
}

} // namespace

// The size is read from items_, since the parameter has been moved from by then. This relies on
// items_ being declared before ticked_ in the class, because members are initialized in
// declaration order. Each row starts ticked.
SyncPlanModel::SyncPlanModel(std::vector<SyncPlanItem> items, QObject* parent)
    : QAbstractTableModel(parent), items_(std::move(items)), ticked_(items_.size(), true) {}

int SyncPlanModel::rowCount(const QModelIndex& parent) const {
    // A table has no child rows, so a valid parent must report zero.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

int SyncPlanModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QString SyncPlanModel::sideText(std::int64_t size, std::int64_t time, bool directory) {
    // A negative size together with a zero time means there is nothing to show for this side. An
    // empty file with no time has size 0, passes this test and shows "0 bytes".
    if (size < 0 && time == 0)
        return {};
    QStringList parts;
    if (directory)
        parts << "directory";
    else if (size >= 0)
        parts << QLocale::system().toString(static_cast<qlonglong>(size)) + " bytes";
    if (time != 0)
        parts << QDateTime::fromSecsSinceEpoch(time).toString("yyyy-MM-dd HH:mm:ss");
    return parts.join(", ");
}

QVariant SyncPlanModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const SyncPlanItem& item = items_[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case ColumnAction:
            return QString::fromUtf8(syncPlanActionText(item.action));
        case ColumnPath:
            // The trailing slash tells a directory from a file of the same name.
            return QString::fromStdString(item.path + (item.directory ? "/" : ""));
        case ColumnSource:
            return sideText(item.sourceSize, item.sourceTime, item.directory);
        case ColumnDestination:
            return sideText(item.destinationSize, item.destinationTime, item.directory);
        default:
            return {};
        }
    case Qt::CheckStateRole:
        // Columns other than the action return an invalid value, which keeps the view from drawing
        // a box in them.
        if (column == ColumnAction)
            return ticked_[static_cast<std::size_t>(index.row())] ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::DecorationRole:
        if (column != ColumnAction)
            return {};
        // Order matters: deletions are picked by their flag first, then conflicts, then copies,
        // and whatever is left gets the new folder icon.
        if (item.deletes)
            return QIcon::fromTheme("edit-delete");
        if (item.action == SyncPlanAction::Conflict)
            return QIcon::fromTheme("dialog-warning");
        if (isCopy(item.action))
            return QIcon::fromTheme(
                item.action == SyncPlanAction::CopyToDestination ? "go-next" : "go-previous");
        return QIcon::fromTheme("folder-new");
    // There is no column test here, nor for the font below, so the colour applies to the whole
    // row.
    case Qt::ForegroundRole:
        // Deletions stand out in red, a lighter one on a dark base.
        if (item.deletes)
            return QBrush(QPalette().color(QPalette::Base).lightness() < 128 ? QColor(255, 128, 118)
                                                                             : QColor(176, 0, 0));
        return {};
    case Qt::FontRole:
        if (item.deletes || item.action == SyncPlanAction::Conflict) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    case Qt::ToolTipRole:
        if (item.deletes)
            return QString("Deleted on the %1 side: the other side no longer has it, and this "
                           "side has not changed since the last synchronization")
                .arg(item.action == SyncPlanAction::DeleteOnSource ? "source" : "destination");
        if (item.action == SyncPlanAction::Conflict)
            return QString("Changed on both sides: both are kept, the older one under a conflict "
                           "name");
        return {};
    default:
        return {};
    }
}

QVariant SyncPlanModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const std::array<const char*, ColumnCount> kHeaders{"Action", "Path", "Source",
                                                               "Destination"};
    return section >= 0 && section < ColumnCount ? QString(kHeaders[section]) : QVariant();
}

Qt::ItemFlags SyncPlanModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Without this flag the view's delegate would draw the box but not toggle it on a click.
    if (index.isValid() && index.column() == ColumnAction)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool SyncPlanModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != ColumnAction || role != Qt::CheckStateRole)
        return false;
    // Only the value of Qt::Checked, 2, ticks the row. A plain true converts to 1, which is
    // Qt::PartiallyChecked, and so unticks it.
    ticked_[static_cast<std::size_t>(index.row())] =
        static_cast<Qt::CheckState>(value.toInt()) == Qt::Checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

void SyncPlanModel::tickDeletions(bool tick) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].deletes)
            ticked_[i] = tick;
    }
    // One signal spans the first to the last row, so the dialog recounts once rather than once per
    // deletion. An empty plan has no valid last index and emits nothing.
    if (!items_.empty())
        emit dataChanged(index(0, ColumnAction), index(rowCount() - 1, ColumnAction),
                         {Qt::CheckStateRole});
}

CSyncPlanDialog::CSyncPlanDialog(Ref<SyncPlanRequest> request, const QString& sourceLabel,
                                 const QString& destinationLabel, QWidget* parent)
    : QDialog(parent), request_(std::move(request)) {
    setWindowTitle(kCaption);
    model_ = new SyncPlanModel(request_->items(), this);
    auto* layout = new QVBoxLayout(this);
    // Both labels go into one arg() call, which replaces the markers in a single pass; a label
    // that itself contains "%2" is thus left as it is.
    auto* intro = new QLabel(
        QString("Source: %1\nDestination: %2\nUntick what should not happen; it is proposed "
                "again next time.")
            .arg(sourceLabel, destinationLabel),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    table_ = new QTableView(this);
    // The model comes before the column settings below, as the header has no sections to size
    // until it is set.
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->hide();
    table_->setWordWrap(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setSectionResizeMode(SyncPlanModel::ColumnPath,
                                                     QHeaderView::Interactive);
    table_->setColumnWidth(SyncPlanModel::ColumnAction, 170);
    table_->setColumnWidth(SyncPlanModel::ColumnPath, 280);
    table_->setColumnWidth(SyncPlanModel::ColumnSource, 230);
    table_->setAccessibleName("Synchronization plan");
    layout->addWidget(table_, 1);
    summary_ = new QLabel(this);
    summary_->setWordWrap(true);
    summary_->setAccessibleName("Plan summary");
    layout->addWidget(summary_);
    auto* buttons = new QDialogButtonBox(this);
    // ActionRole emits neither accepted nor rejected, so this button changes ticks and leaves the
    // dialog open.
    keep_all_ = buttons->addButton(kKeepAll, QDialogButtonBox::ActionRole);
    run_ = buttons->addButton(kRun, QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    run_->setDefault(true);
    layout->addWidget(buttons);
    // Both slots are virtual, so connecting to the QDialog members still runs the overrides in
    // this class, which settle the request.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(keep_all_, &QPushButton::clicked, this, [this] { model_->tickDeletions(false); });
    connect(model_, &QAbstractItemModel::dataChanged, this, [this] { updateSummary(); });
    // Set once, because the items never change; unticking the deletions does not disable the
    // button.
    keep_all_->setEnabled(countOf(model_->items(), [](std::size_t) { return true; }).deletions > 0);
    // Called by hand for the first text, since no dataChanged has been emitted yet. It needs
    // summary_ and run_ to exist.
    updateSummary();
    // Stopped meanwhile (Cancel in the window, the window closed): the
    // question is gone, and so is the dialog.
    watch_ = new QTimer(this);
    // The qualified call bypasses the override, so a request that is already done is not cancelled
    // a second time here.
    connect(watch_, &QTimer::timeout, this, [this] {
        if (request_->isDone())
            QDialog::reject();
    });
    watch_->start(kWatchMs);
    resize(900, 480);
}

// This also runs after accept(), so it relies on cancel() leaving an answer already given in
// place.
CSyncPlanDialog::~CSyncPlanDialog() {
    // However the dialog went, the worker does not wait for it.
    request_->cancel();
}

QString CSyncPlanDialog::summary() const {
    const std::vector<SyncPlanItem>& items = model_->items();
    const Counts all = countOf(items, [](std::size_t) { return true; });
    if (all.all == 0)
        return "Both sides are in step: nothing to do.";
    const Counts ticked = countOf(items, [&](std::size_t i) { return model_->ticked()[i]; });
    QString text = QString("%1 %2: %3.")
                       .arg(all.all)
                       .arg(all.all == 1 ? "action" : "actions")
                       .arg(countsText(all));
    // The ticked rows are a subset of the plan, so equal totals mean that nothing is unticked and
    // the second sentence is dropped. With one copy each way and one deletion unticked it reads "
    // Ticked: 2, 1 copy →, 1 copy ←."; with no row ticked, " Ticked: 0.".
    if (ticked.all != all.all)
        text += QString(" Ticked: %1%2.")
                    .arg(ticked.all)
                    .arg(ticked.all ? ", " + countsText(ticked) : QString());
    return text;
}

void CSyncPlanDialog::updateSummary() {
    summary_->setText(summary());
    // The button counts ticked deletions only: two of them give "&Run (2 deletions)", and
    // unticking both brings back the plain label.
    const Counts ticked =
        countOf(model_->items(), [&](std::size_t i) { return model_->ticked()[i]; });
    run_->setText(ticked.deletions > 0 ? QString("&Run (%1 %2)")
                                             .arg(ticked.deletions)
                                             .arg(ticked.deletions == 1 ? "deletion" : "deletions")
                                       : QString(kRun));
}

void CSyncPlanDialog::accept() {
    // The ticks are passed in row order, one per item of the request, unticked rows included, and
    // before the dialog closes.
    request_->answer(model_->ticked());
    QDialog::accept();
}

// QDialog routes Escape and the close box through this virtual too, so they cancel the request
// just as the button does.
void CSyncPlanDialog::reject() {
    request_->cancel();
    QDialog::reject();
}

} // namespace tarn::ui
