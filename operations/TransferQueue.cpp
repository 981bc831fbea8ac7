/*
 * Keeps a list of file transfers in an SQLite file that outlives the process: TransferQueue writes
 * it, QueueReader reads it page by page over a connection of its own. An item moves between states
 * only as kQueueTransitions allows, and transit() puts that table into the WHERE clause of its
 * statement. Public writers lock mutex_ and run their body in transaction(), which commits, calls
 * changed(), or rolls back; the helpers they share take no lock of their own. The fields
 * nextPosition_, sides_ and paused_ mirror the file, so they have to be set right again when a
 * transaction fails. open() comes first: it makes the tables, requeues interrupted items and fills
 * those fields.
 */
#include "operations/TransferQueue.h"

#include "config/SafeFile.h"
#include "operations/SqlStatement.h"

#include <algorithm>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>

namespace tarn {
namespace {

constexpr char kQueueFileName[] = "queue.sqlite";
// The container of a side's enciphered profile text: bytes "PEUQ".
constexpr std::uint32_t kQueueProfileMagic = 0x51554550;
// The row of the setting table that holds "1" while the queue is paused; open() takes a missing
// row as not paused.
constexpr char kPausedKey[] = "paused";
// How long a write waits for a reader's checkpoint or another process.
constexpr int kBusyTimeoutMs = 5000;

// The bits of attempt_flags.
constexpr std::int64_t kAttemptAppend = 1;
// These values are stored in the file, so a bit keeps its meaning once items were written with it.
// An attempt with append and opened set is stored as 1 | 4 = 5.
constexpr std::int64_t kAttemptDirect = 2;
constexpr std::int64_t kAttemptOpened = 4;

// Run in full at each open, hence IF NOT EXISTS and OR IGNORE: a second run leaves tables and
// counts as they are. The state numbers are those QueueState casts to, 0 queued, 1 running, 2
// failed, 3 done. The triggers keep state_count in step with item inside the same transaction, so
// counting never scans the items; an update that leaves the state alone is skipped by the WHEN
// clause. WAL lets a reader go on while a writer commits.
constexpr char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS side("
    "  id INTEGER PRIMARY KEY, profile_name TEXT NOT NULL, profile_text BLOB NOT NULL,"
    "  label TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS item("
    "  id INTEGER PRIMARY KEY,"
    "  position INTEGER NOT NULL,"
    "  state INTEGER NOT NULL CHECK(state BETWEEN 0 AND 3),"
    "  direction INTEGER NOT NULL CHECK(direction BETWEEN 0 AND 3),"
    "  source INTEGER NOT NULL REFERENCES side(id),"
    "  source_directory TEXT NOT NULL, source_name TEXT NOT NULL,"
    "  destination INTEGER NOT NULL REFERENCES side(id),"
    "  destination_directory TEXT NOT NULL, destination_name TEXT NOT NULL,"
    "  size INTEGER NOT NULL,"
    "  bytes_done INTEGER NOT NULL DEFAULT 0,"
    "  reason TEXT NOT NULL DEFAULT '',"
    "  attempt_reply INTEGER, attempt_flags INTEGER, attempt_source_size INTEGER,"
    "  attempt_source_time INTEGER, attempt_name TEXT, temporary_file TEXT,"
    "  segments TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS item_order ON item(state, position);"
    "CREATE TABLE IF NOT EXISTS state_count("
    "  state INTEGER PRIMARY KEY, count INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO state_count VALUES (0, 0), (1, 0), (2, 0), (3, 0);"
    "CREATE TRIGGER IF NOT EXISTS item_added AFTER INSERT ON item BEGIN"
    "  UPDATE state_count SET count = count + 1 WHERE state = new.state; END;"
    "CREATE TRIGGER IF NOT EXISTS item_removed AFTER DELETE ON item BEGIN"
    "  UPDATE state_count SET count = count - 1 WHERE state = old.state; END;"
    "CREATE TRIGGER IF NOT EXISTS item_changed AFTER UPDATE OF state ON item"
    "  WHEN old.state <> new.state BEGIN"
    "  UPDATE state_count SET count = count - 1 WHERE state = old.state;"
    "  UPDATE state_count SET count = count + 1 WHERE state = new.state; END;"
    "CREATE TABLE IF NOT EXISTS setting(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The order here is the order of ItemColumn, which readRow() uses as column indexes. A column
// added, moved or dropped has to change in both, or values land in the wrong fields without an
// error from SQLite.
#define TARN_ITEM_COLUMNS                                                                          \
    "id, position, state, direction, source, source_directory, source_name, destination, "         \
    "destination_directory, destination_name, size, bytes_done, reason, attempt_reply, "           \
    "attempt_flags, attempt_source_size, attempt_source_time, attempt_name, temporary_file, "      \
    "segments"

// Indexes into a row selected with TARN_ITEM_COLUMNS, counted from 0 as SQLite counts result
// columns; bound parameters count from 1 instead.
enum ItemColumn {
    ColId,
    ColPosition,
    ColState,
    ColDirection,
    ColSource,
    ColSourceDirectory,
    ColSourceName,
    ColDestination,
    ColDestinationDirectory,
    ColDestinationName,
    ColSize,
    ColBytesDone,
    ColReason,
    ColAttemptReply,
    ColAttemptFlags,
    ColAttemptSourceSize,
    ColAttemptSourceTime,
    ColAttemptName,
    ColTemporaryFile,
    ColSegments,
};

// The item of a row, its sides' ids in sourceSide and destinationSide.
// False for a row no item can have come from (a code no state has).
bool readRow(const SqlStatement& s, QueueItem& item, std::int64_t& sourceSide,
             std::int64_t& destinationSide) {
    // Both codes are checked before anything is written to item, so a refused row leaves it
    // untouched. readItem() turns the refusal into an error, while QueueReader::page() skips the
    // row.
    const auto state = queueStateOf(s.integerAt(ColState));
    const auto direction = transferDirectionOf(s.integerAt(ColDirection));
    if (!state || !direction)
        return false;
    item.id = s.integerAt(ColId);
    item.position = s.integerAt(ColPosition);
    item.state = *state;
    item.direction = *direction;
    sourceSide = s.integerAt(ColSource);
    item.source.directory = s.textAt(ColSourceDirectory);
    item.source.name = s.textAt(ColSourceName);
    destinationSide = s.integerAt(ColDestination);
    item.destination.directory = s.textAt(ColDestinationDirectory);
    item.destination.name = s.textAt(ColDestinationName);
    item.size = s.integerAt(ColSize);
    item.bytesDone = s.integerAt(ColBytesDone);
    item.reason = s.textAt(ColReason);
    item.temporaryFile = s.textAt(ColTemporaryFile);
    // attempt_reply alone tells whether an attempt was recorded. Clearing that one column is
    // enough to forget the attempt, and transit() relies on this when an item finishes: the other
    // attempt columns may keep old values that are not read.
    if (!s.nullAt(ColAttemptReply)) {
        FileAttempt a;
        a.reply = static_cast<int>(s.integerAt(ColAttemptReply));
        const std::int64_t flags = s.integerAt(ColAttemptFlags);
        a.append = (flags & kAttemptAppend) != 0;
        a.direct = (flags & kAttemptDirect) != 0;
        a.opened = (flags & kAttemptOpened) != 0;
        a.sourceSize = s.integerAt(ColAttemptSourceSize);
        a.sourceTime = s.integerAt(ColAttemptSourceTime);
        a.name = s.textAt(ColAttemptName);
        item.attempt = std::move(a);
    }
    // An item without segments has the empty text here, the column's default. The ranges are
    // parsed last because a failure has to undo bytesDone, attempt and temporaryFile, which were
    // filled above.
    if (auto segments = rangesFromText(s.textAt(ColSegments))) {
        item.segments = std::move(*segments);
    } else {
        // Damaged: what arrived is not known, so the file starts over
        // rather than take a hole for data.
        item.segments.clear();
        item.bytesDone = 0;
        item.attempt.reset();
        item.temporaryFile.clear();
    }
    return true;
}

// The states an event applies to, as an SQL list: "(0,2,3)".
std::string statesFor(QueueEvent event) {
    // The list is pasted into SQL text rather than bound, which works because it is made of enum
    // numbers alone. With transitions from states 2 and 3 the text grows "(2", "(2,3", and gets
    // its closing bracket at the end.
    std::string list;
    for (const QueueTransition& t : kQueueTransitions) {
        if (t.event != event)
            continue;
        list += list.empty() ? "(" : ",";
        list += std::to_string(static_cast<int>(t.from));
    }
    // An event without transitions gives a list that matches no row, since the table's CHECK keeps
    // states within 0 to 3. An empty "()" would not say so as plainly, and a missing clause would
    // match all states.
    return list.empty() ? "(-1)" : list + ")";
}

// "removed", "retried", ...: what an item cannot be.
const char* participle(QueueEvent event) {
    switch (event) {
    case QueueEvent::Start:
        return "started";
    case QueueEvent::Finish:
        return "finished";
    case QueueEvent::Fail:
        return "marked failed";
    case QueueEvent::Stop:
        return "stopped";
    case QueueEvent::Retry:
        return "retried";
    case QueueEvent::Remove:
        return "removed";
    case QueueEvent::MoveUp:
        return "moved up";
    case QueueEvent::MoveDown:
        return "moved down";
    }
    return "changed";
}

// Why an item in state cannot take an event: "it is running".
const char* statePhrase(QueueState state) {
    switch (state) {
    case QueueState::Queued:
        return "it is queued";
    case QueueState::Running:
        return "it is running";
    case QueueState::Failed:
        return "it has failed";
    case QueueState::Done:
        return "it is done";
    }
    return "it is in no known state";
}

std::string inQuotes(const std::string& name) {
    return "\"" + name + "\"";
}

// Compares just what a side row holds. Directory and name are columns of the item, so files from
// different folders of one connection share a side.
bool sameProfile(const QueueSide& a, const QueueSide& b) {
    return a.profileName == b.profileName && a.profileText == b.profileText && a.label == b.label;
}

// The key of sides_, built from the same three fields sameProfile() compares; a field added to the
// side table belongs in both. It contains the profile text in the clear and stays in memory, while
// the file gets the enciphered form.
std::string sideKey(const QueueSide& side) {
    return side.profileName + '\n' + side.profileText + '\n' + side.label;
}

// A read of several statements that sees one state of the file; ended
// (never committing anything) when it goes.
class ReadTransaction {
public:
    // A plain BEGIN takes no lock yet: the snapshot starts with the first SELECT after it. When
    // BEGIN fails, the reads still work, but each then sees the file as it is at that moment, and
    // the destructor has nothing to end.
    explicit ReadTransaction(sqlite3* db) : db_(db) {
        began_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ReadTransaction() {
        if (began_)
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    // A copy would end the same transaction a second time.
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* db_;
    bool began_ = false;
};

// On failure db is null again, so the owner's destructor has nothing to close and a later open can
// try once more. On success the caller owns the handle.
StoreResult openDatabase(const std::filesystem::path& file, int flags, sqlite3*& db) {
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return StoreResult::success();
    }
    // SQLite usually hands out a handle even when opening fails, to carry the error message, and
    // that handle must be closed too. It is null only when memory ran out. The message is copied
    // first because closing frees it.
    const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    db = nullptr;
    return StoreResult::failure("The transfer queue " + file.string() +
                                " could not be opened: " + why);
}

} // namespace

// ---- TransferQueue ----

TransferQueue::~TransferQueue() {
    // Closing a null handle does nothing, so a queue that was never opened, or failed to open,
    // needs no check.
    sqlite3_close(db_);
}

std::filesystem::path TransferQueue::fileIn(const std::filesystem::path& dataDirectory) {
    return dataDirectory / kQueueFileName;
}

// Builds the message from the connection's last error, so it has to be called before another
// statement runs on db_. The transaction bodies return its result before transaction() rolls back,
// which keeps the original cause in the text.
StoreResult TransferQueue::failure(const std::string& doing) {
    return StoreResult::failure("The transfer queue " + file_.string() + " could not be " + doing +
                                ": " + sqlite3_errmsg(db_));
}

// Takes a text of one or several statements, as kSchema is, and stops at the first that fails; the
// ones before it stay done unless a transaction surrounds them.
StoreResult TransferQueue::execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return StoreResult::success();
    // The message is memory of SQLite's, so it is copied before sqlite3_free(), which accepts
    // null.
    const std::string why = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return StoreResult::failure("The transfer queue " + file_.string() +
                                " could not be written: " + why);
}

// Runs body between BEGIN and COMMIT; a failure from body or from COMMIT rolls everything back and
// is returned. The caller holds mutex_ already, and changed() is called under it too, after the
// commit, so whoever is told can read the new state from the file. Only the file is rolled back: a
// caller that changed nextPosition_ or sides_ has to restore them itself.
StoreResult TransferQueue::transaction(const std::function<StoreResult()>& body) {
    if (!db_)
        return StoreResult::failure("The transfer queue is not open.");
    // IMMEDIATE takes the write lock at once. The bodies read before they write, and a lock first
    // asked for at the write could be refused when another connection had written in between; here
    // the wait, bounded by the busy timeout, comes before anything was read.
    if (StoreResult r = execute("BEGIN IMMEDIATE"); !r)
        return r;
    StoreResult result = body();
    if (result) {
        if (StoreResult r = execute("COMMIT"); !r) {
            (void)execute("ROLLBACK");
            return r;
        }
        changed();
        return result;
    }
    (void)execute("ROLLBACK");
    return result;
}

// Opens or creates the file and loads the fields that mirror it. The order matters: file_ and key_
// are set before the first step that can fail or decipher, the schema exists before it is queried,
// and interrupted items are requeued before takeNext() can look for work.
StoreResult TransferQueue::open(const std::filesystem::path& file, const FileKey& key) {
    std::lock_guard lock(mutex_);
    if (db_)
        return StoreResult::failure("The transfer queue " + file_.string() + " is already open.");
    file_ = file;
    key_ = key;
    if (!file.parent_path().empty() && !makeDirectories(file.parent_path(), true))
        return StoreResult::failure("The transfer queue's folder " + file.parent_path().string() +
                                    " could not be made.");
    if (StoreResult r = openDatabase(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db_); !r)
        return r;
    ::chmod(file.c_str(), 0600);
    if (StoreResult r = execute(kSchema); !r)
        return r;
    // A process that ended (or was killed) while items ran left them
    // running: they wait again, keeping what they moved.
    if (StoreResult r = execute("UPDATE item SET state = 0 WHERE state = 1"); !r)
        return r;
    {
        SqlStatement s(db_, "SELECT value FROM setting WHERE key = ?");
        if (!s)
            return failure("read");
        s.text(1, kPausedKey);
        // paused_ is a copy of the setting so that takeNext() can answer without a query while the
        // queue is paused.
        paused_ = s.step() == SQLITE_ROW && s.textAt(0) == "1";
    }
    {
        // New items go behind all others whatever their state, so the maximum is taken over the
        // whole table. An empty table gives 0 and the first position is 1; with a highest position
        // of 41 the next item gets 42.
        SqlStatement s(db_, "SELECT coalesce(max(position), 0) FROM item");
        if (!s || s.step() != SQLITE_ROW)
            return failure("read");
        nextPosition_ = s.integerAt(0) + 1;
    }
    // The known sides are keyed by their deciphered text, so that sideId() recognises a side added
    // in an earlier run and does not write its profile a second time.
    SqlStatement s(db_, "SELECT id, profile_name, profile_text, label FROM side");
    if (!s)
        return failure("read");
    while (s.step() == SQLITE_ROW) {
        QueueSide side;
        side.profileName = s.textAt(1);
        side.profileText = decipherText(s.textAt(2), kQueueProfileMagic, key_);
        side.label = s.textAt(3);
        sides_.emplace(sideKey(side), s.integerAt(0));
    }
    changed();
    return StoreResult::success();
}

// Finds the row of a side or inserts it. It must run inside a transaction, and the caller has to
// put sides_ back if that transaction fails: an id left in the map after a rollback would name a
// row that does not exist. add() does so.
StoreResult TransferQueue::sideId(const QueueSide& side, std::int64_t& id) {
    const std::string key = sideKey(side);
    if (const auto it = sides_.find(key); it != sides_.end()) {
        id = it->second;
        return StoreResult::success();
    }
    // An empty profile text is stored as an empty value without enciphering it, and readItem()
    // tests for that before it deciphers. A text that cannot be enciphered stops the whole add, so
    // it is never written in the clear.
    std::string enciphered;
    if (!side.profileText.empty()) {
        auto e = encipherText(side.profileText, kQueueProfileMagic, key_);
        if (!e)
            return StoreResult::failure("The profile of " + side.label +
                                        " could not be enciphered for the transfer queue.");
        enciphered = std::move(*e);
    }
    SqlStatement s(db_, "INSERT INTO side(profile_name, profile_text, label) VALUES (?, ?, ?)");
    if (!s)
        return failure("written");
    s.text(1, side.profileName);
    s.blob(2, enciphered);
    s.text(3, side.label);
    if (s.step() != SQLITE_DONE)
        return failure("written");
    id = sqlite3_last_insert_rowid(db_);
    sides_.emplace(key, id);
    return StoreResult::success();
}

// Adds all items or none. The caller's items get their id, position and state only after the
// commit, so after a failure they are as they were passed in. Only direction, both sides and the
// size are written; progress, reason and attempt start from the column defaults.
StoreResult TransferQueue::add(std::vector<QueueItem>& items) {
    std::lock_guard lock(mutex_);
    // The transaction counts in a local variable and nextPosition_ moves on after the commit, so a
    // failed add leaves no trace in it. sides_ is changed by sideId() during the loop, hence the
    // copy.
    const std::int64_t firstPosition = nextPosition_;
    const auto sidesBefore = sides_;
    std::vector<std::int64_t> ids;
    ids.reserve(items.size());
    StoreResult result = transaction([&]() -> StoreResult {
        SqlStatement s(db_, "INSERT INTO item(position, state, direction, source, "
                            "source_directory, source_name, destination, destination_directory, "
                            "destination_name, size) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!s)
            return failure("written");
        std::int64_t position = firstPosition;
        // The items of one copy share their sides: looked up once.
        const QueueItem* previous = nullptr;
        std::int64_t source = 0;
        std::int64_t destination = 0;
        for (const QueueItem& item : items) {
            // When an item has the same side as the one before it, the id found then is still in
            // source or destination and is used again. A list that alternates between sides is
            // stored just as correctly, with a map lookup for each change.
            if (!previous || !sameProfile(item.source, previous->source)) {
                if (StoreResult r = sideId(item.source, source); !r)
                    return r;
            }
            if (!previous || !sameProfile(item.destination, previous->destination)) {
                if (StoreResult r = sideId(item.destination, destination); !r)
                    return r;
            }
            previous = &item;
            s.number(1, position++);
            s.number(2, static_cast<std::int64_t>(item.direction));
            s.number(3, source);
            s.text(4, item.source.directory);
            s.text(5, item.source.name);
            s.number(6, destination);
            s.text(7, item.destination.directory);
            s.text(8, item.destination.name);
            s.number(9, item.size);
            const int rc = s.step();
            // The statement is prepared once and run for each item; SQLite refuses new parameters
            // until it is reset, so this comes before the result is looked at.
            s.reset();
            if (rc != SQLITE_DONE)
                return failure("written");
            ids.push_back(sqlite3_last_insert_rowid(db_));
        }
        return StoreResult::success();
    });
    if (!result) {
        // The rows of sides made in the transaction went with it.
        sides_ = sidesBefore;
        return result;
    }
    // With nextPosition_ at 7 and three items, the rows got 7, 8 and 9, and the next add starts at
    // 10. An empty list changes nothing here.
    nextPosition_ = firstPosition + static_cast<std::int64_t>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].id = ids[i];
        items[i].position = firstPosition + static_cast<std::int64_t>(i);
        items[i].state = QueueState::Queued;
    }
    return result;
}

// An id without a row is no error: the call succeeds and state is empty, which callers test
// separately from the result. In that case name is left as it was; it may be null when the caller
// has no use for it.
StoreResult TransferQueue::stateOf(std::int64_t id, std::optional<QueueState>& state,
                                   std::string* name) {
    SqlStatement s(db_, "SELECT state, destination_name FROM item WHERE id = ?");
    if (!s)
        return failure("read");
    s.number(1, id);
    const int rc = s.step();
    // DONE on the first step means that no row has this id. Any other code but ROW is a real read
    // error and must not pass for a missing item.
    if (rc == SQLITE_DONE) {
        state.reset();
        return StoreResult::success();
    }
    if (rc != SQLITE_ROW)
        return failure("read");
    state = queueStateOf(s.integerAt(0));
    if (name)
        *name = s.textAt(1);
    return StoreResult::success();
}

// Applies one event to one item. The allowed states are part of the statement itself, so check and
// change are one step. Needs a transaction around it; retry() also restores nextPosition_ when a
// later item fails. The parameters are ?1 the id, ?2 the new state, and ?3 the reason for Fail or
// the position for Retry.
StoreResult TransferQueue::transit(std::int64_t id, QueueEvent event, const std::string& reason) {
    // The table names one target per event whatever the state it leaves.
    std::optional<QueueState> to;
    for (const QueueTransition& t : kQueueTransitions) {
        if (t.event == event)
            to = t.to;
    }
    const std::string allowed = statesFor(event);
    std::string sql;
    // An event without a target state takes the item out of the queue, so its row is deleted. The
    // item_removed trigger corrects the count.
    if (!to) {
        sql = "DELETE FROM item WHERE id = ?1 AND state IN " + allowed;
    } else {
        sql = "UPDATE item SET state = ?2";
        if (event == QueueEvent::Fail)
            sql += ", reason = ?3";
        if (event == QueueEvent::Retry)
            sql += ", reason = '', position = ?3";
        // The size may be negative when it is not known, so the larger value is kept: 900 of 1000
        // bytes becomes 1000, while 500 bytes with size -1 stays 500. Segments, attempt and
        // temporary file only serve to resume, which a finished item no longer does.
        if (event == QueueEvent::Finish)
            sql += ", bytes_done = max(bytes_done, size), segments = '', attempt_reply = NULL, "
                   "temporary_file = NULL";
        sql += " WHERE id = ?1 AND state IN " + allowed;
    }
    // Only the parameters that the chosen text contains are bound below, under the same conditions
    // that built it; the two have to change together.
    SqlStatement s(db_, sql.c_str());
    if (!s)
        return failure("written");
    s.number(1, id);
    if (to)
        s.number(2, static_cast<std::int64_t>(*to));
    if (event == QueueEvent::Fail)
        s.text(3, reason);
    if (event == QueueEvent::Retry)
        s.number(3, nextPosition_);
    if (s.step() != SQLITE_DONE)
        return failure("written");
    // The id is the primary key, so the count is 1 or 0. SQLite leaves out the rows that triggers
    // changed, so the updates of state_count do not disturb the test.
    if (sqlite3_changes(db_) == 1) {
        if (event == QueueEvent::Retry)
            ++nextPosition_;
        return StoreResult::success();
    }
    // Nothing matched: either the item is gone or its state does not allow the event. The second
    // query only finds out which, for the message; the transaction keeps the answer consistent
    // with the update that failed to match.
    std::optional<QueueState> now;
    std::string name;
    if (StoreResult r = stateOf(id, now, &name); !r)
        return r;
    if (!now)
        return StoreResult::failure("The item is no longer in the transfer queue.");
    return StoreResult::failure(inQuotes(name) + " cannot be " + participle(event) + ": " +
                                statePhrase(*now) + ".");
}

// Picks the queued item with the lowest position, marks it running and returns it in full. While
// paused or with nothing queued it succeeds with taken empty, so callers test both the result and
// taken. Selecting and starting share one transaction, so two callers cannot get the same item.
StoreResult TransferQueue::takeNext(std::optional<QueueItem>& taken) {
    std::lock_guard lock(mutex_);
    taken.reset();
    if (paused_)
        return StoreResult::success();
    return transaction([&]() -> StoreResult {
        SqlStatement s(db_, "SELECT id FROM item WHERE state = 0 ORDER BY position LIMIT 1");
        if (!s)
            return failure("read");
        const int rc = s.step();
        if (rc == SQLITE_DONE)
            return StoreResult::success();
        if (rc != SQLITE_ROW)
            return failure("read");
        const std::int64_t id = s.integerAt(0);
        // Started before it is read, so the item handed out already says Running. If reading it
        // fails, the rollback puts it back to queued.
        if (StoreResult r = transit(id, QueueEvent::Start); !r)
            return r;
        return readItem(id, taken);
    });
}

// Starts a particular item wherever it stands in the order. Unlike takeNext(), it does not look at
// paused_.
StoreResult TransferQueue::start(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return transaction([&] { return transit(id, QueueEvent::Start); });
}

StoreResult TransferQueue::finish(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return transaction([&] { return transit(id, QueueEvent::Finish); });
}

StoreResult TransferQueue::fail(std::int64_t id, const std::string& reason) {
    std::lock_guard lock(mutex_);
    return transaction([&] { return transit(id, QueueEvent::Fail, reason); });
}

// Leaves progress, segments and attempt as they are, since transit() sets nothing but the state
// for this event; a later start can go on from them.
StoreResult TransferQueue::stop(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return transaction([&] { return transit(id, QueueEvent::Stop); });
}

// Guards the calls that record progress. It is called inside their transaction, so the item cannot
// be removed or change state between this check and the update that follows.
StoreResult TransferQueue::requireRunning(std::int64_t id) {
    std::optional<QueueState> state;
    std::string name;
    if (StoreResult r = stateOf(id, state, &name); !r)
        return r;
    if (!state)
        return StoreResult::failure("The item is no longer in the transfer queue.");
    if (*state != QueueState::Running)
        return StoreResult::failure(inQuotes(name) + " is not running: " + statePhrase(*state) +
                                    ".");
    return StoreResult::success();
}

// Replaces the count, it does not add to it: 300 and then 500 leaves 500. addSegment() overwrites
// the same column with the sum of the ranges it holds.
StoreResult TransferQueue::setProgress(std::int64_t id, std::int64_t bytesDone) {
    std::lock_guard lock(mutex_);
    return transaction([&]() -> StoreResult {
        if (StoreResult r = requireRunning(id); !r)
            return r;
        SqlStatement s(db_, "UPDATE item SET bytes_done = ? WHERE id = ?");
        s.number(1, bytesDone);
        s.number(2, id);
        return s && s.step() == SQLITE_DONE ? StoreResult::success() : failure("written");
    });
}

// Records a piece that has arrived of a file whose parts may come out of order. The stored ranges
// are read, extended and written back in one transaction, so pieces reported at the same time by
// several threads are not lost.
StoreResult TransferQueue::addSegment(std::int64_t id, ByteRange segment) {
    std::lock_guard lock(mutex_);
    return transaction([&]() -> StoreResult {
        if (StoreResult r = requireRunning(id); !r)
            return r;
        std::optional<QueueItem> item;
        if (StoreResult r = readItem(id, item); !r)
            return r;
        if (!item)
            return StoreResult::failure("The item is no longer in the transfer queue.");
        // Ranges are half open, so end equal to begin is empty and refused. For a size of 100 the
        // range 60 to 100 is accepted and 60 to 101 is not; with a negative size, not known, the
        // upper bound is not checked.
        if (segment.begin < 0 || segment.end <= segment.begin ||
            (item->size >= 0 && segment.end > item->size))
            return StoreResult::failure(inQuotes(item->destination.name) +
                                        ": a segment outside the file cannot be kept.");
        addRange(item->segments, segment);
        // bytes_done is computed anew from the ranges held, so it counts bytes and not how far
        // into the file they reach: 0 to 40 and 60 to 100 give 80.
        std::int64_t covered = 0;
        for (const ByteRange& r : item->segments)
            covered += r.end - r.begin;
        SqlStatement s(db_, "UPDATE item SET segments = ?, bytes_done = ? WHERE id = ?");
        s.text(1, rangesText(item->segments));
        s.number(2, covered);
        s.number(3, id);
        return s && s.step() == SQLITE_DONE ? StoreResult::success() : failure("written");
    });
}

// Stores what a later run needs to resume the file. Writing attempt_reply makes the attempt count
// as present when the row is read, so the columns are written together, by one statement, and not
// one at a time.
StoreResult TransferQueue::setAttempt(std::int64_t id, const FileAttempt& attempt,
                                      const std::string& temporaryFile) {
    std::lock_guard lock(mutex_);
    return transaction([&]() -> StoreResult {
        if (StoreResult r = requireRunning(id); !r)
            return r;
        SqlStatement s(db_, "UPDATE item SET attempt_reply = ?, attempt_flags = ?, "
                            "attempt_source_size = ?, attempt_source_time = ?, attempt_name = ?, "
                            "temporary_file = ? WHERE id = ?");
        s.number(1, attempt.reply);
        s.number(2, (attempt.append ? kAttemptAppend : 0) | (attempt.direct ? kAttemptDirect : 0) |
                        (attempt.opened ? kAttemptOpened : 0));
        s.number(3, attempt.sourceSize);
        s.number(4, attempt.sourceTime);
        s.text(5, attempt.name);
        s.text(6, temporaryFile);
        s.number(7, id);
        return s && s.step() == SQLITE_DONE ? StoreResult::success() : failure("written");
    });
}

// Forgets what was moved while the item goes on running. bytes_done, segments and the attempt go
// together: segments left behind would be read as data already there, and would count again at the
// next addSegment().
StoreResult TransferQueue::startOver(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return transaction([&]() -> StoreResult {
        if (StoreResult r = requireRunning(id); !r)
            return r;
        SqlStatement s(db_, "UPDATE item SET bytes_done = 0, segments = '', attempt_reply = NULL, "
                            "attempt_flags = NULL, attempt_source_size = NULL, "
                            "attempt_source_time = NULL, attempt_name = NULL, "
                            "temporary_file = NULL WHERE id = ?");
        s.number(1, id);
        return s && s.step() == SQLITE_DONE ? StoreResult::success() : failure("written");
    });
}

// Puts the given items at the end of the queue, all or none: one that cannot be retried undoes the
// others. The order of ids does not matter, their old positions decide.
StoreResult TransferQueue::retry(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mutex_);
    const std::int64_t positionBefore = nextPosition_;
    StoreResult result = transaction([&]() -> StoreResult {
        // In the order they had among themselves.
        std::vector<std::pair<std::int64_t, std::int64_t>> byPosition;
        SqlStatement s(db_, "SELECT position FROM item WHERE id = ?");
        if (!s)
            return failure("read");
        for (const std::int64_t id : ids) {
            s.number(1, id);
            const int rc = s.step();
            // An id without a row gets 0, below any real position, so it sorts to the front and
            // transit() then fails with the message that the item is gone.
            byPosition.emplace_back(rc == SQLITE_ROW ? s.integerAt(0) : 0, id);
            s.reset();
        }
        // Items at positions 8 and 3 are taken as 3, 8; with nextPosition_ at 20 the one from 3
        // gets 20 and the one from 8 gets 21.
        std::sort(byPosition.begin(), byPosition.end());
        for (const auto& [position, id] : byPosition) {
            if (StoreResult r = transit(id, QueueEvent::Retry); !r)
                return r;
        }
        return StoreResult::success();
    });
    // transit() raised nextPosition_ for each item it requeued, and the rollback did not undo
    // that.
    if (!result)
        nextPosition_ = positionBefore;
    return result;
}

