/*
 * Turns a directory listing into a Qt table. setEntries stores the listing in rows_, and order_
 * maps each shown row to a position there, so sorting and unsorting rewrite order_ and leave the
 * entries where they are. cellText makes the text of a cell both for drawing and for the numeric
 * and text sort keys, so what is sorted agrees with what is seen. A new listing starts unsorted; a
 * caller that wants the earlier sort kept has to call sortRows again after setEntries.
 */
#include "ui/FileListModel.h"

#include "ui/FileTypes.h"
#include "ui/Icons.h"

#include <QLocale>
#include <algorithm>
#include <iterator>
#include <numeric>

namespace tarn::ui {

// Indexed by FileColumn, so the texts must stay in the order of that enum.
const char* const kFileColumnHeaders[FileColumnCount] = {
    "      File Name       ", "    Type   ",    "   User   ",
    "  Attributes  ",         "     Size     ", "          Date             ",
    "      Comment     ",
};

namespace {

bool isParent(const FileDetails& e) {
    return e.name == "..";
}

// Folds ASCII letters only; the bytes of other characters stay as they are and compare by value.
std::string foldCase(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// A column text read as a decimal integer; an empty text is 0.
long long numberOf(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        // Reading stops at the first non-digit, so "12a" gives 12 and "-5" gives 0.
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

QString sizeInUnits(std::int64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    const QString exact = QLocale(QLocale::English).toString(static_cast<qlonglong>(bytes));
    // Returning here for small values also means that the loop below runs at least once, so unit
    // is a valid index into kUnits after it.
    if (bytes < 1024)
        return exact + (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    double value = static_cast<double>(bytes);
    int unit = -1;
    // The last unit takes whatever is left: 2048 PiB stays in PiB.
    while (value >= 1024 && unit + 1 < static_cast<int>(std::size(kUnits))) {
        value /= 1024;
        ++unit;
    }
    // The decimals shrink as the value grows: 1536 bytes give "1.50 KiB (1,536 bytes)", 10240 give
    // "10.0 KiB (10,240 bytes)" and 153600 give "150 KiB (153,600 bytes)".
    return QStringLiteral("%1 %2 (%3 bytes)")
        .arg(value, 0, 'f', value < 10 ? 2 : (value < 100 ? 1 : 0))
        .arg(QLatin1String(kUnits[unit]), exact);
}

SortType sortTypeOf(int column) {
    if (column == ColumnSize)
        return SortType::Numeric;
    if (column == ColumnDate)
        return SortType::Date;
    return SortType::Text;
}

std::string cellText(const FileDetails& e, int column) {
    const bool directory = isDirectoryIndex(e.index);
    switch (column) {
    case ColumnName:
        return e.displayName();
    case ColumnType:
        return directory ? "<DIR>" : fileTypeName(e.displayName());
    case ColumnUser:
        return e.owner;
    case ColumnAttributes:
        return e.attributes;
    case ColumnSize:
        // Directories and empty files show a blank, which numberOf reads as 0 when the column is
        // sorted.
        return directory || e.size == 0 ? std::string() : std::to_string(e.size);
    case ColumnDate:
        return e.dateText();
    case ColumnComment:
        return e.comment;
    default:
        return {};
    }
}

std::vector<FileDetails> FileListModel::prepareEntries(std::vector<FileDetails> entries) {
    std::erase_if(entries, [](const FileDetails& e) { return e.name == "."; });
    // The rotation shifts only the entries before "..": a, b, .., c becomes .., a, b, c. A list
    // that is already prepared comes out unchanged, so setEntries can run this on it a second
    // time.
    auto parent = std::find_if(entries.begin(), entries.end(), isParent);
    if (parent != entries.end())
        std::rotate(entries.begin(), parent, parent + 1);
    return entries;
}

std::vector<FileDetails> FileListModel::setEntries(std::vector<FileDetails> entries) {
    beginResetModel();
    // rows_ and order_ must both change inside the reset: entry() reaches rows_ through order_,
    // and an old position could lie outside a shorter listing.
    std::vector<FileDetails> old = std::exchange(rows_, prepareEntries(std::move(entries)));
    order_.resize(rows_.size());
    std::iota(order_.begin(), order_.end(), 0);
    endResetModel();
    return old;
}

void FileListModel::clear() {
    // The replaced rows are destroyed here, on the calling thread.
    setEntries({});
}

// Sorts from listing order, not from the order now shown, so equal rows keep listing order
// whatever was sorted before. Descending swaps the comparison instead of reversing the result:
// sizes 5, 3, 5 at positions 0, 1, 2 give 1, 0, 2 ascending and 0, 2, 1 descending. SortType::None
// is handled as text, and a column out of range leaves the present order alone.
void FileListModel::sortRows(int column, SortType type, bool ascending) {
    if (column < 0 || column >= FileColumnCount)
        return;
    std::vector<int> order(rows_.size());
    std::iota(order.begin(), order.end(), 0);
    // The keys are made once, not in every comparison: a header click on a
    // large directory stays quick.
    if (type == SortType::Date) {
        // An unknown time (0) sorts as the earliest, so the order stays a
        // strict weak ordering that std::stable_sort can rely on.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            const std::int64_t ta = rows_[a].modified, tb = rows_[b].modified;
            return ascending ? ta < tb : tb < ta;
        });
    } else if (type == SortType::Numeric) {
        // Keys are indexed by position in rows_, the same numbers that order holds.
        std::vector<long long> keys(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i)
            keys[i] = numberOf(cellText(rows_[i], column));
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return ascending ? keys[a] < keys[b] : keys[b] < keys[a];
        });
    } else {
        std::vector<std::string> keys(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i)
            keys[i] = foldCase(cellText(rows_[i], column));
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return ascending ? keys[a] < keys[b] : keys[b] < keys[a];
        });
    }
    emit layoutAboutToBeChanged();
    order_ = std::move(order);
    emit layoutChanged();
}

