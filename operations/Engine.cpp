/*
 * Runs commands on one connection at a time and turns what comes back into an Outcome. runCommand
 * is the base: connectOne and listDirectory start their commands through it, and connectBoth,
 * connectWithRetries and isListedDirectory build on those two. They share the record's last error,
 * which runCommand clears before a command and later reads to learn whether that command left a
 * reason. A stop request is checked before a command and inside the longer waits. The remaining
 * functions work on paths, names and listings without touching a connection.
 */
#include "operations/Engine.h"

#include "core/PartFile.h"

#include <chrono>
#include <thread>

namespace tarn::engine {
namespace {

bool waitSide(OperationRun& run, Side side, int timeoutMs) {
    return side == Side::Source ? run.waitSource(timeoutMs) : run.waitDestination(timeoutMs);
}

// Sets the reason of a failure unless a connection gave one just now.
void noteFailure(Schedule& record, const std::string& reason) {
    record.setLastError(reason);
    record.log(reason);
}

} // namespace

Outcome runCommand(OperationRun& run, Side side, const std::function<bool()>& start, int timeoutMs,
                   std::string_view what) {
    Schedule& record = run.record();
    if (run.stopRequested())
        return Outcome::Failed;
    // Must come before start: an answer may arrive while start is still running, and a later reset
    // would wipe it and leave the wait to time out.
    run.resetEvents();
    // The earlier reason is set aside so that any text found after the command belongs to it.
    // Success without new text puts the old reason back; failure does not.
    const std::string before = record.lastError();
    record.setLastError({});
    const auto answered = [&] {
        // A refusal is an answer; a connection that went away gave none.
        const Ref<CConnection> c =
            side == Side::Source ? record.sourceConnection() : record.destinationConnection();
        return c && c->isConnected() && !run.stopRequested();
    };
    if (!start()) {
        // Read before noteFailure replaces it, so the connection's own words survive as the tail:
        // "Connect did not start: ...".
        std::string why = record.lastError();
        noteFailure(record, std::string(what) + " did not start" + (why.empty() ? "" : ": " + why));
        // The local connection refuses inside the call, with an error event.
        return run.failed() && answered() ? Outcome::Refused : Outcome::Failed;
    }
    if (!waitSide(run, side, timeoutMs)) {
        noteFailure(record, std::string(what) + ": no answer in time");
        return Outcome::Failed;
    }
    if (run.failed()) {
        if (record.lastError().empty())
            record.setLastError(std::string(what) + " was cancelled");
        return answered() ? Outcome::Refused : Outcome::Failed;
    }
    if (record.lastError().empty())
        record.setLastError(before);
    return Outcome::Done;
}

bool connectOne(OperationRun& run, CConnection& connection, bool reconnect) {
    Schedule& record = run.record();
    // The side is told by address, not by type: any object other than the record's source
    // connection counts as the destination.
    const Side side =
        &connection == record.sourceConnection().get() ? Side::Source : Side::Destination;
    if (reconnect) {
        connection.Abort();
        // A transport that broke may still count as connected: start over.
        if (connection.isRemote())
            connection.Disconnect();
    }
    // A connection that is still up goes straight to the login check, so calling this on a ready
    // connection sends nothing.
    if (!connection.isConnected() && runCommand(
                                         run, side, [&] { return connection.Connect(); },
                                         kCommandWaitMs, "Connect") != Outcome::Done)
        return false;
    // Done only says that the event came without a failure, so the state itself is asked again
    // before a login is tried.
    if (!connection.isConnected())
        return false;
    if (connection.isLoggedIn())
        return true;
    const Outcome login = runCommand(
        run, side, [&] { return reconnect ? connection.Relogin() : connection.Login(); },
        kCommandWaitMs, "Login");
    return login == Outcome::Done && connection.isLoggedIn();
}

bool connectBoth(OperationRun& run, CConnection& source, CConnection& destination, bool reconnect) {
    // The source goes first, and if it fails the destination is left untouched.
    return connectOne(run, source, reconnect) && connectOne(run, destination, reconnect);
}

bool refusedByServer(const Schedule& record) {
    const int code = record.lastErrorCode();
    // 530 is in the range and ends the retries; 421 is not, so another attempt is made.
    return code >= 500 && code <= 599;
}

bool connectWithRetries(OperationRun& run, CConnection& connection) {
    Schedule& record = run.record();
    const int retries = connection.retryCount();
    for (int attempt = 1;; ++attempt) {
        if (connectOne(run, connection, false))
            return true;
        // With a retry count of 2, attempts 1 and 2 go on and attempt 3 returns here: three tries
        // in all. A count of 0 gives one try.
        if (attempt > retries || run.stopRequested() || refusedByServer(record))
            return false;
        // What broke off may have left a half-open session behind.
        connection.Abort();
        // connectOne is called without reconnect here, so a transport still counted as connected
        // would be reused unless it is dropped now.
        if (connection.isRemote())
            connection.Disconnect();
        const std::string why = record.lastError();
        record.log("Connecting again (" + std::to_string(attempt) + " of " +
                   std::to_string(retries) + ")" + (why.empty() ? "" : " after: " + why));
        pause(run, kReconnectPauseMs);
        if (run.stopRequested())
            return false;
    }
}

bool askFrontEnd(OperationRun& run, const Ref<UserRequest>& request) {
    Schedule& record = run.record();
    // Registered before the front end sees it, and cleared only once the wait is over. Without a
    // front end the request is cancelled at once, which ends the wait below.
    run.setPendingRequest(request);
    if (const Ref<OperationFrontEnd> frontEnd = record.frontEnd())
        frontEnd->ask(record, request);
    else
        request->cancel();
    // Waiting in slices of a second lets a stop be noticed while the user has not answered.
    // Cancelling does not leave the loop; the next wait does.
    while (!request->wait(kProgressIntervalMs)) {
        if (run.stopRequested())
            request->cancel();
    }
    run.setPendingRequest(nullptr);
    return !request->cancelled();
}

void pause(OperationRun& run, int ms) {
    constexpr int kStep = 50;
    // Time is counted in whole steps, so 120 ms sleeps three times, 150 ms in all. A stop is
    // noticed within about one step, and zero or less does not sleep.
    for (int waited = 0; waited < ms && !run.stopRequested(); waited += kStep)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStep));
}