// The same as retry() for all failed items, but in one statement, so a long list needs no query
// per item. Failed items at 3, 5 and 9 with nextPosition_ at 20 are numbered 0, 1, 2 and get 20,
// 21 and 22.
StoreResult TransferQueue::retryAllFailed() {
    std::lock_guard lock(mutex_);
    std::int64_t moved = 0;
    StoreResult result = transaction([&]() -> StoreResult {
        SqlStatement s(db_, "UPDATE item SET state = 0, reason = '', position = ?1 + r.n FROM "
                            "(SELECT id, row_number() OVER (ORDER BY position) - 1 AS n "
                            " FROM item WHERE state = 2) AS r WHERE item.id = r.id");
        if (!s)
            return failure("written");
        s.number(1, nextPosition_);
        if (s.step() != SQLITE_DONE)
            return failure("written");
        moved = sqlite3_changes(db_);
        return StoreResult::success();
    });
    // sqlite3_changes() gave the number of items moved, three in that example, so the next
    // position is 23. It is added after the commit, so a failure needs no undoing here.
    if (result)
        nextPosition_ += moved;
    return result;
}

// Removes what can be removed and leaves running items alone. A failure therefore does not mean
// that nothing happened: when the message is about running items, the others are gone and
// committed. A database error undoes all of it.
StoreResult TransferQueue::remove(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> running;
    StoreResult result = transaction([&]() -> StoreResult {
        for (const std::int64_t id : ids) {
            std::optional<QueueState> state;
            std::string name;
            if (StoreResult r = stateOf(id, state, &name); !r)
                return r;
            if (!state)
                continue; // already gone: what the user wanted
            // Asked here rather than left to transit(), whose failure would end the transaction
            // and bring back the items already deleted. An id given twice is harmless, as the
            // second lookup finds no row.
            if (!findTransition(*state, QueueEvent::Remove)) {
                running.push_back(name);
                continue;
            }
            if (StoreResult r = transit(id, QueueEvent::Remove); !r)
                return r;
        }
        return StoreResult::success();
    });
    if (!result || running.empty())
        return result;
    if (running.size() == 1)
        return StoreResult::failure(inQuotes(running.front()) +
                                    " is running and stays in the queue until it stops.");
    return StoreResult::failure(std::to_string(running.size()) +
                                " running items stay in the queue until they stop.");
}

