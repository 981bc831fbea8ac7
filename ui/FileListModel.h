#pragma once

// The rows of a file list view: one per directory entry, in listing order
// until sorted. Cells are made when they are drawn, so a directory of any
// size is filled in one step and only the visible rows cost anything.

#include "core/FileDetails.h"

#include <QAbstractTableModel>
#include <vector>

namespace tarn::ui {

enum FileColumn : int {
    ColumnName = 0,
    ColumnType,
    ColumnUser,
    ColumnAttributes,
    ColumnSize,
    ColumnDate,
    ColumnComment,
    FileColumnCount
};

enum class SortType : int { None = 0, Numeric = 1, Text = 2, Date = 3 };

// The sort type a click on column gives.
SortType sortTypeOf(int column);

// The text of one cell of entry.
std::string cellText(const FileDetails& entry, int column);

class FileListModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // The entries in listing order; "." is left out and ".." goes first.
    // Answers the rows it replaced, for the caller to dispose of where their
    // destruction holds nobody up.
    std::vector<FileDetails> setEntries(std::vector<FileDetails> entries);
    // Leaves out "." and puts ".." first: what setEntries does to entries,
    // for a caller that prepares them on another thread.
    static std::vector<FileDetails> prepareEntries(std::vector<FileDetails> entries);
    void clear();

    // Sorts the rows; the comparison is reversed for descending order.
    void sortRows(int column, SortType type, bool ascending);
    // Back to listing order.
    void unsort();

    const FileDetails& entry(int row) const { return rows_[order_[row]]; }
    // Every entry in listing order, whatever the sort.
    const std::vector<FileDetails>& entriesInListingOrder() const { return rows_; }
    int rowOf(std::uint32_t index) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<FileDetails> rows_; // listing order
    std::vector<int> order_;        // row -> position in rows_
};

// The header texts; the blanks are part of them and set the widths.
extern const char* const kFileColumnHeaders[FileColumnCount];

// A size for a tooltip: in KiB, MiB, GiB... (powers of 1024) with the exact
// count of bytes beside it; "512 bytes" below one KiB.
QString sizeInUnits(std::int64_t bytes);

} // namespace tarn::ui
