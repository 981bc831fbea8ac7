// The copy of one entry between any two connections: a file is streamed
// through the worker, a directory is made when missing and copied entry by
// entry. An existing destination file is handled by the file-exists policy.

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "operations/Engine.h"
#include "platform/Tick.h"

namespace tarn::engine {
namespace {

constexpr std::string_view kSmbScheme = "smb://";

// The reply for an existing destination file: forced, remembered, asked,
// or the system's default.
int fileExistsReply(CopyJob& job, const std::string& path, std::int64_t sourceSize,
                    std::int64_t destinationSize, int forcedReply) {
    Schedule& record = job.record;
    int reply = kReplyNone;
    if (forcedReply != -1) {
        reply = forcedReply;
    } else if (record.useDefaultAction.load()) {
        reply = record.defaultAction.load();
    } else if (record.interactive) {
        const Ref<OperationFrontEnd> frontEnd = record.frontEnd();
        const auto request = makeRef<FileExistsRequest>(path, sourceSize, destinationSize);
        record.setPendingRequest(request);
        if (frontEnd)
            frontEnd->ask(record, request);
        else
            request->cancel();
        // The user may take as long as they like; a stop cancels the wait.
        while (!request->wait(kProgressIntervalMs)) {
            if (record.stopRequested())
                request->cancel();
        }
        record.setPendingRequest(nullptr);
        if (!request->cancelled()) {
            reply = request->reply();
            record.defaultAction.store(reply);
            record.useDefaultAction.store(request->remember());
        }
    }
    if (reply != kReplyAppend && reply != kReplyOverwrite && reply != kReplySkip)
        reply = static_cast<int>(
            settingInteger(readSystemSetting(Configuration::Instance(), keys::kDefaultAction)));
    return reply;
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

Outcome copyFile(CopyJob& job, const std::string& sourcePath, const std::string& destinationPath,
                 std::int64_t size, std::int64_t offset) {
    Schedule& record = job.record;
    CConnection& source = job.source;
    CConnection& destination = job.destination;
    record.resetEvents();
    record.setLastError({});
    if (const Ref<OperationFrontEnd> f = record.frontEnd())
        f->currentFile(record, sourcePath);
    if (record.stopRequested())
        return Outcome::Failed;
    // An open that the endpoint refused (no such file, no permission) is
    // an answer; one that got none, or lost the connection, is retried.
    const auto openFailed = [&](const char* fallback) {
        const std::string why = record.lastError();
        const bool refused = record.failed() && source.isConnected() && destination.isConnected();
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
        const bool recordSource = &c == record.sourceConnection().get();
        return (recordSource ? record.waitSource(kCommandWaitMs)
                             : record.waitDestination(kCommandWaitMs)) &&
               !record.failed();
    };
    if (!source.OpenRead(sourcePath, offset))
        return openFailed("This transfer did not start: ");
    if (!began(source))
        return openFailed("This transfer did not begin in time: ");
    if (!destination.OpenWrite(destinationPath, offset == 0, offset))
        return openFailed("This transfer did not start: ");
    if (!began(destination))
        return openFailed("This transfer did not begin in time: ");
    source.NotifyBegin(OperationCode::Download, size);
    destination.NotifyBegin(OperationCode::Upload, size);
    if (const Ref<OperationFrontEnd> f = record.frontEnd())
        f->totalSize(record, size);
    record.resetEvents();

    std::int64_t sum = 0;
    std::uint64_t lastReport = tickCount();
    bool written = true;
    for (;;) {
        const int n = source.Read(job.buffer);
        if (n <= 0 || record.stopRequested())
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
    if (!written || !connected || record.failed() || offset < size || record.stopRequested()) {
        // Left to the reconnect of the retry; the reason is kept.
        if (record.lastError().empty())
            record.setLastError(!written ? "Writing " + destinationPath + " failed"
                                         : "The transfer of " + sourcePath + " ended after " +
                                               std::to_string(offset) + " of " +
                                               std::to_string(size) + " bytes");
        record.log(record.lastError());
        // The reason stays; the cancel events of the abort add none.
        source.Abort();
        destination.Abort();
        return Outcome::Failed;
    }
    if (sum > 0)
        reportProgress(job, offset - sum, sum, sourcePath, offset);
    record.resetEvents();
    source.CloseTransfer();
    destination.CloseTransfer();
    if (!record.waitBoth(true, kCommandWaitMs) || record.failed() || !source.isConnected() ||
        !destination.isConnected()) {
        if (record.lastError().empty())
            record.setLastError("Closing the transfer of " + sourcePath + " failed");
        record.log(record.lastError());
        return Outcome::Failed;
    }
    return Outcome::Done;
}

Outcome copyDirectory(CopyJob& job, const std::string& sourcePath,
                      const std::string& destinationDir, const std::string& destinationName,
                      const Listing& destinationListing, int retry, int forcedReply, int depth) {
    Schedule& record = job.record;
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
                record, Side::Destination,
                [&] { return job.destination.ChangeDirectory(destinationDir); }, kCommandWaitMs,
                "Entering " + destinationDir) != Outcome::Done ||
            runCommand(
                record, Side::Destination,
                [&] { return job.destination.MakeDirectory(destinationName); }, kCommandWaitMs,
                "Making " + destinationDir + destinationName) != Outcome::Done)
            return Outcome::Failed;
    }
    const std::string sourceDir = normalizeDirectory(sourcePath);
    const std::string innerDestination = normalizeDirectory(destinationDir + destinationName);
    Listing sourceListing;
    Listing innerListing;
    if (listDirectory(record, Side::Source, job.source, sourceDir, sourceListing) !=
            Outcome::Done ||
        listDirectory(record, Side::Destination, job.destination, innerDestination, innerListing) !=
            Outcome::Done)
        return Outcome::Failed;