// Moves each chosen item one place among the queued ones by swapping positions with its neighbour.
// No new positions are made, so nextPosition_ stays. As in remove(), a refusal is reported after
// the other items were moved and committed; only the first refused item is named.
StoreResult TransferQueue::move(const std::vector<std::int64_t>& ids, bool up) {
    std::lock_guard lock(mutex_);
    const QueueEvent event = up ? QueueEvent::MoveUp : QueueEvent::MoveDown;
    std::string refused;
    StoreResult result = transaction([&]() -> StoreResult {
        SqlStatement at(db_, "SELECT position, state, destination_name FROM item WHERE id = ?");
        // Items in other states keep positions in between, so the neighbour is the nearest queued
        // row and not position plus or minus one: with queued items at 2 and 6, the one at 6 moves
        // up by taking 2.
        SqlStatement neighbour(
            db_, up ? "SELECT id, position FROM item WHERE state = 0 AND position < ? "
                      "ORDER BY position DESC LIMIT 1"
                    : "SELECT id, position FROM item WHERE state = 0 AND position > ? "
                      "ORDER BY position LIMIT 1");
        SqlStatement place(db_, "UPDATE item SET position = ? WHERE id = ?");
        if (!at || !neighbour || !place)
            return failure("written");
        std::vector<std::pair<std::int64_t, std::int64_t>> chosen; // position, id
        for (const std::int64_t id : ids) {
            // Unknown ids are passed over without a message. The name has to be read from the row
            // before the reset, which ends access to its columns.
            at.number(1, id);
            if (at.step() == SQLITE_ROW) {
                const auto state = queueStateOf(at.integerAt(1));
                if (state && findTransition(*state, event))
                    chosen.emplace_back(at.integerAt(0), id);
                else if (state && refused.empty())
                    refused = inQuotes(at.textAt(2)) + " cannot be " + participle(event) + ": " +
                              statePhrase(*state) + ", and only queued items have an order.";
            }
            at.reset();
        }
        // The first to move is the one nearest the way it moves; one whose
        // neighbour is chosen too could not move, so it stays with it.
        std::sort(chosen.begin(), chosen.end());
        if (!up)
            std::reverse(chosen.begin(), chosen.end());
        std::set<std::int64_t> chosenIds;
        for (const auto& c : chosen)
            chosenIds.insert(c.second);
        // The positions noted in chosen stay valid through the loop, since only an unchosen item
        // is ever swapped with. Moving up B and C of A1 B2 C3: B swaps with A, giving B1 A2, then
        // C finds A at 2 and swaps, giving B1 C2 A3. Moving up A and B changes nothing, as A has
        // no neighbour and B's is chosen.
        for (const auto& [position, id] : chosen) {
            neighbour.number(1, position);
            const int rc = neighbour.step();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                return failure("read");
            const bool found = rc == SQLITE_ROW;
            const std::int64_t otherId = found ? neighbour.integerAt(0) : 0;
            const std::int64_t otherPosition = found ? neighbour.integerAt(1) : 0;
            // The neighbour's values were copied out above; the reset also ends the read before
            // the rows it looks at are updated.
            neighbour.reset();
            if (!found || chosenIds.contains(otherId))
                continue;
            // The swap: the chosen item takes the other's position and the other takes the old
            // one. Both rows briefly hold the same position, which works because the index on it
            // is not unique; other connections see only the committed result.
            for (const auto& [p, i] :
                 {std::pair{otherPosition, id}, std::pair{position, otherId}}) {
                place.number(1, p);
                place.number(2, i);
                const int done = place.step();
                place.reset();
                if (done != SQLITE_DONE)
                    return failure("written");
            }
        }
        return StoreResult::success();
    });
    if (result && !refused.empty())
        return StoreResult::failure(refused);
    return result;
}

