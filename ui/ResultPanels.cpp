/*
 * Fills two list panels built on one shared widget, which stacks a heading, a tree list and a row
 * of buttons. Each panel keeps a vector beside its list, filled in the same order, so that a row
 * number is also the index of its entry; code that changes one must change the other. Button
 * clicks turn the selected rows into entries and pass them to callbacks that the owner of the
 * panel sets, and nothing happens while a callback is unset. After a change the heading and the
 * enabled state of the buttons are set again from the stored entries.
 */
#include "ui/ResultPanels.h"

#include "ui/FileListModel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace tarn::ui {
namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

QString entryCount(std::size_t n) {
    return n == 1 ? QString("1 entry") : QString("%1 entries").arg(n);
}

} // namespace

// Kinds without a case of their own, such as Unread, get the neutral word "operation", so a
// sentence built from the result still reads well.
QString operationWords(OperationKind kind) {
    switch (static_cast<OperationKind>(kind)) {
    case OperationKind::Copy:
        return "copy";
    case OperationKind::Synch:
        return "synchronization";
    case OperationKind::Remove:
        return "deletion";
    case OperationKind::Rename:
        return "rename";
    case OperationKind::Chmod:
        return "change of mode";
    case OperationKind::Search:
        return "search";
    default:
        return "operation";
    }
}

EntryPanel::EntryPanel(const QStringList& columns, QWidget* parent)
    : QWidget(parent), heading_(new QLabel(this)), list_(new QTreeWidget(this)),
      buttons_(new QWidget(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    heading_->setWordWrap(true);
    // Headings can contain search expressions and folder names; plain text keeps Qt from reading
    // markup in them.
    heading_->setTextFormat(Qt::PlainText);
    column->addWidget(heading_);
    list_->setColumnCount(static_cast<int>(columns.size()));
    list_->setHeaderLabels(columns);
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setAlternatingRowColors(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->header()->setStretchLastSection(true);
    column->addWidget(list_, 1);
    auto* row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    // The stretch comes before any button, which pushes the buttons added later to the right edge.
    row->addStretch(1);
    column->addWidget(buttons_);
}

QPushButton* EntryPanel::addButton(const QString& label, std::function<void()> run) {
    // The parent must be buttons_, because button() looks only among the children of that widget.
    auto* b = new QPushButton(label, buttons_);
    buttons_->layout()->addWidget(b);
    connect(b, &QPushButton::clicked, this, [run = std::move(run)] { run(); });
    return b;
}

// Compares the whole text including the "&" of the shortcut, so a button whose text changes can't
// be found under its first label.
QPushButton* EntryPanel::button(const QString& label) const {
    for (QPushButton* b : buttons_->findChildren<QPushButton*>()) {
        if (b->text() == label)
            return b;
    }
    return nullptr;
}

// Walks the rows from top to bottom, so the result is ascending whatever order the user clicked
// in. With rows 3 and 1 selected it returns {1, 3}; with none selected it returns either every row
// or nothing, as allWhenNone says.
std::vector<int> EntryPanel::chosenRows(bool allWhenNone) const {
    std::vector<int> rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        if (list_->topLevelItem(i)->isSelected())
            rows.push_back(i);
    }
    if (rows.empty() && allWhenNone) {
        for (int i = 0; i < list_->topLevelItemCount(); ++i)
            rows.push_back(i);
    }
    return rows;
}

// ---- failed entries ----

FailedEntriesPanel::FailedEntriesPanel(QWidget* parent)
    : EntryPanel({"Name", "Folder", "Why"}, parent) {
    setAccessibleName("Failed files");
    addButton(kRunAgain, [this] { runChosen(false); });
    addButton("C&lear", [this] { clearEntries(); });
    clearEntries();
}

void FailedEntriesPanel::showEntries(OperationKind kind, std::vector<FailedEntry> failed,
                                     bool canRunAgain) {
    // All listed entries share the single kind_, so those of another kind must go first. Two
    // failed copies followed by three more give five rows; one failed deletion after that leaves
    // one row.
    if (kind != kind_)
        entries_.clear();
    kind_ = kind;
    entries_.insert(entries_.end(), std::make_move_iterator(failed.begin()),
                    std::make_move_iterator(failed.end()));
    fill(canRunAgain);
}

// Marks the entries to run in a vector parallel to entries_, then hands copies to runAgain, since
// the originals stay listed until the run reports that it has started. With five entries and rows
// 1 and 3 selected, the run gets those two, and the started callback keeps 0, 2 and 4.
void FailedEntriesPanel::runChosen(bool all) {
    std::vector<bool> chosen(entries_.size(), all);
    for (const int row : chosenRows(true))
        chosen[static_cast<std::size_t>(row)] = true;
    std::vector<FailedEntry> run;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (chosen[i])
            run.push_back(entries_[i]);
    }
    if (run.empty() || !runAgain)
        return;
    const std::size_t count = run.size();
    runAgain(kind_, std::move(run), [this, chosen, count, generation = generation_] {
        // The marks in chosen fit only the list they were made from. If fill() has run since, they
        // would pick out the wrong entries, so nothing is removed.
        if (generation != generation_)
            return;
        std::vector<FailedEntry> left;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!chosen[i])
                left.push_back(std::move(entries_[i]));
        }
        entries_ = std::move(left);
        fill(true);
        // Must follow fill(), which writes a heading of its own that would speak of 0 entries
        // here.
        if (entries_.empty())
            heading()->setText(QString("Running the %1 again.").arg(entryCount(count)));
    });
}

