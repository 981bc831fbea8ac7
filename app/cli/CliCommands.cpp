// The commands of tarn-cli, run on the operation engine: the copy, remove,
// rename and chmod operations run as operation records on the engine's
// worker; the single commands (ls, mkdir, quote, ...) wait on a record's
// done events the same way.

#include "app/cli/CliShared.h"
#include "config/Configuration.h"
#include "core/ServerUrl.h"
#include "ftp/FtpConnection.h"
#include "local/SmbAccess.h"
#include "operations/Engine.h"
#include "operations/OperationExecutor.h"
#include "sftp/SftpConnection.h"

#include <QDir>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace tarn::cli {
namespace {

using engine::Outcome;
using engine::Side;

// How long execute waits for the end of an operation before it looks for a question, so a question
// may stand for up to this long before it appears.
constexpr int kPollMs = 100;
// At most five progress lines a second, however often bytes are reported.
constexpr int kProgressEveryMs = 200;

// Divides by 1024 until the number is below that or the last unit is reached: 1023 gives "1023 B",
// 1536 gives "1.5 KiB", and 5000 TiB stays in TiB. Whole bytes are shown without a decimal.
std::string humanBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

// Reports of the running command: the protocol log on request, the
// engine's own lines, a progress line on a terminal, and the questions,
// which the main thread answers.
class CliFrontEnd : public OperationFrontEnd {
public:
    // The three switches do not change afterwards, so they are read without the mutex. What the
    // engine's threads and the main thread share is behind it.
    CliFrontEnd(bool log, bool progress, bool canAsk)
        : log_(log), progress_(progress), canAsk_(canAsk) {}

    void logLine(Schedule&, CConnection& connection, Direction d,
                 const std::string& text) override {
        std::lock_guard lock(mutex_);
        // Received lines are kept whether or not the log is printed, because quote prints its
        // replies from here.
        if (d == Direction::Received)
            received_.push_back(text);
        // Only remote connections are logged. The progress line is cleared first, or the text
        // would be written over it.
        if (log_ && connection.isRemote()) {
            clearProgressLocked();
            const char* prefix = d == Direction::Sent ? "> " : "< ";
            printLines(stderr, prefix, prefix, text);
        }
    }
    // The engine's own lines are printed without regard to the log switch.
    void engineLine(Schedule&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        clearProgressLocked();
        printLines(stderr, "tarn-cli: ", "", text);
    }
    void currentFile(Schedule&, const std::string& path) override {
        std::lock_guard lock(mutex_);
        file_ = path;
        // -1 stands for an unknown size, for which the time left is shown as "?" until totalSize
        // gives one.
        total_ = -1;
        startedAt_ = 0;
        started_ = std::chrono::steady_clock::now();
    }
    void totalSize(Schedule&, std::int64_t size) override {
        std::lock_guard lock(mutex_);
        total_ = size;
    }
    void transferStartsAt(Schedule&, std::int64_t offset) override {
        std::lock_guard lock(mutex_);
        // Restarts the clock together with the offset, so connecting and asking about an existing
        // file do not count against the rate.
        startedAt_ = offset;
        started_ = std::chrono::steady_clock::now();
    }
    // Works out rate and time left from the current file's start. Resumed at 60 MiB of 140 and at
    // 100 MiB after 10 s, it has moved 40 MiB, which gives 4.0 MiB/s and 0:10 left.
    void bytesDone(Schedule&, std::int64_t done) override {
        std::lock_guard lock(mutex_);
        if (!progress_)
            return;
        const auto now = std::chrono::steady_clock::now();
        // shown_ moves on only when a line is written, so the updates in between are dropped and
        // the next one due shows the newest count.
        if (now - shown_ < std::chrono::milliseconds(kProgressEveryMs))
            return;
        shown_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        // A resumed transfer moved only what came after where it started.
        const double moved = static_cast<double>(std::max<std::int64_t>(done - startedAt_, 0));
        const double rate = seconds > 0 ? moved / seconds : 0;
        std::string left = "?";
        if (total_ > 0 && rate > 0) {
            // Seconds become minutes and two-digit seconds, so 125 is shown as 2:05. Hours are not
            // split off.
            const auto s = static_cast<long long>(static_cast<double>(total_ - done) / rate);
            char text[32];
            std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
            left = text;
        }
        // The carriage return goes back to the start of the line and the escape sequence clears
        // what a longer line left behind. No newline is written, so other output has to clear this
        // line first.
        std::fprintf(stderr, "\r%s  %s  %s/s  %s left\x1b[K", printable(file_).c_str(),
                     humanBytes(static_cast<double>(done)).c_str(), humanBytes(rate).c_str(),
                     left.c_str());
        lineShown_ = true;
    }
    // Called while an operation runs, so it does not wait for the user. Where nobody can be asked
    // the request is cancelled here; otherwise it is queued, and execute takes it on the main
    // thread.
    void ask(Schedule&, const Ref<UserRequest>& request) override {
        if (!canAsk_) {
            request->cancel();
            return;
        }
        std::lock_guard lock(mutex_);
        questions_.push_back(request);
    }

