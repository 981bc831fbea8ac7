// The copy of one entry between any two connections: a file is streamed
// through the worker, a directory is made when missing and copied entry by
// entry. An existing destination file is handled by the file-exists policy.

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "core/PartFile.h"
#include "operations/Engine.h"
#include "platform/Tick.h"

#include <cstdio>
#include <functional>

namespace tarn::engine {
namespace {

constexpr std::string_view kSmbScheme = "smb://";

// A reply read from a record or from "default_action": one of the run's
// own replies there is a value the stored form does not know, which counts
// as Overwrite.
int storedMeaning(int reply) {
    return isStoredReply(reply) ? reply : kReplyOverwrite;
}

// The reply for an existing destination file: forced, remembered, asked,
// or the system's default.
int fileExistsReply(CopyJob& job, const FileExistsFacts& facts, int forcedReply) {
    Schedule& record = job.record;
    OperationRun& run = job.run;
    int reply = kReplyNone;
    if (forcedReply != -1) {
        reply = forcedReply;
    } else if (job.rememberedReply != kReplyNone) {
        reply = job.rememberedReply;
    } else if (record.useDefaultAction) {
        reply = storedMeaning(record.defaultAction);
    } else if (record.interactive) {
        const auto request = makeRef<FileExistsRequest>(facts);
        if (askFrontEnd(run, request)) {
            reply = isFileExistsReply(request->reply()) ? request->reply() : kReplyNone;
            if (isStoredReply(reply)) {
                record.defaultAction = reply;
                record.useDefaultAction = request->remember();
            } else if (request->remember()) {
                // Kept for this run only: the record holds no such value.
                job.rememberedReply = reply;
            }
        }
    }
    if (!isFileExistsReply(reply))
        reply = storedMeaning(static_cast<int>(
            settingInteger(readSystemSetting(Configuration::Instance(), keys::kDefaultAction))));
    return reply;
}

// Seconds since 1970 of a listed time with the connection's offset, or 0
// when the listing gave none.
std::int64_t trueTime(const CConnection& connection, std::int64_t listed) {
    return listed == 0 ? 0 : listed + std::int64_t{connection.timeOffset()} * 60;
}

// Why a conditional reply leaves the existing file as it is, or empty when
// it is to be overwritten.
std::string keepReason(int reply, const FileExistsFacts& f) {
    if (reply == kReplyOverwriteIfNewer) {
        if (f.sourceTime == 0 || f.destinationTime == 0)
            return "it exists and one of the two times is unknown";
        return sourceIsNewer(f.sourceTime, f.destinationTime)
                   ? ""
                   : "it exists and is not older than the source";
    }
    return f.sourceSize != f.destinationSize ? "" : "it exists with the same size";
}

// Whether two names are one entry's at a destination that does or does not
// tell upper and lower case apart.
bool sameName(std::string_view a, std::string_view b, bool caseApart) {
    return caseApart ? a == b : lowered(a) == lowered(b);
}

// The first "name (n).ext" that neither the listing nor this run's renamed
// files hold, or empty when there is none below 10000.
std::string freeName(const CopyJob& job, const Listing& listing, const std::string& dir,
                     const std::string& name) {
    const bool caseApart = job.destination.tellsCaseApart(dir);
    const auto taken = [&](const std::string& candidate) {
        for (const auto& [index, entry] : listing) {
            if (index != kParentIndex && (sameName(entry.name, candidate, caseApart) ||
                                          sameName(entry.name, partName(candidate), caseApart)))
                return true;
        }
        for (const std::string& path : job.renamedTo) {
            if (sameName(path, dir + candidate, caseApart))
                return true;
        }
        return job.attempts.contains(dir + candidate);
    };
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = renamedName(name, n);
        if (!taken(candidate))
            return candidate;
    }
    return {};
}

void reportProgress(CopyJob& job, std::int64_t before, std::int64_t bytes, const std::string& path,
                    std::int64_t offset) {
    job.source.NotifyProgress(OperationCode::Download, bytes, path, before);
    if (job.record.sourceFrame != job.record.destinationFrame)
        job.destination.NotifyProgress(OperationCode::Upload, bytes, path, before);
    if (const Ref<OperationFrontEnd> f = job.record.frontEnd())
        f->bytesDone(job.record, offset);
}

// Writes all of data; false when the destination took less.
bool writeAll(CConnection& destination, const char* data, int size) {
    int at = 0;
    while (at < size) {
        const int n = destination.Write({data + at, static_cast<std::size_t>(size - at)});
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// Which side of the record a connection is: a synchronization's copy back
// writes to the record's source.
Side sideOf(Schedule& record, CConnection& connection) {
    return &connection == record.sourceConnection().get() ? Side::Source : Side::Destination;
}

// The octal mode ("640") of a listed mode text such as "-rw-r-----", or
// empty when the listing gave none this program can read. The set-id and
// sticky bits are left out, as an overwrite in place drops them too.
std::string octalMode(std::string_view text) {
    constexpr std::string_view kLetters = "rwxrwxrwx";
    if (text.size() < 10 || text[0] != '-')
        return {};
    unsigned mode = 0;
    for (std::size_t i = 0; i < kLetters.size(); ++i) {
        const char c = text[i + 1];
        const bool execute = i % 3 == 2;
        const bool set = c == kLetters[i] || (execute && (c == 's' || c == 't'));
        const bool clear = c == '-' || (execute && (c == 'S' || c == 'T'));
        if (!set && !clear)
            return {};
        if (set)
            mode |= 1u << (kLetters.size() - 1 - i);
    }
    char out[8];
    std::snprintf(out, sizeof out, "%o", mode);
    return out;
}

// Whether a listed entry is a plain file and no link: what a rename may
// replace. An entry whose listing shows no mode counts as one.
bool isPlainFile(const FileDetails& entry) {
    return !entry.is_link && (entry.attributes.empty() || entry.attributes.front() == '-');
}

// Whether copies to this connection write under a temporary name: the
// profile's key, else the system's.
bool usesTemporaryNames(const CConnection& connection) {
    const Ref<ServerConfiguration> profile = connection.profile();
    std::string value = profile ? profile->Get(keys::kTemporaryNames.name) : std::string();
    if (value.empty())
        value = readSystemSetting(Configuration::Instance(), keys::kTemporaryNames);
    return settingFlag(value);
}

// Streams the source from offset into writePath on the destination (from
// the same offset; created or emptied from 0).
Outcome transfer(CopyJob& job, const std::string& sourcePath, const std::string& writePath,
                 std::int64_t size, std::int64_t offset, FileAttempt& attempt) {
    Schedule& record = job.record;
    OperationRun& run = job.run;
    CConnection& source = job.source;
    CConnection& destination = job.destination;
    run.resetEvents();
    record.setLastError({});
    if (const Ref<OperationFrontEnd> f = record.frontEnd())
        f->currentFile(record, sourcePath);
    if (run.stopRequested())
        return Outcome::Failed;
    // An open that the endpoint refused (no such file, no permission) is
    // an answer; one that got none, or lost the connection, is retried.
    const auto openFailed = [&](const char* fallback) {
        const std::string why = record.lastError();
        const bool refused = run.failed() && source.isConnected() && destination.isConnected();
        source.Abort();
        destination.Abort();
        record.setLastError(why.empty() ? fallback + sourcePath : why);
        record.log(record.lastError());
        return refused ? Outcome::Refused : Outcome::Failed;
    };
    // The destination is opened (and, from offset 0, created or emptied)
    // only once the source gave its data: a source that cannot be read
    // leaves the destination as it was.
    // The job's source is the record's destination when a synchronization
    // copies back: each waits for the event of its own connection.
    const auto began = [&](CConnection& c) {
        return (sideOf(record, c) == Side::Source ? run.waitSource(kCommandWaitMs)
                                                  : run.waitDestination(kCommandWaitMs)) &&
               !run.failed();
    };
    if (!source.OpenRead(sourcePath, offset))
        return openFailed("This transfer did not start: ");
    if (!began(source))
        return openFailed("This transfer did not begin in time: ");
    if (!destination.OpenWrite(writePath, offset == 0, offset))
        return openFailed("This transfer did not start: ");
    if (!began(destination))
        return openFailed("This transfer did not begin in time: ");
    // From here on what writePath holds is this source's.
    attempt.opened = true;
    source.NotifyBegin(OperationCode::Download, size);
    destination.NotifyBegin(OperationCode::Upload, size);
    if (const Ref<OperationFrontEnd> f = record.frontEnd()) {
        f->totalSize(record, size);
        f->transferStartsAt(record, offset);
    }
    run.resetEvents();

    std::int64_t sum = 0;
    std::uint64_t lastReport = tickCount();
    bool written = true;
    for (;;) {
        const int n = source.Read(job.buffer);
        if (n <= 0 || run.stopRequested())
            break;
        if (!writeAll(destination, job.buffer.data(), n)) {
            written = false;
            break;
        }
        sum += n;
        offset += n;
        const std::uint64_t now = tickCount();
        if (now - lastReport >= static_cast<std::uint64_t>(kProgressIntervalMs)) {
            reportProgress(job, offset - sum, sum, sourcePath, offset);
            sum = 0;
            lastReport = now;
        }
    }
    const bool connected = source.isConnected() && destination.isConnected();
    if (!written || !connected || run.failed() || offset < size || run.stopRequested()) {
        // Left to the reconnect of the retry; the reason is kept.
        if (record.lastError().empty())
            record.setLastError(!written ? "Writing " + writePath + " failed"
                                         : "The transfer of " + sourcePath + " ended after " +
                                               std::to_string(offset) + " of " +
                                               std::to_string(size) + " bytes");
        record.log(record.lastError());
        if (!attempt.direct)
            record.log(writePath + " keeps what arrived; the file under the real name was not "
                                   "touched");
        // The reason stays; the cancel events of the abort add none.
        source.Abort();
        destination.Abort();
        return Outcome::Failed;
    }
    if (sum > 0)
        reportProgress(job, offset - sum, sum, sourcePath, offset);
    run.resetEvents();
    source.CloseTransfer();
    destination.CloseTransfer();
    if (!run.waitBoth(true, kCommandWaitMs) || run.failed() || !source.isConnected() ||
        !destination.isConnected()) {
        if (record.lastError().empty())
            record.setLastError("Closing the transfer of " + sourcePath + " failed");
        record.log(record.lastError());
        return Outcome::Failed;
    }
    return Outcome::Done;
}

// Gives the whole file under its temporary name the real name, over the
// file it replaces, with that file's mode where the endpoint keeps modes.
Outcome giveRealName(CopyJob& job, const std::string& dir, const std::string& name,
                     const FileDetails* existing) {
    Schedule& record = job.record;
    OperationRun& run = job.run;
    CConnection& d = job.destination;
    const Side side = sideOf(record, d);
    const std::string temporary = partName(name);
    if (const Outcome o = runCommand(
            run, side, [&] { return d.ChangeDirectory(dir); }, kCommandWaitMs, "Entering " + dir);
        o != Outcome::Done)
        return o;
    // The local connection keeps the mode itself, in its rename.
    const std::string mode = existing && d.isRemote() ? octalMode(existing->attributes) : "";
    if (!mode.empty() && !job.chmodRefused) {
        const Outcome o = runCommand(
            run, side, [&] { return d.Chmod(mode, temporary); }, kCommandWaitMs,
            "Changing the mode of " + dir + temporary);
        if (o == Outcome::Failed)
            return o;
        if (o == Outcome::Refused) {
            job.chmodRefused = true;
            record.log(d.hostName() + " did not give " + dir + temporary + " the mode " + mode +
                       " of the file it replaces (" + record.lastError() +
                       "): replaced files get the server's mode for new files");
            record.setLastError({});
        }
    }
    if (existing && !d.replacesOnRename()) {
        record.log(dir + name + " is removed before " + temporary +
                   " takes its name: " + d.hostName() + " renames no file over another");
        if (const Outcome o = runCommand(
                run, side, [&] { return d.DeleteFile(name); }, kLongCommandWaitMs,
                "Deleting " + dir + name);
            o != Outcome::Done)
            return o;
    }
    return runCommand(
        run, side, [&] { return d.ReplaceFile(temporary, name); }, kLongCommandWaitMs,
        "Renaming " + dir + temporary + " to " + name);
}

// Copies a file to dir + name: under its temporary name, renamed once
// whole, or, for an append and where temporary names are off, under its
// real name.
Outcome copyFile(CopyJob& job, const std::string& sourcePath, const std::string& dir,
                 const std::string& name, std::int64_t size, std::int64_t offset,
                 FileAttempt& attempt, const FileDetails* existing) {
    Schedule& record = job.record;
    OperationRun& run = job.run;
    if (attempt.direct)
        return transfer(job, sourcePath, dir + name, size, offset, attempt);
    const std::string temporary = dir + partName(name);
    // A temporary file a broken attempt finished needs only its name.
    if (offset < size || size == 0) {
        if (const Outcome o = transfer(job, sourcePath, temporary, size, offset, attempt);
            o != Outcome::Done)
            return o;
    }
    const Outcome named = giveRealName(job, dir, name, existing);
    if (named != Outcome::Refused)
        return named;
    // The server does not rename files (or not this one): it gets the file
    // under its real name, and so do the files after it.
    record.log(temporary + " could not take the name " + name + " (" + record.lastError() +
               "): " + dir + name + " is written directly, as are the files after it");
    job.renameRefused = true;
    CConnection& d = job.destination;
    if (runCommand(
            run, sideOf(record, d), [&] { return d.DeleteFile(partName(name)); },
            kLongCommandWaitMs, "Deleting " + temporary) != Outcome::Done)
        record.log(temporary + " stays: " + record.lastError());
    attempt.direct = true;
    attempt.opened = false;
    return transfer(job, sourcePath, dir + name, size, 0, attempt);
}

Outcome copyDirectory(CopyJob& job, const std::string& sourcePath,
                      const std::string& destinationDir, const std::string& destinationName,
                      const Listing& destinationListing, int retry, int forcedReply, int depth) {
    Schedule& record = job.record;
    OperationRun& run = job.run;
    if (depth >= kMaxTreeDepth) {
        record.setLastError(sourcePath + " lies deeper than " + std::to_string(kMaxTreeDepth) +
                            " directories");
        record.log(record.lastError());
        return Outcome::Refused;
    }
    const FileDetails* existing = findEntry(destinationListing, destinationName);
    if (existing && !isDirectoryIndex(existing->index)) {
        record.setLastError(destinationDir + destinationName + " exists and is not a directory");
        record.log(record.lastError());
        return Outcome::Refused;
    }
    if (!existing) {
        if (runCommand(
                run, Side::Destination,
                [&] { return job.destination.ChangeDirectory(destinationDir); }, kCommandWaitMs,
                "Entering " + destinationDir) != Outcome::Done ||
            runCommand(
                run, Side::Destination,
                [&] { return job.destination.MakeDirectory(destinationName); }, kCommandWaitMs,
                "Making " + destinationDir + destinationName) != Outcome::Done)
            return Outcome::Failed;
    }
    const std::string sourceDir = normalizeDirectory(sourcePath);
    const std::string innerDestination = normalizeDirectory(destinationDir + destinationName);
    Listing sourceListing;
    Listing innerListing;
    if (listDirectory(run, Side::Source, job.source, sourceDir, sourceListing) != Outcome::Done ||
        listDirectory(run, Side::Destination, job.destination, innerDestination, innerListing) !=
            Outcome::Done)
        return Outcome::Failed;

    Outcome result = Outcome::Done;
    for (auto it = sourceListing.begin(); it != sourceListing.end(); ++it) {
        const FileDetails& entry = it->second;
        if (it->first == kParentIndex || entry.name == "." || entry.name == "..")
            continue;
        if (const std::string why = skipReason(entry); !why.empty()) {
            record.log("Skipped " + sourceDir + entry.name + ": " + why);
            // Links and special files are left alone on purpose; a name
            // that cannot be used is an entry missing from the copy.
            if (!isSafeName(entry.name))
                result = Outcome::Refused;
            continue;
        }
        const std::size_t mark = record.failedMark();
        // This entry failed for good: it and the ones after it are not
        // copied.
        const auto giveUp = [&] {
            noteFailed(job, sourceDir, innerDestination, entry, entry.name, mark,
                       failureReason(run));
            noteNotReached(job, sourceDir, innerDestination, std::next(it), sourceListing.end());
            return Outcome::Failed;
        };
        int tries = 0;
        for (;;) {
            const Outcome o = copyEntry(job, sourceDir, innerDestination, entry, entry.name,
                                        innerListing, retry + tries, forcedReply, depth + 1);
            if (o == Outcome::Done)
                break;
            if (o == Outcome::Refused) {
                // An answer that retrying will not change: go on, but the
                // operation does not end as a success.
                noteFailed(job, sourceDir, innerDestination, entry, entry.name, mark,
                           failureReason(run));
                result = Outcome::Refused;
                break;
            }
            if (run.stopRequested() || tries >= job.retryLimit)
                return giveUp();
            ++tries;
            // The next attempt tells what fails in it.
            record.dropFailedFrom(mark);
            if (!connectBoth(run, job.source, job.destination, true))
                return giveUp();
            if (listDirectory(run, Side::Destination, job.destination, innerDestination,
                              innerListing) != Outcome::Done)
                return giveUp();
        }
    }
    return result;
}

} // namespace

std::string failureReason(const OperationRun& run) {
    std::string why = run.record().lastError();
    if (why.empty())
        why = run.stopRequested() ? "Stopped before it was finished" : "Not finished";
    return why;
}

void noteFailed(CopyJob& job, const std::string& sourceDir, const std::string& destinationDir,
                const FileDetails& entry, const std::string& destinationName, std::size_t mark,
                std::string reason) {
    Schedule& record = job.record;
    // A directory whose walk noted what failed inside it is no failure of
    // its own: running those again finishes it.
    if (record.failedMark() > mark)
        return;
    FailedEntry failed{
        entry, destinationName, {sourceDir, destinationDir, std::nullopt}, std::move(reason)};
    if (const auto it = job.attempts.find(destinationDir + destinationName);
        it != job.attempts.end())
        failed.place.attempt = it->second;
    record.noteFailed(std::move(failed));
}

void noteNotReached(CopyJob& job, const std::string& sourceDir, const std::string& destinationDir,
                    Listing::const_iterator from, Listing::const_iterator to) {
    for (; from != to; ++from) {
        const FileDetails& entry = from->second;
        if (from->first == kParentIndex || !skipReason(entry).empty())
            continue;
        job.record.noteFailed({entry,
                               entry.name,
                               {sourceDir, destinationDir, std::nullopt},
                               "Not copied: the copy broke off before it"});
    }
}

Outcome copyEntry(CopyJob& job, const std::string& sourceDir, const std::string& destinationDir,
                  const FileDetails& entry, const std::string& destinationName,
                  const Listing& destinationListing, int retry, int forcedReply, int depth) {
    Schedule& record = job.record;
    OperationRun& run = job.run;
    const std::string sourcePath = normalizeDirectory(sourceDir) + entry.name;
    const std::string destinationPath = normalizeDirectory(destinationDir) + destinationName;
    if (destinationName.find('\\') != std::string::npos && destinationDir.starts_with(kSmbScheme)) {
        // A share takes "\" for a separator: the name would name another
        // entry there.
        record.setLastError("Not copied: " + sourcePath + ": its name holds \"\\\" which " +
                            destinationDir + " takes for a separator");
        record.log(record.lastError());
        return Outcome::Refused;
    }
    if (isDirectoryIndex(entry.index))
        return copyDirectory(job, sourcePath, normalizeDirectory(destinationDir), destinationName,
                             destinationListing, retry, forcedReply, depth);

    // A retry sees both sides as they are now: the destination as the
    // failed attempt left it, the source with its present size and time.
    Listing fresh;
    const Listing* listing = &destinationListing;
    FileDetails current = entry;
    if (retry > 0) {
        Listing sources;
        if (listDirectory(run, Side::Source, job.source, normalizeDirectory(sourceDir), sources) !=
                Outcome::Done ||
            listDirectory(run, Side::Destination, job.destination,
                          normalizeDirectory(destinationDir), fresh) != Outcome::Done)
            return Outcome::Failed;
        const FileDetails* now = findEntry(sources, entry.name);
        if (!now) {
            record.setLastError(sourcePath + " is gone");
            record.log(record.lastError());
            return Outcome::Refused;
        }
        current = *now;
        listing = &fresh;
    }
    const std::int64_t size = current.size;
    const std::string dir = normalizeDirectory(destinationDir);
    auto found = job.attempts.find(destinationPath);
    // A window's listing may be older than the destination: the first
    // decision on a file sees what the destination holds now. The start
    // directory is listed once per run; a directory is listed again before
    // each question and where a file of this run may now be.
    if (found == job.attempts.end() && retry == 0 && forcedReply == -1 && record.interactive) {
        const bool asking = findEntry(*listing, destinationName) &&
                            job.rememberedReply == kReplyNone && !record.useDefaultAction;
        const bool refresh = asking || job.renamedTo.contains(destinationPath) ||
                             (depth == 0 && !job.listedNow.contains(dir));
        if (refresh) {
            Listing now;
            const Outcome looked =
                listDirectory(run, sideOf(record, job.destination), job.destination, dir, now);
            if (looked == Outcome::Failed)
                return Outcome::Failed;
            if (looked == Outcome::Refused) {
                // A folder one may write to but not list: the listing in
                // hand is all there is.
                record.log(dir + " could not be listed again (" + record.lastError() +
                           "): the listing shown before the copy is used");
                record.setLastError({});
                now = *listing;
            }
            job.listedNow.insert_or_assign(dir, std::move(now));
        }
        if (const auto cached = job.listedNow.find(dir);
            cached != job.listedNow.end() && (refresh || depth == 0))
            listing = &cached->second;
    }
    const FileDetails* existing = findEntry(*listing, destinationName);
    if (existing && isDirectoryIndex(existing->index)) {
        record.setLastError(destinationPath + " exists and is a directory");
        record.log(record.lastError());
        return Outcome::Refused;
    }
    const std::size_t key = std::hash<std::string>{}(destinationPath);
    // A retry of a directory walks it again: a file this run already
    // copied whole is left as it is.
    if (retry > 0 && existing && existing->size == size && job.finished.count(key) != 0 &&
        job.attempts.count(destinationPath) == 0)
        return Outcome::Done;

    if (found == job.attempts.end()) {
        // The first attempt at this file in this run decides, whatever
        // the retry count: an existing file is another version, never the
        // start of this one.
        FileAttempt attempt;
        if (existing) {
            const FileExistsFacts facts{
                .path = destinationPath,
                .sourceSize = size,
                .destinationSize = existing->size,
                .sourceTime = trueTime(job.source, current.modified),
                .destinationTime = trueTime(job.destination, existing->modified),
                .destinationRemote = job.destination.isRemote(),
                .sourceRemote = job.source.isRemote(),
                .destinationHost = job.destination.isRemote() ? job.destination.hostName() : ""};
            attempt.reply = fileExistsReply(job, facts, forcedReply);
            std::string keep;
            if (attempt.reply == kReplySkip)
                keep = "it exists";
            else if (attempt.reply == kReplyOverwriteIfNewer ||
                     attempt.reply == kReplyOverwriteIfSizeDiffers)
                keep = keepReason(attempt.reply, facts);
            if (!keep.empty()) {
                record.setLastStatus(statustext::kCancelled);
                record.log("Skipped " + destinationPath + ": " + keep);
                return Outcome::Done;
            }
            if (attempt.reply == kReplyRename) {
                attempt.name = freeName(job, *listing, dir, destinationName);
                if (attempt.name.empty()) {
                    record.setLastError("No free name beside " + destinationPath);
                    record.log(record.lastError());
                    return Outcome::Refused;
                }
                record.log(destinationPath + " exists: the new file is written as " + dir +
                           attempt.name);
                job.renamedTo.insert(dir + attempt.name);
                existing = nullptr;
            }
        }
        const std::string& writeName = attempt.name.empty() ? destinationName : attempt.name;
        // Append resumes the existing file, under its own name; one
        // larger than the source is written again.
        attempt.append = existing && attempt.reply == kReplyAppend && existing->size > 0 &&
                         existing->size <= size;
        attempt.direct =
            attempt.append || job.renameRefused || !usesTemporaryNames(job.destination);
        // A link, a device or a FIFO is written through, never replaced by
        // a plain file (a rename over /dev/null would put a file there).
        if (!attempt.direct && existing && !isPlainFile(*existing)) {
            attempt.direct = true;
            record.log(destinationPath + " is not a plain file: it is written in place");
        }
        if (!attempt.direct && partName(writeName).size() > kMaxNameLength) {
            attempt.direct = true;
            record.log(dir + writeName + " is written under its real name: with \"" +
                       std::string(kPartSuffix) + "\" its name would be too long");
        }
        found = job.attempts.emplace(destinationPath, attempt).first;
    }
    FileAttempt& attempt = found->second;
    // Rename writes beside the existing file, which stays untouched: what
    // the destination holds under the picked name is this copy's.
    const std::string& writeName = attempt.name.empty() ? destinationName : attempt.name;
    if (!attempt.name.empty())
        existing = findEntry(*listing, attempt.name);

    std::int64_t offset = 0;
    if (attempt.append) {
        // As the user asked: from the end of the file as it is now.
        if (existing && existing->size <= size)
            offset = existing->size;
    } else if (attempt.opened) {
        // What the broken attempt wrote is this source's: go on from its
        // end when the source is still the same file, else start over.
        const FileDetails* written =
            findEntry(*listing, attempt.direct ? writeName : partName(writeName));
        const bool unchanged = size == attempt.sourceSize && current.modified == attempt.sourceTime;
        if (unchanged && written && written->size <= size && written->size > 0) {
            offset = written->size;
            record.log("Resuming " + sourcePath + " at " + std::to_string(offset) + " of " +
                       std::to_string(size) + " bytes");
        } else if (!unchanged) {
            record.log(sourcePath + " changed since its copy began: it is copied from the start");
        }
    }
    if (offset == 0) {
        attempt.opened = false;
        attempt.sourceSize = size;
        attempt.sourceTime = current.modified;
    }
    if (entry.is_link)
        record.log(sourcePath + " is a link" +
                   (entry.link_target.empty() ? std::string() : " to " + entry.link_target) +
                   ": the content of the file it leads to is copied");
    const Outcome o = copyFile(job, sourcePath, dir, writeName, size, offset, attempt, existing);
    if (o == Outcome::Done) {
        job.attempts.erase(found);
        job.finished.insert(key);
    }
    return o;
}

} // namespace tarn::engine
