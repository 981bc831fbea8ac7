// tarn-cli's schedules: "schedule add|list|show|rm|run|skip" edit and run the
// stored schedules of the data directory, and "scheduler" runs them when
// they are due, in the foreground, for machines without a desktop.
//
// Test hooks:
//   TARN_SCHEDULER_NOW          a local date-time ("2026-03-02 08:00") that
//                               stands for now in every schedule command:
//                               the first run of "add", the periodic check
//                               and every date computation of the process;
//   TARN_SCHEDULER_INTERVAL_MS  the time between two periodic checks
//                               (60000 unless set).

#include "app/cli/CliShared.h"
#include "config/Configuration.h"
#include "dates/Clock.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "operations/Engine.h"
#include "platform/DataDirectory.h"
#include "scheduler/EngineScheduleRunner.h"
#include "sftp/SftpConnection.h"

#include <QDateTime>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace tarn::cli {
namespace {

namespace fs = std::filesystem;
using Pattern = CFPSRecurringDates;
using namespace std::chrono_literals;

// The Qt format in which start and end dates go into a pattern, both the ones the user gives and
// the default start of today.
constexpr char kIsoDate[] = "yyyy-MM-dd";
// The step of the three polling loops here: runAndWait, the scheduler's wait for a stop signal,
// and its wait for stopped runs. Each may notice its condition up to 100 ms late.
constexpr auto kPoll = 100ms;
// How long the scheduler waits at its end for runs it stopped.
constexpr auto kStopWait = 30s;

// Set by the signal handler and read by runScheduler's main loop. Nothing sets it back, so one
// signal is enough to end the loop.
std::atomic<bool> stopSignalled{false};

// Stores a flag and does nothing else, because a handler may interrupt the process anywhere:
// printing or taking a lock here could deadlock. The orderly stop is done by runScheduler once its
// loop sees the flag.
extern "C" void onStopSignal(int) {
    stopSignalled.store(true);
}

// The data directory's stores: profiles (for the system settings that
// scheduled runs read) and schedules.
struct Stores {
    fs::path data;
    // Empty until openStores has the keys to build it with. openStores returns only after filling
    // it, so its callers dereference it without a check.
    std::optional<ScheduleStore> schedules;
};

// Opens the configuration store, registers the connection kinds, then builds the schedule store
// with the configuration's keys, so the order is fixed. It must run before sideOf, which reaches
// the same configuration through Configuration::Instance(). Throws Failure with exit code 1 when
// there is no data directory or no usable key.
Stores openStores() {
    Stores s;
    s.data = dataDirectory();
    if (s.data.empty())
        throw Failure("no data directory: set TARN_DATA_DIR, XDG_DATA_HOME or HOME");
    Configuration& store = Configuration::OpenInstance(s.data, defaultKeyFilePath());
    registerFtpConnections(store);
    registerLocalConnection();
    registerSftpConnection(store);
    // Warnings are printed and the command goes on; a missing key, checked next, ends it.
    for (const std::string& warning : store.Warnings())
        printLines(stderr, "tarn-cli: ", "", warning);
    if (!store.Keys())
        throw Failure("the key file " + defaultKeyFilePath().string() +
                      " cannot be used: no schedule can be read or written");
    // The callback prints the lines the schedule store reports on stderr, so that they do not mix
    // with a listing on stdout.
    s.schedules.emplace(
        ScheduleStore::ofInstallation(s.data, store.Keys(), [](const std::string& l) {
            printLines(stderr, "tarn-cli: ", "", l);
        }));
    return s;
}

// "%c" of the C library: the locale's date and time.
std::string formatDateTime(const COleDateTimeEx& value) {
    // Converts by hand to the C library's broken-down time, whose fields count differently from
    // Qt's: 2026-03-02 becomes tm_year 126 and tm_mon 2.
    const QDateTime dt = value.toDateTime();
    std::tm tm{};
    tm.tm_year = dt.date().year() - 1900;
    tm.tm_mon = dt.date().month() - 1;
    tm.tm_mday = dt.date().day();
    tm.tm_hour = dt.time().hour();
    tm.tm_min = dt.time().minute();
    tm.tm_sec = dt.time().second();
    // Qt numbers Monday 1 to Sunday 7, the C library Sunday 0 to Saturday 6. The remainder turns
    // Sunday's 7 into 0 and leaves the other days as they are.
    tm.tm_wday = dt.date().dayOfWeek() % 7;
    // A negative value tells the C library that it is not known whether daylight saving time
    // applies.
    tm.tm_isdst = -1;
    char text[64] = "";
    std::strftime(text, sizeof text, "%c", &tm);
    return text;
}

// The "Pattern/State" column: the next run of a recurring schedule, else
// "Recurring" or "Manual".
std::string patternState(const StoredSchedule& s) {
    // A recurring schedule without a valid next run falls through to the word "Recurring" instead
    // of printing an invalid date.
    if (s.recurrenceMode == RecurrenceMode::Recurring && s.nextRun.isValid())
        return formatDateTime(s.nextRun);
    return s.recurrenceMode == RecurrenceMode::Recurring ? "Recurring" : "Manual";
}

// The order is part of the meaning: a word's position plus one is the pattern's weekday flag, so
// "sun" is 1 and "sat" is 7. setEvery and describePattern both rely on it.
const char* const kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// A word's position is the ordinal number given to the pattern, 0 for "first" to 4 for "last".
// Reordering the words would change what already stored schedules mean.
const char* const kOrdinals[] = {"first", "second", "third", "fourth", "last"};
// Day kinds 0 to 9: any day, Monday to Friday, Saturday or Sunday, then
// Sunday to Saturday.
const char* const kDayKinds[] = {"day", "weekday", "weekend", "sun", "mon",
                                 "tue", "wed",     "thu",     "fri", "sat"};

// Position of word in a fixed table, or -1. The match is exact, so "Mon" and an empty word are not
// found. The table's length is deduced, so a table can grow without a change here.
template <std::size_t N> int indexOf(const char* const (&words)[N], const std::string& word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (word == words[i])
            return static_cast<int>(i);
    }
    return -1;
}

