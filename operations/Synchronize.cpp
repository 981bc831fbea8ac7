/*
 * Brings two directory trees into agreement by first making a plan and then carrying it out.
 * Planner lists both sides level by level, compares each name with what SyncState recorded and
 * appends steps to one flat list, in which a step may name an earlier step as its parent.
 * synchronize() then checks the planned deletions against a bound, may let the front end choose
 * steps, and hands the plan to Runner. Runner works in list order and records each result in the
 * state as it completes. Throughout, Refused means that one entry could not be handled and the
 * rest may go on, while Failed means that the run needs a reconnect or must end.
 */
#include "operations/Synchronize.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn::engine {
namespace {

// In seconds, the unit of the listed times.
constexpr std::int64_t kDay = 86400;
// Deletions up to this many never trip the bound.
constexpr std::size_t kDeletionsAlwaysAllowed = 10;

// The record holds one last error, so a later note replaces an earlier one there.
void note(Schedule& record, const std::string& text) {
    record.setLastError(text);
    record.log(text);
}

void showCurrent(Schedule& record, const std::string& path) {
    if (const Ref<OperationFrontEnd> f = record.frontEnd())
        f->currentFile(record, path);
}

// Both sides are taken from the forward job, so a Side means the same connection whichever way a
// file is being copied.
CConnection& connectionOf(SyncJob& job, Side side) {
    return side == Side::Source ? job.forward.source : job.forward.destination;
}

const char* sideName(Side side) {
    return side == Side::Source ? "source" : "destination";
}

// Builds the keys of the state: "" and "a" give "a", "a" and "b" give "a/b". They never start with
// a slash, because the start directory itself is the empty path.
std::string joinPath(const std::string& relative, const std::string& name) {
    return relative.empty() ? name : relative + "/" + name;
}

// The rows for the parent and for the directory itself must be left out, or a walk, and with it a
// recursive deletion, would leave its directory.
bool isEntry(std::uint32_t index, const FileDetails& entry) {
    return index != kParentIndex && entry.name != "." && entry.name != "..";
}

// Runs a command of the directory dir on one side: enters dir, then starts
// the command, which names its entry relative to dir.
Outcome inDirectory(SyncJob& job, Side side, const std::string& dir, const std::string& what,
                    const std::function<bool(CConnection&)>& start, int timeoutMs) {
    OperationRun& run = job.forward.run;
    CConnection& c = connectionOf(job, side);
    // The command names its entry relative to the current directory, so it may start only after
    // the change succeeded; otherwise it would act on an entry of the same name elsewhere.
    if (const Outcome o = runCommand(
            run, side, [&] { return c.ChangeDirectory(dir); }, kCommandWaitMs, "Entering " + dir);
        o != Outcome::Done)
        return o;
    // A refusal's text is the record's lastError and is on the log.
    return runCommand(
        run, side, [&] { return start(c); }, timeoutMs, what);
}

// Sets a file's modification time. Refused when the endpoint cannot set
// times or refused this one; Failed when it gave no answer.
Outcome setTime(SyncJob& job, Side side, const std::string& path, std::int64_t time) {
    Schedule& record = job.forward.record;
    OperationRun& run = job.forward.run;
    CConnection& c = connectionOf(job, side);
    if (!c.isRemote()) {
        // The local connection sets it inside the call, without events.
        if (c.SetFileTime(path, time))
            return Outcome::Done;
        record.log("The time of " + path + " could not be set");
        return Outcome::Refused;
    }
    // Kept because a refused command sets the record's last error, although the file itself was
    // copied and stampBoth() has a way on without this time.
    const std::string before = record.lastError();
    const Outcome o = runCommand(
        run, side, [&] { return c.SetFileTime(path, time); }, kCommandWaitMs,
        "Setting the time of " + path);
    if (o == Outcome::Refused) {
        record.log("The time of " + path + " could not be set: " + record.lastError());
        // Not a failure of the entry.
        record.setLastError(before);
    }
    return o;
}

// The entry name of dir as side lists it now, or Refused/Failed.
Outcome listedNow(SyncJob& job, Side side, const std::string& dir, const std::string& name,
                  FileDetails& out) {
    Listing listing;
    if (const Outcome o =
            listDirectory(job.forward.run, side, connectionOf(job, side), dir, listing);
        o != Outcome::Done)
        return o;
    // A name that is not listed gives Refused, like a listing that was refused, so out is filled
    // only when the result is Done.
    const FileDetails* entry = findEntry(listing, name);
    if (!entry)
        return Outcome::Refused;
    out = *entry;
    return Outcome::Done;
}

// Gives the two files of a copy one time: the run's stamp, written to each
// side less its offset, so that both compare equal. When one side cannot
// set times, the other gets the time the first one lists. agreed takes the
// size and time each side now lists.
Outcome stampBoth(SyncJob& job, const std::string& sourceDir, const std::string& destinationDir,
                  const std::string& name, std::int64_t size, SyncStateEntry& agreed) {
    const SyncClock& clock = job.clock;
    agreed = {};
    // Both sides start with the size listed for the copied file; the cases below replace it where
    // a side is listed again.
    agreed.source.size = size;
    agreed.destination.size = size;
    // With a stamp of 10000, a source offset of 0 and a destination offset of 3600, the source is
    // given 10000 and the destination 6400. Comparisons add the offsets again and find 10000 on
    // both.
    const Outcome s = setTime(job, Side::Source, sourceDir + name, job.stamp - clock.sourceOffset);
    // Failed goes up at once: the caller's pending mark stays in the state, and Runner reconnects
    // and repeats the step.
    if (s == Outcome::Failed)
        return s;
    const Outcome d =
        setTime(job, Side::Destination, destinationDir + name, job.stamp - clock.destinationOffset);
    if (d == Outcome::Failed)
        return d;
    if (s == Outcome::Done && d == Outcome::Done) {
        agreed.source.modified = job.stamp - clock.sourceOffset;
        agreed.destination.modified = job.stamp - clock.destinationOffset;
        return Outcome::Done;
    }
    if (s == Outcome::Refused && d == Outcome::Refused) {
        // Each keeps the time it wrote: the state takes what each lists.
        FileDetails listed;
        for (const Side side : {Side::Source, Side::Destination}) {
            const bool source = side == Side::Source;
            // A side that cannot be listed is recorded with time 0, which agrees() reads as
            // unknown, so that only its size is compared next time.
            const Outcome o =
                listedNow(job, side, source ? sourceDir : destinationDir, name, listed);
            if (o == Outcome::Failed)
                return o;
            (source ? agreed.source : agreed.destination) =
                o == Outcome::Done ? SyncSideState{listed.size, listed.modified}
                                   : SyncSideState{size, 0};
        }
        return Outcome::Done;
    }
    // One side keeps the time it gave the file: read it and give it to the
    // other side.
    const Side fixed = s == Outcome::Refused ? Side::Source : Side::Destination;
    // From here exactly one side refused its time and the other accepted the stamp.
    const Side other = fixed == Side::Source ? Side::Destination : Side::Source;
    FileDetails entry;
    const Outcome o =
        listedNow(job, fixed, fixed == Side::Source ? sourceDir : destinationDir, name, entry);
    if (o == Outcome::Failed)
        return o;
    const std::int64_t fixedOffset =
        fixed == Side::Source ? clock.sourceOffset : clock.destinationOffset;
    const std::int64_t otherOffset =
        other == Side::Source ? clock.sourceOffset : clock.destinationOffset;
    SyncSideState& fixedState = fixed == Side::Source ? agreed.source : agreed.destination;
    SyncSideState& otherState = other == Side::Source ? agreed.source : agreed.destination;
    // Without a usable time from the fixed side there is nothing to pass on. Its time is recorded
    // as unknown, and the other side keeps the stamp it has already accepted.
    if (o != Outcome::Done || entry.modified == 0) {
        fixedState.modified = 0;
        otherState.modified = job.stamp - otherOffset;
        return Outcome::Done;
    }
    fixedState = {entry.size, entry.modified};
    // Converts through the common clock: a source time of 5000 with offsets 0 and 3600 gives the
    // destination 1400, and 1400 plus 3600 is 5000 again.
    const std::int64_t otherTime = entry.modified + fixedOffset - otherOffset;
    const Outcome set =
        setTime(job, other, (other == Side::Source ? sourceDir : destinationDir) + name, otherTime);
    if (set == Outcome::Failed)
        return set;
    // If the second time is refused, the other side still carries the stamp from the first call,
    // so that is what gets recorded.
    otherState.modified = set == Outcome::Done ? otherTime : job.stamp - otherOffset;
    return Outcome::Done;
}

// Copies the file entry of one side to the other under the same name
// (replacing what is there) and stamps both; agreed takes the result.
Outcome copyAndStamp(SyncJob& job, bool forward, const std::string& sourceDir,
                     const std::string& destinationDir, const FileDetails& entry,
                     const FileDetails* existing, SyncStateEntry& agreed) {
    // The directories always arrive as the source's and the destination's. For a backward copy
    // they are swapped in the call below, since the copy then reads from the destination.
    CopyJob& copy = forward ? job.forward : job.backward;
    // The target's entry alone: no look-up through a whole listing.
    Listing target;
    // An empty listing tells copyEntry() that the target does not hold the name.
    if (existing)
        target.emplace(existing->index, *existing);
    // Never a resume: the file on the other side is another version, and
    // a tail written after it would join two versions into one file.
    const Outcome o =
        copyEntry(copy, forward ? sourceDir : destinationDir, forward ? destinationDir : sourceDir,
                  entry, entry.name, target, 0, kReplyOverwrite);
    if (o != Outcome::Done)
        return o;
    return stampBoth(job, sourceDir, destinationDir, entry.name, entry.size, agreed);
}

// Deletes the directory name of dir on a side with everything in it.
Outcome removeTree(SyncJob& job, Side side, const std::string& dir, const std::string& name,
                   int depth) {
    // Goes depth first, since a directory is removed only after its entries. The first refusal
    // ends the whole removal, and what was deleted until then stays deleted.
    Schedule& record = job.forward.record;
    OperationRun& run = job.forward.run;
    const std::string path = dir + name;
    if (depth >= kMaxTreeDepth) {
        note(record, path + " lies deeper than " + std::to_string(kMaxTreeDepth) + " directories");
        return Outcome::Refused;
    }
    Listing listing;
    if (const Outcome o =
            listDirectory(run, side, connectionOf(job, side), normalizeDirectory(path), listing);
        o != Outcome::Done)
        return o;
    // Entries missing from the listing would not have been looked at here, so the tree is left
    // alone.
    if (record.leftOutIn(side == Side::Source, normalizeDirectory(path)) > 0) {
        note(record, "Not removed: " + path + ", for its listing left entries out");
        return Outcome::Refused;
    }
    const std::string inner = normalizeDirectory(path);
    for (const auto& [index, entry] : listing) {
        if (!isEntry(index, entry))
            continue;
        // A name that is more than one path component could reach outside this directory, so
        // nothing is deleted by such a name.
        if (!isSafeName(entry.name)) {
            note(record, "Not removed: " + path +
                             ", for it holds an entry whose name is not a "
                             "single path component");
            return Outcome::Refused;
        }
        Outcome o = Outcome::Done;
        // A link to a directory is deleted as a file, so what it points to is not entered.
        if (isDirectoryIndex(index) && !entry.is_link) {
            o = removeTree(job, side, inner, entry.name, depth + 1);
        } else {
            showCurrent(record, inner + entry.name);
            // A name of its own: a lambda may not take a structured binding
            // in every compiler this builds with.
            const std::string& name = entry.name;
            o = inDirectory(
                job, side, inner, "Deleting " + inner + name,
                [&](CConnection& c) { return c.DeleteFile(name); }, kLongCommandWaitMs);
        }
        if (o != Outcome::Done)
            return o;
    }
    showCurrent(record, path);
    // Entered from the parent directory, because the command takes the bare name.
    return inDirectory(
        job, side, dir, "Removing " + path, [&](CConnection& c) { return c.RemoveDirectory(name); },
        kLongCommandWaitMs);
}

// The sizes stay -1 and the times 0, both unknown: for a directory only its kind and its presence
// are agreed on.
SyncStateEntry directoryState() {
    SyncStateEntry e;
    e.directory = true;
    return e;
}

bool sameSize(std::int64_t listed, std::int64_t recorded) {
    // Must come before the test for negative sizes. A recorded -2 matches no listed file, while -1
    // matches any: a listed 100 agrees with -1 and with 100, but not with -2.
    if (recorded == SyncSideState::kNotThere)
        return false;
    return recorded < 0 || listed == recorded;
}

// Whether a side still lists an entry as the state recorded it.
bool agrees(const FileDetails& listed, const SyncSideState& recorded) {
    if (!sameSize(listed.size, recorded.size))
        return false;
    // If either time is unknown, the size alone decides.
    if (listed.modified == 0 || recorded.modified == 0)
        return true;
    return sameListedTime(listed.modified, recorded.modified);
}

// Walks the trees into a plan.
class Planner {
public:
    // firstRun_ is fixed here, before anything is planned. It needs both an empty state and no
    // time of a last run, so a state holding only a time does not count as a first run.
    Planner(SyncJob& job, SyncPlan& plan)
        : job_(job), record_(job.forward.record), plan_(plan), state_(*job.state),
          firstRun_(job.state->empty() && job.clock.lastSync == 0) {}

