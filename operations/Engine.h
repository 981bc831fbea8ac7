#pragma once

// The steps the worker is made of. Each command step resets the record's
// done events, starts the command on one connection and waits, BLOCKING,
// for that connection's event: never call them on an event-loop thread.

#include "core/Connection.h"
#include "operations/OperationRun.h"
#include "operations/Schedule.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarn::engine {

// Time limits of the worker's waits.
inline constexpr int kCommandWaitMs = 30000;
inline constexpr int kLongCommandWaitMs = 60000;
// Pause before a reconnect that follows a failed one.
inline constexpr int kReconnectPauseMs = 1000;
// Progress is reported at most this often.
inline constexpr int kProgressIntervalMs = 1000;
// One copy buffer per operation. Larger blocks mean fewer Read and Write
// calls (each takes the connection's lock and, for the network
// connections, a round through their data channel); a read takes what has
// arrived, up to this size. A plain FTP download over loopback takes some
// 15 % less time with 2 MiB than with 256 KiB; past 2 MiB it gains nothing
// measurable.
inline constexpr std::size_t kCopyBufferSize = 2 * 1024 * 1024;
// Directories deeper than this are not walked: a server can present an
// endless tree (a link loop shown as directories).
inline constexpr int kMaxTreeDepth = 64;

enum class Side { Source, Destination };

// How an entry ended.
enum class Outcome {
    Done,    // done, or skipped on purpose
    Refused, // the endpoint answered with a refusal: retrying will not help
    Failed,  // no answer, a broken connection, a short transfer: retry
};

// Runs one command on a side: resets the events, calls start, waits up to
// timeoutMs for the side's event. Done when it started, the event came and
// no failure was reported; Refused when the endpoint reported a failure;
// Failed when it did not start or nothing came in time. The reason goes to
// the record's lastError.
Outcome runCommand(OperationRun& run, Side side, const std::function<bool()>& start, int timeoutMs,
                   std::string_view what);

// Brings a connection to a logged-in state; with reconnect, drops the old
// transport first and logs in again keeping the current directory.
bool connectOne(OperationRun& run, CConnection& connection, bool reconnect);
bool connectBoth(OperationRun& run, CConnection& source, CConnection& destination, bool reconnect);
// Whether the last failure was the server's refusal (a permanent negative
// reply, such as 530 to the login): connecting again gets the same answer.
bool refusedByServer(const Schedule& record);
// connectOne for a start, tried again up to the connection's retry count
// when the connect or the login broke off or got no answer in time; a
// refusal by the server ends it at once.
bool connectWithRetries(OperationRun& run, CConnection& connection);
// Sleeps up to ms, waking early when the record is to stop.
void pause(OperationRun& run, int ms);
// BLOCKING. Hands request to the record's front end and waits, as long as
// the user likes, until it is answered or cancelled (a stop cancels it);
// true when it was answered.
bool askFrontEnd(OperationRun& run, const Ref<UserRequest>& request);

// Enters and lists directory on a side; the listing is copied to out.
Outcome listDirectory(OperationRun& run, Side side, CConnection& connection,
                      const std::string& directory, Listing& out);

// Whether a listing holds nothing but "..": what the local and SFTP
// connections also give for a directory that does not exist.
bool listsNothing(const Listing& listing);
// BLOCKING. Whether path names a directory: "/", or an entry of its
// parent's listing with a directory index. For a listing that holds nothing,
// this tells an empty directory from a missing one.
bool isListedDirectory(OperationRun& run, Side side, CConnection& connection,
                       const std::string& path);

// A trailing "/" is added; "\" is no separator but a character of UNIX
// names.
std::string normalizeDirectory(std::string directory);
// The directory part and the name of a path ("/a/b" gives "/a/", "b").
std::pair<std::string, std::string> splitPath(const std::string& path);

// A listed name that can be used as one path component: not empty, not "."
// or "..", without "/", NUL, CR or LF ("\" is an ordinary character).
bool isSafeName(std::string_view name);
// Why a listed entry is left out of a tree walk, or empty to walk it:
// unsafe names, links to directories, FIFOs, sockets, devices, and the
// temporary files ("NAME.tarn-part") that broken copies left.
std::string skipReason(const FileDetails& entry);
// The name with ASCII capitals made small: one key for the names a side
// that does not tell case apart takes for the same.
std::string lowered(std::string_view name);
// The entry of a listing with exactly this name, or null.
const FileDetails* findEntry(const Listing& listing, std::string_view name);

// The operations, one entry each (see Copy.cpp and FileOperations.cpp).
struct CopyJob {
    OperationRun& run;
    CConnection& source;
    CConnection& destination;
    Schedule& record = run.record();
    // One buffer for the whole operation: no allocation per chunk.
    std::vector<char> buffer = std::vector<char>(kCopyBufferSize);
    int retryLimit = 0;
    // Files begun and not yet done, by destination path.
    std::unordered_map<std::string, FileAttempt> attempts = {};
    // Hashes of the destination paths of the files done: a retry of the
    // directory they are in does not copy them again.
    std::unordered_set<std::size_t> finished = {};
    // The destination refused to give a finished temporary file its name:
    // the files after it are written under their real names.
    bool renameRefused = false;
    // The destination refused to change a file's mode: not asked again.
    bool chmodRefused = false;
    // A reply for this run only (kReplyOverwriteIfNewer, ...) that the user
    // asked to remember: it decides each further existing file. Replies a
    // record may hold are remembered in the record instead.
    int rememberedReply = kReplyNone;
    // Listings of destination directories that this run took to see what
    // they hold now (a window's listing may be older), by directory.
    std::unordered_map<std::string, Listing> listedNow = {};
    // Destination paths that Rename wrote new files under.
    std::unordered_set<std::string> renamedTo = {};
};

// Copies entry from sourceDir to destinationDir under destinationName.
// destinationListing is the listing of destinationDir, which tells whether
// the destination exists. retry counts the caller's attempts (0 first);
// forcedReply is the file-exists reply to use without asking, or -1.
Outcome copyEntry(CopyJob& job, const std::string& sourceDir, const std::string& destinationDir,
                  const FileDetails& entry, const std::string& destinationName,
                  const Listing& destinationListing, int retry, int forcedReply, int depth = 0);

// Why an entry failed for good: the record's last error, or what stopped
// it when there is none.
std::string failureReason(const OperationRun& run);
// Notes entry (of sourceDir, for destinationDir + destinationName) as not
// copied, with how far it got, unless failures were noted since mark: a
// directory's walk noted what failed inside it.
void noteFailed(CopyJob& job, const std::string& sourceDir, const std::string& destinationDir,
                const FileDetails& entry, const std::string& destinationName, std::size_t mark,
                std::string reason);
// Notes the entries [from, to) of a listing of sourceDir as not copied: the
// copy broke off before them.
void noteNotReached(CopyJob& job, const std::string& sourceDir, const std::string& destinationDir,
                    Listing::const_iterator from, Listing::const_iterator to);

Outcome removeEntry(OperationRun& run, CConnection& connection, const std::string& directory,
                    const FileDetails& entry, int depth = 0);
Outcome renameEntry(OperationRun& run, CConnection& connection, const std::string& directory,
                    const std::string& name, const std::string& newName);
// With recursive, a directory's entries follow it, links left alone.
Outcome chmodEntry(OperationRun& run, CConnection& connection, const std::string& directory,
                   const FileDetails& entry, const std::string& mode, bool recursive,
                   int depth = 0);

} // namespace tarn::engine
