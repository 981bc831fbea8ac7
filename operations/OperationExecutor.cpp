#include "operations/OperationExecutor.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "core/ServerConfiguration.h"
#include "operations/CompletionActions.h"
#include "operations/Engine.h"
#include "operations/Search.h"
#include "operations/SyncState.h"
#include "operations/Synchronize.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

namespace tarn {

using engine::Outcome;
using engine::Side;

namespace {

void fail(Schedule& record, const std::string& reason) {
    record.setLastError(reason);
    record.log(reason);
}

} // namespace

OperationExecutor::OperationExecutor() {
    host_.start();
}

OperationExecutor::~OperationExecutor() {
    std::vector<Ref<OperationRun>> running;
    {
        std::lock_guard lock(mutex_);
        running = running_;
    }
    for (const Ref<OperationRun>& run : running) {
        stop(run->record());
        (void)waitFinished(run->record(), -1);
    }
    reap();
    host_.stop();
}

Ref<CConnection> OperationExecutor::createConnection(ServerConfiguration& profile) {
    Ref<CConnection> connection;
    host_.invoke([&] { connection = profile.CreateConnection(); });
    if (connection)
        connection->LoadSettings();
    return connection;
}

Ref<OperationRun> OperationExecutor::runOf(const Schedule& record) const {
    std::lock_guard lock(mutex_);
    for (const Ref<OperationRun>& run : running_) {
        if (&run->record() == &record)
            return run;
    }
    return nullptr;
}

bool OperationExecutor::start(const Ref<Schedule>& record) {
    reap();
    if (runOf(*record))
        return true;
    if (!record->canStart())
        return false;
    // A run that ended and nobody joined yet.
    Ref<OperationRun> previous;
    {
        std::lock_guard lock(mutex_);
        for (const Ref<OperationRun>& run : finished_) {
            if (&run->record() == record.get())
                previous = run;
        }
    }
    if (previous)
        join(*previous);
    record->clearLeftOut();
    record->finished.store(false);
    const auto run = makeRef<OperationRun>(record);
    {
        std::lock_guard lock(mutex_);
        running_.push_back(run);
    }
    run->worker = std::thread([this, run] { work(run); });
    return true;
}

void OperationExecutor::stop(Schedule& record) {
    if (record.finished.load())
        return;
    if (const Ref<OperationRun> run = runOf(record))
        run->requestStop();
}

bool OperationExecutor::waitFinished(Schedule& record, int timeoutMs) {
    std::unique_lock lock(mutex_);
    const auto over = [&] {
        return std::none_of(running_.begin(), running_.end(), [&](const Ref<OperationRun>& run) {
            return &run->record() == &record;
        });
    };
    if (timeoutMs < 0)
        ended_.wait(lock, over);
    else if (!ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), over))
        return false;
    std::vector<Ref<OperationRun>> ended;
    for (const Ref<OperationRun>& run : finished_) {
        if (&run->record() == &record)
            ended.push_back(run);
    }
    lock.unlock();
    for (const Ref<OperationRun>& run : ended)
        join(*run);
    return true;
}

void OperationExecutor::join(OperationRun& run) {
    std::lock_guard lock(joinMutex_);
    if (run.worker.joinable() && run.worker.get_id() != std::this_thread::get_id())
        run.worker.join();
}

void OperationExecutor::reap() {
    // Workers whose run is over but that nobody joined yet.
    std::vector<Ref<OperationRun>> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(finished_);
    }
    for (const Ref<OperationRun>& run : done)
        join(*run);
}

void OperationExecutor::work(const Ref<OperationRun>& run) {
    Schedule& r = run->record();
    const Ref<OperationFrontEnd> frontEnd = r.frontEnd();
    if (frontEnd)
        frontEnd->lockViews(r, true);
    const bool ok = runOperation(*run);
    playCompletionSound(r, ok);
    runCompletionCommand(r, ok);
    const std::string why = r.lastError();
    if (ok)
        r.setLastStatus(statustext::kFinishedOk);
    else
        r.setLastStatus(why.empty() ? std::string(statustext::kFailed)
                                    : std::string(statustext::kFailed) + ": " + why);
    r.finished.store(true);
    run->giveBack();
    if (frontEnd) {
        frontEnd->lockViews(r, false);
        frontEnd->ended(r);
    }
    std::lock_guard lock(mutex_);
    running_.erase(std::remove(running_.begin(), running_.end(), run), running_.end());
    finished_.push_back(run);
    ended_.notify_all();
}

