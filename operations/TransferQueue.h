#pragma once

// The transfer queue: every file the copies are to move, kept in an SQLite
// file in the data directory so that it survives a crash or a restart.
//
// Each change is one transaction, so a process killed at any point leaves
// the queue as it was before the change or after it, never in between. On
// open, the items that were running come back queued, with the bytes and
// segments they had. The counts per state live in the file too (kept by
// triggers), so that a queue of a million items is never read whole.
//
// The profile texts of the sides (a quick connection's password among them)
// are enciphered with the key given at open.
//
// TransferQueue writes, from any thread (its calls take its lock; none
// waits for anything but the disk). A view reads through a QueueReader of
// its own, a second connection to the same file that writers never hold up.

#include "config/EncipheredFile.h"
#include "config/StoreResult.h"
#include "operations/QueueItem.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tarn {

// How many items each state holds, by QueueState code.
using QueueCounts = std::array<std::int64_t, kQueueStates.size()>;

class TransferQueue {
public:
    TransferQueue() = default;
    ~TransferQueue();
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    // The queue file of a data directory.
    static std::filesystem::path fileIn(const std::filesystem::path& dataDirectory);

    // Opens the queue kept in file, making it (readable by the user only)
    // when missing; items left running come back queued. BLOCKING (disk).
    StoreResult open(const std::filesystem::path& file, const FileKey& key);
    const std::filesystem::path& file() const { return file_; }

    // Counts every change, so that a view can tell it has to read again.
    std::uint64_t generation() const { return generation_.load(); }

    // Appends items to the queue in order, all or none; each gets its id
    // and position.
    StoreResult add(std::vector<QueueItem>& items);

    // --- The engine's calls. ---
    // Takes the first queued item and marks it running; nothing when the
    // queue is paused or has no queued item.
    StoreResult takeNext(std::optional<QueueItem>& taken);
    // Marks one queued item running.
    StoreResult start(std::int64_t id);
    // How far a running item got.
    StoreResult setProgress(std::int64_t id, std::int64_t bytesDone);
    // A segment of a running item arrived whole; its bytes done become what
    // the segments cover.
    StoreResult addSegment(std::int64_t id, ByteRange segment);
    // How the running item's copy began and the file it writes to.
    StoreResult setAttempt(std::int64_t id, const FileAttempt& attempt,
                           const std::string& temporaryFile);
    // The source changed since the attempt began: the item starts over,
    // without its bytes, segments and attempt.
    StoreResult startOver(std::int64_t id);
    StoreResult finish(std::int64_t id);
    StoreResult fail(std::int64_t id, const std::string& reason);
    // The engine gave the item back unfinished; it keeps what it moved.
    StoreResult stop(std::int64_t id);

    // --- The user's calls. ---
    // A failed item, or all of them, queued again after the queued ones
    // (in the order they had).
    StoreResult retry(const std::vector<std::int64_t>& ids);
    StoreResult retryAllFailed();
    // Takes the items out of the queue; running ones are refused (the
    // engine stops them first) and the others go.
    StoreResult remove(const std::vector<std::int64_t>& ids);
    // Moves queued items one place earlier (up) or later among the queued
    // ones; items side by side move as a block.
    StoreResult move(const std::vector<std::int64_t>& ids, bool up);
    // A paused queue starts nothing (takeNext gives nothing); it stays
    // paused across a restart.
    StoreResult setPaused(bool paused);
    bool paused() const { return paused_.load(); }

    // --- Reading. ---
    // One item, with its sides' profile texts; nothing when it is not in
    // the queue.
    StoreResult item(std::int64_t id, std::optional<QueueItem>& out);
    StoreResult counts(QueueCounts& out);

private:
    StoreResult execute(const char* sql);
    StoreResult failure(const std::string& doing);
    StoreResult transaction(const std::function<StoreResult()>& body);
    // Applies event to the item as the transition table says; refused with
    // why when the item is not in a state the event applies to.
    StoreResult transit(std::int64_t id, QueueEvent event, const std::string& reason = {});
    StoreResult stateOf(std::int64_t id, std::optional<QueueState>& state,
                        std::string* name = nullptr);
    StoreResult sideId(const QueueSide& side, std::int64_t& id);
    StoreResult requireRunning(std::int64_t id);
    StoreResult readItem(std::int64_t id, std::optional<QueueItem>& out);
    void changed() { generation_.fetch_add(1); }

    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;                     // guarded by mutex_
    std::filesystem::path file_;                // set by open
    FileKey key_{};                             // set by open
    std::int64_t nextPosition_ = 1;             // guarded by mutex_
    std::map<std::string, std::int64_t> sides_; // guarded by mutex_: a side's key to its row
    std::atomic<bool> paused_{false};
    std::atomic<std::uint64_t> generation_{0};
};

// A view's own connection to the queue file: the counts and the items of
// one state a page at a time. One thread uses it; the profile texts are
// not read.
class QueueReader {
public:
    QueueReader() = default;
    ~QueueReader();
    QueueReader(const QueueReader&) = delete;
    QueueReader& operator=(const QueueReader&) = delete;

    // BLOCKING (disk).
    StoreResult open(const std::filesystem::path& file);

    StoreResult counts(QueueCounts& out);
    // Up to limit items of state, in queue order, from the offset-th on.
    // total is how many the state holds (from counts): a page nearer the
    // end is read from the end, so no page costs more than half a scan.
    StoreResult page(QueueState state, std::int64_t offset, int limit, std::int64_t total,
                     std::vector<QueueItem>& out);

private:
    StoreResult failure(const std::string& doing);
    const std::string& label(std::int64_t side);

    sqlite3* db_ = nullptr;
    std::map<std::int64_t, std::string> labels_;
};

} // namespace tarn