    // Hands out the oldest question, or null when there is none. The progress line is cleared only
    // when there is a question, so that the prompt starts on an empty line.
    Ref<UserRequest> nextQuestion() {
        std::lock_guard lock(mutex_);
        if (questions_.empty())
            return nullptr;
        Ref<UserRequest> q = questions_.front();
        questions_.pop_front();
        clearProgressLocked();
        return q;
    }
    // Returns the lines gathered so far and leaves the list empty, so calling it before a command
    // separates its replies from earlier ones.
    std::vector<std::string> takeReceived() {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }
    void clearProgress() {
        std::lock_guard lock(mutex_);
        clearProgressLocked();
    }

private:
    // The caller holds mutex_. std::mutex cannot be locked twice by one thread, so methods that
    // have the lock call this and not clearProgress.
    void clearProgressLocked() {
        if (lineShown_)
            std::fprintf(stderr, "\r\x1b[K");
        lineShown_ = false;
    }

    const bool log_;
    const bool progress_;
    const bool canAsk_;
    std::mutex mutex_;
    std::vector<std::string> received_;      // guarded by mutex_
    std::deque<Ref<UserRequest>> questions_; // guarded by mutex_
    std::string file_;                       // guarded by mutex_
    std::int64_t total_ = -1;                // guarded by mutex_
    std::int64_t startedAt_ = 0;             // guarded by mutex_
    // When the current file, or its transfer after a resume offset, began; the base for the rate.
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point shown_{};
    // True while a progress line without a newline stands on the terminal.
    bool lineShown_ = false;
};

// Asks about an existing file on the terminal.
void answerOnTerminal(const Ref<UserRequest>& request) {
    // Only a question about an existing file can be answered here; other requests are cancelled.
    // The terminal is opened by its device name, so the question still reaches the user when stdin
    // or stderr is redirected.
    auto* question = dynamic_cast<FileExistsRequest*>(request.get());
    FILE* tty = question ? std::fopen("/dev/tty", "r+") : nullptr;
    if (!tty) {
        request->cancel();
        return;
    }
    for (;;) {
        std::fprintf(tty,
                     "%s exists (%lld bytes; the source has %lld).\n"
                     "[o]verwrite, [a]ppend, [s]kip, overwrite if [n]ewer, overwrite if size "
                     "[d]iffers, [r]ename the new file; capital letters answer for every file: ",
                     printable(question->path()).c_str(),
                     static_cast<long long>(question->destinationSize()),
                     static_cast<long long>(question->sourceSize()));
        std::fflush(tty);
        char line[64] = {};
        // End of input or a read error cancels the question; otherwise the loop would ask forever.
        if (!std::fgets(line, sizeof line, tty)) {
            question->cancel();
            break;
        }
        const char c = line[0];
        // A capital means the answer holds for every file: 'O' becomes 'o' with all set, which
        // overwrites this file and those that follow.
        const bool all = c >= 'A' && c <= 'Z';
        const char lower = static_cast<char>(all ? c - 'A' + 'a' : c);
        const int reply = lower == 'o'   ? kReplyOverwrite
                          : lower == 'a' ? kReplyAppend
                          : lower == 's' ? kReplySkip
                          : lower == 'n' ? kReplyOverwriteIfNewer
                          : lower == 'd' ? kReplyOverwriteIfSizeDiffers
                          : lower == 'r' ? kReplyRename
                                         : 0;
        // 0 stands for an answer that was not understood, and the question is put again.
        if (reply != 0) {
            question->answer(reply, all);
            break;
        }
    }
    std::fclose(tty);
}

} // namespace

