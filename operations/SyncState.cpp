/*
 * Keeps the agreed state in maps in memory and mirrors every change to an SQLite file. Reads are
 * answered from entries_ and values_ alone; the database is read only by open(). Each change goes
 * into those maps and into the pending maps, which hold just the last change for a path or key.
 * commit() writes the pending maps in one transaction and empties them once it has succeeded, so a
 * failed write is tried again by a later commit. changed() starts such commits by count or age and
 * keeps a failure in error_ until a caller's own commit() reports it. Without a database the same
 * calls work and nothing is stored.
 */
#include "operations/SyncState.h"

#include "operations/SqlStatement.h"

#include <QCryptographicHash>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>

namespace tarn {
namespace {

// Counts distinct pending paths and keys, not calls: two puts of the same path before a commit
// count once.
constexpr std::size_t kBatchChanges = 500;
// Tested only when a change arrives. No timer runs, so the last changes of a run wait for the next
// change, a commit() or the destructor.
constexpr std::int64_t kBatchSeconds = 2;
constexpr char kLastSyncKey[] = "last_sync";

// The steady clock is unaffected by changes to the wall clock. Its values serve only for
// differences and must not be compared with lastSync_.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The older form: "source=", "destination=" and "last_sync=" lines. Its
// values, or nothing when the file is not of that form.
std::optional<std::map<std::string, std::string>> readOlderForm(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    char head[16] = {};
    in.read(head, sizeof head);
    // The 16 bytes are the 15 characters and the terminating null of the literal. A file shorter
    // than that, even an empty one, counts as the older form.
    if (in.gcount() == 16 && std::memcmp(head, "SQLite format 3", 16) == 0)
        return std::nullopt;
    // A file under 16 bytes has set the fail bit, and getline would then read nothing.
    in.clear();
    in.seekg(0);
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so "source=a=b" gives the value "a=b". A line without
        // one is skipped, and of a repeated key the last line counts.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

} // namespace

SyncState::~SyncState() {
    // Nobody can receive this failure, so a caller that must know whether the state was stored
    // calls commit() first.
    std::string why;
    (void)commit(why);
    if (db_)
        sqlite3_close(db_);
}

bool SyncState::execute(const char* sql, std::string& why) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // The message belongs to SQLite's allocator, so it is copied before it is freed; freeing a
    // null message does nothing.
    why = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

bool SyncState::open(const std::filesystem::path& file, std::string& why) {
    // db_ stays null, which changed() and commit() take as memory only.
    if (file.empty())
        return true;
    std::error_code error;
    if (!file.parent_path().empty() && !std::filesystem::exists(file.parent_path(), error)) {
        std::filesystem::create_directories(file.parent_path(), error);
        ::chmod(file.parent_path().c_str(), 0700);
    }
    std::optional<std::map<std::string, std::string>> older;
    if (std::filesystem::exists(file, error)) {
        // A text file cannot be opened as a database, so its values are taken into memory and the
        // file is removed before SQLite creates its own under the same name.
        older = readOlderForm(file);
        if (older && !std::filesystem::remove(file, error)) {
            why = "the state file " + file.string() + " could not be replaced: " + error.message();
            return false;
        }
    }
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails. The error text is read from it,
        // and the destructor closes it.
        why = "the state file " + file.string() +
              " could not be opened: " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    ::chmod(file.c_str(), 0600);
    // Another connection's lock is waited for up to ten seconds before a statement fails as busy.
    sqlite3_busy_timeout(db_, 10000);
    // The INSERT in commit() names no columns, so the column order here must match the order of
    // its bindings.
    if (!execute("PRAGMA journal_mode=WAL;"
                 "PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS entry(path TEXT PRIMARY KEY, directory INTEGER, "
                 "source_size INTEGER, source_time INTEGER, destination_size INTEGER, "
                 "destination_time INTEGER, pending INTEGER) WITHOUT ROWID;"
                 "CREATE TABLE IF NOT EXISTS value(key TEXT PRIMARY KEY, value TEXT);",
                 why)) {
        why = "the state file " + file.string() + " is not usable: " + why;
        return false;
    }
    if (older) {
        // A time only: no entry was agreed on.
        for (const auto& [key, value] : *older)
            setValue(key, value);
    }
    {
        SqlStatement s(db_, "SELECT key, value FROM value");
        while (s && s.step() == SQLITE_ROW)
            values_[s.textAt(0)] = s.textAt(1);
    }
    {
        SqlStatement s(db_, "SELECT path, directory, source_size, source_time, destination_size, "
                            "destination_time, pending FROM entry");
        while (s && s.step() == SQLITE_ROW) {
            SyncStateEntry e;
            e.directory = s.integerAt(1) != 0;
            e.source = {s.integerAt(2), s.integerAt(3)};
            e.destination = {s.integerAt(4), s.integerAt(5)};
            const std::int64_t pending = s.integerAt(6);
            e.pending = pending == 1   ? SyncStateEntry::ToDestination
                        : pending == 2 ? SyncStateEntry::ToSource
                                       : SyncStateEntry::None;
            // The table is stored by its primary key, so rows normally arrive in the map's own
            // order and the end is the right hint. A wrong hint would cost time only.
            entries_.emplace_hint(entries_.end(), s.textAt(0), e);
        }
    }
    const std::string last = value(kLastSyncKey);
    char* end = nullptr;
    // The whole text must be a positive number: "1700000000" is taken, while "17x", "-5" and an
    // empty text give 0. The end pointer is set only for a text that is not empty, hence the order
    // of the tests below.
    const long long v = last.empty() ? 0 : std::strtoll(last.c_str(), &end, 10);
    lastSync_ = (!last.empty() && *end == '\0' && v > 0) ? v : 0;
    lastCommit_ = nowSeconds();
    return commit(why);
}

void SyncState::setLastSyncTime(std::int64_t time) {
    lastSync_ = time;
    setValue(kLastSyncKey, std::to_string(time));
}

std::string SyncState::value(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

void SyncState::setValue(const std::string& key, const std::string& value) {
    values_[key] = value;
    pendingValues_[key] = value;
    changed();
}

// The pointer leads into the map: it holds until that entry is erased, and a later put of the same
// path changes what it shows.
const SyncStateEntry* SyncState::find(const std::string& path) const {
    const auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second;
}

std::size_t SyncState::countBelow(const std::string& path) const {
    std::size_t n = 0;
    forEachBelow(path, [&](const std::string&, const SyncStateEntry&) { ++n; });
    return n;
}

void SyncState::put(const std::string& path, const SyncStateEntry& entry) {
    entries_[path] = entry;
    pending_[path] = entry;
    changed();
}

// Commits the whole pending batch along with this entry. On failure the entry stays in memory and
// pending, so a later commit writes it.
bool SyncState::putNow(const std::string& path, const SyncStateEntry& entry, std::string& why) {
    entries_[path] = entry;
    pending_[path] = entry;
    return commit(why);
}

void SyncState::erase(const std::string& path) {
    // The path itself is erased separately because it need not adjoin its children: "a-b" sorts
    // between "a" and "a/b". The slash in the prefix also keeps "a-b" out of the range.
    const std::string prefix = path + "/";
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        // Marked before the erase, since the key belongs to the map node that goes.
        pending_[it->first] = std::nullopt;
        it = entries_.erase(it);
    }
    entries_.erase(path);
    pending_[path] = std::nullopt;
    changed();
}

void SyncState::changed() {
    if (!db_)
        return;
    if (pending_.size() + pendingValues_.size() >= kBatchChanges ||
        nowSeconds() - lastCommit_ >= kBatchSeconds) {
        std::string why;
        if (!commit(why))
            error_ = why;
    }
}

bool SyncState::commit(std::string& why) {
    if (!db_) {
        pending_.clear();
        pendingValues_.clear();
        return true;
    }
    // Set before the attempt, so that a failing store is not tried again for its age at every
    // change.
    lastCommit_ = nowSeconds();
    if (pending_.empty() && pendingValues_.empty()) {
        // Nothing is left to write, but an earlier batch failed and was made up for later. That
        // failure is reported once.
        if (!error_.empty()) {
            why = error_;
            error_.clear();
            return false;
        }
        return true;
    }
    if (!execute("BEGIN", why))
        return false;
    {
        SqlStatement put(db_, "INSERT OR REPLACE INTO entry VALUES(?,?,?,?,?,?,?)");
        SqlStatement erase(db_, "DELETE FROM entry WHERE path = ?");
        SqlStatement value(db_, "INSERT OR REPLACE INTO value VALUES(?,?)");
        if (!put || !erase || !value) {
            why = sqlite3_errmsg(db_);
            (void)execute("ROLLBACK", why);
            return false;
        }
        for (const auto& [path, entry] : pending_) {
            SqlStatement& s = entry ? put : erase;
            s.text(1, path);
            if (entry) {
                s.number(2, entry->directory ? 1 : 0);
                s.number(3, entry->source.size);
                s.number(4, entry->source.modified);
                s.number(5, entry->destination.size);
                s.number(6, entry->destination.modified);
                s.number(7, static_cast<int>(entry->pending));
            }
            const int rc = s.step();
            s.reset();
            if (rc != SQLITE_DONE) {
                why = sqlite3_errmsg(db_);
                // The rollback gets a text of its own so that why keeps the statement's error. The
                // pending maps are untouched, so the batch can be written again.
                std::string ignored;
                (void)execute("ROLLBACK", ignored);
                return false;
            }
        }
        for (const auto& [key, text] : pendingValues_) {
            value.text(1, key);
            value.text(2, text);
            const int rc = value.step();
            value.reset();
            if (rc != SQLITE_DONE) {
                why = sqlite3_errmsg(db_);
                std::string ignored;
                (void)execute("ROLLBACK", ignored);
                return false;
            }
        }
    }
    if (!execute("COMMIT", why))
        return false;
    pending_.clear();
    pendingValues_.clear();
    // The data is stored by now, yet an earlier failure is still returned. When changed() is the
    // caller it puts the text back into error_, so it lasts until a commit() from outside.
    if (!error_.empty()) {
        why = error_;
        error_.clear();
        return false;
    }
    return true;
}

std::filesystem::path SyncState::fileOfSchedule(const std::filesystem::path& scheduleDirectory,
                                                std::uint32_t scheduleId) {
    return scheduleDirectory / ("sync-" + std::to_string(scheduleId) + ".state");
}

std::filesystem::path SyncState::fileOfWindowPair(const std::filesystem::path& dataDirectory,
                                                  const std::string& server, int port,
                                                  const std::string& user,
                                                  const std::string& sourceFolder,
                                                  const std::string& destinationFolder) {
    // "/a//" becomes "/a", while "/" stays as it is, so a trailing slash does not lead to a second
    // state file.
    const auto trimmed = [](std::string s) {
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        return s;
    };
    // The line breaks keep neighbouring parts apart: "ab" with "c" differs from "a" with "bc".
    // Swapping the two folders gives another file, and so would any change to this format, which
    // would leave existing states unfound.
    const std::string key = server + "\n" + std::to_string(port) + "\n" + user + "\n" +
                            trimmed(sourceFolder) + "\n" + trimmed(destinationFolder);
    // 32 hex digits, half of the digest, give a name of fixed length without slashes, whatever the
    // folders are called.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    return dataDirectory / "sync" / ("window-" + digest.toStdString() + ".state");
}

} // namespace tarn
