#pragma once

// What an operation does, apart from how it runs: its kind, its two sides,
// its entries and the settings of its kind. One value type serves the
// schedule store, the dialogs, tarn-cli and the engine; it is copied whole,
// never field by field.

#include "core/FileDetails.h"
#include "operations/UserRequest.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarn {

// The codes are those of the schedule file.
enum class OperationKind : std::int32_t {
    Copy = 0,
    Synch = 1,
    Remove = 2,
    Rename = 3,
    Search = 4,
    Chmod = 5,
    // A record read from a file before its content is known, or a code no
    // kind has.
    Unread = 6,
};

// The kind of a stored code: Unread for any code outside 0 to 5.
OperationKind operationKindOf(std::int64_t code);
// "Copy", "Synch", "Remove", "Rename", "Search", "Chmod" or "Unknown".
const char* kindName(OperationKind kind);

// Whether a schedule runs only when started by the user or also when its
// pattern says; the codes are those of the schedule file.
enum class RecurrenceMode : std::int32_t { Manual = 0, Recurring = 1 };

// What a copy of one file began with, kept until it is done so that a retry
// goes on from there instead of deciding afresh.
struct FileAttempt {
    // The file-exists reply taken (Overwrite for a file that was not there).
    int reply = kReplyOverwrite;
    // Appending to the existing file, as the user asked.
    bool append = false;
    // Written under the real name, not a temporary one.
    bool direct = false;
    // The file written to was created or emptied by this copy (its open
    // began): what it holds is this source's.
    bool opened = false;
    // The source as listed when the writing began.
    std::int64_t sourceSize = 0;
    std::int64_t sourceTime = 0;
    // The name written under, when the reply Rename picked one; empty: the
    // destination's own name.
    std::string name;
};

// Where an entry lies when not in the folders the run starts in: the
// entries an earlier run did not finish, the files a search found.
// Directories end with "/".
struct EntryPlace {
    std::string sourceDirectory;
    // Empty: the run's destination folder.
    std::string destinationDirectory;
    // How an earlier copy of this file broke off, so that it goes on from
    // there.
    std::optional<FileAttempt> attempt;
};

struct OperationDescription {
    OperationKind kind = OperationKind::Unread;
    // The profiles of the two sides in their text form, from which a run
    // makes its connections when it is given none; empty when a side has
    // none or a window lends its connection.
    std::string sourceProfile;
    std::string destinationProfile;
    // The servers' display names ("local" for the local file system).
    std::string sourceLabel;
    std::string destinationLabel;
    std::string name;
    // The directories the sides start in.
    std::string sourceDirectory;
    std::string destinationDirectory;
    // Synch: the tolerance of time differences, in minutes (not stored),
    // and when the last successful run ended (seconds since 1970; 0 never).
    int syncTolerance = 0;
    std::int64_t lastSyncTime = 0;
    // Search: what the last run counted, when it began, and how deep it
    // goes (0 unlimited, 1 the start directory only).
    std::uint32_t filesChecked = 0;
    std::uint32_t directoriesChecked = 0;
    std::int64_t searchStartTime = 0;
    int searchDepth = 0;
    // The entries, keyed by their index (directories first). Rename keeps
    // the new name in link_target, Chmod the mode text; Search keeps its
    // expression, start directory and result file under keys 0, 1 and 2.
    std::map<std::uint32_t, FileDetails> files;
    // Copy: the name an entry (by key) gets at the destination when it is
    // not its own (a copy "as" a new name, as cp -r makes it).
    std::map<std::uint32_t, std::string> destinationNames;
    // Where an entry lies when not in the start directories (not stored).
    std::map<std::uint32_t, EntryPlace> places;
    // Copy: an existing destination file gets defaultAction without a
    // question (kReplySkip, kReplyAppend, kReplyOverwrite; kReplyNone for
    // none).
    bool useDefaultAction = false;
    int defaultAction = kReplyNone;
    // System commands run when the operation finishes OK or fails.
    std::string successCommand;
    std::string failureCommand;
    // Chmod: also every entry inside a directory (not stored).
    bool recursive = false;
    // Synch: after planning, the plan goes to the front end as a
    // SyncPlanRequest and only the ticked actions run (not stored).
    bool reviewSync = false;
    // Synch: the file holding the state both sides agreed on, per entry;
    // empty: the run keeps none and decides by times alone (not stored in
    // the schedule file; the schedule store and the windows set it).
    std::string syncStateFile;
    // Synch: a run that would delete more than this percentage of a side's
    // agreed entries (and more than 10) stops before deleting; 100 or more
    // lifts the bound; negative: the system key sync_max_delete (not
    // stored).
    int maxDeletePercent = -1;

    // What a run changes of its description and later runs go on from:
    // the synchronization's time and the search's counts.
    void takeOutcomeOf(const OperationDescription& run);
};

} // namespace tarn