// A whole decimal number in [low, high] inside a larger value (--every's),
// else -1: the caller names the whole value in its refusal.
long number(const std::string& text, long low, long high) {
    // Turns parseNumber's refusal into -1. The callers pass a low bound of 1, so -1 cannot be
    // mistaken for an accepted value.
    try {
        return static_cast<long>(parseNumber("", text, low, high));
    } catch (const Failure&) {
        return -1;
    }
}

// Puts a pattern into words for "show", in three parts: how it repeats, its start time and date,
// and its end if it has one. A daily pattern with interval 3 gives "every 3 days at ..., from
// ...".
std::string describePattern(const Pattern& p) {
    std::string what;
    switch (p.patternType()) {
    case Pattern::PatternType::Daily:
        what = p.dailyVariant() == Pattern::DailyVariant::EveryWeekday ? "every weekday"
               : p.dailyInterval() == 1                                ? "every day"
                                        : "every " + std::to_string(p.dailyInterval()) + " days";
        break;
    case Pattern::PatternType::Weekly: {
        what = "every week on";
        // Flags are numbered from 1 and the name table from 0, hence d - 1: flag 2 prints "mon".
        for (int d = 1; d <= 7; ++d) {
            if (p.weekdayFlag(d))
                what += std::string(" ") + kWeekdays[d - 1];
        }
        break;
    }
    case Pattern::PatternType::Monthly:
        // The ordinal form looks its words up in the tables. The numbers come from a stored
        // schedule, so they are capped at the last position (4 and 9) to keep the lookup inside
        // the arrays.
        if (p.monthlyVariant() == Pattern::MonthlyVariant::DayOfMonth)
            what = "every month on day " + std::to_string(p.monthlyDay());
        else
            what = std::string("every month on the ") +
                   kOrdinals[std::min<std::uint32_t>(p.monthlyOrdinal(), 4)] + " " +
                   kDayKinds[std::min<std::uint32_t>(p.monthlyDayKind(), 9)];
        break;
    case Pattern::PatternType::Yearly: {
        char text[16];
        // Prints month and day with two digits each, the form that --every year:MM-DD takes: 2 and
        // 29 give "02-29".
        std::snprintf(text, sizeof text, "%02u-%02u", p.yearlyMonth(), p.yearlyDay());
        what = std::string("every year on ") + text;
        break;
    }
    }
    // Common to the four kinds of pattern. A pattern with neither of the two end conditions below
    // gets no further text and so reads as open-ended.
    what += " at " + p.startTimeText() + ", from " + p.startDateText();
    if (p.endCondition() == Pattern::EndCondition::EndsAfter)
        what += ", " + std::to_string(p.occurrenceLimit()) + " times";
    else if (p.endCondition() == Pattern::EndCondition::EndsBy)
        what += ", until " + p.endDateText();
    return what;
}

// Sets the pattern from an --every text; false when it is not one.
bool setEvery(Pattern& p, const std::string& every) {
    // Splits at the first colon: "week:mon,wed" gives head "week" and tail "mon,wed". Without a
    // colon, find returns npos, head is the whole text and tail is empty. The pattern may already
    // be partly changed when this function returns false, so a caller must then drop it, as add
    // does by throwing.
    const std::size_t colon = every.find(':');
    const std::string head = every.substr(0, colon);
    const std::string tail = colon == std::string::npos ? "" : every.substr(colon + 1);
    // Compares the whole text, not head, so that "day:5" is refused instead of being read as "day"
    // with its tail ignored.
    if (every == "day" || every == "weekday") {
        p.setPatternType(Pattern::PatternType::Daily);
        p.setDailyVariant(every == "day" ? Pattern::DailyVariant::EveryNDays
                                         : Pattern::DailyVariant::EveryWeekday);
        p.setDailyInterval(1);
        return true;
    }
    // More than five characters means that at least one stands before "-days". "10-days" leaves
    // "10" and sets an interval of 10; "x-days" and "0-days" are refused by number.
    if (colon == std::string::npos && every.size() > 5 &&
        every.compare(every.size() - 5, 5, "-days") == 0) {
        const long n = number(every.substr(0, every.size() - 5), 1, 3650);
        if (n < 0)
            return false;
        p.setPatternType(Pattern::PatternType::Daily);
        p.setDailyVariant(Pattern::DailyVariant::EveryNDays);
        p.setDailyInterval(static_cast<std::uint32_t>(n));
        return true;
    }
    if (head == "week" && !tail.empty()) {
        p.setPatternType(Pattern::PatternType::Weekly);
        p.setWeeklyInterval(1);
        // Clears the seven flags first, so that only the days named in the text remain, whatever
        // the pattern held before.
        for (int d = 1; d <= 7; ++d)
            p.setWeekdayFlag(d, false);
        std::size_t at = 0;
        // The loop runs while at <= size, so that an empty last word is still looked at. For
        // "mon,wed" (size 7) it reads 0 to 3, then 4 to 7, and at becomes 8 and ends it. For
        // "mon," it reads an empty word at 4, which indexOf does not find, so a stray comma is
        // refused.
        while (at <= tail.size()) {
            const std::size_t comma = std::min(tail.find(',', at), tail.size());
            const int day = indexOf(kWeekdays, tail.substr(at, comma - at));
            if (day < 0)
                return false;
            p.setWeekdayFlag(day + 1, true);
            at = comma + 1;
        }
        return true;
    }
    if (head == "month" && !tail.empty()) {
        p.setPatternType(Pattern::PatternType::Monthly);
        // A plain number is tried first: "month:15" ends here. Text such as "last-fri" makes
        // number return -1 and goes on to the ordinal form; "32" does so too and is refused there
        // for lacking a dash.
        if (const long day = number(tail, 1, 31); day > 0) {
            p.setMonthlyVariant(Pattern::MonthlyVariant::DayOfMonth);
            p.setMonthlyDay(static_cast<std::uint32_t>(day));
            p.setMonthlyDayInterval(1);
            return true;
        }
        const std::size_t dash = tail.find('-');
        if (dash == std::string::npos)
            return false;
        // "last-fri" gives ordinal 4 and day kind 8, "first-weekday" gives 0 and 1. Both halves
        // must be known words.
        const int ordinal = indexOf(kOrdinals, tail.substr(0, dash));
        const int kind = indexOf(kDayKinds, tail.substr(dash + 1));
        if (ordinal < 0 || kind < 0)
            return false;
        p.setMonthlyVariant(Pattern::MonthlyVariant::Ordinal);
        p.setMonthlyOrdinal(static_cast<std::uint32_t>(ordinal));
        p.setMonthlyDayKind(static_cast<std::uint32_t>(kind));
        p.setMonthlyOrdinalInterval(1);
        return true;
    }
    // Checks the shape first: five characters with a dash in the middle, so the two substr calls
    // below each take exactly two characters.
    if (head == "year" && tail.size() == 5 && tail[2] == '-') {
        const long month = number(tail.substr(0, 2), 1, 12);
        const long day = number(tail.substr(3), 1, 31);
        // 2024 is a leap year, so 02-29 is accepted as a yearly date while 02-30 and 04-31 are
        // refused. The month is tested before QDate uses it, so QDate gets a month from 1 to 12.
        if (month < 0 || day < 0 || day > QDate(2024, static_cast<int>(month), 1).daysInMonth())
            return false;
        p.setPatternType(Pattern::PatternType::Yearly);
        p.setYearlyVariant(Pattern::YearlyVariant::Date);
        p.setYearlyMonth(static_cast<std::uint32_t>(month));
        p.setYearlyDay(static_cast<std::uint32_t>(day));
        return true;
    }
    return false;
}

