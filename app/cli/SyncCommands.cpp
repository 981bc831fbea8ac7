// tarn-cli sync and find: two-way synchronization of two directory trees
// with its state kept in a file, and a regular-expression search of a
// tree, both run as operation records on the engine's worker.

#include "app/cli/CliShared.h"
#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "core/ServerUrl.h"
#include "operations/OperationExecutor.h"
#include "operations/Search.h"
#include "operations/SyncState.h"
#include "operations/Synchronize.h"
#include "platform/DataDirectory.h"
#include "sftp/SftpConnection.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn::cli {
namespace {

using engine::Outcome;
using engine::Side;
using engine::SyncAction;

// The wait passed to each waitFinished call in Session::execute, which loops until the operation
// has ended.
constexpr int kPollMs = 100;
// Prefixes of the text state file that readState parses. Each includes its equals sign, so what
// follows the prefix is the whole value: "last_sync=1700000000" gives "1700000000".
constexpr char kStateKeySource[] = "source=";
constexpr char kStateKeyDestination[] = "destination=";
constexpr char kStateKeyLastSync[] = "last_sync=";

// The engine's own lines and, on request, the protocol log, on standard
// error: standard output carries only the plan or the results.
class StderrFrontEnd : public OperationFrontEnd {
public:
    explicit StderrFrontEnd(bool log) : log_(log) {}
    void logLine(Schedule&, CConnection& connection, Direction d,
                 const std::string& text) override {
        // Lines of a local connection are dropped even when the log is on.
        if (!log_ || !connection.isRemote())
            return;
        // engineLine takes the same lock, so a text of several lines is printed whole when calls
        // come from different threads.
        std::lock_guard lock(mutex_);
        const char* prefix = d == Direction::Sent ? "> " : "< ";
        printLines(stderr, prefix, prefix, text);
    }
    void engineLine(Schedule&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        printLines(stderr, "tarn-cli: ", "", text);
    }

private:
    const bool log_;
    std::mutex mutex_;
};

// The text that names a target in the state file: the same tree gives the
// same text however it was typed.
std::string identity(const Target& t) {
    // Trailing slashes go, but a lone "/" stays: "/srv/data//" becomes "/srv/data". A local tree
    // is then named by this path alone.
    std::string path = t.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (!t.remote)
        return path;
    const char* scheme = t.connectType == ConnectType::Sftp             ? "sftp"
                         : t.connectType == ConnectType::FtpOverTls     ? "ftpes"
                         : t.connectType == ConnectType::FtpImplicitTls ? "ftps"
                                                                        : "ftp";
    return std::string(scheme) + "://" + t.user + "@" + t.host + ":" + std::to_string(t.port) +
           path;
}

// A target's text joined with a path below it, for the plan.
std::string joined(std::string root, const std::string& relative) {
    // The root "/" becomes empty here and gets its slash back below, so "/" with "a" gives "/a",
    // and "/srv/" with "a/b" gives "/srv/a/b".
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root + "/" + relative;
}

// The connections of a command: made on the engine's host thread and
// logged in, their events going to the command's own steps (connecting,
// listing, planning) while no operation runs.
class Session {
public:
    // The members are built in the order of their declaration, and steps_ is made from record_, so
    // record_ has to stay declared before it. The options are kept by reference and must outlive
    // the session.
    Session(const Options& options, OperationKind kind)
        : options_(options), frontEnd_(makeRef<StderrFrontEnd>(options.log)),
          record_(makeRef<Schedule>(kind)), steps_(makeRef<OperationRun>(record_)) {
        record_->setFrontEnd(frontEnd_);
        // The connections are lent to the operation and come back.
        record_->interactive = true;
    }
    // Runs after failures too, so it copes with any state that open or execute leaves. Events are
    // cut off first, then the connection is closed, and the record's references are dropped last.
    ~Session() {
        for (const bool source : {true, false}) {
            const Ref<CConnection> c =
                source ? record_->sourceConnection() : record_->destinationConnection();
            // A side is null when its open was never called or found no connection; find uses only
            // the source.
            if (!c)
                continue;
            // The flag is false here when execute had detached the listeners and the operation did
            // not start.
            if (attached_)
                c->RemoveListener(steps_.get());
            c->Disconnect();
        }
        // The last references go on the thread the connections live on.
        executor_.hostThread().invoke([&] {
            record_->setSourceConnection(nullptr);
            record_->setDestinationConnection(nullptr);
        });
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The record holds the connection, so the returned reference is good until the session ends.
    // The connection is stored and listened to before the login, so that its events reach the
    // command's steps and the destructor cleans up after a login that failed.
    CConnection& open(const Target& target, bool source) {
        const Ref<CConnection> c =
            executor_.createConnection(*commandLineProfile(target, options_));
        if (!c)
            throw Failure("no connection for this kind of target", kExitConnect);
        c->setTransferMode(options_.mode);
        if (source) {
            record_->setSourceConnection(c);
            steps_->setSourceIdentity(c.get());
        } else {
            record_->setDestinationConnection(c);
        }
        c->AddListener(steps_.get());
        // One flag serves both connections: each open adds the listener to its own connection and
        // leaves the flag true.
        attached_ = true;
        if (!engine::connectWithRetries(*steps_, *c)) {
            const std::string why = record_->lastError();
            throw Failure(why.empty() ? "Could not connect" : why, kExitConnect);
        }
        return *c;
    }

    Listing list(Side side, CConnection& c, const std::string& directory) {
        Listing listing;
        // Anything but Done is thrown, so a caller never works on a partial listing. The record's
        // last error is the message, with a general text when it is empty.
        if (engine::listDirectory(*steps_, side, c, directory, listing) != Outcome::Done)
            throw Failure(record_->lastError().empty() ? "Listing " + directory + " failed"
                                                       : record_->lastError());
        return listing;
    }

    // Runs the record on the engine; throws its failure.
    void execute() {
        // The command's steps must stop listening before the engine's run takes over, and they
        // return only after the run has ended. If the start fails, the listeners stay off and
        // attached_ stays false, which the destructor relies on.
        detach();
        if (!executor_.start(record_))
            throw Failure("The operation could not start");
        // The body is empty because the waiting happens in the condition.
        while (!executor_.waitFinished(*record_, kPollMs)) {
        }
        attach();
        // The result is judged by the status text: whatever differs from the finished text becomes
        // the failure's message. The listeners are back by then, so throwing leaves the session
        // consistent.
        const std::string status = record_->lastStatus();
        if (status != statustext::kFinishedOk)
            throw Failure(status);
    }

    Schedule& record() { return *record_; }
    OperationRun& steps() { return *steps_; }

private:
    // While the engine runs the record, its run is the connections'
    // listener.
    void detach() {
        for (const Ref<CConnection>& c :
             {record_->sourceConnection(), record_->destinationConnection()}) {
            if (c && attached_)
                c->RemoveListener(steps_.get());
        }
        // Cleared only after the loop, because each pass tests it; cleared inside, the second
        // connection would keep its listener.
        attached_ = false;
    }
    void attach() {
        for (const Ref<CConnection>& c :
             {record_->sourceConnection(), record_->destinationConnection()}) {
            if (c && !attached_)
                c->AddListener(steps_.get());
        }
        // Set after the loop for the same reason as in detach: set inside, the second connection
        // would get no listener.
        attached_ = true;
    }

    const Options& options_;
    // Declared first among the engine's parts, so that it outlives them.
    OperationExecutor executor_;
    Ref<StderrFrontEnd> frontEnd_;
    Ref<Schedule> record_;
    // Connections are given this object as a plain pointer. The destructor's body removes it from
    // them before the members are destroyed.
    Ref<OperationRun> steps_;
    // True while steps_ is the listener of the connections held by the record.
    bool attached_ = false;
};

// Text that cannot be parsed is a usage error, raised before anything is connected.
Target targetOf(const std::string& text) {
    std::optional<Target> t = parseTarget(text);
    if (!t)
        throw Failure("not a URL or path: " + text, kExitUsage);
    return *t;
}

// ---- the state file ----

std::filesystem::path defaultStateFile(const std::string& source, const std::string& destination) {
    // Only the path is worked out here; nothing is created.
    const std::filesystem::path data = dataDirectory();
    if (data.empty())
        throw Failure("no data directory for the synchronization state (set TARN_DATA_DIR or "
                      "use --state FILE)");
    // The hash turns two texts of any length into a file name without slashes: the first 32
    // hexadecimal digits, which are 128 bits of the SHA-256. The newline keeps the two texts
    // apart, so "a" with "bc" differs from "ab" with "c". Order counts: the same trees
    // synchronized the other way round get a file of their own.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(source + "\n" + destination),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    return data / "sync" / (digest.toStdString() + ".state");
}

// The last synchronization recorded for this pair, 0 when none. A state
// file of another pair is refused: its time would delete files here.
std::uint32_t readState(const std::filesystem::path& file, const std::string& source,
                        const std::string& destination) {
    // A file that cannot be opened counts as no earlier synchronization.
    std::ifstream in(file);
    if (!in)
        return 0;
    std::string line;
    std::string recordedSource;
    std::string recordedDestination;
    std::uint32_t last = 0;
    bool haveLast = false;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start of the line. Lines with
        // other beginnings are ignored, and when a key is repeated its last line counts.
        if (line.rfind(kStateKeySource, 0) == 0) {
            recordedSource = line.substr(std::strlen(kStateKeySource));
        } else if (line.rfind(kStateKeyDestination, 0) == 0) {
            recordedDestination = line.substr(std::strlen(kStateKeyDestination));
        } else if (line.rfind(kStateKeyLastSync, 0) == 0) {
            const std::string digits = line.substr(std::strlen(kStateKeyLastSync));
            // strtoull reports an overflow through errno and does not clear an older value, so it
            // is reset first.
            errno = 0;
            char* end = nullptr;
            const unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
            // Refuses an empty value, trailing text as in "12x", and what does not fit 32 bits.
            // The minus sign needs its own test because strtoull accepts it and wraps around:
            // "-18446744073709551615" would read as 1 with no error.
            if (digits.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull ||
                digits.front() == '-')
                throw Failure("the state file " + file.string() + " holds no time: " + line);
            last = static_cast<std::uint32_t>(v);
            haveLast = true;
        }
    }
    // Both names have to match exactly, so a file that lacks either line is refused as well.
    if (recordedSource != source || recordedDestination != destination)
        throw Failure("the state file " + file.string() + " belongs to " + recordedSource +
                      " and " + recordedDestination);
    return haveLast ? last : 0;
}

// Asks on the terminal; false without one.
bool confirmOnTerminal(const std::string& question) {
    // With input or error output redirected, as in a script, the answer is no without a question
    // being asked.
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO))
        return false;
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        return false;
    std::fprintf(tty, "%s [y/N] ", question.c_str());
    std::fflush(tty);
    // Only the first character counts: "y" and "Yes" agree, while an empty line, a leading space
    // or the end of input is a no.
    char line[16] = {};
    const bool yes = std::fgets(line, sizeof line, tty) && (line[0] == 'y' || line[0] == 'Y');
    std::fclose(tty);
    return yes;
}