    // Plans one directory level. Names come from the caller at the start level and from the
    // listings below it, where names is null. entry() and oneSided() call back into this method
    // for subdirectories. parent is the index of the step that creates this directory, or of the
    // nearest created one above it, and -1 when none is created. Refused comes with a text in the
    // plan's problems; Failed ends the planning.
    Outcome directory(const std::string& relative, const std::string& sourceDir,
                      const std::string& destinationDir, bool onSource, bool onDestination,
                      const std::vector<std::string>* names, int depth, int parent) {
        if (depth >= kMaxTreeDepth) {
            problem((relative.empty() ? sourceDir : relative) + " lies deeper than " +
                    std::to_string(kMaxTreeDepth) + " directories; nothing in it is synchronized");
            return Outcome::Refused;
        }
        Listing sourceListing;
        Listing destinationListing;
        for (const Side side : {Side::Source, Side::Destination}) {
            const bool source = side == Side::Source;
            // Below a directory that exists on one side only, the other side has nothing to list.
            // Its listing stays empty, so every entry looks one-sided.
            if (!(source ? onSource : onDestination))
                continue;
            const std::string& dir = source ? sourceDir : destinationDir;
            Listing& listing = source ? sourceListing : destinationListing;
            if (const Outcome o = list(side, dir, listing); o != Outcome::Done) {
                if (o == Outcome::Refused)
                    problem("Nothing in " + dir + " was synchronized: it could not be listed (" +
                            record_.lastError() + ")");
                return o;
            }
            // vsftpd lists a directory it cannot read as empty: one that
            // held agreed entries must at least let itself be entered
            // before they count as deleted.
            const std::size_t agreedBelow =
                relative.empty() ? state_.size() : state_.countBelow(relative);
            // The extra command is spent only where an empty listing would mean deletions: nothing
            // is listed, yet the state holds entries here.
            if (agreedBelow > 0 && listsNothing(listing)) {
                CConnection& c = connectionOf(job_, side);
                const Outcome o = runCommand(
                    job_.forward.run, side, [&] { return c.ChangeDirectory(dir); }, kCommandWaitMs,
                    "Entering " + dir);
                if (o == Outcome::Failed)
                    return o;
                if (o == Outcome::Refused) {
                    problem(dir + " lists nothing but cannot be entered (" + record_.lastError() +
                            "); nothing in it was synchronized or deleted");
                    return Outcome::Refused;
                }
            }
        }
        // A listing that left entries out does not tell what was deleted on
        // its side.
        const bool sourceShort =
            onSource && record_.leftOutIn(true, normalizeDirectory(sourceDir)) > 0;
        const bool destinationShort =
            onDestination && record_.leftOutIn(false, normalizeDirectory(destinationDir)) > 0;

        // The keys and pointers lead into the two listings above, which must stay unchanged while
        // these maps are in use.
        std::unordered_map<std::string_view, const FileDetails*> sources;
        std::unordered_map<std::string_view, const FileDetails*> destinations;
        sources.reserve(sourceListing.size());
        destinations.reserve(destinationListing.size());
        // emplace keeps the first of two entries with the same name.
        for (const auto& [index, entry] : sourceListing) {
            if (isEntry(index, entry))
                sources.emplace(entry.name, &entry);
        }
        for (const auto& [index, entry] : destinationListing) {
            if (isEntry(index, entry))
                destinations.emplace(entry.name, &entry);
        }
        std::vector<std::string_view> order;
        if (names) {
            order.assign(names->begin(), names->end());
        } else {
            // The source's names come first, then those found only on the destination, so a name
            // on both sides is handled once.
            order.reserve(sources.size() + destinations.size());
            for (const auto& [index, entry] : sourceListing) {
                if (isEntry(index, entry))
                    order.push_back(entry.name);
            }
            for (const auto& [index, entry] : destinationListing) {
                if (isEntry(index, entry) && sources.count(entry.name) == 0)
                    order.push_back(entry.name);
            }
        }
        const auto lookUp = [](const auto& map, std::string_view n) -> const FileDetails* {
            const auto it = map.find(n);
            return it == map.end() ? nullptr : it->second;
        };

        // Names on one side only that the other side, not telling case
        // apart, takes for its own entry.
        std::unordered_map<std::string_view, std::string_view> caseTwins;
        // Example: the source has only "Readme", the destination only "README". If the destination
        // ignores case, a copy of "Readme" would land on "README", so the pair must not be planned
        // as two independent files.
        if (onSource && onDestination &&
            (!job_.forward.source.tellsCaseApart(sourceDir) ||
             !job_.forward.destination.tellsCaseApart(destinationDir))) {
            std::unordered_map<std::string, std::string_view> destinationOnly;
            for (const std::string_view n : order) {
                if (!lookUp(sources, n) && lookUp(destinations, n))
                    destinationOnly.emplace(lowered(n), n);
            }
            for (const std::string_view n : order) {
                if (lookUp(sources, n) && !lookUp(destinations, n)) {
                    if (const auto it = destinationOnly.find(lowered(n));
                        it != destinationOnly.end()) {
                        // Entered both ways, so the loop below recognizes the pair from either
                        // name.
                        caseTwins.emplace(n, it->second);
                        caseTwins.emplace(it->second, n);
                    }
                }
            }
        }

        for (const std::string_view n : order) {
            const std::string name(n);
            if (const auto twin = caseTwins.find(n); twin != caseTwins.end()) {
                // The pair is reported once, under the source's name; the destination's name is
                // passed over.
                if (lookUp(sources, n)) {
                    SyncStep step =
                        makeStep(SyncAction::Conflict, relative, sourceDir, destinationDir, name,
                                 lookUp(sources, n), nullptr, parent);
                    // A step with this text is never carried out: conflict() notes the text and
                    // refuses.
                    step.unresolved = joinPath(relative, name) + " and " +
                                      joinPath(relative, std::string(twin->second)) +
                                      " differ only in case, and one side does not tell them "
                                      "apart: neither is copied or deleted";
                    plan_.steps.push_back(std::move(step));
                }
                continue;
            }
            if (const Outcome o =
                    entry(relative, sourceDir, destinationDir, name, lookUp(sources, n),
                          lookUp(destinations, n), names != nullptr, sourceShort, destinationShort,
                          depth, parent);
                o == Outcome::Failed)
                return o;
        }
        // Agreed entries that neither side lists any more (deleted on both)
        // are forgotten, so that a new entry of that name is new. Only for
        // sides listed whole.
        if (onSource && onDestination && !sourceShort && !destinationShort) {
            const auto gone = [&](std::string_view name) {
                return !lookUp(sources, name) && !lookUp(destinations, name);
            };
            // A run limited to certain names says nothing about others, so only those names are
            // checked here.
            if (names) {
                for (const std::string& name : *names) {
                    if (gone(name) && state_.find(joinPath(relative, name)))
                        plan_.forgotten.push_back(joinPath(relative, name));
                }
            } else {
                // For relative "a", the first two characters are cut: "a/b" gives "b", a direct
                // child, while "a/b/c" gives "b/c" and is passed over. Runner's erase of "a/b"
                // takes the deeper entries along.
                const std::size_t skip = relative.empty() ? 0 : relative.size() + 1;
                state_.forEachBelow(relative, [&](const std::string& path, const SyncStateEntry&) {
                    const std::string_view name = std::string_view(path).substr(skip);
                    if (name.find('/') == std::string_view::npos && gone(name))
                        plan_.forgotten.push_back(path);
                });
            }
        }
        return Outcome::Done;
    }

private:
    // A single problem makes the whole run end as Refused, even if every step succeeds.
    void problem(const std::string& text) {
        record_.log(text);
        plan_.problems.push_back(text);
    }

