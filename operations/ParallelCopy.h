#pragma once

// A copy of a tree spread over several connections per side. The run's own
// connections walk the tree, making each directory before its files are
// handed out, and then copy files too; each further worker copies the files
// handed out on connections of its own, made from the record's profiles,
// with a run of its own (its done events and the record its steps note
// their reasons in) that the run's stop also stops. Each file is copied as
// on one connection: the file-exists policy (one question at a time, the
// replies shared), temporary names, retries after a reconnect of the
// worker's own connections, the failed entries with their reasons.

#include "operations/Engine.h"

#include <string>
#include <vector>

namespace tarn {

class OperationExecutor;

namespace engine {

// An entry of the run's start directories, with its name on the destination.
struct StartEntry {
    FileDetails entry;
    std::string destinationName;
};

struct ParallelCopy {
    OperationExecutor& executor;
    OperationRun& run;
    // The run's own sides, logged in.
    CConnection& source;
    CConnection& destination;
    // Connections per side, the run's own included.
    int connections = 1;
    int retryLimit = 0;
    std::string sourceDir;
    std::string destinationDir;
    // The listing of destinationDir.
    const Listing& destinationListing;
};

// BLOCKING. Done when every entry was copied or skipped on purpose; Refused
// when the endpoints refused some, each noted with its reason, and the rest
// were done; Failed when the copy broke off: what was not done is noted and
// the reason is the record's last error.
Outcome copyInParallel(const ParallelCopy& copy, const std::vector<StartEntry>& entries);

// The connections per side a Copy of the record may use (see
// Schedule::parallel), from 1 to keys::kMaxParallelTransfers.
int parallelConnections(const Schedule& record);

} // namespace engine
} // namespace tarn
