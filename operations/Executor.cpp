/*
 * Runs each schedule record on a worker thread of its own, from borrowing or making its
 * connections to giving them back. start prepares the record, enters it in running_ and launches
 * work, which calls runOperation, sets the final status, calls handBack and moves the record to
 * finished_. stop only asks; waitFinished and reap see to the joining. An entry is retried while
 * its outcome is Failed, whereas Refused lets the next entry run but spoils the result. mutex_
 * guards the two lists, joinMutex_ the joining, and the event loop in host_ must outlive the
 * workers.
 */
#include "operations/Executor.h"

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

// The last reason set here wins: work appends it to the failed status, so a later call replaces
// what an earlier one said there, while the log keeps both.
void fail(Schedule& record, const std::string& reason) {
    record.setLastError(reason);
    record.log(reason);
}

} // namespace

OperationExecutor::OperationExecutor() {
    host_.start();
}

// Works on a copy of running_, because each worker needs mutex_ to take itself off the list and
// would block if it were held during the wait. The list is read once, so no other thread may start
// a record from here on.
OperationExecutor::~OperationExecutor() {
    std::vector<Ref<Schedule>> running;
    {
        std::lock_guard lock(mutex_);
        running = running_;
    }
    for (const Ref<Schedule>& r : running) {
        stop(*r);
        (void)waitFinished(*r, -1);
    }
    reap();
    // Stopped last: a worker still on its way to its end may be inside createConnection, which
    // waits for this thread.
    host_.stop();
}

Ref<CConnection> OperationExecutor::createConnection(ServerConfiguration& profile) {
    Ref<CConnection> connection;
    // The lambda writes to a local by reference, which works because invoke returns only after it
    // has run.
    host_.invoke([&] { connection = profile.CreateConnection(); });
    if (connection)
        connection->LoadSettings();
    return connection;
}

// Must not be called with mutex_ held, as reap and the check below both lock it.
bool OperationExecutor::start(const Ref<Schedule>& record) {
    reap();
    {
        std::lock_guard lock(mutex_);
        if (std::find(running_.begin(), running_.end(), record) != running_.end())
            return true;
    }
    if (!record->canStart())
        return false;
    Schedule& r = *record;
    // The record may have run before and still hold an ended thread that nobody joined. Assigning
    // a new std::thread over a joinable one terminates the program.
    join(r);
    // Notes the directory and cache setting of each connection the record brought, for handBack to
    // restore. If both sides share one connection, the second pass reads the cache as already off;
    // the source's flag then holds the true setting and is enough to turn it on again.
    for (const bool source : {true, false}) {
        const Ref<CConnection> c = source ? r.sourceConnection() : r.destinationConnection();
        if (!c)
            continue;
        (source ? r.savedSourceDirectory : r.savedDestinationDirectory) = c->currentDirectory();
        (source ? r.sourceCacheWasOn : r.destinationCacheWasOn) = c->useCache();
        c->SetUseCache(false);
        // One connection serving both sides gets the record as a listener once, not twice.
        if (!source && c == r.sourceConnection())
            continue;
        c->AddListener(&r);
    }
    // What the last run left behind is cleared before the thread exists. Done later, resetStop
    // could wipe out a stop request meant for this run.
    r.clearLeftOut();
    r.finished.store(false);
    r.resetStop();
    {
        std::lock_guard lock(mutex_);
        // Listed before the thread starts. A very short run could otherwise try to erase itself
        // first and be added afterwards, and waitFinished without a limit would then never return.
        running_.push_back(record);
    }
    // The lambda holds its own reference, so the record stays alive while its worker runs even if
    // the caller drops it.
    r.worker = std::thread([this, record] { work(record); });
    return true;
}

void OperationExecutor::stop(Schedule& record) {
    if (record.finished.load())
        return;
    // The request comes before the aborts: a worker woken by an aborted command then finds
    // stopRequested set and gives up instead of reconnecting.
    record.requestStop();
    record.cancelPendingRequest();
    if (const Ref<CConnection> c = record.sourceConnection())
        c->Abort();
    if (const Ref<CConnection> c = record.destinationConnection())
        c->Abort();
}