    // Only Failed is repeated, each time after both connections were made again. A retry limit of
    // 2 allows three attempts.
    Outcome list(Side side, const std::string& dir, Listing& out) {
        for (int tries = 0;; ++tries) {
            const Outcome o =
                listDirectory(job_.forward.run, side, connectionOf(job_, side), dir, out);
            if (o != Outcome::Failed || job_.forward.run.stopRequested() ||
                tries >= job_.forward.retryLimit)
                return o;
            if (!connectBoth(job_.forward.run, job_.forward.source, job_.forward.destination, true))
                return Outcome::Failed;
        }
    }

    static SyncStep makeStep(SyncAction action, const std::string& relative,
                             const std::string& sourceDir, const std::string& destinationDir,
                             const std::string& name, const FileDetails* source,
                             const FileDetails* destination, int parent) {
        SyncStep step;
        step.action = action;
        step.path = joinPath(relative, name);
        step.sourceDir = normalizeDirectory(sourceDir);
        step.destinationDir = normalizeDirectory(destinationDir);
        step.name = name;
        // Copied, because the listings are gone by the time the step is carried out.
        if (source)
            step.source = *source;
        if (destination)
            step.destination = *destination;
        // Either side being a directory is enough, as one of them may be absent.
        step.directory = (source && isDirectoryIndex(source->index)) ||
                         (destination && isDirectoryIndex(destination->index));
        step.parent = parent;
        // A deletion counts as one entry; oneSided() raises the number for a directory that goes
        // with its content.
        step.deletes = action == SyncAction::DeleteOnSource ||
                               action == SyncAction::DeleteOnDestination ||
                               action == SyncAction::RemoveDirectoryOnSource ||
                               action == SyncAction::RemoveDirectoryOnDestination
                           ? 1
                           : 0;
        return step;
    }

