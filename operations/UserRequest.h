#pragma once

// Questions an operation asks its front end. The worker makes a request,
// hands it to the front end (which must return at once), and waits, paused,
// until the front end answers it from whatever thread it likes, or until the
// operation is stopped, which cancels the request. Host-key and certificate
// questions are further kinds of the same record.

#include "core/Lockable.h"
#include "core/RefCounter.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarn {

// File-exists replies: the command numbers of the question's buttons, also
// stored in records, drop zones and the system key "default_action".
inline constexpr int kReplyAppend = 32774;
inline constexpr int kReplySkip = 32775;
inline constexpr int kReplyOverwrite = 32776;
inline constexpr int kReplyNone = 61222;
// Replies the question offers beyond those three. They answer one run
// only: a record, a drop zone or "default_action" never holds them (a
// reader that meets a value it does not know takes it for Overwrite).
// Overwrite when the source's modification time is later than the
// destination's; skip when it is not, or when either time is unknown.
inline constexpr int kReplyOverwriteIfNewer = 32777;
// Overwrite when the two sizes differ; skip when they are equal.
inline constexpr int kReplyOverwriteIfSizeDiffers = 32778;
// Write the new file beside the existing one, under the first free name
// "name (1).ext", "name (2).ext", ... (see renamedName).
inline constexpr int kReplyRename = 32779;

// Overwrite if newer's test, on two known times (seconds since 1970): the
// source is later. A time on a whole minute may be one a listing cut to
// minutes, so then both are compared in whole minutes: a file is never
// taken for newer by seconds the other side's listing does not show.
bool sourceIsNewer(std::int64_t sourceTime, std::int64_t destinationTime);

// Whether a reply may be written into a stored record: Append, Overwrite,
// Skip or none.
bool isStoredReply(int reply);
// Whether the question may answer with reply: a stored one but none, or
// one of the replies for this run only.
bool isFileExistsReply(int reply);

// The name with " (n)" put before its extension: "a.txt" gives "a (1).txt",
// "a" gives "a (1)". A leading dot does not start an extension (".bashrc"
// gives ".bashrc (1)"), and ".tar" before a last extension belongs to it
// ("a.tar.gz" gives "a (1).tar.gz").
std::string renamedName(const std::string& name, int n);

class UserRequest : public XRefCounter {
public:
    enum class Kind { FileExists, SyncPlan };

    explicit UserRequest(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }

    // True once answered or cancelled. Safe from any thread.
    bool isDone() const;
    // Ends the request without an answer (the operation stops).
    void cancel();
    bool cancelled() const;

    // BLOCKING until answered or cancelled, or timeoutMs passed (negative:
    // no limit); true when it is done.
    [[nodiscard]] bool wait(int timeoutMs);

protected:
    // Marks the request done and wakes the waiting worker; write stores the
    // answer's fields under mutex_ first. Nothing happens when it is done.
    template <class Write> void finish(bool cancelled, Write&& write) {
        std::lock_guard lock(mutex_);
        if (done_flag_)
            return;
        write();
        done_flag_ = true;
        cancelled_ = cancelled;
        done_.notify_all();
    }

    mutable std::mutex mutex_;

private:
    const Kind kind_;
    std::condition_variable done_;
    bool done_flag_ = false;
    bool cancelled_ = false;
};

// What the question about an existing file tells: both files as the two
// sides give them now, and where the existing one is.
struct FileExistsFacts {
    // The destination file.
    std::string path;
    // Bytes; -1 when not known.
    std::int64_t sourceSize = -1;
    std::int64_t destinationSize = -1;
    // Modification times, seconds since 1970 UTC (the connections' time
    // offsets applied); 0 when not known.
    std::int64_t sourceTime = 0;
    std::int64_t destinationTime = 0;
    // The destination is a server (else the local disk), and so is the
    // source.
    bool destinationRemote = true;
    bool sourceRemote = false;
    // The destination server's name, when it is one.
    std::string destinationHost;
};

// "The destination file exists: append, overwrite, skip, ...?"
class FileExistsRequest : public UserRequest {
public:
    explicit FileExistsRequest(FileExistsFacts facts);

    const FileExistsFacts& facts() const { return facts_; }
    const std::string& path() const { return facts_.path; }
    std::int64_t sourceSize() const { return facts_.sourceSize; }
    std::int64_t destinationSize() const { return facts_.destinationSize; }

    // The front end's answer: one of isFileExistsReply (anything else
    // counts as no reply), and whether to use it for every further
    // existing file of this operation. A second answer is ignored.
    void answer(int reply, bool remember);

    int reply() const;
    bool remember() const;

private:
    const FileExistsFacts facts_;
    int reply_ = kReplyNone; // guarded by mutex_
    bool remember_ = false;  // guarded by mutex_
};

// "Run this synchronization?": the plan of a synchronization, each action
// on one entry, for the user to untick what should not happen. An unticked
// action is not carried out and leaves that entry's agreed state as it was,
// so the next run proposes it again. Cancelling runs nothing.
enum class SyncPlanAction {
    CopyToDestination, // "copy →"
    CopyToSource,      // "copy ←"
    DeleteOnSource,    // "delete" (a file, or a directory with everything in it)
    DeleteOnDestination,
    MakeDirectoryOnSource, // "make directory"
    MakeDirectoryOnDestination,
    Conflict, // "conflict": both kept, the older under a conflict name
};

struct SyncPlanItem {
    SyncPlanAction action = SyncPlanAction::CopyToDestination;
    // Below the two start directories, "/" between components.
    std::string path;
    bool directory = false;
    // -1 when the side does not hold the entry (or the size is not known);
    // times in seconds since the epoch, 0 when not known.
    std::int64_t sourceSize = -1;
    std::int64_t destinationSize = -1;
    std::int64_t sourceTime = 0;
    std::int64_t destinationTime = 0;
    // The action deletes something on one side: shown marked.
    bool deletes = false;
};

class SyncPlanRequest : public UserRequest {
public:
    explicit SyncPlanRequest(std::vector<SyncPlanItem> items);

    const std::vector<SyncPlanItem>& items() const { return items_; }

    // The front end's answer: one flag per item, in the items' order, true
    // for the ones that stay ticked (missing flags count as unticked). A
    // second answer is ignored.
    void answer(std::vector<bool> ticked);

    // The answer; empty until answered.
    std::vector<bool> ticked() const;

private:
    const std::vector<SyncPlanItem> items_;
    std::vector<bool> ticked_; // guarded by mutex_
};

// The short text of an action: "copy →", "copy ←", "delete",
// "make directory", "conflict".
const char* syncPlanActionText(SyncPlanAction action);

} // namespace tarn