// A date phrase made a fixed date, so that "tomorrow" means the day after
// the schedule was made, not the day after each computation.
std::string fixedDate(const std::string& option, const std::string& phrase) {
    // Parses the phrase once, at the time of the command, and keeps only the date part in ISO
    // form. A phrase that does not parse or gives no valid date ends the command with exit code 2,
    // naming the option it came from.
    COleDateTimeEx value;
    if (!value.parse(phrase) || !value.date().isValid())
        throw Failure(option + ": not a date: " + phrase, kExitUsage);
    return value.date().toString(kIsoDate).toStdString();
}

// The side of a schedule a target names: its profile text and label.
struct Side {
    // The serialized connection settings. The schedule keeps this text itself, so it does not
    // depend on a profile saved elsewhere.
    std::string profile;
    std::string label;
    // The directory the schedule works in. When sideOf splits the path, this ends with "/"; when
    // the whole target is the directory, it is the path as parsed.
    std::string directory;
    // The entry inside directory, with a trailing "/" kept when the target was written with one,
    // which is how entryOf knows a remote directory. Empty when the whole target is the directory.
    std::string name;
    bool remote = false;
};

// Builds the side from a target text. With wholeIsDirectory (a destination, or the source of sync)
// the path is the directory itself; otherwise (the source of cp or rm) it is split into a parent
// directory and an entry name.
Side sideOf(const std::string& text, const Options& options, bool wholeIsDirectory) {
    const std::optional<Target> t = parseTarget(text);
    if (!t)
        throw Failure("not a URL or path: " + text, kExitUsage);
    Side side;
    side.remote = t->remote;
    if (t->remote) {
        // The password is obtained here, while the schedule is being added and a user may be at
        // the terminal. The command's options are then written into the profile, so later runs use
        // them without the command line.
        const Ref<ServerConfiguration> profile = Configuration::Instance().CreateTemporaryProfile(
            t->host, t->port, t->user, readPassword(*t, options.keyFile, options.batch),
            static_cast<int>(t->connectType), {});
        // The key file is a setting of SFTP only; for the other connection types the option is not
        // put into the profile.
        if (t->connectType == ConnectType::Sftp && !options.keyFile.empty())
            profile->Set("keyfile", options.keyFile);
        if (options.active)
            profile->Set("connect.passive", "0");
        // With 0, the option's default, neither retry setting is written and the profile keeps its
        // own.
        if (options.retries > 0) {
            profile->Set("connect.enable_retries", "1");
            profile->Set("connect.retries_count", std::to_string(options.retries));
        }
        side.profile = profile->Serialize();
        side.label = t->host;
    } else {
        // A local side has no server or login, so a profile holding just the connection type is
        // enough.
        ServerConfiguration profile;
        profile.Set("connect_type", std::to_string(static_cast<int>(ConnectType::Local)));
        side.profile = profile.Serialize();
        side.label = "local";
    }
    if (wholeIsDirectory) {
        side.directory = t->path;
        return side;
    }
    std::string path = t->path;
    // A final "/" is taken off before the split and put back on the name. "/var/log/" is cut as
    // "/var/log" and gives directory "/var/" and name "log/". The top, "/", has size 1, keeps its
    // slash, and is refused below because no name follows it.
    const bool trailing = path.size() > 1 && path.back() == '/';
    if (trailing)
        path.pop_back();
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut + 1 >= path.size())
        throw Failure("not a file or directory below the top: " + text, kExitUsage);
    side.directory = path.substr(0, cut + 1);
    side.name = path.substr(cut + 1) + (trailing ? "/" : "");
    return side;
}