    void add(SyncAction action, const std::string& relative, const std::string& sourceDir,
             const std::string& destinationDir, const std::string& name, const FileDetails* source,
             const FileDetails* destination, int parent) {
        plan_.steps.push_back(makeStep(action, relative, sourceDir, destinationDir, name, source,
                                       destination, parent));
    }

    // A directory on one side only: made on the other, with its entries
    // planned below it; when it was agreed on before (the other side
    // deleted it) and every entry inside is to be deleted too, the whole
    // directory is removed instead.
    Outcome oneSided(bool onSource, bool agreedBefore, bool firstRunDeletion,
                     const std::string& relative, const std::string& sourceDir,
                     const std::string& destinationDir, const std::string& name,
                     const FileDetails& entry, int depth, int parent) {
        const std::string path = joinPath(relative, name);
        // An index, because the recursion below appends to the vector and would invalidate a
        // reference or an iterator.
        const int self = static_cast<int>(plan_.steps.size());
        // Added before its content, so that the directory is made first and the steps inside can
        // name it as their parent. Whether it becomes a removal is known only after the content is
        // planned.
        add(onSource ? SyncAction::MakeDirectoryOnDestination : SyncAction::MakeDirectoryOnSource,
            relative, sourceDir, destinationDir, name, onSource ? &entry : nullptr,
            onSource ? nullptr : &entry, parent);
        const std::size_t problemsBefore = plan_.problems.size();
        // The path on the other side does not exist yet, but the steps inside need it as their
        // target.
        const Outcome o = directory(path, normalizeDirectory(sourceDir) + name,
                                    normalizeDirectory(destinationDir) + name, onSource, !onSource,
                                    nullptr, depth + 1, self);
        if (o == Outcome::Failed)
            return o;
        // Taken only now, when the recursion no longer grows the vector.
        const auto first = plan_.steps.begin() + self;
        if (plan_.problems.size() != problemsBefore) {
            // Part of it could not be seen: it is neither removed nor
            // deleted from; what was new in it is still copied.
            if (agreedBefore || firstRunDeletion)
                plan_.steps.erase(first, plan_.steps.end());
            return Outcome::Done;
        }
        const SyncAction remove = onSource ? SyncAction::RemoveDirectoryOnSource
                                           : SyncAction::RemoveDirectoryOnDestination;
        const SyncAction deleteFile =
            onSource ? SyncAction::DeleteOnSource : SyncAction::DeleteOnDestination;
        const bool inside = self + 1 < static_cast<int>(plan_.steps.size());
        bool allDeleted = true;
        // Starts with the directory itself. For a directory holding two files and a subdirectory
        // with one file, the subdirectory was already folded into one step that counts 2, so the
        // total is 1 + 1 + 1 + 2 = 5.
        std::size_t count = 1;
        for (auto it = first + 1; it != plan_.steps.end(); ++it) {
            // One step of another kind, such as a file that changed since and is copied back, is
            // enough to keep the directory. It is then made again on the other side, and the
            // deletions inside stay steps of their own.
            if (it->action != remove && it->action != deleteFile) {
                allDeleted = false;
                break;
            }
            count += it->deletes;
        }
        // On a first run the entries inside are not named themselves and so are planned as copies
        // to the source. A named directory found only on the destination is therefore removed only
        // when nothing was planned inside it.
        if ((agreedBefore && allDeleted) || (firstRunDeletion && !inside)) {
            // The single removal step deletes the content itself through removeTree(), so the
            // steps inside must go.
            plan_.steps.erase(first + 1, plan_.steps.end());
            SyncStep& step = plan_.steps[static_cast<std::size_t>(self)];
            step.action = remove;
            step.deletes = count;
        }
        return Outcome::Done;
    }