bool OperationExecutor::openSide(OperationRun& run, bool source) {
    Schedule& r = run.record();
    Ref<CConnection> c = source ? r.sourceConnection() : r.destinationConnection();
    const bool made = !c;
    if (made) {
        const std::string& text = source ? r.sourceProfile : r.destinationProfile;
        if (text.empty())
            return false;
        const auto profile = makeRef<ServerConfiguration>();
        profile->Parse(text);
        c = createConnection(*profile);
        if (!c) {
            fail(r, "The profile names no kind of connection this program makes");
            return false;
        }
        if (const Ref<OperationFrontEnd> f = r.frontEnd())
            f->connectionMade(r, *c);
        if (source)
            r.setSourceConnection(c);
        else
            r.setDestinationConnection(c);
    }
    run.borrow(source, c, made);
    if (!engine::connectWithRetries(run, *c)) {
        if (r.lastError().empty())
            fail(r, "Could not connect to " + c->hostName());
        return false;
    }
    const std::string& directory = source ? r.sourceDirectory : r.destinationDirectory;
    return directory.empty() ||
           engine::runCommand(
               run, source ? Side::Source : Side::Destination,
               [&] { return c->ChangeDirectory(directory); }, engine::kCommandWaitMs,
               "Entering " + directory) == Outcome::Done;
}

namespace {

// What every kind's runner works with: the run, its two sides in their
// start directories, and how they are reconnected after a failure.
struct RunSides {
    OperationRun& run;
    Schedule& r;
    CConnection& source;
    // Null for an operation on the source side alone.
    CConnection* destination;
    std::string sourceDir;
    std::string destinationDir;
    int retryLimit = 0;
    // The start directories' listings.
    Listing sourceListing;
    Listing destinationListing;

    RunSides(OperationRun& run, CConnection& source, CConnection* destination)
        : run(run), r(run.record()), source(source), destination(destination),
          sourceDir(engine::normalizeDirectory(source.currentDirectory())),
          destinationDir(destination ? engine::normalizeDirectory(destination->currentDirectory())
                                     : std::string()),
          retryLimit(destination ? std::min(source.retryCount(), destination->retryCount())
                                 : source.retryCount()) {}

    // Lists the start directories.
    bool enterStart() {
        if (engine::listDirectory(run, Side::Source, source, sourceDir, sourceListing) !=
            Outcome::Done)
            return false;
        return !destination ||
               engine::listDirectory(run, Side::Destination, *destination, destinationDir,
                                     destinationListing) == Outcome::Done;
    }
    bool reconnect() {
        return destination ? engine::connectBoth(run, source, *destination, true)
                           : engine::connectOne(run, source, true);
    }
    // A failed try is followed by a reconnect, which a server being
    // restarted refuses for a moment: it uses up a try and waits before the
    // next. False when a login the server now refuses ends the tries.
    bool retryAfterReconnect(int retry, bool& entered) {
        r.log("Retrying after a reconnect (" + std::to_string(retry) + " of " +
              std::to_string(retryLimit) + ")");
        const bool back = reconnect();
        if (!back && engine::refusedByServer(r))
            return false;
        entered = back && enterStart();
        if (!entered)
            engine::pause(run, engine::kReconnectPauseMs);
        return true;
    }
    // Entries a tree walk could not see were neither copied nor compared:
    // the run is no success, whatever else it did.
    bool noneLeftOut(bool bothSides) {
        const std::size_t leftOut = r.leftOutBelow(true, sourceDir) +
                                    (bothSides ? r.leftOutBelow(false, destinationDir) : 0);
        if (leftOut == 0)
            return true;
        fail(r, std::to_string(leftOut) + (leftOut == 1 ? " entry" : " entries") + " left out");
        return false;
    }
};

// A synchronization of the record's entries, with its state file.
class SynchRunner {
public:
    explicit SynchRunner(RunSides& sides) : s_(sides) {}