// The entry a schedule's source names: a local one as it is on disk, a
// remote one a directory when written with a trailing "/". Its size is
// taken again from the listing at each run.
FileDetails entryOf(const Side& side) {
    // Used for rm only; settleCopy takes the entry of cp from a listing. No connection is made for
    // a remote side, so whether the entry exists there is not checked here.
    FileDetails entry;
    entry.name = side.name;
    bool directory = false;
    if (!entry.name.empty() && entry.name.back() == '/') {
        entry.name.pop_back();
        directory = true;
    }
    // On the local side the disk decides: what stat reports replaces the guess made from the
    // trailing slash. A missing entry ends the command with exit code 4.
    if (!side.remote) {
        struct stat st {};
        const std::string path = side.directory + entry.name;
        if (::stat(path.c_str(), &st) != 0)
            throw Failure("no such file or directory: " + path, kExitNotFound);
        directory = S_ISDIR(st.st_mode);
        // Sizes are capped at kStoredSizeUnknown, the largest value stored for an entry.
        // fillSynchronize and settleCopy apply the same cap.
        if (!directory)
            entry.size = std::min<std::int64_t>(st.st_size, kStoredSizeUnknown);
        entry.modified = st.st_mtime;
    }
    entry.is_directory = directory;
    // The index tells directories from files: "show" asks isDirectoryIndex for the key alone. An
    // entry must therefore get an index from the range of its kind.
    entry.index = directory ? kFirstDirectoryIndex : kFirstFileIndex;
    return entry;
}

class ScheduleCommand {
public:
    // Keeps references to options and args, which must outlive the command. The stores are opened
    // here, before the subcommand is looked at, so even a wrong subcommand first needs a usable
    // data directory.
    ScheduleCommand(const Options& options, const std::vector<std::string>& args)
        : options_(options), args_(args), stores_(openStores()) {}

    int run();

private:
    const ScheduleStore& store() const { return *stores_.schedules; }
    std::vector<StoredSchedule> all() const { return store().loadAll(); }
    // Reads the schedules from the store on each call, so a caller that holds the file lock sees
    // their current state. Returns a copy of the first one with exactly this name; throws with
    // exit code 4 when there is none.
    StoredSchedule named(const std::string& name) const {
        for (StoredSchedule& s : all()) {
            if (s.name == name)
                return s;
        }
        throw Failure("no schedule named " + name, kExitNotFound);
    }
    // The count includes "schedule" and the subcommand: 2 for "list", 3 for a subcommand that
    // takes a name. It reads args_[1] for its message, so run checks that there are at least two
    // words before calling it.
    void need(std::size_t count) const {
        if (args_.size() != count)
            throw Failure("wrong number of arguments for schedule " + args_[1] + "\n" + kUsage,
                          kExitUsage);
    }
    // Held around each read, check and write of the schedule files, so that
    // a running scheduler (the desktop program's, or tarn-cli's) and other
    // tarn-cli commands lose none of this command's changes, nor it theirs.
    FileLock lockFiles() const {
        std::optional<FileLock> held = store().lockFiles();
        if (!held)
            throw Failure("the schedule files in " + store().directory().string() +
                          " cannot be locked: " + std::strerror(errno));
        return std::move(*held);
    }
    // Takes s by non-const reference, as the store's save does: add never sets storeFileName
    // itself and prints it after this call. Callers hold the file lock.
    void save(StoredSchedule& s) const {
        if (const StoreResult saved = store().save(s); !saved)
            throw Failure("the schedule could not be saved: " + saved.error);
    }

    int add();
    void fillSynchronize(StoredSchedule& s) const;
    void settleCopy(StoredSchedule& s, const Side& source) const;
    int list() const;
    int show() const;
    int runNow();

    const Options& options_;
    const std::vector<std::string>& args_;
    Stores stores_;
};

// Picks the subcommand. The number of arguments is checked before the lock is taken or a schedule
// is looked up; add checks its own, which depends on the operation.
int ScheduleCommand::run() {
    if (args_.size() < 2)
        throw Failure("schedule needs a subcommand\n" + std::string(kUsage), kExitUsage);
    const std::string& sub = args_[1];
    if (sub == "add")
        return add();
    if (sub == "list") {
        need(2);
        return list();
    }
    if (sub == "show") {
        need(3);
        return show();
    }
    if (sub == "rm") {
        need(3);
        // Locked before the lookup, so that the schedule found is the one removed and no other
        // process rewrites its file between the two steps.
        const FileLock held = lockFiles();
        const StoredSchedule s = named(args_[2]);
        if (!store().remove(s))
            throw Failure("the file of schedule " + s.name + " could not be deleted");
        return kExitOk;
    }
    if (sub == "skip") {
        need(3);
        const FileLock held = lockFiles();
        StoredSchedule s = named(args_[2]);
        // A manual schedule has no next occurrence to move, so it is refused before its recurrence
        // is used.
        if (s.recurrenceMode != RecurrenceMode::Recurring)
            throw Failure("schedule " + s.name + " is Manual: it has no run to skip");
        // Moves s.nextRun forward in place. When the pattern is used up, by its end date or its
        // number of runs, there is nothing left to wait for, and the schedule is removed instead
        // of saved.
        if (!s.recurrence.NextRun(s.nextRun, static_cast<std::uint32_t>(s.runCount), true)) {
            if (!store().remove(s))
                throw Failure("the file of schedule " + s.name + " could not be deleted");
            std::printf("%s has no further run: removed\n", printable(s.name).c_str());
            return kExitOk;
        }
        save(s);
        std::printf("%s next runs %s\n", printable(s.name).c_str(),
                    formatDateTime(s.nextRun).c_str());
        return kExitOk;
    }
    if (sub == "run") {
        need(3);
        return runNow();
    }
    throw Failure("unknown schedule subcommand " + sub + "\n" + kUsage, kExitUsage);
}