// The side a step's path is shown on: the one it changes.
std::string planLine(const engine::SyncStep& step, const std::string& sourceRoot,
                     const std::string& destinationRoot) {
    std::string line = engine::syncActionText(step.action);
    line += ' ';
    switch (step.action) {
    // Copies and conflicts concern both trees, so the path is shown relative to the roots, with
    // neither root in front.
    case SyncAction::CopyToDestination:
    case SyncAction::CopyToSource:
    case SyncAction::Conflict:
        line += step.path;
        break;
    case SyncAction::DeleteOnSource:
    case SyncAction::MakeDirectoryOnSource:
    case SyncAction::RemoveDirectoryOnSource:
        line += joined(sourceRoot, step.path);
        break;
    // The remaining actions change the destination. An action added to the enumeration later would
    // land here too.
    default:
        line += joined(destinationRoot, step.path);
        break;
    }
    // The count includes the directory itself, so one is taken off: 5 gives "with the 4 entries in
    // it", 2 gives "with the 1 entry in it", and 1 adds nothing.
    if ((step.action == SyncAction::RemoveDirectoryOnSource ||
         step.action == SyncAction::RemoveDirectoryOnDestination) &&
        step.deletes > 1)
        line += " (with the " + std::to_string(step.deletes - 1) +
                (step.deletes == 2 ? " entry" : " entries") + " in it)";
    return line;
}

