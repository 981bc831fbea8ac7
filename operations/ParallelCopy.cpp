#include "operations/ParallelCopy.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "core/ServerConfiguration.h"
#include "operations/OperationExecutor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace tarn::engine {
namespace {

constexpr auto kTakeWait = std::chrono::milliseconds(100);
constexpr auto kReportEvery = std::chrono::milliseconds(200);

// A file handed to the workers.
struct Item {
    std::string sourceDir;
    std::string destinationDir;
    FileDetails entry;
    std::string destinationName;
    // The destination directory's listing as its walk found it.
    std::shared_ptr<const Listing> listing;
    int depth = 0;
};

// The files handed out: put by the walk, taken by the workers.
class WorkQueue {
public:
    void put(Item item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        changed_.notify_one();
    }
    // A file taken and not copied, by a worker that lost its connections.
    void giveBack(Item item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_front(std::move(item));
            --taken_;
        }
        changed_.notify_all();
    }
    // A file taken is settled, whatever its outcome.
    void settled() {
        {
            std::lock_guard lock(mutex_);
            --taken_;
        }
        changed_.notify_all();
    }
    void walked() {
        {
            std::lock_guard lock(mutex_);
            walked_ = true;
        }
        changed_.notify_all();
    }
    // A file failed for good: no further file is handed out.
    void breakOff() {
        {
            std::lock_guard lock(mutex_);
            broken_ = true;
        }
        changed_.notify_all();
    }
    bool brokenOff() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }
    // BLOCKING. The next file; none once the copy broke off or stops, or the
    // walk is over and every file is settled (one taken may come back).
    std::optional<Item> take(const OperationRun& run) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (broken_ || run.stopRequested())
                return std::nullopt;
            if (!items_.empty()) {
                Item item = std::move(items_.front());
                items_.pop_front();
                ++taken_;
                return item;
            }
            if (walked_ && taken_ == 0)
                return std::nullopt;
            changed_.wait_for(lock, kTakeWait);
        }
    }
    std::deque<Item> rest() {
        std::lock_guard lock(mutex_);
        return std::exchange(items_, {});
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_; // guarded by mutex_
    int taken_ = 0;          // guarded by mutex_
    bool walked_ = false;    // guarded by mutex_
    bool broken_ = false;    // guarded by mutex_
};

// The progress of the whole copy: the files the walk found, the bytes of
// the files settled and of each worker's file in hand.
class Progress {
public:
    Progress(Schedule& record, int workers)
        : record_(record), offsets_(static_cast<std::size_t>(workers), 0) {}

    void found(std::int64_t size) {
        std::lock_guard lock(mutex_);
        ++facts_.filesTotal;
        facts_.bytesTotal += std::max<std::int64_t>(size, 0);
        reportLocked(false);
    }
    void walked() {
        std::lock_guard lock(mutex_);
        facts_.walked = true;
        reportLocked(true);
    }
    // A worker's transfer starts at offset (past 0 when it resumes).
    void startsAt(int worker, std::int64_t offset) {
        std::lock_guard lock(mutex_);
        offsets_[static_cast<std::size_t>(worker)] = offset;
    }
    void at(int worker, std::int64_t offset) {
        std::lock_guard lock(mutex_);
        std::int64_t& mine = offsets_[static_cast<std::size_t>(worker)];
        if (offset > mine)
            facts_.bytesMoved += offset - mine;
        mine = offset;
        reportLocked(false);
    }
    // The worker's file is settled: done (or skipped on purpose) or not.
    void settled(int worker, std::int64_t size, bool done) {
        std::lock_guard lock(mutex_);
        offsets_[static_cast<std::size_t>(worker)] = 0;
        if (done) {
            ++facts_.filesDone;
            facts_.bytesDone += std::max<std::int64_t>(size, 0);
        }
        reportLocked(facts_.walked && facts_.filesDone == facts_.filesTotal);
    }

private:
    void reportLocked(bool now) {
        const auto t = std::chrono::steady_clock::now();
        if (!now && t - shown_ < kReportEvery)
            return;
        shown_ = t;
        OperationFrontEnd::TreeProgress facts = facts_;
        for (const std::int64_t offset : offsets_)
            facts.bytesDone += offset;
        if (const Ref<OperationFrontEnd> f = record_.frontEnd())
            f->treeProgress(record_, facts);
    }