// Checks and gathers everything first (name, operation, sides, entries, options, pattern) and
// writes only at the end, under the lock. A Failure on the way therefore leaves no file behind.
// Passwords and listings are dealt with before the lock is taken, so other processes do not wait
// for a prompt or a server.
int ScheduleCommand::add() {
    if (args_.size() < 5 || args_.size() > 6)
        throw Failure("usage: schedule add NAME cp|sync|rm SRC [DST] [--every ...]", kExitUsage);
    StoredSchedule s;
    s.name = args_[2];
    if (s.name.empty())
        throw Failure("a schedule needs a name", kExitUsage);
    // Called twice: here, so that a name already taken is refused before any password prompt or
    // connection, and again under the lock just before saving.
    const auto unique = [&] {
        for (const StoredSchedule& other : all()) {
            if (other.name == s.name)
                throw Failure("a schedule named " + s.name + " exists already", kExitUsage);
        }
    };
    unique();
    const std::string& op = args_[3];
    const bool twoSides = op == "cp" || op == "sync";
    if (op != "cp" && op != "sync" && op != "rm")
        throw Failure("the operation is cp, sync or rm, not " + op, kExitUsage);
    // With "schedule", "add", NAME and the operation in front, SRC makes five words and DST six.
    // The check above let either number through; this one ties it to the operation.
    if (args_.size() != (twoSides ? 6u : 5u))
        throw Failure(op + (twoSides ? " needs SRC and DST" : " takes SRC only"), kExitUsage);
    s.kind = op == "cp"     ? OperationKind::Copy
             : op == "sync" ? OperationKind::Synch
                            : OperationKind::Remove;

    const bool sync = op == "sync";
    // For sync the whole source is the directory to compare. For cp and rm the last part of the
    // path is the entry and the rest its directory.
    const Side source = sideOf(args_[4], options_, sync);
    s.sourceProfile = source.profile;
    s.sourceLabel = source.label;
    s.sourceDirectory = source.directory;
    if (op == "rm") {
        const FileDetails entry = entryOf(source);
        s.files[entry.index] = entry;
    }
    // A destination is first taken as a whole directory. settleCopy may then shorten it to its
    // parent when the last part turns out to be a file name.
    if (twoSides) {
        const Side destination = sideOf(args_[5], options_, true);
        s.destinationProfile = destination.profile;
        s.destinationLabel = destination.label;
        s.destinationDirectory = destination.directory;
        if (sync)
            fillSynchronize(s);
        else
            settleCopy(s, source);
    }
    // Unset and Ask store no default action. With those two excluded, the last branch below can
    // only mean Append.
    if (options_.onExists != OnExists::Unset && options_.onExists != OnExists::Ask) {
        s.useDefaultAction = true;
        s.defaultAction = options_.onExists == OnExists::Overwrite ? kReplyOverwrite
                          : options_.onExists == OnExists::Skip    ? kReplySkip
                                                                   : kReplyAppend;
    }

    // Optionals, not empty strings, so that an option given with an empty value still counts as
    // given and is refused by its own check.
    std::optional<std::string> every, at, start, until, times;
    for (const auto& [option, value] : options_.scheduleOptions) {
        // Binds to the variable of the option, so one test catches a repeat of any of the five.
        // The last branch takes whatever is left, which is --times as long as isScheduleOption
        // accepts only these names; a new option has to be added in both places.
        auto& slot = option == "--every"   ? every
                     : option == "--at"    ? at
                     : option == "--start" ? start
                     : option == "--until" ? until
                                           : times;
        if (slot)
            throw Failure(option + " given twice", kExitUsage);
        slot = value;
    }
    if (until && times)
        throw Failure("--until and --times exclude each other", kExitUsage);
    // These four only refine a pattern. Without --every there is none, so they are refused instead
    // of being silently dropped.
    if (!every && (at || start || until || times))
        throw Failure("--at, --start, --until and --times need --every", kExitUsage);
    if (every) {
        Pattern& p = s.recurrence;
        s.recurrenceMode = RecurrenceMode::Recurring;
        if (!setEvery(p, *every))
            throw Failure("--every takes day, weekday, N-days, week:mon,wed,..., month:DAY, "
                          "month:last-fri, month:first-mon or year:MM-DD, not " +
                              *every,
                          kExitUsage);
        // Accepts an hour of one digit and stores two: "7:05" becomes "07:05". Without --at the
        // pattern keeps the start time it already has.
        if (at) {
            const QTime t = QTime::fromString(QString::fromStdString(*at), "H:mm");
            if (!t.isValid())
                throw Failure("--at takes HH:MM, not " + *at, kExitUsage);
            p.setStartTimeText(t.toString("HH:mm").toStdString());
        }
        // Without --start the pattern starts today, as clockNow gives it, so TARN_SCHEDULER_NOW
        // applies here too.
        p.setStartDateText(start ? fixedDate("--start", *start)
                                 : clockNow().date().toString(kIsoDate).toStdString());
        // At most one of the two is set, as checked above, so the else hides nothing. With
        // neither, the pattern's end condition is left alone.
        if (until) {
            p.setEndCondition(Pattern::EndCondition::EndsBy);
            p.setEndDateText(fixedDate("--until", *until));
        } else if (times) {
            const auto n = parseNumber("--times", *times, 1, 1000000);
            p.setEndCondition(Pattern::EndCondition::EndsAfter);
            p.setOccurrenceLimit(static_cast<std::uint32_t>(n));
        }
        // The first run is the first occurrence after now: a time of today
        // that has passed already runs tomorrow, not at once.
        if (!p.NextRunAfter(s.nextRun, 0, COleDateTimeEx(clockNow().date(), clockNow().time())))
            throw Failure("this pattern has no run after now: nothing would ever start",
                          kExitUsage);
    }
    {
        // Checked again under the lock: of two commands adding one name at
        // once, the second finds the first's file.
        const FileLock held = lockFiles();
        unique();
        save(s);
    }
    std::printf("%s saved as %s\n", printable(s.name).c_str(),
                store().fileOf(s.storeFileName).c_str());
    return kExitOk;
}