Outcome listDirectory(OperationRun& run, Side side, CConnection& connection,
                      const std::string& directory, Listing& out) {
    Schedule& record = run.record();
    // Cleared first, so a failed listing leaves out empty rather than holding an earlier
    // directory's entries.
    out.clear();
    const Outcome o = runCommand(
        run, side, [&] { return connection.List(directory); }, kCommandWaitMs, "Listing");
    if (o == Outcome::Done) {
        connection.GetListing(out);
        // An empty directory stands for the connection's current one, so the count is noted under
        // the real path, ending in "/".
        record.noteLeftOut(
            side == Side::Source,
            normalizeDirectory(directory.empty() ? connection.currentDirectory() : directory),
            connection.listingLeftOut());
    }
    return o;
}

bool listsNothing(const Listing& listing) {
    for (const auto& [index, entry] : listing) {
        if (index != kParentIndex && entry.name != "." && entry.name != "..")
            return false;
    }
    return true;
}

bool isListedDirectory(OperationRun& run, Side side, CConnection& connection,
                       const std::string& path) {
    const auto [parent, name] = splitPath(normalizeDirectory(path));
    // The root has no parent to look in, and a bare name such as "b" gives no parent to list; both
    // are accepted without a command.
    if (name.empty() || name == "/" || parent.empty())
        return true;
    Listing listing;
    // False also covers a listing that failed, so it does not by itself prove that the directory
    // is missing.
    if (listDirectory(run, side, connection, parent, listing) != Outcome::Done)
        return false;
    const FileDetails* entry = findEntry(listing, name);
    return entry && isDirectoryIndex(entry->index);
}

std::string normalizeDirectory(std::string directory) {
    // An empty string becomes "/", and a path that already ends in "/" is unchanged, so applying
    // this twice does no harm.
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return directory;
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
    std::string p = path;
    // Trailing slashes go first, so "/a/b//" splits like "/a/b". The size check keeps the root,
    // which gives "/" and an empty name; "b" alone gives an empty directory part.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return {"", p};
    return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

std::string lowered(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        // Only the bytes A to Z change, whatever the locale, so the bytes of UTF-8 letters beyond
        // ASCII stay intact.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isSafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    // The length 4 is needed: without it the view would end at the NUL, and only "/" would be
    // looked for.
    return name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos;
}

std::string skipReason(const FileDetails& entry) {
    if (!isSafeName(entry.name))
        return "a name that is not a single path component";
    // Copied, it would be taken for a finished file; on the other side of
    // a synchronization, for one to copy back.
    if (isPartName(entry.name) && !isDirectoryIndex(entry.index))
        return "the part of a file that a broken copy left (a name ending in \"" +
               std::string(kPartSuffix) + "\")";
    // A link whose index is not a directory's passes this test and is walked like a file.
    if (entry.is_link && isDirectoryIndex(entry.index))
        return "a link to a directory" +
               (entry.link_target.empty() ? std::string() : " (" + entry.link_target + ")") +
               ", left as a link and not followed";
    // The first character of the attributes gives the type, as in "prw-r--r--". An entry listed
    // without attributes cannot be told apart here and is walked.
    if (!entry.attributes.empty()) {
        switch (entry.attributes.front()) {
        case 'p':
            return "a FIFO";
        case 's':
            return "a socket";
        case 'c':
        case 'b':
            return "a device";
        default:
            break;
        }
    }
    return {};
}

// The pointer leads into listing and is good only while that entry stays there. Case counts, and
// the parent entry is never returned.
const FileDetails* findEntry(const Listing& listing, std::string_view name) {
    for (const auto& [index, entry] : listing) {
        if (index != kParentIndex && entry.name == name)
            return &entry;
    }
    return nullptr;
}

} // namespace tarn::engine