    // Decides about one name in this order: entries to skip, a name on both sides, a directory on
    // one side, a file on one side. It returns Failed only when a listing below it failed;
    // whatever else goes wrong is left in the plan as a problem or an unresolved step.
    Outcome entry(const std::string& relative, const std::string& sourceDir,
                  const std::string& destinationDir, const std::string& name,
                  const FileDetails* source, const FileDetails* destination, bool named,
                  bool sourceShort, bool destinationShort, int depth, int parent) {
        for (const FileDetails* e : {source, destination}) {
            if (!e)
                continue;
            if (const std::string why = skipReason(*e); !why.empty()) {
                record_.log("Skipped " +
                            normalizeDirectory(e == source ? sourceDir : destinationDir) + e->name +
                            ": " + why);
                if (!isSafeName(e->name))
                    plan_.problems.push_back("Skipped an entry whose name is not a single path "
                                             "component");
                return Outcome::Done;
            }
        }
        // A named entry may be on neither side; directory() takes it out of the state if it was
        // recorded.
        if (!source && !destination)
            return Outcome::Done;
        const std::string path = joinPath(relative, name);
        const SyncStateEntry* agreed = state_.find(path);
        const bool sourceIsDirectory = source && isDirectoryIndex(source->index);
        const bool destinationIsDirectory = destination && isDirectoryIndex(destination->index);
        // Entries missing from a side whose listing left some out are not
        // taken for deleted there.
        const auto blocked = [&](bool onSource) {
            // An entry present on the source is missing from the destination, so it is the
            // destination's listing that must be whole, and the other way round.
            if (!(onSource ? destinationShort : sourceShort))
                return false;
            problem("Not deleted: " + normalizeDirectory(onSource ? sourceDir : destinationDir) +
                    name + ", for the listing of " +
                    normalizeDirectory(onSource ? destinationDir : sourceDir) +
                    " left entries out");
            return true;
        };

        if (source && destination) {
            // Neither version can replace the other under one name, so the text makes the step a
            // report only.
            if (sourceIsDirectory != destinationIsDirectory) {
                SyncStep step = makeStep(SyncAction::Conflict, relative, sourceDir, destinationDir,
                                         name, source, destination, parent);
                step.unresolved = path + " is a file on one side and a directory on the other";
                plan_.steps.push_back(std::move(step));
                return Outcome::Done;
            }
            if (sourceIsDirectory) {
                // Needs no command, so it is not a step; Runner records it before the first step.
                if (!agreed || !agreed->directory)
                    plan_.agreed.emplace_back(path, directoryState());
                // The directory exists on both sides, so its content depends on the same parent
                // step as the directory does, not on one of its own.
                const Outcome o = directory(path, normalizeDirectory(sourceDir) + name,
                                            normalizeDirectory(destinationDir) + name, true, true,
                                            nullptr, depth + 1, parent);
                // A level that was refused has left its problem in the plan, and the other names
                // of this directory are still planned.
                return o == Outcome::Failed ? o : Outcome::Done;
            }
            SyncStateEntry listed;
            listed.source = {source->size, source->modified};
            listed.destination = {destination->size, destination->modified};
            if (agreed && !agreed->directory && agreed->pending != SyncStateEntry::None) {
                // A copy broke off: the side it went to may hold part of
                // it. With both sides as they were before it, it is made
                // again; a side that changed otherwise (part of the copy,
                // or a change made since) is kept beside it as a conflict.
                const bool toDestination = agreed->pending == SyncStateEntry::ToDestination;
                const bool unchanged =
                    agrees(*source, agreed->source) && agrees(*destination, agreed->destination);
                add(unchanged
                        ? (toDestination ? SyncAction::CopyToDestination : SyncAction::CopyToSource)
                        : SyncAction::Conflict,
                    relative, sourceDir, destinationDir, name, source, destination, parent);
                // The side a broken copy went to may have the newer time, so conflict() is told
                // which side holds the whole version instead of comparing times.
                plan_.steps.back().keep =
                    toDestination ? SyncStep::Keep::Source : SyncStep::Keep::Destination;
                return Outcome::Done;
            }
            if (agreed && !agreed->directory) {
                const bool sourceChanged = !agrees(*source, agreed->source);
                const bool destinationChanged = !agrees(*destination, agreed->destination);
                // Each side is compared with its own recorded values, not with the other side. A
                // change on one side is copied to the other; changes on both are a conflict unless
                // the files look the same.
                SyncAction action = SyncAction::None;
                if (sourceChanged && destinationChanged)
                    action = sameContent(*source, *destination) ? SyncAction::None
                                                                : SyncAction::Conflict;
                else if (sourceChanged)
                    action = SyncAction::CopyToDestination;
                else if (destinationChanged)
                    action = SyncAction::CopyToSource;
                // Without an action the listed values are still recorded when they differ from the
                // state, so the next run compares with what the sides list now.
                if (action != SyncAction::None)
                    add(action, relative, sourceDir, destinationDir, name, source, destination,
                        parent);
                else if (sourceChanged || agreed->source.modified != source->modified ||
                         agreed->destination.modified != destination->modified)
                    plan_.agreed.emplace_back(path, listed);
                return Outcome::Done;
            }
            // Made on both sides since the last run, as two versions: both
            // are kept. On a first run the times decide.
            if (!firstRun_ && !sameContent(*source, *destination)) {
                add(SyncAction::Conflict, relative, sourceDir, destinationDir, name, source,
                    destination, parent);
                return Outcome::Done;
            }
            // Reached on a first run, or with two files that look the same. Only here do the times
            // of the two sides decide the direction.
            const SyncAction action = decideSync(source, destination, job_.clock);
            if (action == SyncAction::CopyToDestination || action == SyncAction::CopyToSource)
                add(action, relative, sourceDir, destinationDir, name, source, destination, parent);
            else if (sameContent(*source, *destination))
                plan_.agreed.emplace_back(path, listed);
            return Outcome::Done;
        }

        const bool onSource = source != nullptr;
        const FileDetails& only = onSource ? *source : *destination;
        const bool directoryOnly = onSource ? sourceIsDirectory : destinationIsDirectory;
        if (directoryOnly) {
            // A directory may have entries recorded below it without one of its own, so those
            // count as well.
            const bool agreedBefore = agreed || state_.countBelow(path) > 0;
            // Below the start directory named is false, so this rule reaches only entries the run
            // was asked for.
            const bool firstRunDeletion = !onSource && !agreedBefore && firstRun_ && named;
            if ((agreedBefore || firstRunDeletion) && blocked(onSource))
                return Outcome::Done;
            return oneSided(onSource, agreedBefore, firstRunDeletion, relative, sourceDir,
                            destinationDir, name, only, depth, parent);
        }
        // A file recorded on both sides and now missing from one was deleted there. The remaining
        // copy is deleted only if it still agrees with the state: recorded with size 100 and now
        // 100 at the same time it goes, but with size 120 it was changed since and is copied back.
        bool deleteIt = false;
        if (agreed && !agreed->directory && agreed->pending != SyncStateEntry::None)
            // A copy broke off: what is left is kept and copied.
            deleteIt = false;
        else if (agreed && !agreed->directory)
            deleteIt = agrees(only, onSource ? agreed->source : agreed->destination);
        else if (!agreed)
            // The first run's rule: an entry the run names that is only on
            // the destination goes.
            deleteIt = !onSource && firstRun_ && named;
        if (deleteIt && blocked(onSource))
            return Outcome::Done;
        if (deleteIt)
            add(onSource ? SyncAction::DeleteOnSource : SyncAction::DeleteOnDestination, relative,
                sourceDir, destinationDir, name, source, destination, parent);
        else
            add(onSource ? SyncAction::CopyToDestination : SyncAction::CopyToSource, relative,
                sourceDir, destinationDir, name, source, destination, parent);
        return Outcome::Done;
    }

    // Two files that hold the same version as far as listings tell.
    bool sameContent(const FileDetails& source, const FileDetails& destination) const {
        // Example with a tolerance of 2 and offsets of 0 and 3600: times of 10000 and 6399 become
        // 10000 and 9999, which differ by 1 and count as the same version. With an unknown time,
        // equal sizes are enough.
        if (source.size != destination.size)
            return false;
        if (source.modified == 0 || destination.modified == 0)
            return true;
        const std::int64_t s = source.modified + job_.clock.sourceOffset;
        const std::int64_t d = destination.modified + job_.clock.destinationOffset;
        return (s > d ? s - d : d - s) <= job_.clock.tolerance;
    }

    SyncJob& job_;
    Schedule& record_;
    SyncPlan& plan_;
    SyncState& state_;
    const bool firstRun_;
};

// Carries out the steps.
class Runner {
public:
    Runner(SyncJob& job, const SyncPlan& plan)
        : job_(job), record_(job.forward.record), plan_(plan), state_(*job.state) {}

