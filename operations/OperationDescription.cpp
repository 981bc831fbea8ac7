/*
 * Maps stored integers to operation kinds and kinds to text, and carries a run's results over into
 * another description.
 */
#include "operations/OperationDescription.h"

namespace tarn {

OperationKind operationKindOf(std::int64_t code) {
    // The bound is checked on the 64-bit value before the cast narrows it: 4294967296 gives
    // Unread, where a bare cast would wrap to 0, Copy.
    return code >= 0 && code <= static_cast<std::int64_t>(OperationKind::Chmod)
               ? static_cast<OperationKind>(code)
               : OperationKind::Unread;
}

const char* kindName(OperationKind kind) {
    switch (kind) {
    case OperationKind::Copy:
        return "Copy";
    case OperationKind::Synch:
        return "Synch";
    case OperationKind::Remove:
        return "Remove";
    case OperationKind::Rename:
        return "Rename";
    case OperationKind::Search:
        return "Search";
    case OperationKind::Chmod:
        return "Chmod";
    case OperationKind::Unread:
        break;
    }
    // Reached by Unread and by any value cast from outside the enumerators.
    return "Unknown";
}

void OperationDescription::takeOutcomeOf(const OperationDescription& run) {
    // Entries, directories and settings keep this object's values.
    lastSyncTime = run.lastSyncTime;
    filesChecked = run.filesChecked;
    directoriesChecked = run.directoriesChecked;
    searchStartTime = run.searchStartTime;
}

} // namespace tarn
