#pragma once

// The rows of one list of the transfer queue (queued, running, failed or
// done) for a view: read from the queue file a page at a time as the view
// asks for them, a few pages kept, so that a queue of a million items
// costs the memory of the rows on screen. The counts come from the file.

#include "operations/TransferQueue.h"

#include <QAbstractTableModel>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarn::ui {

class QueueModel : public QAbstractTableModel {
public:
    enum Column {
        ColumnSource,
        ColumnDestination,
        ColumnSize,
        ColumnProgress,
        ColumnRate,
        ColumnTimeLeft,
        ColumnWhy,
        ColumnCount
    };
    // Qt::UserRole of ColumnProgress: the percentage done, -1 when the size
    // is not known.
    static constexpr int kPercentRole = Qt::UserRole;
    static constexpr int kPageRows = 200;
    static constexpr std::size_t kCachedPages = 12;

    explicit QueueModel(TransferQueue& queue, QObject* parent = nullptr);

    // Opens the model's own reader of the queue's file. BLOCKING (disk).
    StoreResult open();

    QueueState state() const { return state_; }
    // Shows the list of state.
    void setState(QueueState state);
    const QueueCounts& counts() const { return counts_; }
    // Reads the counts again and forgets the pages read: the rows follow
    // the list's new count, and what they show is read anew.
    StoreResult refresh();

    // The item on row, read when not at hand; null past the end or when
    // reading failed (lastError says why).
    const QueueItem* itemAt(int row) const;
    // The rows of the pages kept, at most kCachedPages * kPageRows.
    std::size_t rowsHeld() const;
    const std::string& lastError() const { return last_error_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Bytes a second a running item moves, from the bytes done it had at
    // two readings; 0 until known.
    double rateOf(const QueueItem& item) const;

private:
    struct Rate {
        std::chrono::steady_clock::time_point at;
        std::int64_t bytes = 0;
        double perSecond = 0;
    };
    const std::vector<QueueItem>* pageAt(std::int64_t page) const;
    void noteRates(const std::vector<QueueItem>& page) const;

    TransferQueue& queue_;
    mutable QueueReader reader_;
    QueueState state_ = QueueState::Queued;
    QueueCounts counts_{};
    // The pages read, by number, and their order of use (latest first).
    mutable std::map<std::int64_t, std::vector<QueueItem>> pages_;
    mutable std::list<std::int64_t> used_;
    mutable std::unordered_map<std::int64_t, Rate> rates_;
    mutable std::string last_error_;
};

// A size in a list's column: "512 B", "1.5 KiB", "340 MiB".
QString shortSize(std::int64_t bytes);
// A time left: "0:42", "12:03", "1:02:03".
QString timeLeftText(std::int64_t seconds);

} // namespace tarn::ui