    Outcome result = Outcome::Done;
    for (const auto& [index, entry] : sourceListing) {
        if (index == kParentIndex || entry.name == "." || entry.name == "..")
            continue;
        if (const std::string why = skipReason(entry); !why.empty()) {
            record.log("Skipped " + sourceDir + entry.name + ": " + why);
            // Links and special files are left alone on purpose; a name
            // that cannot be used is an entry missing from the copy.
            if (!isSafeName(entry.name))
                result = Outcome::Refused;
            continue;
        }
        int tries = 0;
        for (;;) {
            const Outcome o = copyEntry(job, sourceDir, innerDestination, entry, entry.name,
                                        innerListing, retry + tries, forcedReply, depth + 1);
            if (o == Outcome::Done)
                break;
            if (o == Outcome::Refused) {
                // An answer that retrying will not change: go on, but the
                // operation does not end as a success.
                result = Outcome::Refused;
                break;
            }
            if (record.stopRequested() || tries >= job.retryLimit)
                return Outcome::Failed;
            ++tries;
            if (!connectBoth(record, job.source, job.destination, true))
                return Outcome::Failed;
            if (listDirectory(record, Side::Destination, job.destination, innerDestination,
                              innerListing) != Outcome::Done)
                return Outcome::Failed;
        }
    }
    return result;
}

} // namespace

Outcome copyEntry(CopyJob& job, const std::string& sourceDir, const std::string& destinationDir,
                  const FileDetails& entry, const std::string& destinationName,
                  const Listing& destinationListing, int retry, int forcedReply, int depth) {
    Schedule& record = job.record;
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
    // failed attempt left it, the source with its present size.
    Listing fresh;
    const Listing* listing = &destinationListing;
    std::int64_t size = entry.size;
    if (retry > 0) {
        Listing sources;
        if (listDirectory(record, Side::Source, job.source, normalizeDirectory(sourceDir),
                          sources) != Outcome::Done ||
            listDirectory(record, Side::Destination, job.destination,
                          normalizeDirectory(destinationDir), fresh) != Outcome::Done)
            return Outcome::Failed;
        const FileDetails* now = findEntry(sources, entry.name);
        if (!now) {
            record.setLastError(sourcePath + " is gone");
            record.log(record.lastError());
            return Outcome::Refused;
        }
        size = now->size;
        listing = &fresh;
    }
    std::int64_t offset = 0;
    if (const FileDetails* existing = findEntry(*listing, destinationName)) {
        if (isDirectoryIndex(existing->index)) {
            record.setLastError(destinationPath + " exists and is a directory");
            record.log(record.lastError());
            return Outcome::Refused;
        }
        // A retry resumes what the failed attempt wrote, without asking.
        const int reply =
            retry > 0 ? kReplyAppend
                      : fileExistsReply(job, destinationPath, size, existing->size, forcedReply);
        if (reply == kReplySkip) {
            record.setLastStatus(statustext::kCancelled);
            record.log("Skipped " + destinationPath + ": it exists");
            return Outcome::Done;
        }
        if (reply == kReplyAppend && existing->size <= size)
            offset = existing->size;
    }
    if (entry.is_link)
        record.log(sourcePath + " is a link" +
                   (entry.link_target.empty() ? std::string() : " to " + entry.link_target) +
                   ": the content of the file it leads to is copied");
    return copyFile(job, sourcePath, destinationPath, size, offset);
}

} // namespace tarn::engine