// Gives nothing for text that is not a server URL, is of another scheme or carries a password. The
// path keeps the whole normalized URL, not just the part after the host.
std::optional<Target> parseSmbTarget(const std::string& text) {
    const auto parsed = parseServerUrl(text);
    const auto* url = std::get_if<ServerUrl>(&parsed);
    // A password belongs in $TARN_PASSWORD or the prompt, never on a
    // command line.
    if (!url || !url->smb || url->passwordGiven)
        return std::nullopt;
    Target t;
    t.smb = true;
    t.path = SmbAccess::normalize(text);
    return t;
}

// Makes the profile a connection is created from. The password is read only for a remote target;
// others get an empty profile marked as local.
Ref<ServerConfiguration> commandLineProfile(const Target& target, const Options& options) {
    Configuration& store = Configuration::Instance();
    Ref<ServerConfiguration> profile =
        target.remote
            ? store.CreateTemporaryProfile(target.host, target.port, target.user,
                                           readPassword(target, options.keyFile, options.batch),
                                           static_cast<int>(target.connectType), {})
            : makeRef<ServerConfiguration>();
    if (!target.remote)
        profile->Set("connect_type", std::to_string(static_cast<int>(ConnectType::Local)));
    if (options.active)
        profile->Set("connect.passive", "0");
    // Without a positive count neither key is set, and the profile keeps what it has. A count of 3
    // turns retries on and stores "3".
    if (options.retries > 0) {
        profile->Set("connect.enable_retries", "1");
        profile->Set("connect.retries_count", std::to_string(options.retries));
    }
    // A key file given along with another kind of target is not put into the profile.
    if (target.connectType == ConnectType::Sftp && !options.keyFile.empty())
        profile->Set("keyfile", options.keyFile);
    return profile;
}

// Prefers directories that are usually kept in memory to the ordinary temporary directory. The six
// X at the end are the pattern mkdtemp fills in.
std::string throwAwayStoreTemplate() {
    const char* const candidates[] = {std::getenv("XDG_RUNTIME_DIR"), "/dev/shm"};
    for (const char* dir : candidates) {
        // An unset, empty or relative value is passed over. Making an entry in a directory takes
        // both write and search permission.
        if (dir && *dir == '/' && ::access(dir, W_OK | X_OK) == 0)
            return std::string(dir) + "/tarn-cli-XXXXXX";
    }
    return QDir::tempPath().toStdString() + "/tarn-cli-XXXXXX";
}