// The entries of a synchronize schedule, as tarn-cli sync takes them: every
// name of the two directories' top levels. Its first run decides by the
// files' times alone and deletes what is only on the destination: that is
// said now, and done only with --yes.
void ScheduleCommand::fillSynchronize(StoredSchedule& s) const {
    // One directory is asked for, so the answer has one element, and [0] is always there; it is
    // the listing inside that may be missing. The source is listed first, so a wrong source is
    // reported before the destination is contacted.
    const std::optional<Listing> from = listDirectories(s.sourceProfile, {s.sourceDirectory})[0];
    if (!from)
        throw Failure("no such directory: " + args_[4], kExitNotFound);
    const std::optional<Listing> to =
        listDirectories(s.destinationProfile, {s.destinationDirectory})[0];
    if (!to)
        throw Failure("no such directory: " + args_[5], kExitNotFound);
    // Names seen so far, over both listings, so that an entry present on both sides is stored
    // once.
    std::set<std::string> names;
    std::vector<std::string> onlyOnDestination;
    std::uint32_t nextDirectory = kFirstDirectoryIndex;
    std::uint32_t nextFile = kFirstFileIndex;
    // The source must come first: a name on both sides then keeps the source's details, and a name
    // new in the second pass exists only on the destination. With a and b in the source and b and
    // c in the destination, the schedule gets a, b and c, and only c is reported for deletion.
    for (const Listing* listing : {&*from, &*to}) {
        for (const auto& [index, entry] : *listing) {
            // Skips the parent entry and names that isSafeName refuses. The insert comes last in
            // the condition, so a skipped entry does not use up its name.
            if (index == kParentIndex || !engine::isSafeName(entry.name) ||
                !names.insert(entry.name).second)
                continue;
            if (listing == &*to)
                onlyOnDestination.push_back(entry.name);
            FileDetails e = entry;
            // Entries are numbered anew because the two listings number theirs independently: the
            // same index could stand for different names, and one would overwrite the other in
            // s.files. Directories and files keep separate ranges.
            e.index = isDirectoryIndex(index) ? nextDirectory++ : nextFile++;
            e.size = std::min<std::int64_t>(e.size, kStoredSizeUnknown);
            s.files[e.index] = e;
        }
    }
    if (s.files.empty())
        throw Failure("nothing to synchronize: " + args_[4] + " and " + args_[5] +
                      " are both empty");
    // Thrown before add reaches its save, so nothing has been written. The names come from a
    // listing and go through printable before they reach the terminal. Exit code 5 lets a script
    // tell this from a failure.
    if (!onlyOnDestination.empty() && !options_.yes) {
        std::string text = "the first run of this schedule deletes what is only on the "
                           "destination:";
        for (const std::string& name : onlyOnDestination)
            text += "\n  " + printable(name);
        throw Failure(text + "\nnothing was saved; add it with --yes to let the first run "
                             "delete them",
                      kExitConfirm);
    }
}

// The entry and destination of a copy schedule, settled now as tarn-cli
// cp -r settles them: into DST when it is a directory, else as DST (a copy
// made under that name in DST's directory, which must exist). Each run then
// does the same, however often it runs.
void ScheduleCommand::settleCopy(StoredSchedule& s, const Side& source) const {
    // The name may carry the slash the user typed; entries in a listing are looked up without it.
    // Whether it is a directory is taken from the listing, not from the slash.
    std::string name = source.name;
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    // found points into this listing, which is why the listing is kept in a variable and the entry
    // copied out of it below.
    const std::optional<Listing> from = listDirectories(s.sourceProfile, {s.sourceDirectory})[0];
    const FileDetails* found = from ? engine::findEntry(*from, name) : nullptr;
    if (!found)
        throw Failure("no such file or directory: " + args_[4], kExitNotFound);
    FileDetails entry = *found;
    // Named on the command line: a link is copied as what it points to.
    entry.is_link = false;
    entry.link_target.clear();
    // The index of the listing is replaced by the first one of its kind, since a copy schedule
    // holds a single entry.
    entry.index = isDirectoryIndex(found->index) ? kFirstDirectoryIndex : kFirstFileIndex;
    entry.size = std::min<std::int64_t>(entry.size, kStoredSizeUnknown);
    s.files[entry.index] = entry;

    // Splits DST into its parent and last part, to learn whether the last part is a directory to
    // copy into or the name of the copy. From here on, a plain return leaves destinationDirectory
    // as given, which means "into it".
    const auto [parent, last] = engine::splitPath(s.destinationDirectory);
    if (last.empty() || last == "/" || parent.empty())
        return; // the top: into it
    // Lists DST itself and its parent over one connection. listed[0] is DST, missing when it is
    // not a directory that can be listed, and listed[1] is the parent.
    const auto listed = listDirectories(s.destinationProfile, {s.destinationDirectory, parent});
    const FileDetails* existing = listed[1] ? engine::findEntry(*listed[1], last) : nullptr;
    // An existing directory: into it (also one its parent does not show,
    // such as a server's top).
    if (existing ? isDirectoryIndex(existing->index) : listed[0].has_value())
        return;
    if (!listed[1])
        throw Failure("no such directory: " + parent + " (the directory of " + args_[5] + ")",
                      kExitNotFound);
    // The last part is an existing file or does not exist yet, so it names the copy. Copying a.txt
    // to b.txt in an existing directory stores that directory as the destination and "b.txt" as
    // the entry's new name. When the name stays the same, no entry is made in destinationNames.
    s.destinationDirectory = parent;
    if (last != entry.name)
        s.destinationNames[entry.index] = last;
}

int ScheduleCommand::list() const {
    // The widths here and in the row format below must match for the columns to line up. They are
    // minimum widths: a longer text pushes the rest of its row to the right and is not cut.
    std::printf("%-16s %-9s %-20s %-20s %-28s %s\n", "Name", "Operation", "Source", "Destination",
                "Last known status", "Pattern/State");
    // Sorted by name. A multimap, so that two stored schedules with the same name would both be
    // shown. The key is copied before the schedule is moved, because a pair initializes its first
    // member before its second.
    std::multimap<std::string, StoredSchedule> sorted;
    for (StoredSchedule& s : all())
        sorted.emplace(s.name, std::move(s));
    for (const auto& [name, s] : sorted)
        std::printf("%-16s %-9s %-20s %-20s %-28s %s\n", printable(s.name).c_str(),
                    Schedule::kindName(s.kind), printable(s.sourceLabel).c_str(),
                    printable(s.destinationLabel).c_str(), printable(s.lastStatus).c_str(),
                    patternState(s).c_str());
    return kExitOk;
}

