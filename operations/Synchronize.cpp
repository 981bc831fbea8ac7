#include "operations/Synchronize.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn::engine {
namespace {

void note(Schedule& record, const std::string& text) {
    record.setLastError(text);
    record.log(text);
}

void showCurrent(Schedule& record, const std::string& path) {
    if (const Ref<OperationFrontEnd> f = record.frontEnd())
        f->currentFile(record, path);
}

CConnection& connectionOf(SyncJob& job, Side side) {
    return side == Side::Source ? job.forward.source : job.forward.destination;
}

// Runs a command of the directory dir on one side: enters dir, then starts
// the command, which names its entry relative to dir.
Outcome inDirectory(SyncJob& job, Side side, const std::string& dir, const std::string& what,
                    const std::function<bool(CConnection&)>& start, int timeoutMs) {
    Schedule& record = job.forward.record;
    CConnection& c = connectionOf(job, side);
    if (const Outcome o = runCommand(
            record, side, [&] { return c.ChangeDirectory(dir); }, kCommandWaitMs,
            "Entering " + dir);
        o != Outcome::Done)
        return o;
    // A refusal's text is the record's lastError and is on the log.
    return runCommand(
        record, side, [&] { return start(c); }, timeoutMs, what);
}

// Sets a file's modification time. Refused when the endpoint cannot set
// times or refused this one; Failed when it gave no answer.
Outcome setTime(SyncJob& job, Side side, const std::string& path, std::int64_t time) {
    Schedule& record = job.forward.record;
    CConnection& c = connectionOf(job, side);
    if (!c.isRemote()) {
        // The local connection sets it inside the call, without events.
        if (c.SetFileTime(path, time))
            return Outcome::Done;
        record.log("The time of " + path + " could not be set");
        return Outcome::Refused;
    }
    const std::string before = record.lastError();
    const Outcome o = runCommand(
        record, side, [&] { return c.SetFileTime(path, time); }, kCommandWaitMs,
        "Setting the time of " + path);
    if (o == Outcome::Refused) {
        record.log("The time of " + path + " could not be set: " + record.lastError());
        // Not a failure of the entry.
        record.setLastError(before);
    }
    return o;
}

// Gives the two files of a copy one time: the run's stamp, written to each
// side less its offset, so that both compare equal. When one side cannot
// set times, the other gets the time the first one lists.
Outcome stampBoth(SyncJob& job, const std::string& sourceDir, const std::string& destinationDir,
                  const std::string& name) {
    const SyncClock& clock = job.clock;
    const std::string sourcePath = sourceDir + name;
    const std::string destinationPath = destinationDir + name;
    const Outcome s = setTime(job, Side::Source, sourcePath, job.stamp - clock.sourceOffset);
    if (s == Outcome::Failed)
        return s;
    const Outcome d =
        setTime(job, Side::Destination, destinationPath, job.stamp - clock.destinationOffset);
    if (d == Outcome::Failed || (s == Outcome::Refused) == (d == Outcome::Refused))
        return d == Outcome::Failed ? d : Outcome::Done;
    // One side keeps the time it gave the file: read it and give it to the
    // other side.
    const Side fixed = s == Outcome::Refused ? Side::Source : Side::Destination;
    const Side other = fixed == Side::Source ? Side::Destination : Side::Source;
    Listing listing;
    if (const Outcome o =
            listDirectory(job.forward.record, fixed, connectionOf(job, fixed),
                          fixed == Side::Source ? sourceDir : destinationDir, listing);
        o != Outcome::Done)
        return o == Outcome::Failed ? o : Outcome::Done;
    const FileDetails* entry = findEntry(listing, name);
    if (!entry || entry->modified == 0)
        return Outcome::Done;
    const std::int64_t fixedOffset =
        fixed == Side::Source ? clock.sourceOffset : clock.destinationOffset;
    const std::int64_t otherOffset =
        other == Side::Source ? clock.sourceOffset : clock.destinationOffset;
    const Outcome o = setTime(job, other, other == Side::Source ? sourcePath : destinationPath,
                              entry->modified + fixedOffset - otherOffset);
    return o == Outcome::Failed ? o : Outcome::Done;
}

Outcome copyAndStamp(SyncJob& job, bool forward, const std::string& sourceDir,
                     const std::string& destinationDir, const FileDetails& entry,
                     const Listing& targetListing) {
    CopyJob& copy = forward ? job.forward : job.backward;
    // Never a resume: the file on the other side is another version, and
    // a tail written after it would join two versions into one file.
    const Outcome o =
        copyEntry(copy, forward ? sourceDir : destinationDir, forward ? destinationDir : sourceDir,
                  entry, entry.name, targetListing, 0, kReplyOverwrite);
    if (o != Outcome::Done)
        return o;
    return stampBoth(job, sourceDir, destinationDir, entry.name);
}

// The entries of a listing by name, without "." and "..".
std::unordered_map<std::string_view, const FileDetails*> byName(const Listing& listing) {
    std::unordered_map<std::string_view, const FileDetails*> out;
    out.reserve(listing.size());
    for (const auto& [index, entry] : listing) {
        if (index != kParentIndex && entry.name != "." && entry.name != "..")
            out.emplace(entry.name, &entry);
    }
    return out;
}

Outcome syncEntry(SyncJob& job, const std::string& sourceDir, const std::string& destinationDir,
                  const std::string& name, const FileDetails* source,
                  const FileDetails* destination, const Listing& sourceListing,
                  const Listing& destinationListing, const std::string& relative, int depth);

// Walks a directory that exists on both sides (or, in a dry run, on the
// side not named by missing). Its entries are the names of both listings:
// the source's in their order, then those only on the destination.
Outcome walk(SyncJob& job, const std::string& sourcePath, const std::string& destinationPath,
             const std::string& relative, int depth, const Side* missing) {
    Schedule& record = job.forward.record;
    if (depth >= kMaxTreeDepth) {
        note(record,
             sourcePath + " lies deeper than " + std::to_string(kMaxTreeDepth) + " directories");
        return Outcome::Refused;
    }
    const std::string sourceDir = normalizeDirectory(sourcePath);
    const std::string destinationDir = normalizeDirectory(destinationPath);
    Listing sourceListing;
    Listing destinationListing;
    const auto listBoth = [&] {
        for (const Side side : {Side::Source, Side::Destination}) {
            if (missing && *missing == side)
                continue;
            const bool source = side == Side::Source;
            if (const Outcome o = listDirectory(record, side, connectionOf(job, side),
                                                source ? sourceDir : destinationDir,
                                                source ? sourceListing : destinationListing);
                o != Outcome::Done)
                return o;
        }
        return Outcome::Done;
    };
    if (const Outcome o = listBoth(); o != Outcome::Done)
        return o;

    std::vector<std::string> names;
    {
        const auto sources = byName(sourceListing);
        names.reserve(sources.size());
        for (const auto& [index, entry] : sourceListing) {
            if (index != kParentIndex && entry.name != "." && entry.name != "..")
                names.push_back(entry.name);
        }
        for (const auto& [index, entry] : destinationListing) {
            if (index != kParentIndex && entry.name != "." && entry.name != ".." &&
                sources.count(entry.name) == 0)
                names.push_back(entry.name);
        }
    }
    auto sources = byName(sourceListing);
    auto destinations = byName(destinationListing);
    const auto lookUp = [](const auto& map, const std::string& n) -> const FileDetails* {
        const auto it = map.find(n);
        return it == map.end() ? nullptr : it->second;
    };

    Outcome result = Outcome::Done;
    for (const std::string& name : names) {
        for (int tries = 0;;) {
            const Outcome o = syncEntry(job, sourceDir, destinationDir, name, lookUp(sources, name),
                                        lookUp(destinations, name), sourceListing,
                                        destinationListing, relative, depth + 1);
            if (o == Outcome::Done)
                break;
            if (o == Outcome::Refused) {
                // An answer that retrying will not change: go on, but the
                // run does not end as a success.
                result = Outcome::Refused;
                break;
            }
            if (record.stopRequested() || tries >= job.forward.retryLimit)
                return Outcome::Failed;
            ++tries;
            if (!connectBoth(record, job.forward.source, job.forward.destination, true) ||
                listBoth() != Outcome::Done)
                return Outcome::Failed;
            sources = byName(sourceListing);
            destinations = byName(destinationListing);
        }
    }
    return result;
}

Outcome syncEntry(SyncJob& job, const std::string& sourceDir, const std::string& destinationDir,
                  const std::string& name, const FileDetails* source,
                  const FileDetails* destination, const Listing& sourceListing,
                  const Listing& destinationListing, const std::string& relative, int depth) {
    Schedule& record = job.forward.record;
    for (const FileDetails* e : {source, destination}) {
        if (!e)
            continue;
        if (const std::string why = skipReason(*e); !why.empty()) {
            record.log("Skipped " + (e == source ? sourceDir : destinationDir) + e->name + ": " +
                       why);
            return isSafeName(e->name) ? Outcome::Done : Outcome::Refused;
        }
    }
    const SyncAction action = decideSync(source, destination, job.clock);
    const std::string path = relative + name;
    // An entry missing on one side may be one that side's listing left
    // out: it is not taken for deleted there.
    const bool deletesOnSource =
        action == SyncAction::DeleteOnSource || action == SyncAction::RemoveDirectoryOnSource;
    const bool deletesOnDestination = action == SyncAction::DeleteOnDestination ||
                                      action == SyncAction::RemoveDirectoryOnDestination;
    if ((deletesOnSource && record.leftOutIn(false, destinationDir) > 0) ||
        (deletesOnDestination && record.leftOutIn(true, sourceDir) > 0)) {
        note(record, "Not deleted: " + (deletesOnSource ? sourceDir : destinationDir) + name +
                         ", for the listing of " + (deletesOnSource ? destinationDir : sourceDir) +
                         " left entries out");
        return Outcome::Refused;
    }
    if (job.onAction && *syncActionText(action) != '\0')
        job.onAction(action, path);
    const std::string sourcePath = sourceDir + name;
    const std::string destinationPath = destinationDir + name;
    const bool dry = job.dryRun;
    switch (action) {
    case SyncAction::None:
        return Outcome::Done;
    case SyncAction::Conflict:
        note(record, path + " is a file on one side and a directory on the other");
        return Outcome::Refused;
    case SyncAction::CopyToDestination:
        return dry ? Outcome::Done
                   : copyAndStamp(job, true, sourceDir, destinationDir, *source,
                                  destinationListing);
    case SyncAction::CopyToSource:
        return dry ? Outcome::Done
                   : copyAndStamp(job, false, sourceDir, destinationDir, *destination,
                                  sourceListing);
    case SyncAction::DeleteOnSource:
    case SyncAction::DeleteOnDestination: {
        if (dry)
            return Outcome::Done;
        const Side side = action == SyncAction::DeleteOnSource ? Side::Source : Side::Destination;
        const std::string& target = side == Side::Source ? sourcePath : destinationPath;
        showCurrent(record, target);
        return inDirectory(
            job, side, side == Side::Source ? sourceDir : destinationDir, "Deleting " + target,
            [&](CConnection& c) { return c.DeleteFile(name); }, kLongCommandWaitMs);
    }
    case SyncAction::RemoveDirectoryOnSource:
    case SyncAction::RemoveDirectoryOnDestination: {
        if (dry)
            return Outcome::Done;
        // One level: a directory that still has entries is refused by the
        // endpoint, whose text tells why; nothing inside is removed.
        const Side side =
            action == SyncAction::RemoveDirectoryOnSource ? Side::Source : Side::Destination;
        const std::string& target = side == Side::Source ? sourcePath : destinationPath;
        showCurrent(record, target);
        return inDirectory(
            job, side, side == Side::Source ? sourceDir : destinationDir, "Removing " + target,
            [&](CConnection& c) { return c.RemoveDirectory(name); }, kLongCommandWaitMs);
    }
    case SyncAction::MakeDirectoryOnDestination:
    case SyncAction::MakeDirectoryOnSource: {
        const Side side =
            action == SyncAction::MakeDirectoryOnSource ? Side::Source : Side::Destination;
        if (dry)
            return walk(job, sourcePath, destinationPath, path + "/", depth, &side);
        const std::string& target = side == Side::Source ? sourcePath : destinationPath;
        showCurrent(record, target);
        if (const Outcome o = inDirectory(
                job, side, side == Side::Source ? sourceDir : destinationDir, "Making " + target,
                [&](CConnection& c) { return c.MakeDirectory(name); }, kCommandWaitMs);
            o != Outcome::Done)
            return o;
        return walk(job, sourcePath, destinationPath, path + "/", depth, nullptr);
    }
    case SyncAction::Descend:
        return walk(job, sourcePath, destinationPath, path + "/", depth, nullptr);
    }
    return Outcome::Done;
}

} // namespace

