#pragma once

// Two-way synchronization of entries of two start directories and
// everything under them, in three steps: both trees are walked into a plan
// (copy →, copy ←, delete on a side, make a directory, conflict), the plan
// is checked against the bound on deletions (and shown to the user when the
// record asks for it), then carried out.
//
// Decisions come from the state both sides agreed on after the last run
// (SyncState): an entry the state holds is deleted on one side only when
// the other side no longer has it and this side still lists it as agreed;
// changed on both sides it is a conflict that keeps both versions; new on
// either side it is copied. An entry the state does not hold (nothing was
// agreed on it yet) is decided by its times, and a first run (no state at
// all) deletes only entries the run names, on the destination.
//
// After a copy in either direction both files get one stamp time, the same
// for the whole run and earlier than its start; the state takes the sizes
// and times each side then lists, entry by entry as they complete.

#include "operations/Engine.h"
#include "operations/SyncState.h"
#include "operations/UserRequest.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarn::engine {

enum class SyncAction {
    None,                         // in step
    CopyToDestination,            // file
    CopyToSource,                 // file
    DeleteOnSource,               // file
    DeleteOnDestination,          // file
    MakeDirectoryOnDestination,   // then its entries
    MakeDirectoryOnSource,        // then its entries
    RemoveDirectoryOnSource,      // with everything in it
    RemoveDirectoryOnDestination, // with everything in it
    Descend,                      // a directory on both sides: its entries
    Conflict,                     // changed on both sides, or of two kinds
};

// The times a decision compares, in seconds.
struct SyncClock {
    std::int64_t tolerance = 0;
    // The last successful synchronization; 0: never.
    std::int64_t lastSync = 0;
    // Added to each side's listed times before they are compared.
    std::int64_t sourceOffset = 0;
    std::int64_t destinationOffset = 0;
};

// The time rules for an entry the state does not hold: what to do with an
// entry listed on the source (or not: null) and on the destination (or
// not). An index below kFirstFileIndex marks a directory.
SyncAction decideSync(const FileDetails* source, const FileDetails* destination,
                      const SyncClock& clock);

// Whether a side's listed time still is the one the state recorded, at the
// precision of the listing: a listing that turned a date's "HH:MM" into its
// year (after six months) shows the same day at midnight.
bool sameListedTime(std::int64_t listed, std::int64_t recorded);

// A short text for an action: "copy →", "copy ←", "delete",
// "make directory", "remove directory", "conflict"; empty for the others.
const char* syncActionText(SyncAction action);

// One action of a plan.
struct SyncStep {
    SyncAction action = SyncAction::None;
    // Below the two start directories, "/" between components.
    std::string path;
    // The directories (normalised) that hold the entry on each side.
    std::string sourceDir;
    std::string destinationDir;
    std::string name;
    // The entry as each side listed it; index 0 and an empty name: not
    // there.
    FileDetails source;
    FileDetails destination;
    bool directory = false;
    // The step carried out first (a directory it makes), or -1.
    int parent = -1;
    // Entries a deletion removes (a directory counts with what it holds).
    std::size_t deletes = 0;
    // A conflict that cannot be resolved by keeping both (two kinds, or
    // names that differ only in case on a side that does not tell them
    // apart): reported, nothing done.
    std::string unresolved;
    // A conflict's version that keeps the name: the newer one, or the one
    // a broken-off copy came from (the other may be part of that copy).
    enum class Keep { Newer, Source, Destination } keep = Keep::Newer;
    bool hasSource() const { return !source.name.empty(); }
    bool hasDestination() const { return !destination.name.empty(); }
};

struct SyncPlan {
    std::vector<SyncStep> steps;
    // Entries in step: the state takes them as listed, without an action.
    std::vector<std::pair<std::string, SyncStateEntry>> agreed;
    // Agreed entries gone from both sides: the state forgets them.
    std::vector<std::string> forgotten;
    // Why parts of the trees were not synchronized (a directory that could
    // not be listed or entered, entries a listing left out). The run does
    // not end as a success when there are any.
    std::vector<std::string> problems;
    std::size_t deletesOnSource = 0;
    std::size_t deletesOnDestination = 0;

    // What the front end shows.
    std::vector<SyncPlanItem> items() const;
};

struct SyncJob {
    SyncJob(OperationRun& run, CConnection& source, CConnection& destination)
        : forward{run, source, destination}, backward{run, destination, source} {}

    // Copies from source to destination and back.
    CopyJob forward;
    CopyJob backward;
    SyncClock clock;
    // The time both files of a copy get (before each side's offset).
    std::int64_t stamp = 0;
    // The agreed state, read and written by the run; never null when a
    // plan is made or carried out.
    SyncState* state = nullptr;
    // A run stops before deleting more than this percentage of the entries
    // a side held at the last agreed state (and more than 10); 100 or more
    // sets no bound.
    int maxDeletePercent = 50;
};

// Walks the named entries of the two start directories (normalised) into
// plan. Failed when a listing got no answer after the retries; a directory
// that refused to be listed or entered is a problem of the plan, and
// nothing under it is planned.
Outcome planSync(SyncJob& job, const std::string& sourceDir, const std::string& destinationDir,
                 const std::vector<std::string>& names, SyncPlan& plan);

// Why the plan may not run: it deletes more than the job's bound allows.
// Empty when it may.
std::string deletionBoundExceeded(const SyncJob& job, const SyncPlan& plan);

// Carries out the steps whose flag in ticked is true (all when ticked is
// empty), recording each completed entry in the job's state; a step whose
// parent was not carried out is skipped. Failed when a step failed after
// the retries (the run stops there), Refused when one was refused or the
// plan has problems (the run went on).
Outcome carryOut(SyncJob& job, const SyncPlan& plan, const std::vector<bool>& ticked = {});

// Plans, checks the bound, asks the front end about the plan when the
// record's reviewSync is set, and carries out what stays ticked.
Outcome synchronize(SyncJob& job, const std::string& sourceDir, const std::string& destinationDir,
                    const std::vector<std::string>& names);

// The name the older version of a file changed on both sides gets:
// "report.txt" gives "report.conflict-20261218-031500.txt".
std::string conflictName(const std::string& name, std::int64_t time);

} // namespace tarn::engine