    bool run() {
        Schedule& r = s_.r;
        // A synchronization stamps its copies with one time, the last whole
        // minute before it began (what a listing with minutes shows
        // exactly), and records that time as its last synchronization:
        // every change made after it began is newer on the next run.
        engine::SyncJob sync(s_.run, s_.source, *s_.destination);
        sync.forward.retryLimit = s_.retryLimit;
        sync.backward.retryLimit = s_.retryLimit;
        sync.clock.tolerance = std::int64_t{r.syncTolerance} * 60;
        sync.clock.lastSync = r.lastSyncTime;
        sync.clock.sourceOffset = std::int64_t{s_.source.timeOffset()} * 60;
        sync.clock.destinationOffset = std::int64_t{s_.destination->timeOffset()} * 60;
        sync.stamp = (static_cast<std::int64_t>(std::time(nullptr)) - 1) / 60 * 60;
        const bool ok = startsAreThere() && synchronize(sync);
        if (!s_.noneLeftOut(true))
            return false;
        if (ok)
            r.lastSyncTime = sync.stamp;
        return ok;
    }

private:
    // A start directory that is missing (unmounted, mistyped) lists as
    // empty on the local and SFTP connections: a synchronization would take
    // every entry of the other side for deleted.
    bool startsAreThere() {
        if (!s_.enterStart())
            return false;
        bool checked = false;
        for (const bool side : {true, false}) {
            CConnection& c = side ? s_.source : *s_.destination;
            const std::string& d = side ? s_.sourceDir : s_.destinationDir;
            if (!engine::listsNothing(side ? s_.sourceListing : s_.destinationListing))
                continue;
            checked = true;
            if (!engine::isListedDirectory(s_.run, side ? Side::Source : Side::Destination, c, d)) {
                fail(s_.r, "No such directory: " + d);
                return false;
            }
        }
        return !checked || s_.enterStart();
    }

    bool synchronize(engine::SyncJob& sync) {
        Schedule& r = s_.r;
        SyncState state;
        std::string why;
        if (!state.open(r.syncStateFile, why)) {
            fail(r, why);
            return false;
        }
        // A record without a state file keeps only its last time.
        if (!r.syncStateFile.empty())
            sync.clock.lastSync = state.lastSyncTime();
        sync.state = &state;
        sync.maxDeletePercent = r.maxDeletePercent;
        const std::string bound =
            readSystemSetting(Configuration::Instance(), keys::kSyncMaxDelete);
        if (r.maxDeletePercent < 0)
            sync.maxDeletePercent =
                static_cast<int>(std::min<std::uint32_t>(settingInteger(bound), 100));
        std::vector<std::string> names;
        bool refused = false;
        for (const auto& [key, entry] : r.filesCopy()) {
            if (!engine::isSafeName(entry.name)) {
                fail(r, "Skipped an entry whose name is not a single path component");
                refused = true;
                continue;
            }
            names.push_back(entry.name);
        }
        Outcome o = Outcome::Failed;
        for (int retry = 0;; ++retry) {
            o = engine::synchronize(sync, s_.sourceDir, s_.destinationDir, names);
            if (o != Outcome::Failed || s_.run.stopRequested() || retry >= s_.retryLimit)
                break;
            r.log("Retrying after a reconnect (" + std::to_string(retry + 1) + " of " +
                  std::to_string(s_.retryLimit) + ")");
            if (!s_.reconnect()) {
                if (engine::refusedByServer(r))
                    break;
                engine::pause(s_.run, engine::kReconnectPauseMs);
            }
        }
        if (o == Outcome::Done && !refused)
            state.setLastSyncTime(sync.stamp);
        if (!state.commit(why)) {
            fail(r, "The synchronization state could not be written: " + why);
            return false;
        }
        if (o == Outcome::Failed && s_.run.stopRequested())
            fail(r, statustext::kCancelled);
        return o == Outcome::Done && !refused;
    }

    RunSides& s_;
};

// Copy, Remove, Rename and Chmod: each entry of the record in turn, tried
// again after a reconnect when it failed.
class EntryRunner {
public:
    EntryRunner(RunSides& sides, OperationKind kind)
        : s_(sides), kind_(kind), job_{sides.run, sides.source,
                                       sides.destination ? *sides.destination : sides.source} {
        job_.retryLimit = sides.retryLimit;
    }