    // An empty ticked means every step; otherwise its positions are those of plan_.steps, and a
    // position past its end counts as not ticked. Refused steps do not stop the others but make
    // the result Refused. Failed ends the run after the state so far was written.
    Outcome run(const std::vector<bool>& ticked) {
        // Recorded before any step, and whichever steps were ticked, since these entries already
        // match on both sides.
        for (const auto& [path, entry] : plan_.agreed)
            state_.put(path, entry);
        for (const std::string& path : plan_.forgotten)
            state_.erase(path);
        // Lets a step see whether its parent succeeded, which works because a parent stands before
        // its children. If step 1 makes a directory and is refused or not ticked, a step 3 with
        // parent 1 is left out, as its target directory may not exist.
        std::vector<char> done(plan_.steps.size(), 0);
        Outcome result = Outcome::Done;
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            const SyncStep& step = plan_.steps[i];
            if ((!ticked.empty() && (i >= ticked.size() || !ticked[i])) ||
                (step.parent >= 0 && !done[static_cast<std::size_t>(step.parent)]))
                continue;
            // Tested between steps, so a stop request does not begin another one.
            if (job_.forward.run.stopRequested()) {
                finish();
                return Outcome::Failed;
            }
            for (int tries = 0;; ++tries) {
                const Outcome o = act(step);
                if (o == Outcome::Done) {
                    done[i] = 1;
                    break;
                }
                if (o == Outcome::Refused) {
                    result = Outcome::Refused;
                    break;
                }
                // A retry needs no stop request, an attempt left and both connections back. With a
                // limit of 2 a step is tried at most three times.
                if (job_.forward.run.stopRequested() || tries >= job_.forward.retryLimit ||
                    !connectBoth(job_.forward.run, job_.forward.source, job_.forward.destination,
                                 true)) {
                    finish();
                    return Outcome::Failed;
                }
                record_.log("Retrying " + step.path + " after a reconnect (" +
                            std::to_string(tries + 1) + " of " +
                            std::to_string(job_.forward.retryLimit) + ")");
            }
        }
        // Even with every step done, a state that could not be written makes the run Refused,
        // because the next run would not know of them.
        if (!finish())
            result = Outcome::Refused;
        // The first problem becomes the record's last error and the rest are counted: three
        // problems give the first text with "(and 2 more on the log)".
        if (!plan_.problems.empty()) {
            note(record_, plan_.problems.front() +
                              (plan_.problems.size() > 1
                                   ? " (and " + std::to_string(plan_.problems.size() - 1) +
                                         " more on the log)"
                                   : std::string()));
            result = Outcome::Refused;
        }
        return result;
    }

private:
    // Writes the state; false when it could not be written.
    bool finish() {
        std::string why;
        if (state_.commit(why))
            return true;
        note(record_, "The synchronization state could not be written: " + why);
        return false;
    }

    // Notes that a copy of path starts: a run that breaks during it leaves
    // the mark, and the next run copies again instead of taking what the
    // target holds for a change.
    // The mark holds both sides as they were listed before the copy (the
    // target's size kNotThere when it was not there).
    bool markCopy(const std::string& path, bool forward, const FileDetails& from,
                  const FileDetails* target) {
        // Example: copying a file of 500 bytes to a destination holding 300 records 500 for the
        // source, 300 for the destination and the direction. If both still agree at the next run,
        // the copy is made again; if the destination holds 120 by then, it becomes a conflict in
        // which the source keeps the name.
        SyncStateEntry mark;
        mark.pending = forward ? SyncStateEntry::ToDestination : SyncStateEntry::ToSource;
        (forward ? mark.source : mark.destination) = {from.size, from.modified};
        (forward ? mark.destination : mark.source) =
            target ? SyncSideState{target->size, target->modified}
                   : SyncSideState{SyncSideState::kNotThere, 0};
        std::string why;
        // Written at once rather than in a batch, because the mark must be stored before the
        // target is touched. If that fails, the callers do not start the copy.
        if (state_.putNow(path, mark, why))
            return true;
        note(record_, "The synchronization state could not be written: " + why);
        return false;
    }

    // Replaces the last component: "a/b.txt" with "c.txt" gives "a/c.txt", and a path without a
    // slash gives just the name.
    std::string relativeOf(const SyncStep& step, const std::string& name) const {
        const std::size_t slash = step.path.rfind('/');
        return slash == std::string::npos ? name : step.path.substr(0, slash + 1) + name;
    }

    // Carries out one step. Plain copies, deletions and new directories change the agreed state
    // only after Done, so a refused or broken one is judged by the next run from the older entry
    // or from the copy's mark.
    Outcome act(const SyncStep& step) {
        const std::string& sourceDir = step.sourceDir;
        const std::string& destinationDir = step.destinationDir;
        SyncStateEntry agreed;
        switch (step.action) {
        case SyncAction::None:
        case SyncAction::Descend:
            return Outcome::Done;
        case SyncAction::CopyToDestination:
        case SyncAction::CopyToSource: {
            const bool forward = step.action == SyncAction::CopyToDestination;
            const FileDetails& from = forward ? step.source : step.destination;
            // Decides whether the copy is told of an entry to replace and what the mark records
            // for the target.
            const bool targetThere = forward ? step.hasDestination() : step.hasSource();
            if (!markCopy(step.path, forward, from,
                          targetThere ? (forward ? &step.destination : &step.source) : nullptr))
                return Outcome::Refused;
            const Outcome o = copyAndStamp(
                job_, forward, sourceDir, destinationDir, from,
                targetThere ? (forward ? &step.destination : &step.source) : nullptr, agreed);
            // This entry has no pending direction and so replaces the mark. After any other
            // outcome the mark stays.
            if (o == Outcome::Done)
                state_.put(step.path, agreed);
            return o;
        }
        case SyncAction::DeleteOnSource:
        case SyncAction::DeleteOnDestination: {
            const Side side =
                step.action == SyncAction::DeleteOnSource ? Side::Source : Side::Destination;
            const std::string& dir = side == Side::Source ? sourceDir : destinationDir;
            showCurrent(record_, dir + step.name);
            const Outcome o = inDirectory(
                job_, side, dir, "Deleting " + dir + step.name,
                [&](CConnection& c) { return c.DeleteFile(step.name); }, kLongCommandWaitMs);
            if (o == Outcome::Done)
                state_.erase(step.path);
            return o;
        }
        case SyncAction::RemoveDirectoryOnSource:
        case SyncAction::RemoveDirectoryOnDestination: {
            const Side side = step.action == SyncAction::RemoveDirectoryOnSource
                                  ? Side::Source
                                  : Side::Destination;
            // If the removal ends early, the entries stay in the state, and the next plan again
            // finds the rest agreed on and missing from the other side.
            const Outcome o = removeTree(
                job_, side, side == Side::Source ? sourceDir : destinationDir, step.name, 0);
            if (o == Outcome::Done)
                state_.erase(step.path);
            return o;
        }
        case SyncAction::MakeDirectoryOnDestination:
        case SyncAction::MakeDirectoryOnSource: {
            const Side side =
                step.action == SyncAction::MakeDirectoryOnSource ? Side::Source : Side::Destination;
            const std::string& dir = side == Side::Source ? sourceDir : destinationDir;
            showCurrent(record_, dir + step.name);
            const Outcome o = inDirectory(
                job_, side, dir, "Making " + dir + step.name,
                [&](CConnection& c) { return c.MakeDirectory(step.name); }, kCommandWaitMs);
            if (o == Outcome::Done)
                state_.put(step.path, directoryState());
            return o;
        }
        case SyncAction::Conflict:
            return conflict(step);
        }
        return Outcome::Done;
    }