SyncAction decideSync(const FileDetails* source, const FileDetails* destination,
                      const SyncClock& clock) {
    if (!source && !destination)
        return SyncAction::None;
    const bool sourceIsDirectory = source && isDirectoryIndex(source->index);
    const bool destinationIsDirectory = destination && isDirectoryIndex(destination->index);
    if (source && destination && sourceIsDirectory != destinationIsDirectory)
        return SyncAction::Conflict;
    // A time of 0 is unknown: it never makes an entry look older than the
    // last synchronization, so nothing is deleted because of it.
    const bool sourceKnown = source && source->modified != 0;
    const bool destinationKnown = destination && destination->modified != 0;
    const std::int64_t sourceTime = source ? source->modified + clock.sourceOffset : 0;
    const std::int64_t destinationTime =
        destination ? destination->modified + clock.destinationOffset : 0;
    const std::int64_t last = clock.lastSync;
    // Deleted on the other side since the last synchronization.
    const bool sourceSeenBefore = last != 0 && sourceKnown && last >= sourceTime;
    const bool destinationSeenBefore = last == 0 || (destinationKnown && last >= destinationTime);

    if (sourceIsDirectory || destinationIsDirectory) {
        if (source && destination)
            return SyncAction::Descend;
        if (source)
            return sourceSeenBefore ? SyncAction::RemoveDirectoryOnSource
                                    : SyncAction::MakeDirectoryOnDestination;
        return destinationSeenBefore ? SyncAction::RemoveDirectoryOnDestination
                                     : SyncAction::MakeDirectoryOnSource;
    }
    if (!source)
        return destinationSeenBefore ? SyncAction::DeleteOnDestination : SyncAction::CopyToSource;
    if (!destination)
        return sourceSeenBefore ? SyncAction::DeleteOnSource : SyncAction::CopyToDestination;
    if (!sourceKnown || !destinationKnown)
        return SyncAction::None;
    if (destinationTime + clock.tolerance < sourceTime && (last == 0 || last < sourceTime))
        return SyncAction::CopyToDestination;
    if (sourceTime + clock.tolerance < destinationTime && (last == 0 || last < destinationTime))
        return SyncAction::CopyToSource;
    return SyncAction::None;
}

const char* syncActionText(SyncAction action) {
    switch (action) {
    case SyncAction::CopyToDestination:
        return "copy \u2192";
    case SyncAction::CopyToSource:
        return "copy \u2190";
    case SyncAction::DeleteOnSource:
    case SyncAction::DeleteOnDestination:
        return "delete";
    case SyncAction::MakeDirectoryOnDestination:
    case SyncAction::MakeDirectoryOnSource:
        return "make directory";
    case SyncAction::RemoveDirectoryOnSource:
    case SyncAction::RemoveDirectoryOnDestination:
        return "remove directory";
    default:
        return "";
    }
}

Outcome synchronizeEntry(SyncJob& job, const std::string& sourceDir,
                         const std::string& destinationDir, const std::string& name,
                         const Listing& sourceListing, const Listing& destinationListing,
                         const std::string& relative, int depth) {
    return syncEntry(job, normalizeDirectory(sourceDir), normalizeDirectory(destinationDir), name,
                     findEntry(sourceListing, name), findEntry(destinationListing, name),
                     sourceListing, destinationListing, relative, depth);
}

} // namespace tarn::engine