// An SQLite database begins with 15 characters and a zero byte; the literal's own terminator
// supplies the 16th byte compared. Other content counts as the older text form, even when shorter
// than 16 bytes. An empty or unreadable file does not, since nothing was read.
bool isOlderStateFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    return in.gcount() > 0 && !(in.gcount() == 16 && std::memcmp(head, "SQLite format 3", 16) == 0);
}

// Checks the arguments and an older state file before connecting, then lists both roots and fills
// the record with their entries. A dry run, or a first run without --yes, is planned here. Only
// after that is the pair written to the state and the record handed to the engine.
int sync(const Options& options, const std::vector<std::string>& args) {
    if (options.tolerance < 0)
        throw Failure("--tolerance takes minutes, 0 or more", kExitUsage);
    const int maxDelete = options.maxDelete;
    const Target from = targetOf(args[1]);
    const Target to = targetOf(args[2]);
    const std::string sourceId = identity(from);
    const std::string destinationId = identity(to);
    // The comparison uses the identity texts, so "/a" and "/a/" are caught as the same tree.
    if (sourceId == destinationId)
        throw Failure("source and destination are the same tree", kExitUsage);
    const std::filesystem::path stateFile = options.stateFile.empty()
                                                ? defaultStateFile(sourceId, destinationId)
                                                : std::filesystem::path(options.stateFile);
    // With an error code, a failed check does not throw; the file then counts as not there.
    std::error_code error;
    const bool stateExists = std::filesystem::exists(stateFile, error);
    // A file of the older form is checked as before; it then reads as its
    // time, with no entry agreed on.
    if (stateExists && isOlderStateFile(stateFile))
        (void)readState(stateFile, sourceId, destinationId);

    Session session(options, OperationKind::Synch);
    Schedule& record = session.record();
    CConnection& source = session.open(from, true);
    CConnection& destination = session.open(to, false);
    const std::string sourceDir = engine::normalizeDirectory(from.path);
    const std::string destinationDir = engine::normalizeDirectory(to.path);
    const Listing sourceListing = session.list(Side::Source, source, sourceDir);
    const Listing destinationListing = session.list(Side::Destination, destination, destinationDir);
    // A missing root lists as empty on the local and SFTP connections: the
    // plan would take everything of the other side for deleted.
    for (const bool side : {true, false}) {
        // The second question goes to the connection only when the listing is empty, so a root
        // with entries costs nothing extra.
        if (engine::listsNothing(side ? sourceListing : destinationListing) &&
            !engine::isListedDirectory(session.steps(), side ? Side::Source : Side::Destination,
                                       side ? source : destination,
                                       side ? sourceDir : destinationDir))
            throw Failure("no such directory: " + args[side ? 1 : 2], kExitNotFound);
    }

    // The entries: every name of the two top levels.
    std::set<std::string> names;
    // Directories and files are numbered in separate ranges, and the kind of an entry is read back
    // from its index. The indexes of the listings cannot be kept, as those of the two sides would
    // collide.
    std::uint32_t nextDirectory = kFirstDirectoryIndex;
    std::uint32_t nextFile = kFirstFileIndex;
    for (const Listing* listing : {&sourceListing, &destinationListing}) {
        for (const auto& [index, entry] : *listing) {
            // The insertion comes last, so skipped names never enter the set. A name on both sides
            // is taken once, from the source, which is listed first: a file there and a directory
            // of that name on the destination enter as a file.
            if (index == kParentIndex || !engine::isSafeName(entry.name) ||
                !names.insert(entry.name).second)
                continue;
            FileDetails e = entry;
            e.index = isDirectoryIndex(index) ? nextDirectory++ : nextFile++;
            record.addFile(e);
        }
    }
    // The names are read back from the record, so the plan gets them in the order the record holds
    // them.
    std::vector<std::string> ordered;
    for (const auto& [key, entry] : record.filesCopy())
        ordered.push_back(entry.name);

    {
        // The state as it stands; none yet when the file is not there (the
        // run makes it).
        SyncState state;
        std::string why;
        // An empty path stands for a state with no file yet. The enclosing block ends this
        // object's life before the file is opened again to write the pair.
        if (!state.open(stateExists ? stateFile : std::filesystem::path(), why))
            throw Failure(why);
        // An empty recorded name is accepted, unlike in readState; only a name that is present and
        // different is refused.
        const std::string recordedSource = state.value("source");
        const std::string recordedDestination = state.value("destination");
        if ((!recordedSource.empty() && recordedSource != sourceId) ||
            (!recordedDestination.empty() && recordedDestination != destinationId))
            throw Failure("the state file " + stateFile.string() + " belongs to " + recordedSource +
                          " and " + recordedDestination);
        // A state with a time but no entries is not a first run, so a file in the older form does
        // not lead to the question below.
        const bool firstRun = state.empty() && state.lastSyncTime() == 0;
        if (options.dryRun || (firstRun && !options.yes)) {
            engine::SyncJob plan(session.steps(), source, destination);
            // Minutes become seconds: a tolerance of 2 gives 120. The widening to 64 bits comes
            // before the multiplication, so a large option cannot overflow an int.
            plan.clock.tolerance = std::int64_t{options.tolerance} * 60;
            plan.clock.lastSync = state.lastSyncTime();
            plan.clock.sourceOffset = std::int64_t{source.timeOffset()} * 60;
            plan.clock.destinationOffset = std::int64_t{destination.timeOffset()} * 60;
            plan.state = &state;
            // An option of 0 or more wins; a negative one means the stored setting, held to 100 at
            // most, so a setting of 250 counts as 100.
            plan.maxDeletePercent =
                maxDelete >= 0 ? maxDelete
                               : static_cast<int>(std::min<std::uint32_t>(
                                     settingInteger(readSystemSetting(Configuration::Instance(),
                                                                      keys::kSyncMaxDelete)),
                                     100));
            engine::SyncPlan steps;
            if (engine::planSync(plan, sourceDir, destinationDir, ordered, steps) != Outcome::Done)
                throw Failure(record.lastError().empty() ? "the plan is incomplete"
                                                         : record.lastError());
            // The plan is printed and flushed before a problem or an exceeded deletion limit is
            // thrown, so it can be read even when the command fails. A dry run leaves here, ahead
            // of the block that records the pair.
            if (options.dryRun) {
                for (const engine::SyncStep& step : steps.steps)
                    std::printf("%s\n", printable(planLine(step, withoutUrlPassword(args[1]),
                                                           withoutUrlPassword(args[2])))
                                            .c_str());
                std::fflush(stdout);
                if (!steps.problems.empty())
                    throw Failure(steps.problems.front());
                if (const std::string bound = engine::deletionBoundExceeded(plan, steps);
                    !bound.empty())
                    throw Failure(bound);
                return kExitOk;
            }
            std::vector<std::string> deletions;
            // Steps that delete nothing are left out; a first run without any deletion goes ahead
            // unasked.
            for (const engine::SyncStep& step : steps.steps) {
                if (step.deletes > 0)
                    deletions.push_back(
                        planLine(step, withoutUrlPassword(args[1]), withoutUrlPassword(args[2])));
            }
            if (!deletions.empty()) {
                std::fprintf(stderr, "tarn-cli: this first synchronization deletes what is only "
                                     "on the destination:\n");
                for (const std::string& line : deletions)
                    std::fprintf(stderr, "  %s\n", printable(line).c_str());
                // Batch mode never asks. A refusal and a missing terminal end the same way, with
                // the exit code for a needed confirmation, and no file has been changed by then.
                if (options.batch ||
                    !confirmOnTerminal("Delete these " + std::to_string(deletions.size()) +
                                       " entries?"))
                    throw Failure("nothing was changed; run again with --yes to let the first "
                                  "synchronization delete them",
                                  kExitConfirm);
            }
        }
    }
    {
        // The pair the state belongs to, before the run writes to it.
        SyncState state;
        std::string why;
        if (!state.open(stateFile, why))
            throw Failure(why);
        // Written and committed ahead of the run, so an interrupted first synchronization still
        // leaves a state tied to its pair. If the commit fails, the command stops before the
        // engine starts.
        state.setValue("source", sourceId);
        state.setValue("destination", destinationId);
        if (!state.commit(why))
            throw Failure("the state file " + stateFile.string() + " could not be written: " + why);
    }

    // These fields have to be filled in before execute, which hands the record to the engine. A
    // negative deletion limit is passed on as it is.
    record.sourceDirectory = from.path;
    record.destinationDirectory = to.path;
    record.syncTolerance = options.tolerance;
    record.syncStateFile = stateFile.string();
    record.maxDeletePercent = maxDelete;
    session.execute();
    return kExitOk;
}