    // Changed on both sides: the newer keeps the name on both, the older
    // is renamed on its side and copied to the other side under the
    // conflict name.
    Outcome conflict(const SyncStep& step) {
        // Such conflicts, as between names that differ only in case, cannot be settled by renaming
        // one version here.
        if (!step.unresolved.empty()) {
            note(record_, step.unresolved);
            return Outcome::Refused;
        }
        const SyncClock& clock = job_.clock;
        // Without a given side, the times on the common clock decide: 5000 on the source against
        // 4000 on the destination makes the destination the older. On a tie the source counts as
        // older and is the one renamed.
        const bool sourceOlder = step.keep == SyncStep::Keep::Newer
                                     ? step.source.modified + clock.sourceOffset <=
                                           step.destination.modified + clock.destinationOffset
                                     : step.keep == SyncStep::Keep::Destination;
        const Side older = sourceOlder ? Side::Source : Side::Destination;
        const std::string& olderDir = sourceOlder ? step.sourceDir : step.destinationDir;
        const FileDetails& olderEntry = sourceOlder ? step.source : step.destination;
        const FileDetails& newerEntry = sourceOlder ? step.destination : step.source;
        // A name neither side lists yet: a server may replace an existing
        // entry on a rename.
        std::string renamed = conflictName(step.name, olderEntry.modified);
        for (int n = 2;; ++n) {
            FileDetails there;
            bool taken = false;
            // Both sides are listed for each candidate, because the renamed file is going to exist
            // on both.
            for (const Side side : {Side::Source, Side::Destination}) {
                const Outcome o = listedNow(
                    job_, side, side == Side::Source ? step.sourceDir : step.destinationDir,
                    renamed, there);
                if (o == Outcome::Failed)
                    return o;
                taken = taken || o == Outcome::Done;
            }
            if (!taken)
                break;
            // By now the plain conflict name and those with -2 to -100 were taken, a hundred names
            // in all.
            if (n > 100) {
                note(record_, "No free name for the older version of " + step.path);
                return Outcome::Refused;
            }
            renamed = conflictName(step.name, olderEntry.modified) + "-" + std::to_string(n);
            // Puts the number before the extension. For "a.txt" the base ends in the 4 characters
            // ".txt", so "a.conflict-20240102-030405.txt" becomes
            // "a.conflict-20240102-030405-2.txt". A name whose only dot comes first, such as
            // ".profile", has no extension and gets the number at its end.
            if (const std::size_t dot = step.name.rfind('.'); dot != std::string::npos && dot > 0) {
                const std::string base = conflictName(step.name, olderEntry.modified);
                const std::size_t extension = base.size() - (step.name.size() - dot);
                renamed =
                    base.substr(0, extension) + "-" + std::to_string(n) + base.substr(extension);
            }
        }
        // Has to come before the copies, since the newer version is about to take this name on the
        // older side.
        if (const Outcome o = inDirectory(
                job_, older, olderDir, "Renaming " + olderDir + step.name,
                [&](CConnection& c) { return c.Rename(step.name, renamed); }, kLongCommandWaitMs);
            o != Outcome::Done)
            return o;
        // The old agreement no longer fits: after the rename only the newer side holds this name.
        state_.erase(step.path);
        // The newer version goes towards the older side, which is forward exactly when the source
        // is not the older. The rename freed the name there, so the mark records no target.
        if (!markCopy(step.path, !sourceOlder, newerEntry, nullptr))
            return Outcome::Refused;
        SyncStateEntry agreed;
        if (const Outcome o = copyAndStamp(job_, !sourceOlder, step.sourceDir, step.destinationDir,
                                           newerEntry, nullptr, agreed);
            o != Outcome::Done)
            return o;
        state_.put(step.path, agreed);
        // The state already holds an entry for step.path, so the next run is no first run. If this
        // run ends before the second mark, a plan that covers the renamed file takes it for new
        // and copies it.
        FileDetails olderCopy = olderEntry;
        olderCopy.name = renamed;
        // This copy runs in the opposite direction, from the side where the file was renamed.
        if (!markCopy(relativeOf(step, renamed), sourceOlder, olderCopy, nullptr))
            return Outcome::Refused;
        if (const Outcome o = copyAndStamp(job_, sourceOlder, step.sourceDir, step.destinationDir,
                                           olderCopy, nullptr, agreed);
            o != Outcome::Done)
            return o;
        state_.put(relativeOf(step, renamed), agreed);
        record_.log("Conflict: " + step.path +
                    " changed on both sides; both are kept, the older (" + sideName(older) +
                    ") as " + relativeOf(step, renamed));
        return Outcome::Done;
    }

    SyncJob& job_;
    Schedule& record_;
    const SyncPlan& plan_;
    SyncState& state_;
};

} // namespace

// Decides from times alone, without the recorded entries. Planner calls it for two files only, so
// the branches for directories and for missing entries serve direct calls.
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
    // The offsets bring both listed times onto one clock, the one clock.lastSync is compared with.
    const std::int64_t sourceTime = source ? source->modified + clock.sourceOffset : 0;
    const std::int64_t destinationTime =
        destination ? destination->modified + clock.destinationOffset : 0;
    const std::int64_t last = clock.lastSync;
    // Deleted on the other side since the last synchronization.
    const bool sourceSeenBefore = last != 0 && sourceKnown && last >= sourceTime;
    // The two sides differ when there was no last run: an entry only on the source is then copied,
    // and one only on the destination counts as deleted. With a last run at 1000, a file of time
    // 900 on one side only is deleted there, while one of 1100 is copied to the other side.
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
    // Without both times neither file can be called newer, so nothing is overwritten.
    if (!sourceKnown || !destinationKnown)
        return SyncAction::None;
    // The newer file must also have changed after the last run. With a tolerance of 2 and a last
    // run at 1000, a source of 1500 against a destination of 900 is copied, but 950 against 900 is
    // left alone.
    if (destinationTime + clock.tolerance < sourceTime && (last == 0 || last < sourceTime))
        return SyncAction::CopyToDestination;
    if (sourceTime + clock.tolerance < destinationTime && (last == 0 || last < destinationTime))
        return SyncAction::CopyToSource;
    return SyncAction::None;
}