bool OperationExecutor::waitFinished(Schedule& record, int timeoutMs) {
    std::unique_lock lock(mutex_);
    // Over means no longer in running_, so a record that was never started counts as over at once.
    const auto over = [&] {
        return std::none_of(running_.begin(), running_.end(),
                            [&](const Ref<Schedule>& r) { return r.get() == &record; });
    };
    if (timeoutMs < 0)
        ended_.wait(lock, over);
    else if (!ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), over))
        return false;
    // Released before joining, so that other workers can reach their last step while this thread
    // waits.
    lock.unlock();
    join(record);
    return true;
}

void OperationExecutor::join(Schedule& record) {
    // Callers take turns here, and joinable is tested under the lock, so the second of two finds
    // the thread already joined and does nothing. A worker that gets here for its own record is
    // passed over, since a thread cannot join itself.
    std::lock_guard lock(joinMutex_);
    if (record.worker.joinable() && record.worker.get_id() != std::this_thread::get_id())
        record.worker.join();
}

void OperationExecutor::reap() {
    // Workers whose run is over but that nobody joined yet.
    std::vector<Ref<Schedule>> done;
    {
        // The list is emptied under the lock but joined outside it. Records already joined by
        // waitFinished may still be in it; join skips them.
        std::lock_guard lock(mutex_);
        done = finished_;
        finished_.clear();
    }
    for (const Ref<Schedule>& r : done)
        join(*r);
}

void OperationExecutor::work(const Ref<Schedule>& record) {
    Schedule& r = *record;
    // Kept for the whole run, so the views are unlocked through the same front end that locked
    // them.
    const Ref<OperationFrontEnd> frontEnd = r.frontEnd();
    if (frontEnd)
        frontEnd->lockViews(r, true);
    const bool ok = runOperation(r);
    playCompletionSound(r, ok);
    runCompletionCommand(r, ok);
    const std::string why = r.lastError();
    if (ok)
        r.setLastStatus(statustext::kFinishedOk);
    else
        r.setLastStatus(why.empty() ? std::string(statustext::kFailed)
                                    : std::string(statustext::kFailed) + ": " + why);
    // Set before the connections go back, so that a stop arriving from now on returns at its first
    // test and does not abort commands on a connection the window is getting back.
    r.finished.store(true);
    // Comes before the views are unlocked: by then the connections are in their saved directories
    // again.
    handBack(r);
    if (frontEnd) {
        frontEnd->lockViews(r, false);
        frontEnd->ended(r);
    }
    // The worker's last step. Both lists change under one lock, so whoever waits sees the record
    // leave running_ only when reap can already find it in finished_.
    std::lock_guard lock(mutex_);
    running_.erase(std::remove(running_.begin(), running_.end(), record), running_.end());
    finished_.push_back(record);
    ended_.notify_all();
}

void OperationExecutor::handBack(Schedule& r) {
    const Ref<CConnection> source = r.sourceConnection();
    const Ref<CConnection> destination = r.destinationConnection();
    for (const Ref<CConnection>& c : {source, destination}) {
        if (c && !(c == destination && destination == source))
            c->RemoveListener(&r);
    }
    // An interactive record keeps its connections, also those made from a profile. Only borrowed
    // ones return to a saved directory, since start saved none for a connection made later.
    if (r.interactive) {
        if (destination && !r.ownsDestination)
            destination->ChangeDirectory(r.savedDestinationDirectory);
        if (source && !r.ownsSource)
            source->ChangeDirectory(r.savedSourceDirectory);
        if (destination && r.destinationCacheWasOn)
            destination->SetUseCache(true);
        if (source && r.sourceCacheWasOn)
            source->SetUseCache(true);
        return;
    }
    // Without a window, only connections this run made are disconnected. Borrowed ones are merely
    // let go of, and stay as they are for their owner.
    if (source && r.ownsSource)
        source->Disconnect();
    if (destination && r.ownsDestination)
        destination->Disconnect();
    r.setSourceConnection(nullptr);
    r.setDestinationConnection(nullptr);
}