// Returns one element for each directory, in the order given, and an empty one where the directory
// does not exist. A failed login, or a failed listing of a directory that does exist, is thrown
// instead, so callers can tell missing from unreadable.
std::vector<std::optional<Listing>> listDirectories(const std::string& profileText,
                                                    const std::vector<std::string>& directories) {
    OperationExecutor executor;
    // This record is never started. It carries the connection and the last error for the steps, so
    // its kind has no effect here.
    const auto record = makeRef<Schedule>(OperationKind::Copy);
    const auto profile = makeRef<ServerConfiguration>();
    profile->Parse(profileText);
    Ref<CConnection> c = executor.createConnection(*profile);
    if (!c)
        throw Failure("no connection for this kind of target", kExitConnect);
    // Its events reach the source side of the steps below.
    record->setSourceConnection(c);
    const auto steps = makeRef<OperationRun>(record);
    c->AddListener(steps.get());
    // Cleans up on return and on a throw alike. It is declared after the connection and the steps,
    // so it runs while both exist. The listener goes first, so that the steps are not told about
    // the disconnect.
    struct Release {
        OperationExecutor& executor;
        Ref<CConnection>& c;
        OperationRun& steps;
        Schedule& record;
        ~Release() {
            c->RemoveListener(&steps);
            c->Disconnect();
            // The last reference goes on the thread the connection lives on.
            executor.hostThread().invoke([&] {
                record.setSourceConnection(nullptr);
                c.reset();
            });
        }
    } release{executor, c, *steps, *record};
    if (!engine::connectWithRetries(*steps, *c)) {
        const std::string why = record->lastError();
        throw Failure(why.empty() ? "Could not connect" : why, kExitConnect);
    }
    std::vector<std::optional<Listing>> out;
    for (const std::string& d : directories) {
        const std::string directory = engine::normalizeDirectory(d);
        Listing listing;
        const bool listed =
            engine::listDirectory(*steps, Side::Source, *c, directory, listing) == Outcome::Done;
        // A missing directory lists as empty on the local and SFTP
        // connections, and on some FTP servers (vsftpd): its parent's
        // listing tells, or, where the parent cannot be listed (a chroot's
        // top), whether an FTP server lets one enter it.
        const auto entered = [&] {
            // The CWD is sent on FTP connections alone; for other kinds the cast gives null and
            // the answer is no.
            return dynamic_cast<const CFTPConnection*>(c.get()) &&
                   engine::runCommand(
                       *steps, Side::Source, [&] { return c->CustomCommand("CWD " + directory); },
                       engine::kCommandWaitMs, "Entering " + directory) == Outcome::Done;
        };
        // A listing with entries is taken at once. An empty or failed one counts as missing when
        // the parent does not show the directory, unless the listing succeeded and CWD works. An
        // empty directory its parent shows is kept; a failed listing of such a directory goes on
        // to the throw.
        if ((!listed || engine::listsNothing(listing)) &&
            !engine::isListedDirectory(*steps, Side::Source, *c, directory) &&
            !(listed && entered())) {
            out.emplace_back();
            continue;
        }
        if (!listed)
            throw Failure(record->lastError().empty() ? "Listing " + directory + " failed"
                                                      : record->lastError());
        out.emplace_back(std::move(listing));
    }
    return out;
}

namespace {

// One side of a command: a connection made on the engine's host thread and
// logged in, whose events go to the command's own steps.
class Endpoint {
public:
    // Logs in before it returns, so an Endpoint that exists has been connected. The steps are
    // attached before the login, because they wait for the connection's events.
    Endpoint(OperationExecutor& executor, const Target& target, const Options& options,
             OperationRun& steps, bool source)
        : executor_(executor), steps_(steps), target_(target) {
        Schedule& record = steps.record();
        connection_ = executor.createConnection(*commandLineProfile(target, options));
        if (!connection_)
            throw Failure("no connection for this kind of target", kExitConnect);
        connection_->setTransferMode(options.mode);
        if (source) {
            record.setSourceConnection(connection_);
            steps.setSourceIdentity(connection_.get());
        } else {
            record.setDestinationConnection(connection_);
        }
        attach();
        if (!engine::connectWithRetries(steps, *connection_)) {
            // The reason is read before release(), as the disconnect might put another in its
            // place. release() is called by hand because the destructor does not run for an object
            // whose constructor throws.
            const std::string why = record.lastError();
            release();
            throw Failure(why.empty() ? "Could not connect" : why, kExitConnect);
        }
    }
    ~Endpoint() { release(); }