// The setting is stored first and paused_ follows after the commit, so memory and file agree when
// the write fails. Pausing only keeps takeNext() from handing out items; running ones go on.
StoreResult TransferQueue::setPaused(bool paused) {
    std::lock_guard lock(mutex_);
    StoreResult result = transaction([&]() -> StoreResult {
        SqlStatement s(db_, "INSERT OR REPLACE INTO setting(key, value) VALUES (?, ?)");
        if (!s)
            return failure("written");
        s.text(1, kPausedKey);
        s.text(2, paused ? "1" : "0");
        return s.step() == SQLITE_DONE ? StoreResult::success() : failure("written");
    });
    if (result)
        paused_ = paused;
    return result;
}

// Reads one item with both its sides, profiles deciphered. It takes no lock, so the transaction
// bodies can call it while mutex_ is held; item() is the locking way in. A missing id succeeds
// with out empty.
StoreResult TransferQueue::readItem(std::int64_t id, std::optional<QueueItem>& out) {
    out.reset();
    SqlStatement s(db_, "SELECT " TARN_ITEM_COLUMNS " FROM item WHERE id = ?");
    if (!s)
        return failure("read");
    s.number(1, id);
    const int rc = s.step();
    if (rc == SQLITE_DONE)
        return StoreResult::success();
    if (rc != SQLITE_ROW)
        return failure("read");
    QueueItem item;
    std::int64_t sides[2] = {};
    if (!readRow(s, item, sides[0], sides[1]))
        return StoreResult::failure("The transfer queue " + file_.string() +
                                    " holds a damaged item.");
    SqlStatement side(db_, "SELECT profile_name, profile_text, label FROM side WHERE id = ?");
    if (!side)
        return failure("read");
    // One statement serves both sides, even when they are the same row. The comparison of
    // addresses tells which id belongs to the side being filled.
    for (QueueSide* q : {&item.source, &item.destination}) {
        side.number(1, q == &item.source ? sides[0] : sides[1]);
        if (side.step() == SQLITE_ROW) {
            q->profileName = side.textAt(0);
            const std::string enciphered = side.textAt(1);
            if (!enciphered.empty())
                q->profileText = decipherText(enciphered, kQueueProfileMagic, key_);
            q->label = side.textAt(2);
        }
        side.reset();
    }
    // Set only at the end, so a failure on the way leaves out empty and not half filled.
    out = std::move(item);
    return StoreResult::success();
}