bool OperationExecutor::runSynchronization(Schedule& r, engine::SyncJob& sync,
                                           const std::string& sourceDir,
                                           const std::string& destinationDir,
                                           const std::function<bool()>& reconnect, int retryLimit) {
    // Lives only in this call, while the job that points to it lives on in runOperation, which
    // afterwards reads nothing of the job but its stamp.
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
    const std::string bound = readSystemSetting(Configuration::Instance(), keys::kSyncMaxDelete);
    // A negative value in the record means the program's setting applies, cut to 100: a setting of
    // 250 gives 100. The cut is made while the number is still unsigned, so that a huge one cannot
    // turn negative in the cast.
    if (r.maxDeletePercent < 0)
        sync.maxDeletePercent =
            static_cast<int>(std::min<std::uint32_t>(settingInteger(bound), 100));
    std::vector<std::string> names;
    bool refused = false;
    for (const auto& [key, entry] : r.filesCopy()) {
        // An unsafe name is left out and the others still run, but refused then keeps the time of
        // the last synchronization from moving and makes the run fail.
        if (!engine::isSafeName(entry.name)) {
            fail(r, "Skipped an entry whose name is not a single path component");
            refused = true;
            continue;
        }
        names.push_back(entry.name);
    }
    Outcome o = Outcome::Failed;
    // With a retryLimit of 2, synchronize runs at most three times. A reconnect that fails uses up
    // a try as well, unless the server refused the login, which ends the loop at once.
    for (int retry = 0;; ++retry) {
        o = engine::synchronize(sync, sourceDir, destinationDir, names);
        if (o != Outcome::Failed || r.stopRequested() || retry >= retryLimit)
            break;
        r.log("Retrying after a reconnect (" + std::to_string(retry + 1) + " of " +
              std::to_string(retryLimit) + ")");
        if (!reconnect()) {
            if (engine::refusedByServer(r))
                break;
            engine::pause(r, engine::kReconnectPauseMs);
        }
    }
    // Only a whole success moves the time. After a partial run the old one stays, so changes made
    // since then still count as new next time.
    if (o == Outcome::Done && !refused)
        state.setLastSyncTime(sync.stamp);
    // Committed after a failure too, so that what the job entered in the state is kept. If it
    // cannot be written, the run fails even when the files were done.
    if (!state.commit(why)) {
        fail(r, "The synchronization state could not be written: " + why);
        return false;
    }
    if (o == Outcome::Failed && r.stopRequested())
        fail(r, statustext::kCancelled);
    return o == Outcome::Done && !refused;
}