void FailedEntriesPanel::fill(bool canRunAgain) {
    // Makes the started callbacks of earlier runs stale. If two runs are requested before either
    // starts, the first to start takes its entries out and the second leaves the list alone.
    ++generation_;
    list()->clear();
    QList<QTreeWidgetItem*> items;
    for (const FailedEntry& f : entries_) {
        const QString name = text(f.entry.name) + (isDirectoryIndex(f.entry.index) ? "/" : "");
        auto* item = new QTreeWidgetItem({name, text(f.place.sourceDirectory), text(f.reason)});
        // The reason can be longer than its column, so the tooltip repeats it in full.
        item->setToolTip(2, text(f.reason));
        items.push_back(item);
    }
    list()->addTopLevelItems(items);
    list()->resizeColumnToContents(0);
    list()->resizeColumnToContents(1);
    heading()->setText(
        QString("The %1 did not finish %2. Select some to run only those again.")
            .arg(operationWords(kind_), entryCount(entries_.size())) +
        (canRunAgain ? QString() : QString(" They went to another window: copy them there anew.")));
    if (QPushButton* b = button(kRunAgain))
        b->setEnabled(canRunAgain && !entries_.empty());
}

// Sets its own heading instead of calling fill(), which would report an operation that did not
// finish 0 entries.
void FailedEntriesPanel::clearEntries() {
    entries_.clear();
    list()->clear();
    heading()->setText("Every operation of this window finished what it was given.");
    if (QPushButton* b = button(kRunAgain))
        b->setEnabled(false);
}

// ---- search results ----

SearchResultsPanel::SearchResultsPanel(QWidget* parent)
    : EntryPanel({"Name", "Folder", "Size", "Date"}, parent) {
    setAccessibleName("Search results");
    addButton(kOpenFolder, [this] {
        const std::vector<Found> chosen_ = chosen();
        // Only one folder can be opened, so with several rows selected the topmost decides.
        if (!chosen_.empty() && openFolder)
            openFolder(chosen_.front());
    });
    // Kept as a pointer because begin() switches the label between Download and Upload, which
    // rules out a lookup by label.
    copy_ = addButton("&Download", [this] {
        std::vector<Found> chosen_ = chosen();
        if (!chosen_.empty() && copy)
            copy(std::move(chosen_));
    });
    addButton(kDelete, [this] {
        std::vector<Found> chosen_ = chosen();
        if (!chosen_.empty() && remove)
            remove(std::move(chosen_));
    });
    connect(list(), &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        // Acts on the row that was clicked twice, not on the whole selection; the index is -1 if
        // the item is not a top-level row.
        const int row = list()->indexOfTopLevelItem(item);
        if (row >= 0 && openFolder)
            openFolder(found_[static_cast<std::size_t>(row)]);
    });
    // Has to come last: updateHeading() uses copy_ and the other two buttons without a null check.
    updateHeading({});
}

void SearchResultsPanel::begin(const std::string& expression, const std::string& start,
                               bool remoteSide) {
    expression_ = expression;
    start_ = start;
    remote_side_ = remoteSide;
    running_ = true;
    found_.clear();
    list()->clear();
    // copyLabel() reads remote_side_, so the side has to be stored before this.
    copy_->setText(copyLabel());
    updateHeading({});
}

void SearchResultsPanel::add(const std::string& directory, const FileDetails& entry) {
    found_.push_back({directory, entry});
    const bool isDirectory = isDirectoryIndex(entry.index);
    auto* item = new QTreeWidgetItem({text(entry.name) + (isDirectory ? "/" : ""), text(directory),
                                      text(isDirectory ? "<DIR>" : cellText(entry, ColumnSize)),
                                      text(entry.dateText())});
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    list()->addTopLevelItem(item);
    // Columns are fitted to the first result only; later rows leave the widths as they are.
    if (found_.size() == 1) {
        list()->resizeColumnToContents(0);
        list()->resizeColumnToContents(1);
    }
    updateHeading({});
}

void SearchResultsPanel::end(const std::string& status) {
    // Cleared before the heading is built, since updateHeading() leaves out the status while a
    // search is running.
    running_ = false;
    updateHeading(status);
}

// Returns copies in list order. With no row selected the result is empty, because
// chosenRows(false) does not fall back to all rows, and the buttons then do nothing.
std::vector<SearchResultsPanel::Found> SearchResultsPanel::chosen() const {
    std::vector<Found> out;
    for (const int row : chosenRows(false))
        out.push_back(found_[static_cast<std::size_t>(row)]);
    return out;
}

QString SearchResultsPanel::copyLabel() const {
    return remote_side_ ? "&Download" : "&Upload";
}

// Buttons follow whether anything was found, not whether a row is selected. While running with no
// hits the line reads: Searching for "*.txt" in /pub: 0 found. Ended with three hits and the
// status "stopped", it reads: Searched for "*.txt" in /pub: 3 found (stopped). Select rows, then:
void SearchResultsPanel::updateHeading(const std::string& status) {
    const bool any = !found_.empty();
    for (const char* label : {kOpenFolder, kDelete})
        button(label)->setEnabled(any);
    copy_->setEnabled(any);
    // An empty expression marks a panel for which begin() has not yet stored a search.
    if (expression_.empty()) {
        heading()->setText("No search has run in this window yet.");
        return;
    }
    QString line = QString("%1 for \"%2\" in %3: %4 found")
                       .arg(running_ ? "Searching" : "Searched", text(expression_), text(start_))
                       .arg(found_.size());
    if (!running_ && !status.empty())
        line += " (" + text(status) + ")";
    heading()->setText(line + (any ? ". Select rows, then:" : "."));
}

} // namespace tarn::ui