int ScheduleCommand::show() const {
    // Works on a copy read without the file lock; nothing is written back.
    const StoredSchedule s = named(args_[2]);
    std::printf("Name:              %s\n", printable(s.name).c_str());
    std::printf("Operation:         %s\n", Schedule::kindName(s.kind));
    std::printf("Source:            %s %s\n", printable(s.sourceLabel).c_str(),
                printable(s.sourceDirectory).c_str());
    // A remove schedule has no destination profile, so the line is left out for it.
    if (!s.destinationProfile.empty())
        std::printf("Destination:       %s %s\n", printable(s.destinationLabel).c_str(),
                    printable(s.destinationDirectory).c_str());
    for (const auto& [key, entry] : s.files) {
        // Only a copy under another name has an entry in destinationNames; such an entry is
        // printed as "a.txt as b.txt".
        const auto as = s.destinationNames.find(key);
        std::printf("Entry:             %s%s%s\n", printable(entry.name).c_str(),
                    isDirectoryIndex(key) ? "/" : "",
                    as == s.destinationNames.end() ? "" : (" as " + printable(as->second)).c_str());
    }
    std::printf("Pattern/State:     %s\n", patternState(s).c_str());
    if (s.recurrenceMode == RecurrenceMode::Recurring)
        std::printf("Pattern:           %s\n", printable(describePattern(s.recurrence)).c_str());
    std::printf("Last known status: %s\n", printable(s.lastStatus).c_str());
    std::printf("Next run:          %s\n",
                s.recurrenceMode == RecurrenceMode::Recurring && s.nextRun.isValid()
                    ? formatDateTime(s.nextRun).c_str()
                    : "none");
    std::printf("Run count:         %d\n", s.runCount);
    std::printf("File:              %s\n", store().fileOf(s.storeFileName).c_str());
    return kExitOk;
}

// The engine's own lines always, protocol lines with --log (as the other
// commands print them).
void printLine(const ScheduleRecord& record, char kind, const std::string& text, bool log) {
    // Engine lines carry the schedule's name, because several schedules may report to the same
    // stderr while the scheduler runs.
    if (kind == EngineScheduleRunner::kEngineLine) {
        printLines(stderr, "tarn-cli: " + record.snapshot().name + ": ", "", text);
        return;
    }
    if (!log)
        return;
    // Any kind other than Sent is marked as coming from the server. The mark is passed both for
    // the first line and for the rest, so each line of a longer reply carries it.
    const char* prefix = kind == static_cast<char>(Direction::Sent) ? "> " : "< ";
    printLines(stderr, prefix, prefix, text);
}

// Runs one record on the runner and waits for its end. BLOCKING.
void runAndWait(EngineScheduleRunner& runner, const Ref<ScheduleRecord>& record) {
    // A run that did not start has no end to wait for; waiting for finished could then go on for
    // ever. The caller finds the reason in the record's lastStatus.
    if (!runner.Start(*record))
        return;
    // The engine's own waits all have deadlines; this one ends with them.
    while (!record->finished.load())
        std::this_thread::sleep_for(kPoll);
}

// Runs the schedule at once in this process, on a copy in memory. The file lock is not held during
// the run, which may be long; it is taken afterwards to write the outcome.
int ScheduleCommand::runNow() {
    StoredSchedule stored = named(args_[2]);
    // Declared before the runner that is built on it, so that it is destroyed after it.
    OperationExecutor executor;
    EngineScheduleRunner runner(executor);
    // The same directory as in runScheduler, so that a sync run by hand and one run by the
    // scheduler find the same state.
    runner.setSyncStateDirectory(store().directory());
    const bool log = options_.log;
    runner.setLineHook([log](ScheduleRecord& r, char kind, const std::string& text) {
        printLine(r, kind, text, log);
    });
    auto record = makeRef<ScheduleRecord>(std::move(stored), true);
    record->setId(CScheduler::NewId());
    {
        // Direct access to data goes under the record's lock. Elsewhere the record is read through
        // snapshot, which gives a copy.
        LockGuard lock(*record);
        ++record->data.runCount;
    }
    runAndWait(runner, record);
    const StoredSchedule outcome = record->snapshot();
    {
        // The file as it is now: a scheduler or another command may have
        // changed it while this run went on; only the run's outcome is
        // written over it, and a schedule removed meanwhile stays removed.
        const FileLock held = lockFiles();
        // Only the file name is needed to load the rest. The next run and the pattern stay as the
        // file has them, so a run by hand does not move the schedule. The count is raised from the
        // file's value: if it was 4 at the start and a scheduler's run made it 5 meanwhile, it
        // becomes 6 and neither run is lost.
        StoredSchedule after;
        after.storeFileName = outcome.storeFileName;
        if (store().load(after)) {
            after.lastStatus = outcome.lastStatus;
            after.lastSyncTime = outcome.lastSyncTime;
            after.filesChecked = outcome.filesChecked;
            after.directoriesChecked = outcome.directoriesChecked;
            after.searchStartTime = outcome.searchStartTime;
            ++after.runCount;
            save(after);
        } else {
            printLines(stderr, "tarn-cli: ", "",
                       outcome.name + " was removed while it ran: its outcome is not kept");
        }
    }
    printLines(stdout, "", "", outcome.name + ": " + outcome.lastStatus);
    // Success is judged by the final status text, so a run that never started or ended in any
    // other state gives exit code 1.
    return outcome.lastStatus == kStatusFinishedOk ? kExitOk : kExitFailed;
}