int find(const Options& options, const std::vector<std::string>& args) {
    const Target target = targetOf(args[1]);
    // What the search would take for a pattern matching nothing.
    if (const QRegularExpression expression(QString::fromStdString(args[2]),
                                            QRegularExpression::CaseInsensitiveOption |
                                                QRegularExpression::ExtendedPatternSyntaxOption |
                                                QRegularExpression::DotMatchesEverythingOption);
        !expression.isValid())
        throw Failure("not a valid regular expression: " + args[2] + ": " +
                          expression.errorString().toStdString() + " at offset " +
                          std::to_string(expression.patternErrorOffset()),
                      kExitUsage);
    if (options.depth < 0 || options.depth > 10000)
        throw Failure("--depth takes 0 (no limit) to 10000", kExitUsage);
    // The directory is deleted when this object goes, so it must live until the results have been
    // read back. Its validity matters only when no output file was named.
    QTemporaryDir scratch;
    std::string result = options.outputFile;
    if (result.empty()) {
        if (!scratch.isValid())
            throw Failure("no temporary directory");
        result = scratch.filePath("result.txt").toStdString();
    } else if (result.front() != '/') {
        // Called like this, getcwd allocates the buffer itself, hence the free, which also accepts
        // null. In /home/ann, "out.txt" becomes "/home/ann/out.txt"; without a working directory
        // it becomes "./out.txt".
        char* cwd = ::getcwd(nullptr, 0);
        result = std::string(cwd ? cwd : ".") + "/" + result;
        std::free(cwd);
    }
    Session session(options, OperationKind::Search);
    Schedule& record = session.record();
    // A search has one tree, opened as the source. The destination stays null, which the session's
    // loops allow for.
    session.open(target, true);
    // The search takes its parameters as entries of the record: the index says which parameter it
    // is and the name carries the value.
    for (const auto& [key, name] : {std::pair{engine::kSearchExpressionKey, args[2]},
                                    std::pair{engine::kSearchDirectoryKey, target.path},
                                    std::pair{engine::kSearchResultKey, result}}) {
        FileDetails e;
        e.index = key;
        e.name = name;
        record.addFile(e);
    }
    record.searchDepth = options.depth;
    // The failure is held back so that results found before it are still printed, and then thrown
    // again to set the exit code. Exceptions of other types pass straight through.
    std::exception_ptr failure;
    try {
        session.execute();
    } catch (const Failure&) {
        failure = std::current_exception();
    }
    // With an output file named, the results stay in that file and nothing is printed.
    if (options.outputFile.empty()) {
        std::ifstream in(result);
        std::string line;
        while (std::getline(in, line))
            std::printf("%s\n", printable(line).c_str());
    }
    if (failure)
        std::rethrow_exception(failure);
    return kExitOk;
}

} // namespace

// Has to agree with runSyncCommand, which runs find for whatever is not "sync".
bool isSyncCommand(const std::string& command) {
    return command == "sync" || command == "find";
}

// The first argument is the command itself, so three means two operands. The list must not be
// empty, as the message reads its first element.
int runSyncCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 3)
        throw Failure("wrong number of arguments for " + args[0] + "\n" + kUsage, kExitUsage);
    return args[0] == "sync" ? sync(options, args) : find(options, args);
}

} // namespace tarn::cli