// Obtains the sides, settles the directories and then branches: a search leaves early, a
// synchronization goes to runSynchronization, and the other kinds go entry by entry through
// runEntry.
bool OperationExecutor::runOperation(Schedule& r) {
    // Sides: a connection the record brought, or one made from its profile.
    const auto obtain = [&](bool source) -> Ref<CConnection> {
        Ref<CConnection> c = source ? r.sourceConnection() : r.destinationConnection();
        const std::string& text = source ? r.sourceProfile : r.destinationProfile;
        const std::string& directory = source ? r.sourceDirectory : r.destinationDirectory;
        if (!c) {
            if (text.empty())
                return nullptr;
            const auto profile = makeRef<ServerConfiguration>();
            profile->Parse(text);
            c = createConnection(*profile);
            if (!c) {
                fail(r, "The profile names no kind of connection this program makes");
                return nullptr;
            }
            if (const Ref<OperationFrontEnd> f = r.frontEnd())
                f->connectionMade(r, *c);
            (source ? r.ownsSource : r.ownsDestination) = true;
            c->SetUseCache(false);
            if (source)
                r.setSourceConnection(c);
            else
                r.setDestinationConnection(c);
            c->AddListener(&r);
        }
        if (!engine::connectWithRetries(r, *c)) {
            // A reason already on the record says more than this general one and is kept.
            if (r.lastError().empty())
                fail(r, "Could not connect to " + c->hostName());
            return nullptr;
        }
        // An empty directory means staying where the connection is after login.
        if (!directory.empty() &&
            engine::runCommand(
                r, source ? Side::Source : Side::Destination,
                [&] { return c->ChangeDirectory(directory); }, engine::kCommandWaitMs,
                "Entering " + directory) != Outcome::Done)
            return nullptr;
        return c;
    };

    const Ref<CConnection> source = obtain(true);
    if (!source)
        return false;
    // Tells a record that has no destination, which is fine for some kinds, from one whose
    // destination could not be reached, which ends the run.
    const bool hasDestination = r.destinationConnection() || !r.destinationProfile.empty();
    const Ref<CConnection> destination = hasDestination ? obtain(false) : nullptr;
    if (hasDestination && !destination)
        return false;
    // Taken from the connection, not from the record, so it is the directory actually entered.
    // Names are appended to it directly.
    const std::string sourceDir = engine::normalizeDirectory(source->currentDirectory());
    const std::string destinationDir =
        destination ? engine::normalizeDirectory(destination->currentDirectory()) : "";

    const OperationKind kind = r.kind;
    if (kind == OperationKind::Search)
        return engine::search(r, *source, !r.ownsSource);
    if ((kind == OperationKind::Copy || kind == OperationKind::Synch) && !destination) {
        fail(r,
             std::string("The operation ") + Schedule::kindName(r.kind) + " needs a destination");
        return false;
    }
    // With this check and the early return for a synchronization, the default case in runEntry can
    // only be Chmod. A new kind needs a case there as well as a place here.
    if (kind != OperationKind::Copy && kind != OperationKind::Synch &&
        kind != OperationKind::Remove && kind != OperationKind::Rename &&
        kind != OperationKind::Chmod) {
        fail(r,
             std::string("This engine does not run the operation ") + Schedule::kindName(r.kind));
        return false;
    }

    Listing sourceListing;
    Listing destinationListing;
    // Also run after each reconnect, since a fresh login starts elsewhere and the listings may
    // have changed.
    const auto enterStart = [&] {
        if (engine::listDirectory(r, Side::Source, *source, sourceDir, sourceListing) !=
            Outcome::Done)
            return false;
        return !destination ||
               engine::listDirectory(r, Side::Destination, *destination, destinationDir,
                                     destinationListing) == Outcome::Done;
    };
    const auto reconnect = [&] {
        return destination ? engine::connectBoth(r, *source, *destination, true)
                           : engine::connectOne(r, *source, true);
    };
    // The more cautious side decides: 5 tries at the source and 2 at the destination give 2.
    const int retryLimit = destination ? std::min(source->retryCount(), destination->retryCount())
                                       : source->retryCount();
    // The job needs two sides, so the source stands in for a missing destination. Only Copy uses
    // the job, and a Copy without a destination was turned away above.
    engine::CopyJob job{r, *source, destination ? *destination : *source};
    job.retryLimit = retryLimit;
    // A synchronization stamps its copies with one time, the last whole
    // minute before it began (what a listing with minutes shows exactly),
    // and records that time as its last synchronization: every change made
    // after it began is newer on the next run.
    std::unique_ptr<engine::SyncJob> sync;
    if (kind == OperationKind::Synch) {
        sync = std::make_unique<engine::SyncJob>(r, *source, *destination);
        sync->forward.retryLimit = retryLimit;
        sync->backward.retryLimit = retryLimit;
        // Tolerance and offsets are multiplied by 60 to match the seconds of the stamp: 2 becomes
        // 120, and -90 becomes -5400. Widening first keeps the product from overflowing an int.
        sync->clock.tolerance = std::int64_t{r.syncTolerance} * 60;
        sync->clock.lastSync = r.lastSyncTime;
        sync->clock.sourceOffset = std::int64_t{source->timeOffset()} * 60;
        sync->clock.destinationOffset = std::int64_t{destination->timeOffset()} * 60;
        // Taking off one second first puts the stamp strictly before now: 125 gives 120, but 120
        // gives 60 rather than 120 itself.
        sync->stamp = (static_cast<std::int64_t>(std::time(nullptr)) - 1) / 60 * 60;
    }

    // Where an entry lies: in the run's folders, or where its place says
    // (an entry an earlier run did not finish, a file a search found).
    struct Where {
        std::string source;
        std::string destination;
    };
    const auto whereOf = [&](const std::optional<EntryPlace>& place) {
        Where where{sourceDir, destinationDir};
        if (place) {
            where.source = engine::normalizeDirectory(place->sourceDirectory);
            // A place may name only its source folder, as for a file to be removed; the run's
            // destination then stands.
            if (!place->destinationDirectory.empty())
                where.destination = engine::normalizeDirectory(place->destinationDirectory);
        }
        return where;
    };
    const auto nameOf = [&](std::uint32_t key, const FileDetails& entry) {
        std::string name = r.destinationName(key);
        return name.empty() ? entry.name : name;
    };
    // The folders of entries placed elsewhere, by path, each listed once.
    std::map<std::string, Listing> placedSources;
    std::map<std::string, Listing> placedDestinations;
    // Hands out a pointer into the map. Later insertions leave it valid, but clearing the map does
    // not, so runEntry clears before it asks. A listing that failed is not stored and is asked for
    // again.
    const auto listedOnce = [&](std::map<std::string, Listing>& listed, Side side,
                                CConnection& connection, const std::string& folder,
                                const Listing*& out) {
        auto it = listed.find(folder);
        if (it == listed.end()) {
            Listing listing;
            if (const Outcome o = engine::listDirectory(r, side, connection, folder, listing);
                o != Outcome::Done)
                return o;
            it = listed.emplace(folder, std::move(listing)).first;
        }
        out = &it->second;
        return Outcome::Done;
    };
    const auto runEntry = [&](std::uint32_t key, const FileDetails& entry, int retry) {
        const std::optional<EntryPlace> place = r.placeOf(key);
        const Where where = whereOf(place);
        switch (kind) {
        case OperationKind::Copy: {
            const std::string name = nameOf(key, entry);
            // Checked in addition to entry.name, because the record may give the copy another
            // name.
            if (!engine::isSafeName(name)) {
                fail(r, "Not a name for a file: " + name);
                return Outcome::Refused;
            }
            if (!place)
                return engine::copyEntry(job, sourceDir, destinationDir, entry, name,
                                         destinationListing, retry, -1);
            // An entry of another folder: both sides as they are now, each
            // folder listed once (again after a reconnect); a broken copy
            // goes on where it stopped.
            if (retry > 0) {
                placedSources.clear();
                placedDestinations.clear();
            }
            const Listing* sources = nullptr;
            const Listing* targets = nullptr;
            if (const Outcome o =
                    listedOnce(placedSources, Side::Source, *source, where.source, sources);
                o != Outcome::Done)
                return o;
            if (const Outcome o = listedOnce(placedDestinations, Side::Destination, *destination,
                                             where.destination, targets);
                o != Outcome::Done)
                return o;
            // The copy works from the entry as listed now, not as stored. If a file has become a
            // directory or the reverse, it is no longer the entry that was chosen and is refused.
            const FileDetails* now = engine::findEntry(*sources, entry.name);
            if (!now || isDirectoryIndex(now->index) != isDirectoryIndex(entry.index)) {
                fail(r, where.source + entry.name + " is gone");
                return Outcome::Refused;
            }
            if (place->attempt)
                job.attempts.emplace(where.destination + name, *place->attempt);
            return engine::copyEntry(job, where.source, where.destination, *now, name, *targets,
                                     retry, -1);
        }
        case OperationKind::Remove:
            return engine::removeEntry(r, *source, where.source, entry);
        case OperationKind::Rename:
            // For Rename and Chmod the link_target field carries the argument: the new name here,
            // the mode in the case below.
            return engine::renameEntry(r, *source, where.source, entry.name, entry.link_target);
        default:
            return engine::chmodEntry(r, *source, where.source, entry, entry.link_target,
                                      r.recursive);
        }
    };
    // An entry that failed for good, noted with its reason unless its own
    // walk noted what failed inside it (after mark).
    const auto noteFailed = [&](std::uint32_t key, const FileDetails& entry, std::size_t mark,
                                std::string reason) {
        const Where where = whereOf(r.placeOf(key));
        const std::string name = nameOf(key, entry);
        if (kind == OperationKind::Copy) {
            // The copy's own note keeps how far the file got.
            engine::noteFailed(job, where.source, where.destination, entry, name, mark,
                               std::move(reason));
            return;
        }
        // A higher mark means the walk added notes of its own: if it stood at 3 before the entry
        // and is now 5, a note for the whole entry would only double them.
        if (r.failedMark() > mark)
            return;
        r.noteFailed({entry, name, {where.source, {}, std::nullopt}, std::move(reason)});
    };

    // A window's connections are in their directories, with the listings
    // the user sees; the worker's own connections enter theirs.
    bool entered = true;
    // A synchronization lists afresh even with a window, since it decides from the listings what
    // to copy and what to delete.
    if (r.interactive && kind != OperationKind::Synch) {
        source->GetListing(sourceListing);
        if (destination)
            destination->GetListing(destinationListing);
    } else {
        entered = enterStart();
    }
    // A start directory that is missing (unmounted, mistyped) lists as
    // empty on the local and SFTP connections: a synchronization would take
    // every entry of the other side for deleted.
    if (sync && entered) {
        bool checked = false;
        for (const bool side : {true, false}) {
            CConnection& c = side ? *source : *destination;
            const std::string& d = side ? sourceDir : destinationDir;
            // Only a side that lists nothing is in doubt; a listing with entries proves that its
            // directory exists.
            if (!engine::listsNothing(side ? sourceListing : destinationListing))
                continue;
            checked = true;
            if (!engine::isListedDirectory(r, side ? Side::Source : Side::Destination, c, d)) {
                fail(r, "No such directory: " + d);
                return false;
            }
        }
        if (checked)
            entered = enterStart();
    }
    // The final verdict for a synchronization and for entry runs that reach their end. Destination
    // entries count only in a synchronization; for the others just the source tree matters.
    const auto synchronized = [&](bool ok) {
        // Entries a tree walk could not see were neither copied nor
        // compared: the run is no success, whatever else it did.
        const std::size_t leftOut = r.leftOutBelow(true, sourceDir) +
                                    (sync ? r.leftOutBelow(false, destinationDir) : std::size_t{0});
        if (leftOut > 0) {
            fail(r, std::to_string(leftOut) + (leftOut == 1 ? " entry" : " entries") + " left out");
            return false;
        }
        if (ok && sync)
            r.lastSyncTime = sync->stamp;
        return ok;
    };
    if (sync)
        return synchronized(entered && runSynchronization(r, *sync, sourceDir, destinationDir,
                                                          reconnect, retryLimit));
    // A local map: the sizes and times corrected below do not change the record's own entries.
    std::map<std::uint32_t, FileDetails> files = r.filesCopy();
    // A stored entry's size may be out of date, or cut to the 32 bits of a
    // schedule file: the worker's own connections take it from the listing.
    if (!r.interactive) {
        for (auto& [key, entry] : files) {
            // An entry of another folder is looked up where it lies.
            if (r.placeOf(key))
                continue;
            // An entry that is no longer listed, or is now of the other kind, keeps its stored
            // details.
            const FileDetails* listed = engine::findEntry(sourceListing, entry.name);
            if (listed && isDirectoryIndex(listed->index) == isDirectoryIndex(entry.index)) {
                entry.size = listed->size;
                // A retry resumes only a source that is still the file
                // it began with.
                entry.modified = listed->modified;
            }
        }
    }
    if (files.empty())
        return synchronized(entered);
    bool refused = false;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const auto& [key, entry] = *it;
        if (!engine::isSafeName(entry.name)) {
            fail(r, "Skipped an entry whose name is not a single path component");
            refused = true;
            continue;
        }
        // Marks where this entry's failure notes begin, so that a retry can drop just those and
        // keep the notes of earlier entries.
        const std::size_t mark = r.failedMark();
        // Starts as Failed, so that a start directory that could not be entered leads straight to
        // a reconnect without runEntry being called.
        Outcome o = Outcome::Failed;
        // The count starts anew for each entry. With a retryLimit of 2, an entry gets tries 0, 1
        // and 2, and a reconnect that fails spends one of them.
        for (int retry = 0;;) {
            if (entered) {
                o = runEntry(key, entry, retry);
                if (o != Outcome::Failed)
                    break;
            }
            if (r.stopRequested() || retry >= retryLimit)
                break;
            ++retry;
            // The next attempt tells what fails in it.
            r.dropFailedFrom(mark);
            r.log("Retrying after a reconnect (" + std::to_string(retry) + " of " +
                  std::to_string(retryLimit) + ")");
            // A server being restarted refuses for a moment: a failed
            // reconnect uses up a try and waits before the next.
            const bool back = reconnect();
            // A login the server now refuses stays refused.
            if (!back && engine::refusedByServer(r))
                break;
            entered = back && enterStart();
            if (!entered)
                engine::pause(r, engine::kReconnectPauseMs);
        }
        if (o == Outcome::Failed) {
            // Read before the notes below are made, then set again as the last error.
            const std::string why = engine::failureReason(r);
            noteFailed(key, entry, mark, why);
            // The entries after it are noted too, so the record knows all that remains to be done.
            // Passing the current mark makes sure that each gets its note.
            for (auto rest = std::next(it); rest != files.end(); ++rest)
                noteFailed(rest->first, rest->second, r.failedMark(),
                           "Not done: the operation broke off before it");
            // The status names it too.
            r.setLastError(why);
            // A stop outranks the reason: the aborted command's own error would hide that the run
            // was cancelled.
            if (r.stopRequested())
                fail(r, statustext::kCancelled);
            return false;
        }
        // The server answered, so trying again would not help. The entry is noted and the loop
        // goes on, but the run can no longer succeed.
        if (o == Outcome::Refused) {
            noteFailed(key, entry, mark, r.lastError().empty() ? "Refused" : r.lastError());
            refused = true;
        }
    }
    return synchronized(!refused);
}

} // namespace tarn