bool sameListedTime(std::int64_t listed, std::int64_t recorded) {
    if (listed == recorded)
        return true;
    // A date shown with its year instead of its time of day lists as
    // midnight of that day.
    const auto day = [](std::int64_t t) { return t >= 0 ? t / kDay : (t - kDay + 1) / kDay; };
    // Example: a recorded 90061 lies one hour, one minute and one second into day 1. A listed
    // 86400 is midnight of that day and counts as the same; a listed 90000 does not, as it is no
    // midnight. Only the listed time may be the rounded one. The day is rounded down for negative
    // times too, so -1 belongs to day -1 and not to day 0.
    return listed % kDay == 0 && day(listed) == day(recorded);
}

// The arrows assume the source on the left and the destination on the right. None and Descend give
// an empty text.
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
    case SyncAction::Conflict:
        return "conflict";
    default:
        return "";
    }
}

// Gives one item for each step in the same order, because the ticks that come back are matched to
// the steps by position.
std::vector<SyncPlanItem> SyncPlan::items() const {
    std::vector<SyncPlanItem> out;
    out.reserve(steps.size());
    for (const SyncStep& step : steps) {
        SyncPlanItem item;
        switch (step.action) {
        case SyncAction::CopyToSource:
            item.action = SyncPlanAction::CopyToSource;
            break;
        case SyncAction::DeleteOnSource:
        // Removing a directory and deleting a file become one action here; the item's directory
        // flag tells them apart.
        case SyncAction::RemoveDirectoryOnSource:
            item.action = SyncPlanAction::DeleteOnSource;
            break;
        case SyncAction::DeleteOnDestination:
        case SyncAction::RemoveDirectoryOnDestination:
            item.action = SyncPlanAction::DeleteOnDestination;
            break;
        case SyncAction::MakeDirectoryOnSource:
            item.action = SyncPlanAction::MakeDirectoryOnSource;
            break;
        case SyncAction::MakeDirectoryOnDestination:
            item.action = SyncPlanAction::MakeDirectoryOnDestination;
            break;
        case SyncAction::Conflict:
            item.action = SyncPlanAction::Conflict;
            break;
        default:
            item.action = SyncPlanAction::CopyToDestination;
            break;
        }
        item.path = step.path;
        item.directory = step.directory;
        // A side that does not hold the entry keeps the item's initial size and time.
        if (step.hasSource()) {
            item.sourceSize = step.directory ? -1 : step.source.size;
            item.sourceTime = step.source.modified;
        }
        if (step.hasDestination()) {
            item.destinationSize = step.directory ? -1 : step.destination.size;
            item.destinationTime = step.destination.modified;
        }
        item.deletes = step.deletes > 0;
        out.push_back(std::move(item));
    }
    return out;
}

Outcome planSync(SyncJob& job, const std::string& sourceDir, const std::string& destinationDir,
                 const std::vector<std::string>& names, SyncPlan& plan) {
    // Steps and totals of an earlier plan must not mix with this one. job.state must be set, since
    // Planner dereferences it.
    plan = {};
    Planner planner(job, plan);
    const Outcome o =
        planner.directory({}, normalizeDirectory(sourceDir), normalizeDirectory(destinationDir),
                          true, true, &names, 0, -1);
    // Added up from the finished steps, because oneSided() may fold many deletions into one step
    // that carries their number.
    for (const SyncStep& step : plan.steps) {
        if (step.action == SyncAction::DeleteOnSource ||
            step.action == SyncAction::RemoveDirectoryOnSource)
            plan.deletesOnSource += step.deletes;
        else if (step.action == SyncAction::DeleteOnDestination ||
                 step.action == SyncAction::RemoveDirectoryOnDestination)
            plan.deletesOnDestination += step.deletes;
    }
    // A refusal is already among the plan's problems, so the plan is still usable; Runner turns
    // those problems into a Refused result at the end.
    return o == Outcome::Failed ? o : Outcome::Done;
}

// Returns an empty text when the plan may go on, otherwise the message for the user. A bound of
// 100 or more switches the check off.
std::string deletionBoundExceeded(const SyncJob& job, const SyncPlan& plan) {
    if (job.maxDeletePercent >= 100)
        return {};
    const std::size_t held = job.state ? job.state->size() : 0;
    // Each side is measured on its own, so deletions on one are not added to those on the other.
    for (const bool source : {true, false}) {
        const std::size_t n = source ? plan.deletesOnSource : plan.deletesOnDestination;
        // Multiplies instead of dividing, so nothing is lost to rounding. With 200 entries and a
        // bound of 25, 50 deletions give 5000 against 5000 and pass, while 51 give 5100 and stop
        // the run. A negative bound counts as 0, which still lets ten deletions through.
        if (n <= kDeletionsAlwaysAllowed ||
            n * 100 <= held * static_cast<std::size_t>(std::max(job.maxDeletePercent, 0)))
            continue;
        return "Stopped before deleting: this synchronization would delete " + std::to_string(n) +
               " of the " + std::to_string(held) + " entries the " +
               (source ? "source" : "destination") +
               " held at the last synchronization, more than " +
               std::to_string(job.maxDeletePercent) +
               " %. Nothing was changed. If these deletions are wanted, run it once with a higher "
               "bound (--max-delete, or the system key sync_max_delete)";
    }
    return {};
}

Outcome carryOut(SyncJob& job, const SyncPlan& plan, const std::vector<bool>& ticked) {
    return Runner(job, plan).run(ticked);
}

// The order matters: the plan is complete and the bound is tested before the front end is asked,
// and no entry on either side is changed before carryOut().
Outcome synchronize(SyncJob& job, const std::string& sourceDir, const std::string& destinationDir,
                    const std::vector<std::string>& names) {
    Schedule& record = job.forward.record;
    OperationRun& run = job.forward.run;
    SyncPlan plan;
    if (const Outcome o = planSync(job, sourceDir, destinationDir, names, plan); o != Outcome::Done)
        return o;
    if (const std::string why = deletionBoundExceeded(job, plan); !why.empty()) {
        note(record, why);
        return Outcome::Refused;
    }
    // Stays empty without a review, which Runner reads as all steps.
    std::vector<bool> ticked;
    // A plan without steps asks nothing but is still carried out, since it may hold agreements to
    // record, entries to forget or problems to report.
    if (record.reviewSync && !plan.steps.empty()) {
        const auto request = makeRef<SyncPlanRequest>(plan.items());
        if (!askFrontEnd(run, request)) {
            note(record, statustext::kCancelled);
            return Outcome::Refused;
        }
        ticked = request->ticked();
    }
    return carryOut(job, plan, ticked);
}

// "a.txt" with time 0 gives "a.conflict-19700101-000000.txt". The stamp is in UTC, so the name
// does not depend on the local time zone.
std::string conflictName(const std::string& name, std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    const std::size_t dot = name.rfind('.');
    // Only the last extension is moved behind the stamp: "a.tar.gz" is split into "a.tar" and
    // ".gz". A leading dot alone starts no extension, so ".profile" gets the stamp at its end.
    const bool extension = dot != std::string::npos && dot > 0;
    return (extension ? name.substr(0, dot) : name) + ".conflict-" + stamp +
           (extension ? name.substr(dot) : std::string());
}

} // namespace tarn::engine
