/*
 * Presents the items of one queue state as a table whose rows are read on demand. data asks itemAt
 * for a row, itemAt asks pageAt for the page holding it, and pageAt reads that page through the
 * model's own reader unless it is still cached. refresh takes new counts and drops the cached
 * pages, while rowCount follows the counts. Pages of running items also feed the readings behind
 * the rate and time left columns. open comes first, as the other reads go through the reader it
 * opens.
 */
#include "ui/QueueModel.h"

#include "ui/FileListModel.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

namespace tarn::ui {
namespace {

// Two readings of a running item closer than this say little of its rate.
constexpr double kRateMinSeconds = 0.5;
// How much a new reading weighs against the rate known before.
constexpr double kRateWeight = 0.5;

QString sideText(const QueueSide& side) {
    const QString path = QString::fromStdString(side.path());
    if (side.label.empty() || side.label == "local")
        return path;
    return QString::fromStdString(side.label) + QLatin1Char(':') + path;
}

// A Done item is 100 whatever its size, and -1 stands for an unknown size. Otherwise the division
// truncates, so 999 of 1000 bytes gives 99, and bytes beyond the stated size are held at 100.
int percentOf(const QueueItem& item) {
    if (item.state == QueueState::Done)
        return 100;
    if (item.size <= 0)
        return item.size == 0 ? 0 : -1;
    return static_cast<int>(std::clamp<std::int64_t>(item.bytesDone * 100 / item.size, 0, 100));
}

} // namespace

// A negative size, used for unknown, gives an empty text. One decimal is kept only below 10: 1536
// gives "1.5 KiB", 356515840 gives "340 MiB".
QString shortSize(std::int64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 0)
        return {};
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    double value = static_cast<double>(bytes);
    // Starts one before KiB; value is at least 1024 here, so the loop runs at least once and the
    // index is valid below.
    int unit = -1;
    while (value >= 1024 && unit + 1 < static_cast<int>(std::size(kUnits))) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2")
        .arg(value, 0, 'f', value < 10 ? 1 : 0)
        .arg(QLatin1String(kUnits[unit]));
}

// Minutes are padded only behind hours: 3723 gives 1, 62 % 60 = 2 and 3, so "1:02:03", while 42
// gives "0:42".
QString timeLeftText(std::int64_t seconds) {
    const std::int64_t h = seconds / 3600;
    const std::int64_t m = seconds / 60 % 60;
    const std::int64_t s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QueueModel::QueueModel(TransferQueue& queue, QObject* parent)
    : QAbstractTableModel(parent), queue_(queue) {}

StoreResult QueueModel::open() {
    if (StoreResult r = reader_.open(queue_.file()); !r)
        return r;
    return refresh();
}

void QueueModel::setState(QueueState state) {
    if (state == state_)
        return;
    beginResetModel();
    state_ = state;
    // Pages are keyed by number alone, so one kept from the old list would be served as rows of
    // the new one.
    pages_.clear();
    used_.clear();
    endResetModel();
}

StoreResult QueueModel::refresh() {
    QueueCounts counts{};
    StoreResult result = reader_.counts(counts);
    if (!result) {
        last_error_ = result.error;
        return result;
    }
    // Taken before counts_ changes, since rowCount reads counts_. When the read above fails, the
    // old counts and pages stay in use.
    const int before = rowCount();
    pages_.clear();
    used_.clear();
    const auto slot = static_cast<std::size_t>(state_);
    const auto after = static_cast<int>(std::min<std::int64_t>(counts[slot], INT32_MAX));
    // The rows keep their places: a list that grew or shrank did so at its
    // end as far as the view knows, and every row shown is read again.
    if (after > before) {
        // Growing from 5 rows to 8 announces rows 5 to 7. counts_ changes between begin and end
        // because views expect rowCount to change just there.
        beginInsertRows({}, before, after - 1);
        counts_ = counts;
        endInsertRows();
    } else if (after < before) {
        beginRemoveRows({}, after, before - 1);
        counts_ = counts;
        endRemoveRows();
    } else {
        counts_ = counts;
    }
    if (after > 0)
        emit dataChanged(index(0, 0), index(after - 1, ColumnCount - 1));
    return result;
}

// Returns a page from the cache, moving it to the front of used_, or reads it. The pointer holds
// only until the page is evicted by a later call or the cache is cleared by refresh or setState. A
// failed read caches nothing, so the next request tries again.
const std::vector<QueueItem>* QueueModel::pageAt(std::int64_t page) const {
    if (const auto it = pages_.find(page); it != pages_.end()) {
        used_.remove(page);
        used_.push_front(page);
        return &it->second;
    }
    std::vector<QueueItem> rows;
    const StoreResult r = reader_.page(state_, page * kPageRows, kPageRows,
                                       counts_[static_cast<std::size_t>(state_)], rows);
    if (!r) {
        last_error_ = r.error;
        return nullptr;
    }
    if (state_ == QueueState::Running)
        noteRates(rows);
    // Makes room before inserting, so at most kCachedPages are held. pages_ and used_ must list
    // the same page numbers.
    while (pages_.size() >= kCachedPages && !used_.empty()) {
        pages_.erase(used_.back());
        used_.pop_back();
    }
    used_.push_front(page);
    return &pages_.emplace(page, std::move(rows)).first->second;
}

const QueueItem* QueueModel::itemAt(int row) const {
    if (row < 0 || row >= rowCount())
        return nullptr;
    const std::vector<QueueItem>* page = pageAt(row / kPageRows);
    if (!page)
        return nullptr;
    const auto at = static_cast<std::size_t>(row % kPageRows);
    // Row 450 is place 50 of page 2. A page can hold fewer rows than the count led to expect,
    // hence the check.
    return at < page->size() ? &(*page)[at] : nullptr;
}

std::size_t QueueModel::rowsHeld() const {
    std::size_t n = 0;
    for (const auto& [number, rows] : pages_)
        n += rows.size();
    return n;
}

// Runs when a page of running items is read from the file, not when it comes from the cache, so
// new readings depend on refresh dropping the pages. An item's first reading only sets the base,
// with rate 0.
void QueueModel::noteRates(const std::vector<QueueItem>& page) const {
    const auto now = std::chrono::steady_clock::now();
    for (const QueueItem& item : page) {
        auto [it, added] = rates_.try_emplace(item.id, Rate{now, item.bytesDone, 0});
        if (added)
            continue;
        Rate& rate = it->second;
        const double seconds = std::chrono::duration<double>(now - rate.at).count();
        // The old base is kept, so the time and bytes of short gaps add up until they are long
        // enough to measure.
        if (seconds < kRateMinSeconds)
            continue;
        const double latest = static_cast<double>(item.bytesDone - rate.bytes) / seconds;
        // With 500000 known and 1500000 measured, the new rate is 1000000. Without a rate known
        // before, the measured one is taken whole.
        rate.perSecond =
            rate.perSecond > 0 ? kRateWeight * latest + (1 - kRateWeight) * rate.perSecond : latest;
        // Bytes done can fall between readings, which would give a negative rate.
        rate.perSecond = std::max(rate.perSecond, 0.0);
        rate.at = now;
        rate.bytes = item.bytesDone;
    }
    // Items no longer running leave the readings; a list of many running
    // items keeps those of the pages read.
    if (rates_.size() > kCachedPages * kPageRows) {
        for (auto it = rates_.begin(); it != rates_.end();)
            it = now - it->second.at > std::chrono::seconds(10) ? rates_.erase(it) : std::next(it);
    }
}

double QueueModel::rateOf(const QueueItem& item) const {
    if (item.state != QueueState::Running)
        return 0;
    const auto it = rates_.find(item.id);
    return it == rates_.end() ? 0 : it->second.perSecond;
}

int QueueModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    return static_cast<int>(
        std::min<std::int64_t>(counts_[static_cast<std::size_t>(state_)], INT32_MAX));
}

int QueueModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant QueueModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    // Alignment and unsupported roles are answered before itemAt, so they never cause a page to be
    // read.
    if (role == Qt::TextAlignmentRole) {
        const int c = index.column();
        const bool number = c == ColumnSize || c == ColumnRate || c == ColumnTimeLeft;
        return QVariant((number ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != kPercentRole)
        return {};
    const QueueItem* item = itemAt(index.row());
    if (!item)
        return {};
    const double rate = rateOf(*item);
    switch (index.column()) {
    case ColumnSource:
        return sideText(item->source);
    case ColumnDestination:
        return sideText(item->destination);
    case ColumnSize:
        if (role == Qt::ToolTipRole)
            return item->size < 0 ? QStringLiteral("Size not known") : sizeInUnits(item->size);
        return shortSize(item->size);
    case ColumnProgress: {
        const int percent = percentOf(*item);
        if (role == kPercentRole)
            return percent;
        if (role == Qt::ToolTipRole)
            return QStringLiteral("%1 of %2 done")
                .arg(shortSize(item->bytesDone),
                     item->size < 0 ? QStringLiteral("an unknown size") : shortSize(item->size));
        return percent < 0 ? shortSize(item->bytesDone) : QStringLiteral("%1 %").arg(percent);
    }
    case ColumnRate:
        if (rate <= 0)
            return {};
        return shortSize(static_cast<std::int64_t>(rate)) + QStringLiteral("/s");
    case ColumnTimeLeft:
        // With 100 bytes left at 30 a second, 3.33 is rounded up to 4 and shown as "0:04".
        if (rate <= 0 || item->size < 0)
            return {};
        // A part of a second left is a second, not none.
        return timeLeftText(static_cast<std::int64_t>(std::ceil(
            static_cast<double>(std::max<std::int64_t>(item->size - item->bytesDone, 0)) / rate)));
    case ColumnWhy:
        return QString::fromStdString(item->reason);
    default:
        return {};
    }
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case ColumnSource:
        return QStringLiteral("Source");
    case ColumnDestination:
        return QStringLiteral("Destination");
    case ColumnSize:
        return QStringLiteral("Size");
    case ColumnProgress:
        return QStringLiteral("Progress");
    case ColumnRate:
        return QStringLiteral("Rate");
    case ColumnTimeLeft:
        return QStringLiteral("Time left");
    case ColumnWhy:
        return QStringLiteral("Why");
    default:
        return {};
    }
}

} // namespace tarn::ui