    bool run() {
        Schedule& r = s_.r;
        // A window's connections are in their directories, with the
        // listings the user sees; the worker's own connections enter
        // theirs.
        bool entered = true;
        if (r.interactive) {
            s_.source.GetListing(s_.sourceListing);
            if (s_.destination)
                s_.destination->GetListing(s_.destinationListing);
        } else {
            entered = s_.enterStart();
        }
        std::map<std::uint32_t, FileDetails> files = r.filesCopy();
        if (!r.interactive)
            takeListedSizes(files);
        if (files.empty())
            return s_.noneLeftOut(false) && entered;
        bool refused = false;
        for (auto it = files.begin(); it != files.end(); ++it) {
            const auto& [key, entry] = *it;
            if (!engine::isSafeName(entry.name)) {
                fail(r, "Skipped an entry whose name is not a single path component");
                refused = true;
                continue;
            }
            const std::size_t mark = r.failedMark();
            Outcome o = Outcome::Failed;
            for (int retry = 0;;) {
                if (entered) {
                    o = runEntry(key, entry, retry);
                    if (o != Outcome::Failed)
                        break;
                }
                if (s_.run.stopRequested() || retry >= s_.retryLimit)
                    break;
                ++retry;
                // The next attempt tells what fails in it.
                r.dropFailedFrom(mark);
                if (!s_.retryAfterReconnect(retry, entered))
                    break;
            }
            if (o == Outcome::Failed) {
                const std::string why = engine::failureReason(s_.run);
                noteFailed(key, entry, mark, why);
                for (auto rest = std::next(it); rest != files.end(); ++rest)
                    noteFailed(rest->first, rest->second, r.failedMark(),
                               "Not done: the operation broke off before it");
                // The status names it too.
                r.setLastError(why);
                if (s_.run.stopRequested())
                    fail(r, statustext::kCancelled);
                return false;
            }
            if (o == Outcome::Refused) {
                noteFailed(key, entry, mark, r.lastError().empty() ? "Refused" : r.lastError());
                refused = true;
            }
        }
        return s_.noneLeftOut(false) && !refused;
    }

private:
    // Where an entry lies: in the run's folders, or where its place says
    // (an entry an earlier run did not finish, a file a search found).
    struct Where {
        std::string source;
        std::string destination;
    };
    Where whereOf(const std::optional<EntryPlace>& place) const {
        Where where{s_.sourceDir, s_.destinationDir};
        if (place) {
            where.source = engine::normalizeDirectory(place->sourceDirectory);
            if (!place->destinationDirectory.empty())
                where.destination = engine::normalizeDirectory(place->destinationDirectory);
        }
        return where;
    }
    std::string nameOf(std::uint32_t key, const FileDetails& entry) const {
        std::string name = s_.r.destinationName(key);
        return name.empty() ? entry.name : name;
    }

    // A stored entry's size may be out of date, or cut to the 32 bits of a
    // schedule file: the worker's own connections take it from the
    // listing.
    void takeListedSizes(std::map<std::uint32_t, FileDetails>& files) const {
        for (auto& [key, entry] : files) {
            // An entry of another folder is looked up where it lies.
            if (s_.r.placeOf(key))
                continue;
            const FileDetails* listed = engine::findEntry(s_.sourceListing, entry.name);
            if (listed && isDirectoryIndex(listed->index) == isDirectoryIndex(entry.index)) {
                entry.size = listed->size;
                // A retry resumes only a source that is still the file it
                // began with.
                entry.modified = listed->modified;
            }
        }
    }

    // The folders of entries placed elsewhere, by path, each listed once.
    Outcome listedOnce(std::map<std::string, Listing>& listed, Side side, CConnection& connection,
                       const std::string& folder, const Listing*& out) {
        auto it = listed.find(folder);
        if (it == listed.end()) {
            Listing listing;
            if (const Outcome o = engine::listDirectory(s_.run, side, connection, folder, listing);
                o != Outcome::Done)
                return o;
            it = listed.emplace(folder, std::move(listing)).first;
        }
        out = &it->second;
        return Outcome::Done;
    }