    Schedule& record_;
    std::mutex mutex_;
    OperationFrontEnd::TreeProgress facts_; // guarded by mutex_
    std::vector<std::int64_t> offsets_;     // guarded by mutex_
    std::chrono::steady_clock::time_point shown_{};
};

// A worker's reports, passed on as the whole run's: its lines and
// questions to the run's front end, its files' bytes to the progress.
class WorkerFrontEnd : public OperationFrontEnd {
public:
    WorkerFrontEnd(Schedule& whole, Progress& progress, int worker)
        : whole_(whole), front_(whole.frontEnd()), progress_(progress), worker_(worker) {}

    void currentFile(Schedule&, const std::string& path) override {
        if (front_)
            front_->currentFile(whole_, path);
    }
    void transferStartsAt(Schedule&, std::int64_t offset) override {
        progress_.startsAt(worker_, offset);
    }
    void bytesDone(Schedule&, std::int64_t done) override { progress_.at(worker_, done); }
    void logLine(Schedule&, CConnection& c, Direction d, const std::string& text) override {
        if (front_)
            front_->logLine(whole_, c, d, text);
    }
    void engineLine(Schedule&, const std::string& text) override {
        if (front_)
            front_->engineLine(whole_, text);
    }
    void ask(Schedule&, const Ref<UserRequest>& request) override {
        if (front_)
            front_->ask(whole_, request);
        else
            request->cancel();
    }
    void connectionMade(Schedule&, CConnection& connection) override {
        if (front_)
            front_->connectionMade(whole_, connection);
    }

private:
    Schedule& whole_;
    const Ref<OperationFrontEnd> front_;
    Progress& progress_;
    const int worker_;
};

class Copier {
public:
    explicit Copier(const ParallelCopy& copy)
        : c_(copy), whole_(copy.run.record()), description_(whole_.description()), answers_(whole_),
          progress_(whole_, std::max(copy.connections, 1)), job_{copy.run, copy.source,
                                                                 copy.destination} {
        job_.retryLimit = copy.retryLimit;
        job_.answers = &answers_;
        job_.progress = makeRef<WorkerFrontEnd>(whole_, progress_, 0);
    }

    Outcome run(const std::vector<StartEntry>& entries) {
        std::vector<std::thread> helpers;
        for (int worker = 1; worker < c_.connections; ++worker)
            helpers.emplace_back([this, worker] { help(worker); });
        walkStart(entries);
        queue_.walked();
        progress_.walked();
        copyFiles(job_, 0, false);
        // Every file is settled: a worker still connecting (to a server
        // that is slow to greet) is not waited for. After a break a worker
        // still finishes the file in hand.
        if (!queue_.brokenOff()) {
            std::lock_guard lock(helpersMutex_);
            finished_ = true;
            for (const Ref<OperationRun>& helper : helperRuns_)
                helper->requestStop();
        }
        for (std::thread& t : helpers)
            t.join();
        for (const Ref<Schedule>& record : helperRecords_) {
            for (FailedEntry& failed : record->failedEntries())
                whole_.noteFailed(std::move(failed));
        }
        for (const Item& item : queue_.rest())
            whole_.noteFailed({item.entry,
                               item.destinationName,
                               {item.sourceDir, item.destinationDir, std::nullopt},
                               "Not done: the operation broke off before it"});
        if (queue_.brokenOff() || c_.run.stopRequested()) {
            std::lock_guard lock(reasonMutex_);
            whole_.setLastError(breakReason_.empty() ? failureReason(c_.run) : breakReason_);
            return Outcome::Failed;
        }
        return refused_.load() ? Outcome::Refused : Outcome::Done;
    }

private:
    // The copy broke off: the reason becomes the run's.
    void breakOff(const std::string& why) {
        {
            std::lock_guard lock(reasonMutex_);
            if (breakReason_.empty())
                breakReason_ = why;
        }
        queue_.breakOff();
    }

