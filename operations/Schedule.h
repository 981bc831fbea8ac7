#pragma once

// The operation record: what an operation does (its kind, its two sides,
// its entries and the settings of its kind) and how its run stands. The
// record is a listener of the connections it uses: their events signal the
// record's two done events, on which the worker waits after each command it
// issues.

#include "core/Connection.h"
#include "core/FileDetails.h"
#include "core/Lockable.h"
#include "core/Notifier.h"
#include "core/RefCounter.h"
#include "dates/OleDateTimeEx.h"
#include "operations/OperationDescription.h"
#include "operations/UserRequest.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

class Schedule;

// An entry a run did not finish, and why.
struct FailedEntry {
    FileDetails entry;
    // The name it was to have on the destination (a copy).
    std::string destinationName;
    EntryPlace place;
    std::string reason;
};

// Status texts the worker sets at its end.
namespace statustext {
inline constexpr char kOk[] = "OK";
inline constexpr char kFinishedOk[] = "Finished OK";
inline constexpr char kFailed[] = "Failed";
inline constexpr char kCancelled[] = "Cancelled";
} // namespace statustext

// Where a record reports while it runs: the windows that lent their
// connections and the scheduler's list of running operations. Every call
// comes from the worker or a connection's thread and must return at once
// (post to the front end's own thread; never wait for it).
class OperationFrontEnd : public XRefCounter {
public:
    // The operation starts (true) or has handed its connections back (false).
    virtual void lockViews(Schedule&, bool /*locked*/) {}
    virtual void currentFile(Schedule&, const std::string& /*path*/) {}
    virtual void totalSize(Schedule&, std::int64_t) {}
    // Where in the file the transfer starts: past 0 when it resumes. The
    // bytes done that follow count from the file's start, so a rate counts
    // only what came after this offset.
    virtual void transferStartsAt(Schedule&, std::int64_t) {}
    virtual void bytesDone(Schedule&, std::int64_t) {}
    // A protocol line of one of the record's connections.
    virtual void logLine(Schedule&, CConnection&, Direction, const std::string&) {}
    // A line of the engine's own: a skipped entry, a retry, a failure.
    virtual void engineLine(Schedule&, const std::string&) {}
    // A question for the user. Answer it (now or later, from any thread) or
    // cancel it; the worker waits until then. Unless overridden nobody
    // answers and the system default applies.
    virtual void ask(Schedule&, const Ref<UserRequest>& request) { request->cancel(); }
    // A search found entry in directory (which ends with "/").
    virtual void found(Schedule&, const std::string& /*directory*/, const FileDetails& /*entry*/) {}
    // The run is over: lastStatus holds the outcome, the connections are
    // back with their owners.
    virtual void ended(Schedule&) {}
    // The worker made this connection from the record's profile and has
    // not connected it yet: the front end may set how it answers the
    // connection's own questions (host keys).
    virtual void connectionMade(Schedule&, CConnection&) {}
};

// The record of one operation: its description (the base, which does not
// change while it runs), the connections it uses and how its last run
// stands. The run itself (its worker, done events and stop flag) is an
// OperationRun.
class Schedule : public XRefCounter, public CLockable, public OperationDescription {
public:
    explicit Schedule(OperationKind kind);
    explicit Schedule(OperationDescription description);
    ~Schedule() override;

    // The kind's display name; "Unknown" for a code no kind has.
    static const char* kindName(int kind) { return tarn::kindName(operationKindOf(kind)); }
    static const char* kindName(OperationKind kind) { return tarn::kindName(kind); }
    // A copy of the description, taken under the lock.
    OperationDescription description() const;

    // The two sides, each held with one reference.
    void setSourceConnection(Ref<CConnection> connection);
    void setDestinationConnection(Ref<CConnection> connection);
    Ref<CConnection> sourceConnection() const;
    Ref<CConnection> destinationConnection() const;

    // The entries, keyed by their index (directories first).
    std::size_t fileCount() const;
    void addFile(const FileDetails& entry);
    void removeFile(std::uint32_t key);
    bool getFile(std::uint32_t key, FileDetails& out) const;
    std::map<std::uint32_t, FileDetails> filesCopy() const;
    // The name an entry gets on the destination when it differs from its
    // own (a copy to a new name); empty when it keeps its name.
    void setDestinationName(std::uint32_t key, std::string name);
    std::string destinationName(std::uint32_t key) const;
    // Where an entry lies when not in the run's own folders.
    std::optional<EntryPlace> placeOf(std::uint32_t key) const;
    // Adds entries of other folders (an earlier run's failed entries), each
    // under a key of its own, with their places and destination names.
    void addPlaced(const std::vector<FailedEntry>& entries);

    std::string lastStatus() const;
    // A connection reported a failure: its text becomes the last error,
    // and the status until the run is over.
    void noteConnectionError(int code, const std::string& text);
    void setLastStatus(std::string text);
    // The reason of the last failure the operation met (a connection's
    // error text or the engine's own), empty when none.
    std::string lastError() const;
    // The engine's own reasons have code 0.
    void setLastError(std::string text);
    // The code a connection's error event gave with lastError (a server's
    // reply code, a system error number), 0 when none.
    int lastErrorCode() const;

    // Entries the listings of a run left out, by side and directory: a
    // directory listed again counts once. The first note of a directory is
    // logged. Cleared, with the failed entries, when a run starts.
    void noteLeftOut(bool source, const std::string& directory, const ListingLeftOut& leftOut);
    std::size_t leftOutIn(bool source, const std::string& directory) const;
    // In the directories of a side below start (a tree walk's directories:
    // not start itself, whose listing only picks the entries to run on).
    std::size_t leftOutBelow(bool source, const std::string& start) const;
    void clearLeftOut();

    // The entries this run did not finish, in the order met. A retry that
    // goes over a part again takes back what its failed attempt noted: it
    // truncates to the count taken before (failedMark).
    void noteFailed(FailedEntry failed);
    std::size_t failedMark() const;
    void dropFailedFrom(std::size_t mark);
    std::vector<FailedEntry> failedEntries() const;

    void setFrontEnd(Ref<OperationFrontEnd> frontEnd);
    Ref<OperationFrontEnd> frontEnd() const;

    // A line of the engine's own on the record's log.
    void log(const std::string& text);

    // Whether the worker may run: it is not running and there is something
    // to run it on.
    bool canStart() const;

    // Given by whoever starts the record: the key of the windows' messages
    // and rows.
    std::uint32_t id = 0;

    // --- Run-time state. ---
    // Identities of the windows that show the two sides; equal values mean
    // one window shows both, and progress is then reported once.
    std::intptr_t sourceFrame = -1;
    std::intptr_t destinationFrame = 0;
    // The connections are borrowed from windows: the user is asked about
    // existing files, and the connections go back when the run ends.
    bool interactive = false;
    // The run is over (or was stopped and its connections aborted).
    std::atomic<bool> finished{false};

private:
    Ref<CConnection> source_;                    // guarded by the lock
    Ref<CConnection> destination_;               // guarded by the lock
    Ref<OperationFrontEnd> frontEnd_;            // guarded by the lock
    std::string lastStatus_ = statustext::kOk;   // guarded by the lock
    std::string lastError_;                      // guarded by the lock
    int lastErrorCode_ = 0;                      // guarded by the lock
    std::map<std::string, std::size_t> leftOut_; // guarded by the lock
    std::vector<FailedEntry> failed_entries_;    // guarded by the lock
};

} // namespace tarn