    Outcome runEntry(std::uint32_t key, const FileDetails& entry, int retry) {
        const std::optional<EntryPlace> place = s_.r.placeOf(key);
        const Where where = whereOf(place);
        switch (kind_) {
        case OperationKind::Copy:
            return copyEntry(key, entry, retry, place, where);
        case OperationKind::Remove:
            return engine::removeEntry(s_.run, s_.source, where.source, entry);
        case OperationKind::Rename:
            return engine::renameEntry(s_.run, s_.source, where.source, entry.name,
                                       entry.link_target);
        default:
            return engine::chmodEntry(s_.run, s_.source, where.source, entry, entry.link_target,
                                      s_.r.recursive);
        }
    }

    Outcome copyEntry(std::uint32_t key, const FileDetails& entry, int retry,
                      const std::optional<EntryPlace>& place, const Where& where) {
        Schedule& r = s_.r;
        const std::string name = nameOf(key, entry);
        if (!engine::isSafeName(name)) {
            fail(r, "Not a name for a file: " + name);
            return Outcome::Refused;
        }
        if (!place)
            return engine::copyEntry(job_, s_.sourceDir, s_.destinationDir, entry, name,
                                     s_.destinationListing, retry, -1);
        // An entry of another folder: both sides as they are now, each
        // folder listed once (again after a reconnect); a broken copy goes
        // on where it stopped.
        if (retry > 0) {
            placedSources_.clear();
            placedDestinations_.clear();
        }
        const Listing* sources = nullptr;
        const Listing* targets = nullptr;
        if (const Outcome o =
                listedOnce(placedSources_, Side::Source, s_.source, where.source, sources);
            o != Outcome::Done)
            return o;
        if (const Outcome o = listedOnce(placedDestinations_, Side::Destination, *s_.destination,
                                         where.destination, targets);
            o != Outcome::Done)
            return o;
        const FileDetails* now = engine::findEntry(*sources, entry.name);
        if (!now || isDirectoryIndex(now->index) != isDirectoryIndex(entry.index)) {
            fail(r, where.source + entry.name + " is gone");
            return Outcome::Refused;
        }
        if (place->attempt)
            job_.attempts.emplace(where.destination + name, *place->attempt);
        return engine::copyEntry(job_, where.source, where.destination, *now, name, *targets, retry,
                                 -1);
    }

    // An entry that failed for good, noted with its reason unless its own
    // walk noted what failed inside it (after mark).
    void noteFailed(std::uint32_t key, const FileDetails& entry, std::size_t mark,
                    std::string reason) {
        Schedule& r = s_.r;
        const Where where = whereOf(r.placeOf(key));
        const std::string name = nameOf(key, entry);
        if (kind_ == OperationKind::Copy) {
            // The copy's own note keeps how far the file got.
            engine::noteFailed(job_, where.source, where.destination, entry, name, mark,
                               std::move(reason));
            return;
        }
        if (r.failedMark() > mark)
            return;
        r.noteFailed({entry, name, {where.source, {}, std::nullopt}, std::move(reason)});
    }

    RunSides& s_;
    const OperationKind kind_;
    engine::CopyJob job_;
    std::map<std::string, Listing> placedSources_;
    std::map<std::string, Listing> placedDestinations_;
};

} // namespace

bool OperationExecutor::runOperation(OperationRun& run) {
    Schedule& r = run.record();
    // Open the sides.
    if (!openSide(run, true))
        return false;
    const bool hasDestination = r.destinationConnection() || !r.destinationProfile.empty();
    if (hasDestination && !openSide(run, false))
        return false;
    CConnection& source = run.side(true)->connection();
    CConnection* destination = hasDestination ? &run.side(false)->connection() : nullptr;

    // Hand over to the runner of the kind.
    const OperationKind kind = r.kind;
    switch (kind) {
    case OperationKind::Search:
        return engine::search(run, source, !run.side(true)->made());
    case OperationKind::Copy:
    case OperationKind::Synch:
        if (!destination) {
            fail(r, std::string("The operation ") + kindName(kind) + " needs a destination");
            return false;
        }
        break;
    case OperationKind::Remove:
    case OperationKind::Rename:
    case OperationKind::Chmod:
        break;
    case OperationKind::Unread:
        fail(r, std::string("This engine does not run the operation ") + kindName(kind));
        return false;
    }
    RunSides sides(run, source, destination);
    if (kind == OperationKind::Synch)
        return SynchRunner(sides).run();
    return EntryRunner(sides, kind).run();
}

} // namespace tarn