    void handOut(const std::string& sourceDir, const std::string& destinationDir,
                 const FileDetails& entry, const std::string& destinationName,
                 const std::shared_ptr<const Listing>& listing, int depth) {
        // A directory walked again after a reconnect hands out only what
        // it did not before.
        if (!handedOut_.insert(sourceDir + entry.name).second)
            return;
        progress_.found(entry.size);
        queue_.put({sourceDir, destinationDir, entry, destinationName, listing, depth});
    }

    void walkStart(const std::vector<StartEntry>& entries) {
        Schedule& r = whole_;
        auto listing = std::make_shared<const Listing>(c_.destinationListing);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const StartEntry& start = *it;
            if (!isDirectoryIndex(start.entry.index)) {
                handOut(c_.sourceDir, c_.destinationDir, start.entry, start.destinationName,
                        listing, 0);
                continue;
            }
            const std::size_t mark = r.failedMark();
            Outcome o = Outcome::Failed;
            for (int tries = 0;; ++tries) {
                o = walk(c_.sourceDir, c_.destinationDir, start.entry, start.destinationName,
                         *listing, 0);
                if (o != Outcome::Failed || c_.run.stopRequested() || queue_.brokenOff() ||
                    tries >= c_.retryLimit)
                    break;
                r.dropFailedFrom(mark);
                r.log("Retrying after a reconnect (" + std::to_string(tries + 1) + " of " +
                      std::to_string(c_.retryLimit) + ")");
                Listing fresh;
                if (!connectBoth(c_.run, c_.source, c_.destination, true) ||
                    listDirectory(c_.run, Side::Destination, c_.destination, c_.destinationDir,
                                  fresh) != Outcome::Done) {
                    pause(c_.run, kReconnectPauseMs);
                    continue;
                }
                listing = std::make_shared<const Listing>(std::move(fresh));
            }
            if (o == Outcome::Refused) {
                noteFailed(job_, c_.sourceDir, c_.destinationDir, start.entry,
                           start.destinationName, mark, failureReason(c_.run));
                refused_.store(true);
            } else if (o == Outcome::Failed) {
                noteFailed(job_, c_.sourceDir, c_.destinationDir, start.entry,
                           start.destinationName, mark, failureReason(c_.run));
                for (auto rest = std::next(it); rest != entries.end(); ++rest)
                    r.noteFailed({rest->entry,
                                  rest->destinationName,
                                  {c_.sourceDir, c_.destinationDir, std::nullopt},
                                  "Not done: the operation broke off before it"});
                breakOff(failureReason(c_.run));
                return;
            }
        }
    }

    // Makes the directory entry (of sourceDir) as destinationDir +
    // destinationName when missing, hands out its files and walks its
    // directories, on the run's own connections.
    Outcome walk(const std::string& sourceDir, const std::string& destinationDir,
                 const FileDetails& entry, const std::string& destinationName,
                 const Listing& destinationListing, int depth) {
        Schedule& r = whole_;
        OperationRun& run = c_.run;
        const std::string sourcePath = sourceDir + entry.name;
        if (depth >= kMaxTreeDepth) {
            r.setLastError(sourcePath + " lies deeper than " + std::to_string(kMaxTreeDepth) +
                           " directories");
            r.log(r.lastError());
            return Outcome::Refused;
        }
        const FileDetails* existing = findEntry(destinationListing, destinationName);
        if (existing && !isDirectoryIndex(existing->index)) {
            r.setLastError(destinationDir + destinationName + " exists and is not a directory");
            r.log(r.lastError());
            return Outcome::Refused;
        }
        if (!existing &&
            (runCommand(
                 run, Side::Destination,
                 [&] { return c_.destination.ChangeDirectory(destinationDir); }, kCommandWaitMs,
                 "Entering " + destinationDir) != Outcome::Done ||
             runCommand(
                 run, Side::Destination,
                 [&] { return c_.destination.MakeDirectory(destinationName); }, kCommandWaitMs,
                 "Making " + destinationDir + destinationName) != Outcome::Done))
            return Outcome::Failed;
        const std::string innerSource = normalizeDirectory(sourcePath);
        const std::string innerDestination = normalizeDirectory(destinationDir + destinationName);
        Listing sources;
        Listing targets;
        if (listDirectory(run, Side::Source, c_.source, innerSource, sources) != Outcome::Done ||
            listDirectory(run, Side::Destination, c_.destination, innerDestination, targets) !=
                Outcome::Done)
            return Outcome::Failed;
        auto listing = std::make_shared<const Listing>(std::move(targets));

        Outcome result = Outcome::Done;
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            const FileDetails& inner = it->second;
            if (it->first == kParentIndex || inner.name == "." || inner.name == "..")
                continue;
            if (queue_.brokenOff() || run.stopRequested())
                return Outcome::Failed;
            if (const std::string why = skipReason(inner); !why.empty()) {
                r.log("Skipped " + innerSource + inner.name + ": " + why);
                if (!isSafeName(inner.name))
                    result = Outcome::Refused;
                continue;
            }
            if (!isDirectoryIndex(inner.index)) {
                handOut(innerSource, innerDestination, inner, inner.name, listing, depth + 1);
                continue;
            }
            const std::size_t mark = r.failedMark();
            const auto giveUp = [&] {
                noteFailed(job_, innerSource, innerDestination, inner, inner.name, mark,
                           failureReason(run));
                noteNotReached(job_, innerSource, innerDestination, std::next(it), sources.end());
                return Outcome::Failed;
            };
            for (int tries = 0;; ++tries) {
                const Outcome o =
                    walk(innerSource, innerDestination, inner, inner.name, *listing, depth + 1);
                if (o == Outcome::Done)
                    break;
                if (o == Outcome::Refused) {
                    noteFailed(job_, innerSource, innerDestination, inner, inner.name, mark,
                               failureReason(run));
                    result = Outcome::Refused;
                    break;
                }
                if (run.stopRequested() || queue_.brokenOff() || tries >= c_.retryLimit)
                    return giveUp();
                r.dropFailedFrom(mark);
                Listing fresh;
                if (!connectBoth(run, c_.source, c_.destination, true) ||
                    listDirectory(run, Side::Destination, c_.destination, innerDestination,
                                  fresh) != Outcome::Done)
                    return giveUp();
                listing = std::make_shared<const Listing>(std::move(fresh));
            }
        }
        return result;
    }

    // Copies the files handed out until none is left. A further worker
    // whose connections are lost for good gives its file back.
    void copyFiles(CopyJob& job, int worker, bool further) {
        OperationRun& run = job.run;
        Schedule& r = job.record;
        while (std::optional<Item> item = queue_.take(c_.run)) {
            const std::size_t mark = r.failedMark();
            Outcome o = Outcome::Failed;
            bool lost = false;
            for (int tries = 0;;) {
                o = copyEntry(job, item->sourceDir, item->destinationDir, item->entry,
                              item->destinationName, *item->listing, tries, -1, item->depth);
                if (o != Outcome::Failed || run.stopRequested() || tries >= c_.retryLimit)
                    break;
                ++tries;
                // The next attempt tells what fails in it.
                r.dropFailedFrom(mark);
                r.log("Retrying after a reconnect (" + std::to_string(tries) + " of " +
                      std::to_string(c_.retryLimit) + ")");
                if (connectBoth(run, job.source, job.destination, true))
                    continue;
                if (further) {
                    lost = true;
                    break;
                }
                if (refusedByServer(r))
                    break;
                pause(run, kReconnectPauseMs);
            }
            // A further worker whose connection went (a server that drops
            // the connections past its limit) gives the file to the others.
            lost = lost || (o == Outcome::Failed && further &&
                            !(job.source.isConnected() && job.destination.isConnected()));
            if (lost && !run.stopRequested()) {
                r.dropFailedFrom(mark);
                r.log("A further connection was lost (" + failureReason(run) +
                      "): the copy goes on with the others");
                progress_.settled(worker, 0, false);
                queue_.giveBack(std::move(*item));
                return;
            }
            progress_.settled(worker, item->entry.size, o != Outcome::Failed);
            if (o == Outcome::Refused) {
                noteFailed(job, item->sourceDir, item->destinationDir, item->entry,
                           item->destinationName, mark, failureReason(run));
                refused_.store(true);
            } else if (o == Outcome::Failed) {
                noteFailed(job, item->sourceDir, item->destinationDir, item->entry,
                           item->destinationName, mark, failureReason(run));
                breakOff(failureReason(run));
            }
            queue_.settled();
        }
    }

    // A further worker: its own run on connections of its own.
    void help(int worker) {
        const auto record = makeRef<Schedule>(description_);
        {
            // Its failed entries become the run's once every worker ended:
            // the run's own worker marks and takes back its notes meanwhile.
            std::lock_guard lock(helpersMutex_);
            helperRecords_.push_back(record);
        }
        record->id = whole_.id;
        record->interactive = whole_.interactive;
        record->sourceFrame = whole_.sourceFrame;
        record->destinationFrame = whole_.destinationFrame;
        record->setFrontEnd(makeRef<WorkerFrontEnd>(whole_, progress_, worker));
        const auto run = makeRef<OperationRun>(record);
        c_.run.addHelper(run);
        {
            std::lock_guard lock(helpersMutex_);
            helperRuns_.push_back(run);
            if (finished_)
                run->requestStop();
        }
        if (open(*run, true) && open(*run, false)) {
            CopyJob job{*run, run->side(true)->connection(), run->side(false)->connection()};
            job.retryLimit = c_.retryLimit;
            job.answers = &answers_;
            copyFiles(job, worker, true);
        }
        run->giveBack();
        c_.run.removeHelper(*run);
    }

    // A side of a further worker, made from the record's profile and logged
    // in. A server that refuses it leaves the copy to the connections it
    // has, which one line tells.
    bool open(OperationRun& run, bool source) {
        Schedule& r = run.record();
        if (run.stopRequested())
            return false;
        const auto profile = makeRef<ServerConfiguration>();
        profile->Parse(source ? description_.sourceProfile : description_.destinationProfile);
        const Ref<CConnection> connection = c_.executor.createConnection(*profile);
        if (!connection)
            return false;
        if (whole_.prepareConnection)
            whole_.prepareConnection(*connection);
        if (const Ref<OperationFrontEnd> f = r.frontEnd())
            f->connectionMade(r, *connection);
        if (source)
            r.setSourceConnection(connection);
        else
            r.setDestinationConnection(connection);
        run.borrow(source, connection, true);
        if (connectOne(run, *connection, false))
            return true;
        if (!run.stopRequested() && !refusalTold_.exchange(true)) {
            const std::string why = r.lastError();
            whole_.log(connection->hostName() + " took no further connection" +
                       (why.empty() ? std::string() : " (" + why + ")") +
                       ": the copy goes on with the connections it has");
        }
        return false;
    }

    const ParallelCopy& c_;
    Schedule& whole_;
    // Taken before any worker asks: a reply for every file changes the
    // record's, under the answers' lock.
    const OperationDescription description_;
    SharedAnswers answers_;
    Progress progress_;
    WorkQueue queue_;
    // The run's own connections: the walk, then files.
    CopyJob job_;
    // Only the walk uses it.
    std::unordered_set<std::string> handedOut_;
    std::atomic<bool> refused_{false};
    std::atomic<bool> refusalTold_{false};
    std::mutex helpersMutex_;
    std::vector<Ref<OperationRun>> helperRuns_; // guarded by helpersMutex_
    std::vector<Ref<Schedule>> helperRecords_;  // guarded by helpersMutex_
    bool finished_ = false;                     // guarded by helpersMutex_
    std::mutex reasonMutex_;
    // The reason of the file that failed for good first.
    std::string breakReason_; // guarded by reasonMutex_
};

} // namespace

int parallelConnections(const Schedule& record) {
    int n = record.parallel;
    if (n <= 0)
        n = record.interactive ? 1
                               : static_cast<int>(std::min<std::uint32_t>(
                                     settingInteger(readSystemSetting(Configuration::Instance(),
                                                                      keys::kParallelTransfers)),
                                     keys::kMaxParallelTransfers));
    return std::clamp(n, 1, keys::kMaxParallelTransfers);
}

Outcome copyInParallel(const ParallelCopy& copy, const std::vector<StartEntry>& entries) {
    return Copier(copy).run(entries);
}

} // namespace tarn::engine