    // The steps' events come from the connection (while an operation runs,
    // its run takes them).
    void attach() {
        // The flag makes attach and detach harmless to repeat, so the connection never has the
        // steps as a listener twice.
        if (!attached_)
            connection_->AddListener(&steps_);
        attached_ = true;
    }
    void detach() {
        if (attached_)
            connection_->RemoveListener(&steps_);
        attached_ = false;
    }

    CConnection& connection() { return *connection_; }
    const Target& target() const { return target_; }

private:
    // Does nothing once the connection is gone. The endpoint's reference is dropped on the host
    // thread; the record still holds one until Command's destructor clears it.
    void release() {
        if (!connection_)
            return;
        detach();
        connection_->Disconnect();
        executor_.hostThread().invoke([&] { connection_.reset(); });
    }

    OperationExecutor& executor_;
    OperationRun& steps_;
    Target target_;
    Ref<CConnection> connection_;
    bool attached_ = false;
};

// Runs one command on the endpoint's side and throws its failure.
void run(OperationRun& steps, Side side, const std::function<bool()>& start, std::string_view what,
         int timeoutMs = engine::kCommandWaitMs) {
    // Waits for the outcome of what start sets off. The message is the record's last error or,
    // where that is empty, what was being done: "Making docs failed".
    if (engine::runCommand(steps, side, start, timeoutMs, what) != Outcome::Done) {
        const std::string why = steps.record().lastError();
        throw Failure(why.empty() ? std::string(what) + " failed" : why);
    }
}

// Fetches the listing from the server and turns each outcome but Done into an exception, so a
// returned listing is complete. An empty one means an empty directory, or a missing one on servers
// that list those as empty.
Listing list(OperationRun& steps, Side side, Endpoint& e, const std::string& directory) {
    Listing listing;
    if (engine::listDirectory(steps, side, e.connection(), directory, listing) != Outcome::Done) {
        const std::string why = steps.record().lastError();
        throw Failure(why.empty() ? "Listing " + directory + " failed" : why);
    }
    return listing;
}

// The entry a path names, from its directory's listing.
FileDetails lookUp(OperationRun& steps, Side side, Endpoint& e, const std::string& path) {
    const auto [directory, name] = engine::splitPath(path);
    // The top directory has no parent to list, so "/" is refused as wrong usage, while a name
    // absent from its parent's listing gets the exit code for not found.
    if (name.empty() || directory.empty())
        throw Failure("not a file or directory below the top: " + path, kExitUsage);
    const Listing listing = list(steps, side, e, directory);
    const FileDetails* entry = engine::findEntry(listing, name);
    if (!entry)
        throw Failure("no such file or directory: " + path, kExitNotFound);
    // Returned by value, because entry points into the local listing.
    return *entry;
}

// A file entry for a name that is not looked up.
FileDetails fileEntry(const std::string& name) {
    FileDetails entry;
    entry.name = name;
    // The index tells files from directories, so the name is treated as a file without the server
    // being asked.
    entry.index = kFirstFileIndex;
    return entry;
}

// The path to reach to from the directory from (both absolute).
std::string relativePath(const std::string& from, const std::string& to) {
    auto parts = [](const std::string& path) {
        std::vector<std::string> out;
        std::size_t at = 0;
        // Runs up to and including the end, where nothing is left to add. Empty parts are dropped,
        // so "/a//b/" gives a and b.
        while (at <= path.size()) {
            const std::size_t slash = path.find('/', at);
            const std::size_t end = slash == std::string::npos ? path.size() : slash;
            if (end > at)
                out.push_back(path.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    const auto a = parts(from);
    const auto b = parts(to);
    // Parts are compared as text. From "/srv/a/b" to "/srv/c/d.txt" only srv is common, so two
    // steps up and the rest give "../../c/d.txt". Each "../" ends in a slash already, so one is
    // added only between the remaining parts.
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    std::string result;
    for (std::size_t i = common; i < a.size(); ++i)
        result += "../";
    for (std::size_t i = common; i < b.size(); ++i)
        result += (i > common ? "/" : "") + b[i];
    return result;
}

// Holds one command's connections, record and front end. Its own steps and the engine's operation
// take turns on the same connections: execute detaches the steps, lets the operation run and
// attaches them again.
class Command {
public:
    explicit Command(const Options& options) : options_(options) {
        // Without an explicit choice, questions are asked only when stdin and stderr are both
        // terminals. Asking for them outright works without that, and batch mode rules them out in
        // either case.
        const bool terminal = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
        const bool canAsk = !options.batch && (options.onExists == OnExists::Ask ||
                                               (options.onExists == OnExists::Unset && terminal));
        frontEnd_ = makeRef<CliFrontEnd>(options.log, isatty(STDERR_FILENO) != 0, canAsk);
        record_ = makeRef<Schedule>(OperationKind::Copy);
        record_->setFrontEnd(frontEnd_);
        steps_ = makeRef<OperationRun>(record_);
        // The command lends its connections to the operation and gets
        // them back.
        record_->interactive = true;
        // 0 means no fixed answer. The default action then stays off, and an existing file becomes
        // a question, which the front end cancels where it may not ask.
        const int preset = options.onExists == OnExists::Overwrite ? kReplyOverwrite
                           : options.onExists == OnExists::Skip    ? kReplySkip
                           : options.onExists == OnExists::Append  ? kReplyAppend
                                                                   : 0;
        if (preset != 0) {
            record_->defaultAction = preset;
            record_->useDefaultAction = true;
        }
    }

    ~Command() {
        // The endpoints go first: they take the steps off the connections and disconnect, while
        // the record still keeps the connections alive.
        source_.reset();
        destination_.reset();
        // The last references to the connections go on the thread they
        // live on, while its loop still runs.
        executor_.hostThread().invoke([&] {
            record_->setSourceConnection(nullptr);
            record_->setDestinationConnection(nullptr);
        });
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    Target target(const std::string& text) {
        std::optional<Target> t = parseTarget(text);
        if (!t)
            throw Failure("not a URL or path: " + text, kExitUsage);
        return *t;
    }
    // For commands that need a server: a plain local path is refused as wrong usage, before
    // anything is connected.
    Target remote(const std::string& text) {
        Target t = target(text);
        if (!t.remote && !t.smb)
            throw Failure("not an ftp://, ftpes://, ftps://, sftp:// or smb:// URL: " + text,
                          kExitUsage);
        return t;
    }

    // Creating the endpoint logs in, and a failure is thrown from here. The reference stays good
    // until the same side is opened again or the command ends.
    Endpoint& open(const Target& t, bool source) {
        auto& slot = source ? source_ : destination_;
        slot = std::make_unique<Endpoint>(executor_, t, options_, *steps_, source);
        return *slot;
    }

    // Runs the record on the engine and answers its questions; throws its
    // failure.
    void execute(OperationKind kind) {
        record_->kind = kind;
        // The operation's own run listens while it works. With the steps still attached, each
        // event would be handled twice.
        for (auto* e : {source_.get(), destination_.get()}) {
            if (e)
                e->detach();
        }
        if (!executor_.start(record_))
            throw Failure("The operation could not start");
        // The main thread waits in short turns, so that it can answer questions in between. While
        // it reads an answer the operation waits for it.
        while (!executor_.waitFinished(*record_, kPollMs)) {
            if (const Ref<UserRequest> q = frontEnd_->nextQuestion())
                answerOnTerminal(q);
        }
        frontEnd_->clearProgress();
        // The steps get the connections back before the status is judged, so the endpoints are in
        // the same state whether or not this throws.
        for (auto* e : {source_.get(), destination_.get()}) {
            if (e)
                e->attach();
        }
        // Any status other than the one for a clean finish becomes the error message, a partly
        // failed operation's included.
        const std::string status = record_->lastStatus();
        if (status != statustext::kFinishedOk)
            throw Failure(status);
    }

    int dispatch(const std::vector<std::string>& args);

private:
    void copy(const std::string& from, const std::string& to, bool lookUpSource);

    // A reference, so the caller's options have to outlive the command.
    const Options& options_;
    // Declared first, so that it outlives the endpoints.
    OperationExecutor executor_;
    Ref<CliFrontEnd> frontEnd_;
    Ref<Schedule> record_;
    // The command's own steps around the operation: connecting, looking up
    // and listing.
    Ref<OperationRun> steps_;
    std::unique_ptr<Endpoint> source_;
    std::unique_ptr<Endpoint> destination_;
};

// With lookUpSource, for cp, the source is looked up and the destination may be a directory to
// copy into. Without it, for get and put, both paths are taken as file names and no directory is
// listed beforehand.
void Command::copy(const std::string& fromText, const std::string& toText, bool lookUpSource) {
    const Target from = target(fromText);
    const Target to = target(toText);
    Endpoint& source = open(from, true);
    Endpoint& destination = open(to, false);
    Schedule& r = *record_;
    const auto [sourceDir, sourceName] = engine::splitPath(from.path);
    FileDetails entry = fileEntry(sourceName);
    if (lookUpSource) {
        entry = lookUp(*steps_, Side::Source, source, from.path);
        if (isDirectoryIndex(entry.index) && !options_.recursive)
            throw Failure(from.path + " is a directory (use -r)", kExitUsage);
        // Named on the command line: a link is copied as what it points to.
        entry.is_link = false;
    }
    // A path that ends at the top names no file. With lookUpSource, lookUp has refused it already.
    if (sourceName.empty())
        throw Failure("not a file: " + from.path, kExitUsage);
    auto [destinationDir, destinationName] = engine::splitPath(to.path);
    if (lookUpSource) {
        // Into an existing directory, else to the name given (cp's rules).
        if (destinationName.empty()) {
            // The top directory is a destination to copy into, under the source's own name.
            destinationDir = "/";
            destinationName = entry.name;
        } else {
            const Listing listing = list(*steps_, Side::Destination, destination, destinationDir);
            const FileDetails* existing = engine::findEntry(listing, destinationName);
            // With x.txt as the source and /b as the destination, an existing directory b gives
            // /b/x.txt; otherwise the copy becomes the file b in the top directory.
            if (existing && isDirectoryIndex(existing->index)) {
                destinationDir = engine::normalizeDirectory(to.path);
                destinationName = entry.name;
            }
        }
        // The worker judges existing files by this listing.
        list(*steps_, Side::Destination, destination, destinationDir);
    }
    r.sourceDirectory = sourceDir;
    r.destinationDirectory = destinationDir;
    r.addFile(entry);
    // A destination name is recorded only where it differs, under the entry's index, so addFile
    // comes first.
    if (destinationName != entry.name)
        r.setDestinationName(entry.index, destinationName);
    execute(OperationKind::Copy);
}

// Runs one command and returns kExitOk; failures leave as exceptions. args holds the command's
// name first, so it must not be empty.
int Command::dispatch(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    const std::size_t argc = args.size() - 1;
    // Counts the arguments after the command's name. Each command calls it before it reads them.
    auto need = [&](std::size_t n) {
        if (argc != n)
            throw Failure("wrong number of arguments for " + command + "\n" + kUsage, kExitUsage);
    };
    Schedule& r = *record_;
    if (command == "ls") {
        need(1);
        Endpoint& e = open(target(args[1]), true);
        run(
            *steps_, Side::Source, [&] { return e.connection().List(e.target().path); }, "Listing");
        Listing listing;
        e.connection().GetListing(listing);
        if (const auto* ftp = dynamic_cast<const CFTPConnection*>(&e.connection());
            ftp && options_.log)
            std::fprintf(stderr, "listing form: %s\n",
                         ftp->lastListingForm() == ListingForm::Mlsd ? "MLSD" : "LIST");
        printListing(listing);
    } else if (command == "get" || command == "put") {
        need(2);
        // Called for its check alone: the server side is the first argument of get and the second
        // of put. copy parses both again.
        remote(args[command == "get" ? 1 : 2]);
        copy(args[1], args[2], false);
    } else if (command == "cp") {
        need(2);
        copy(args[1], args[2], true);
    } else if (command == "mkdir" || command == "rmdir") {
        need(1);
        Endpoint& e = open(target(args[1]), true);
        // Named apart: lambdas below take them, which clang 14 refuses for
        // structured bindings.
        const std::pair<std::string, std::string> parts = engine::splitPath(e.target().path);
        const std::string& directory = parts.first;
        const std::string& name = parts.second;
        CConnection& c = e.connection();
        // Goes into the parent first and then uses the bare name: for /srv/new it enters /srv and
        // makes "new".
        run(
            *steps_, Side::Source, [&] { return c.ChangeDirectory(directory); },
            "Entering " + directory);
        if (command == "mkdir")
            run(
                *steps_, Side::Source, [&] { return c.MakeDirectory(name); }, "Making " + name,
                engine::kLongCommandWaitMs);
        else
            run(
                *steps_, Side::Source, [&] { return c.RemoveDirectory(name); }, "Removing " + name,
                engine::kLongCommandWaitMs);
    } else if (command == "rm" || command == "chmod") {
        const bool chmod = command == "chmod";
        need(chmod ? 2 : 1);
        // chmod has the mode before the target, so the target is argument 2 there and argument 1
        // for rm.
        Endpoint& e = open(target(args[chmod ? 2 : 1]), true);
        const std::string& path = e.target().path;
        const auto [directory, name] = engine::splitPath(path);
        // With -r the entry comes from the parent's listing, which tells whether it is a
        // directory. Without it the name is taken as a file and nothing is listed.
        FileDetails entry =
            options_.recursive ? lookUp(*steps_, Side::Source, e, path) : fileEntry(name);
        if (!options_.recursive && name.empty())
            throw Failure("not a file: " + path, kExitUsage);
        // The new mode travels to the operation in the entry's link_target.
        if (chmod)
            entry.link_target = args[1];
        r.recursive = options_.recursive;
        r.sourceDirectory = directory;
        r.addFile(entry);
        execute(chmod ? OperationKind::Chmod : OperationKind::Remove);
    } else if (command == "mv") {
        need(2);
        Endpoint& e = open(target(args[1]), true);
        const auto [directory, name] = engine::splitPath(e.target().path);
        // The new name also travels in link_target, relative to the source's directory. From
        // /srv/a.txt, "b.txt" stays as it is and "/old/a.txt" becomes "../old/a.txt".
        FileDetails entry = fileEntry(name);
        // A plain name stays in the directory; a path or URL names the new
        // place on the same side.
        entry.link_target = args[2].find('/') == std::string::npos
                                ? args[2]
                                : relativePath(directory, target(args[2]).path);
        r.sourceDirectory = directory;
        r.addFile(entry);
        execute(OperationKind::Rename);
    } else if (command == "quote") {
        need(2);
        Endpoint& e = open(remote(args[1]), true);
        // Throws away the lines of the greeting and the login, so that only the command's own
        // reply is printed.
        frontEnd_->takeReceived();
        run(
            *steps_, Side::Source, [&] { return e.connection().CustomCommand(args[2]); },
            "The command");
        // The reply goes to stdout, where scripts can read it, while the log and the progress line
        // stay on stderr.
        for (const std::string& line : frontEnd_->takeReceived())
            printLines(stdout, "", "", line);
    } else {
        throw Failure("unknown command " + command + "\n" + kUsage, kExitUsage);
    }
    return kExitOk;
}

} // namespace

// The command is a local object, so its connections are closed before this returns or while an
// exception passes through.
int runCommand(const Options& options, const std::vector<std::string>& args) {
    Command command(options);
    return command.dispatch(args);
}

} // namespace tarn::cli