std::string stamp() {
    // Taken from clockNow, so the times printed follow TARN_SCHEDULER_NOW like the schedules
    // themselves.
    return clockNow().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

// Logs each start, then hands it to the engine.
class LoggingRunner : public ScheduleRunner {
public:
    // Keeps a reference, so the engine runner must outlive this object; runScheduler declares it
    // first.
    explicit LoggingRunner(EngineScheduleRunner& inner) : inner_(inner) {}
    // Prints the start line before calling the engine, so that it stands ahead of what the run
    // itself prints. Output is flushed after each line because stdout is buffered in blocks when
    // it goes to a file or pipe, and a log read there would lag behind.
    bool Start(ScheduleRecord& record) override {
        const StoredSchedule s = record.snapshot();
        std::printf("%s started %s (run %d)\n", stamp().c_str(), printable(s.name).c_str(),
                    s.runCount);
        std::fflush(stdout);
        const bool started = inner_.Start(record);
        // A run that does not start gets its end line here, in the same form as the ended hook of
        // runScheduler prints it.
        if (!started) {
            std::printf("%s ended %s: %s\n", stamp().c_str(), printable(s.name).c_str(),
                        printable(record.snapshot().lastStatus).c_str());
            std::fflush(stdout);
        }
        return started;
    }
    void Stop(ScheduleRecord& record) override { inner_.Stop(record); }

private:
    EngineScheduleRunner& inner_;
};

// Wires the stores, the engine and the scheduler together, starts the scheduler, then only waits
// for SIGINT or SIGTERM. The locals are destroyed in reverse order, so their order here matters:
// the scheduler goes first, then the runners it refers to, then the executor and the stores.
int runScheduler(const Options& options) {
    std::chrono::milliseconds interval = CScheduler::kCheckInterval;
    // The variable replaces the default interval and must be a whole number from 10 to 3600000;
    // anything else ends the command with exit code 2 before a store is opened.
    if (const char* ms = std::getenv("TARN_SCHEDULER_INTERVAL_MS")) {
        interval =
            std::chrono::milliseconds(parseNumber("TARN_SCHEDULER_INTERVAL_MS", ms, 10, 3600000));
    }
    Stores stores = openStores();
    OperationExecutor executor;
    EngineScheduleRunner engine(executor);
    engine.setSyncStateDirectory(stores.schedules->directory());
    LoggingRunner runner(engine);
    CScheduler scheduler(
        *stores.schedules, runner,
        [] { return COleDateTimeEx(clockNow().date(), clockNow().time()); }, interval);
    // The scheduler calls the engine through runner, and the engine needs the scheduler in turn.
    // The scheduler can only be built after the engine, so this link is set afterwards and cleared
    // again before the scheduler is destroyed.
    engine.setScheduler(&scheduler);
    // What other tarn-cli commands did to the files ("schedule add", "rm",
    // "skip", "run"), as each periodic check takes it in.
    scheduler.setNoticeHook([](const char* what, const std::string& name) {
        std::printf("%s %s %s\n", stamp().c_str(), what, printable(name).c_str());
        std::fflush(stdout);
    });
    const bool log = options.log;
    // The hooks are set before the scheduler starts, so no run can begin without them.
    engine.setLineHook([log](ScheduleRecord& r, char kind, const std::string& text) {
        printLine(r, kind, text, log);
    });
    engine.setEndedHook([](ScheduleRecord& r) {
        const StoredSchedule s = r.snapshot();
        std::printf("%s ended %s: %s\n", stamp().c_str(), printable(s.name).c_str(),
                    printable(s.lastStatus).c_str());
        std::fflush(stdout);
    });
    if (const StoreResult started = scheduler.Start(); !started)
        throw Failure(started.error);
    // Installed once the scheduler has started and before any schedule is loaded. Until this point
    // a signal ends the process in the default way.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    const std::size_t loaded = scheduler.LoadAll();
    std::printf("%s scheduler of %s: %zu schedule%s, a check every %lld ms\n", stamp().c_str(),
                stores.schedules->directory().c_str(), loaded, loaded == 1 ? "" : "s",
                static_cast<long long>(interval.count()));
    std::fflush(stdout);
    // One check right away, so that a schedule due now does not wait a whole interval for the
    // first periodic check.
    scheduler.PeriodicCheck();
    while (!stopSignalled.load())
        std::this_thread::sleep_for(kPoll);
    std::printf("%s stopping\n", stamp().c_str());
    std::fflush(stdout);
    // Runs still going are stopped; their ends are saved before the thread
    // goes.
    for (const Ref<ScheduleRecord>& r : scheduler.List(true))
        runner.Stop(*r);
    // Measured on the steady clock, which neither a change of the system time nor
    // TARN_SCHEDULER_NOW affects; with a fixed clock this deadline would never come.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    // Waits for both sides: the engine must have no run left, and the scheduler must have no
    // record still listed as running. The scheduler is stopped only after that, since it is needed
    // to save the outcomes.
    while ((engine.RunningCount() > 0 || !scheduler.List(true).empty()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPoll);
    scheduler.Stop();
    engine.setScheduler(nullptr);
    return kExitOk;
}

} // namespace

// Must name the same five options that ScheduleCommand::add sorts into its variables, since add
// takes any other name for --times.
bool isScheduleOption(const std::string& option) {
    return option == "--every" || option == "--at" || option == "--start" || option == "--until" ||
           option == "--times";
}

// Entry point of both commands. args must not be empty, as args[0] tells them apart. A Failure
// from anywhere below is printed here and becomes the exit code; other exceptions pass through.
int runScheduleCommand(const Options& options, const std::vector<std::string>& args) {
    try {
        // Declared outside the if, so that the fixed time lasts until the command has finished and
        // not just until the variable is parsed. It is set before any store is opened or date
        // computed.
        std::optional<FixedClock> fixed;
        if (const char* now = std::getenv("TARN_SCHEDULER_NOW")) {
            const QDateTime t =
                QDateTime::fromString(QString::fromLocal8Bit(now), "yyyy-MM-dd HH:mm");
            if (!t.isValid())
                throw Failure("TARN_SCHEDULER_NOW takes \"yyyy-MM-dd HH:mm\"", kExitUsage);
            fixed.emplace(t);
        }
        if (args[0] == "scheduler") {
            if (args.size() != 1)
                throw Failure("scheduler takes no arguments", kExitUsage);
            return runScheduler(options);
        }
        ScheduleCommand command(options, args);
        return command.run();
    } catch (const Failure& f) {
        printLines(stderr, "tarn-cli: ", "", f.text);
        return f.exitCode;
    }
}

} // namespace tarn::cli