StoreResult TransferQueue::item(std::int64_t id, std::optional<QueueItem>& out) {
    std::lock_guard lock(mutex_);
    if (!db_)
        return StoreResult::failure("The transfer queue is not open.");
    return readItem(id, out);
}

// Reads the four rows the triggers keep, so the cost does not grow with the queue. The counts are
// zero when the call fails before reading.
StoreResult TransferQueue::counts(QueueCounts& out) {
    std::lock_guard lock(mutex_);
    out.fill(0);
    if (!db_)
        return StoreResult::failure("The transfer queue is not open.");
    SqlStatement s(db_, "SELECT state, count FROM state_count");
    if (!s)
        return failure("read");
    while (s.step() == SQLITE_ROW) {
        if (const auto state = queueStateOf(s.integerAt(0)))
            out[static_cast<std::size_t>(*state)] = s.integerAt(1);
    }
    return StoreResult::success();
}

// ---- QueueReader ----

QueueReader::~QueueReader() {
    // The reader owns a connection of its own, separate from the one TransferQueue holds.
    sqlite3_close(db_);
}

StoreResult QueueReader::failure(const std::string& doing) {
    return StoreResult::failure(std::string("The transfer queue could not be ") + doing + ": " +
                                sqlite3_errmsg(db_));
}