void FileListModel::unsort() {
    emit layoutAboutToBeChanged();
    std::iota(order_.begin(), order_.end(), 0);
    emit layoutChanged();
}

// Answers the row as now shown, so the result is out of date after the next sort; -1 when no entry
// has this index.
int FileListModel::rowOf(std::uint32_t index) const {
    for (std::size_t row = 0; row < order_.size(); ++row) {
        if (rows_[order_[row]].index == index)
            return static_cast<int>(row);
    }
    return -1;
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(order_.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : FileColumnCount;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    // entry() does no bounds check of its own, so a row past the end has to be stopped here.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const FileDetails& e = entry(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return QString::fromStdString(cellText(e, index.column()));
    case Qt::DecorationRole:
        if (index.column() != ColumnName)
            return {};
        // Tested before the directory case, so ".." keeps its own icon even if its index marks a
        // directory.
        if (isParent(e))
            return parentFolderIcon();
        if (isDirectoryIndex(e.index))
            return folderIcon();
        return fileIcon(fileIconGroup(e.displayName()));
    case Qt::ToolTipRole:
        if (index.column() == ColumnSize && !isDirectoryIndex(e.index) && e.size > 0)
            return sizeInUnits(e.size);
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == ColumnSize)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::UserRole:
        return static_cast<qulonglong>(e.index);
    default:
        return {};
    }
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= FileColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(kFileColumnHeaders[section]);
    // The columns not named here get an empty answer, which leaves their alignment to the header
    // view.
    if (role == Qt::TextAlignmentRole) {
        if (section == ColumnName)
            return QVariant(Qt::AlignHCenter | Qt::AlignVCenter);
        if (section == ColumnSize)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // ".." stands for the parent directory, so it can be neither renamed nor dragged.
    if (index.isValid() && index.column() == ColumnName && !isParent(entry(index.row())))
        f |= Qt::ItemIsEditable;
    // Rows are dragged to the other views and, from a local view, out to
    // the file manager.
    if (index.isValid() && !isParent(entry(index.row())))
        f |= Qt::ItemIsDragEnabled;
    return f;
}

} // namespace tarn::ui
