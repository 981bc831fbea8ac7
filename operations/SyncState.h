#pragma once

// The state two sides of a synchronization agreed on: for each entry below
// the two start directories, its kind and the size and modification time
// each side listed for it when both last held the same content. A run
// decides from it what changed on which side since; it is written as the
// run's entries complete (in batches), so a run that breaks keeps what it
// agreed on so far.
//
// Kept in an SQLite file; a file of the older form (a time only, "key=value"
// lines) reads as its time with no entries, and is replaced on the first
// write. Not thread-safe: one worker uses it at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

struct sqlite3;

namespace tarn {

struct SyncSideState {
    // A copy's mark of a side that did not hold the entry before the copy.
    static constexpr std::int64_t kNotThere = -2;
    std::int64_t size = -1;    // -1: not known
    std::int64_t modified = 0; // as the side listed it, 0: not known
};

struct SyncStateEntry {
    enum Pending { None = 0, ToDestination = 1, ToSource = 2 };
    bool directory = false;
    // A copy of the file was started in this direction and has not been
    // agreed on since: the side it went to may hold part of it. The side it
    // came from holds the values of the version being copied.
    Pending pending = None;
    SyncSideState source;
    SyncSideState destination;
};

class SyncState {
public:
    SyncState() = default;
    ~SyncState();
    SyncState(const SyncState&) = delete;
    SyncState& operator=(const SyncState&) = delete;

    // Reads the store of file, creating its directory and the file when
    // missing; an empty file name keeps the state in memory only. False,
    // with why, when the file cannot be read or made.
    [[nodiscard]] bool open(const std::filesystem::path& file, std::string& why);

    // The time of the last whole run, 0 when none.
    std::int64_t lastSyncTime() const { return lastSync_; }
    void setLastSyncTime(std::int64_t time);
    // Other values of the store: the CLI's names of the two sides.
    std::string value(const std::string& key) const;
    void setValue(const std::string& key, const std::string& value);

    // Whether no entry was ever agreed on (also for an older file that
    // holds a time only).
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const SyncStateEntry* find(const std::string& path) const;
    // The entries strictly below the directory path ("a/b" gives those
    // starting "a/b/").
    std::size_t countBelow(const std::string& path) const;
    template <class F> void forEachBelow(const std::string& path, F&& f) const {
        const std::string prefix = path + "/";
        for (auto it = entries_.lower_bound(prefix);
             it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            f(it->first, it->second);
    }

    void put(const std::string& path, const SyncStateEntry& entry);
    // put, written at once (before a copy starts).
    bool putNow(const std::string& path, const SyncStateEntry& entry, std::string& why);
    // The entry and, for a directory, everything below it.
    void erase(const std::string& path);

    // Writes what changed since the last write. Changes are also written by
    // themselves every few hundred changes or seconds. False, with why, when
    // the file could not be written.
    bool commit(std::string& why);

    // The file name a schedule's state has: beside the schedule files.
    static std::filesystem::path fileOfSchedule(const std::filesystem::path& scheduleDirectory,
                                                std::uint32_t scheduleId);
    // The file name of a window pair's state in the data directory: one per
    // server, port, user and the two folders, so that a window connected
    // again (a quick connect too) finds it.
    static std::filesystem::path fileOfWindowPair(const std::filesystem::path& dataDirectory,
                                                  const std::string& server, int port,
                                                  const std::string& user,
                                                  const std::string& sourceFolder,
                                                  const std::string& destinationFolder);

private:
    bool execute(const char* sql, std::string& why);
    void changed();

    std::map<std::string, SyncStateEntry> entries_;
    std::map<std::string, std::string> values_;
    // What the next commit writes: an entry, or none to delete it.
    std::map<std::string, std::optional<SyncStateEntry>> pending_;
    std::map<std::string, std::string> pendingValues_;
    std::int64_t lastSync_ = 0;
    std::int64_t lastCommit_ = 0;
    sqlite3* db_ = nullptr;
    std::string error_;
};

} // namespace tarn
