#pragma once

// Two-way synchronization of one entry and everything under it. Each file
// and directory is decided from the two listings, the modification times
// (each side's corrected by its connection's time offset), a tolerance and
// the time of the last successful synchronization; the decision is then
// carried out (or, in a dry run, only reported).
//
// After a copy in either direction both files get one stamp time, the same
// for the whole run and earlier than its start, which the run also records
// as its last synchronization: the stamp never lies after it, so a file
// deleted on one side afterwards is deleted on the other side too, and a
// file changed during the run is still newer than it on the next run.

#include "operations/Engine.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tarn::engine {

enum class SyncAction {
    None,                         // in step
    CopyToDestination,            // file
    CopyToSource,                 // file
    DeleteOnSource,               // file
    DeleteOnDestination,          // file
    MakeDirectoryOnDestination,   // then its entries
    MakeDirectoryOnSource,        // then its entries
    RemoveDirectoryOnSource,      // one level: it must be empty
    RemoveDirectoryOnDestination, // one level: it must be empty
    Descend,                      // a directory on both sides: its entries
    Conflict,                     // a file on one side, a directory on the other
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

// What to do with an entry listed on the source (or not: null) and on the
// destination (or not). An index below kFirstFileIndex marks a directory.
SyncAction decideSync(const FileDetails* source, const FileDetails* destination,
                      const SyncClock& clock);

// A short text for an action: "copy →", "copy ←", "delete",
// "make directory", "remove directory"; empty for the others.
const char* syncActionText(SyncAction action);

struct SyncJob {
    SyncJob(Schedule& record, CConnection& source, CConnection& destination)
        : forward{record, source, destination}, backward{record, destination, source} {}

    // Copies from source to destination and back.
    CopyJob forward;
    CopyJob backward;
    SyncClock clock;
    // The time both files of a copy get (before each side's offset).
    std::int64_t stamp = 0;
    // Only report what would be done: nothing is changed on either side.
    bool dryRun = false;
    // Told of every action decided (relative path below the two start
    // directories, with a "/" between components).
    std::function<void(SyncAction, const std::string& relativePath)> onAction;
};

// Synchronizes the entry name of sourceDir with the one of destinationDir
// (both normalised); the listings are those of the two directories.
// relative is the entry's directory below the start directories ("" at
// the top).
Outcome synchronizeEntry(SyncJob& job, const std::string& sourceDir,
                         const std::string& destinationDir, const std::string& name,
                         const Listing& sourceListing, const Listing& destinationListing,
                         const std::string& relative = {}, int depth = 0);

} // namespace tarn::engine