// Without the CREATE flag a missing file is an error here, and no empty queue is made. The
// connection is opened for writing because SQLite's WAL mode has readers use a shared index file
// as well; query_only then refuses statements that would change the data.
StoreResult QueueReader::open(const std::filesystem::path& file) {
    if (db_)
        return StoreResult::failure("The transfer queue " + file.string() + " is already open.");
    if (StoreResult r = openDatabase(file, SQLITE_OPEN_READWRITE, db_); !r)
        return r;
    if (sqlite3_exec(db_, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK)
        return failure("opened");
    return StoreResult::success();
}

StoreResult QueueReader::counts(QueueCounts& out) {
    out.fill(0);
    if (!db_)
        return StoreResult::failure("The transfer queue is not open.");
    SqlStatement s(db_, "SELECT state, count FROM state_count");
    if (!s)
        return failure("read");
    // The last code is kept to tell the end of the rows from an error in the middle, which would
    // otherwise pass for a complete count.
    int rc = SQLITE_ROW;
    while ((rc = s.step()) == SQLITE_ROW) {
        if (const auto state = queueStateOf(s.integerAt(0)))
            out[static_cast<std::size_t>(*state)] = s.integerAt(1);
    }
    return rc == SQLITE_DONE ? StoreResult::success() : failure("read");
}

// Looked up once per side and kept for the reader's life, so a page of items with the same sides
// costs two queries at most. The map is changed without a lock, so one reader must not be used by
// two threads at once. A side that is not found gets an empty label, which is kept as well.
const std::string& QueueReader::label(std::int64_t side) {
    if (const auto it = labels_.find(side); it != labels_.end())
        return it->second;
    std::string text;
    SqlStatement s(db_, "SELECT label FROM side WHERE id = ?");
    if (s) {
        s.number(1, side);
        if (s.step() == SQLITE_ROW)
            text = s.textAt(0);
    }
    return labels_.emplace(side, std::move(text)).first->second;
}

// Reads rows offset to offset + limit of one state in queue order. total should be the number of
// items in that state, as counts() gives it; it serves to count from the nearer end, and 0 means
// counting from the front. Items come with labels but without profiles, which a list has no need
// to decipher.
StoreResult QueueReader::page(QueueState state, std::int64_t offset, int limit, std::int64_t total,
                              std::vector<QueueItem>& out) {
    out.clear();
    if (!db_)
        return StoreResult::failure("The transfer queue is not open.");
    if (offset < 0 || limit <= 0)
        return StoreResult::success();
    // From the end, the page's last row is total - offset - limit rows in.
    const bool fromEnd = total > 0 && offset > total / 2;
    // With total 1000, offset 900 and limit 50, counting from the end skips 50 rows instead of 900
    // and takes 50. For the short last page at offset 980 the skip would be -30 and becomes 0, and
    // 20 rows are taken, so rows of the page before do not slip in.
    const std::int64_t skip = fromEnd ? std::max<std::int64_t>(total - offset - limit, 0) : offset;
    const std::int64_t take = fromEnd ? std::min<std::int64_t>(limit, total - offset) : limit;
    // An offset at or past total ends here with an empty page, not as an error.
    if (take <= 0)
        return StoreResult::success();
    // The page's first row (its last, from the end) found in the index
    // alone, then the page read from there: skipping rows in the index
    // costs half what skipping them in the table does. Both read one
    // state of the file, whatever a writer does between them.
    ReadTransaction snapshot(db_);
    std::int64_t anchor = 0;
    {
        SqlStatement find(db_, fromEnd ? "SELECT position FROM item WHERE state = ? "
                                         "ORDER BY position DESC LIMIT 1 OFFSET ?"
                                       : "SELECT position FROM item WHERE state = ? "
                                         "ORDER BY position LIMIT 1 OFFSET ?");
        if (!find)
            return failure("read");
        find.number(1, static_cast<std::int64_t>(state));
        find.number(2, skip);
        const int rc = find.step();
        // Fewer rows than skipped: the page lies beyond the end, for instance because items left
        // this state since total was read. It stays empty.
        if (rc == SQLITE_DONE)
            return StoreResult::success();
        if (rc != SQLITE_ROW)
            return failure("read");
        // Positions are distinct, as new and retried items get fresh ones and move() swaps them,
        // so the anchor names exactly one row. The comparison below includes it.
        anchor = find.integerAt(0);
    }
    SqlStatement s(db_, fromEnd ? "SELECT " TARN_ITEM_COLUMNS " FROM item WHERE state = ? "
                                  "AND position <= ? ORDER BY position DESC LIMIT ?"
                                : "SELECT " TARN_ITEM_COLUMNS " FROM item WHERE state = ? "
                                  "AND position >= ? ORDER BY position LIMIT ?");
    if (!s)
        return failure("read");
    s.number(1, static_cast<std::int64_t>(state));
    s.number(2, anchor);
    s.number(3, take);
    int rc = SQLITE_ROW;
    while ((rc = s.step()) == SQLITE_ROW) {
        QueueItem item;
        std::int64_t source = 0;
        std::int64_t destination = 0;
        // A row that cannot be read is left out, so one bad item does not hide the rest; the page
        // may then hold fewer items than were asked for.
        if (!readRow(s, item, source, destination))
            continue;
        item.source.label = label(source);
        item.destination.label = label(destination);
        out.push_back(std::move(item));
    }
    if (rc != SQLITE_DONE)
        return failure("read");
    // Rows counted from the end arrive last first, and are turned round so that both ways give the
    // same order.
    if (fromEnd)
        std::reverse(out.begin(), out.end());
    return StoreResult::success();
}

} // namespace tarn
