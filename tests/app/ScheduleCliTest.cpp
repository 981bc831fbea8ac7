// tarn-cli's schedules from end to end: "schedule add" writes a schedule
// file in the data directory, "tarn-cli scheduler" runs it at its due minute
// (its clock fixed through TARN_SCHEDULER_NOW) and the file then holds the
// run's outcome.

#include "config/FileKeys.h"
#include "scheduler/ScheduleStore.h"
#include "tests/app/CliRunner.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TextFiles.h"
#include "tests/support/VsftpdServer.h"

#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::readAll;

// Runs schedules through the real binary: short commands add, change or run them, and a scheduler
// process in the background carries them out. These processes and the test share nothing but the
// files below one temporary directory, chiefly the schedule store and its key file, which
// environment() points every child to. The clock is given to each process at its start, so due
// times don't depend on the day the tests run. A typical test adds a schedule, starts a scheduler,
// waits for a line in its log, stops it, and then reads the store with stored() to see what was
// saved.
class ScheduleCliTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test works with an empty base
    // path. Sources go into from and copies into to.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        base = tmp.path().toStdString();
        fs::create_directories(base / "from");
        fs::create_directories(base / "to");
    }

    // With an empty now the child uses the real clock. Otherwise its time is the given one, and a
    // scheduler looks for due schedules every 100 ms, which keeps the waits in the tests short.
    // The C locale fixes the English day and month names that some checks look for.
    std::vector<std::pair<QString, QString>> environment(const std::string& now = {}) const {
        std::vector<std::pair<QString, QString>> env = {
            {"TARN_DATA_DIR", QString::fromStdString((base / "data").string())},
            {"TARN_KEY_FILE", QString::fromStdString((base / "keys").string())},
            {"TARN_PASSWORD", "tarn@example.org"},
            {"LC_ALL", "C"}};
        if (!now.empty()) {
            env.emplace_back("TARN_SCHEDULER_NOW", QString::fromStdString(now));
            env.emplace_back("TARN_SCHEDULER_INTERVAL_MS", "100");
        }
        return env;
    }
    // Every command but the scheduler runs on Sunday 1 March 2026 at noon
    // unless told otherwise: the schedules' first runs follow it.
    test::CliResult cli(const QStringList& args,
                        const std::string& now = "2026-03-01 12:00") const {
        // The child runs in the temporary directory, so a relative path can't end up in the source
        // tree.
        return test::runCli(args, QString::fromStdString(base.string()), environment(now));
    }

    // "tarn-cli scheduler" in the background, its output in a file.
    struct Scheduler {
        test::ChildProcess process;
        fs::path output;
        // Reads the whole log anew on each call, because the scheduler keeps adding to it while
        // the test looks.
        std::string text() const { return readAll(output); }
        // Waits until its output holds part.
        bool waitFor(const std::string& part, std::chrono::seconds limit = 60s) {
            // The steady clock isn't moved by changes to the system time, so the limit holds.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (text().find(part) == std::string::npos) {
                // Gives up when time is over or the scheduler has ended. The log is read once more
                // before answering, since the text may have been written between the loop's read
                // and this check.
                if (std::chrono::steady_clock::now() > deadline || !process.running())
                    return text().find(part) != std::string::npos;
                std::this_thread::sleep_for(20ms);
            }
            return true;
        }
        // Asks the scheduler to end with SIGTERM and returns its exit code, for which the tests
        // expect 0: a requested stop is an orderly end. Call it before reading the store when a
        // run has just ended, because the outcome is saved after the log line is written.
        int stop() {
            process.signal(SIGTERM);
            return process.wait(60000);
        }
    };
    std::unique_ptr<Scheduler> startScheduler(const std::string& now, const std::string& tag) {
        auto s = std::make_unique<Scheduler>();
        // The tag keeps the logs apart when one test starts several schedulers. Otherwise
        // waitFor() could find a line of an earlier one.
        s->output = base / ("scheduler-" + tag + ".log");
        test::ChildOptions options;
        options.directory = base.string();
        options.ownSession = true;
        options.outputFile = s->output.string();
        std::vector<std::pair<std::string, std::string>> changes;
        // The scheduler gets the same variables as the short commands, converted to the string
        // type ChildOptions takes, and so works on the same store and keys.
        for (const auto& [k, v] : environment(now))
            changes.emplace_back(k.toStdString(), v.toStdString());
        options.environment = test::environmentWith(changes);
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one. A scheduler that did not start shows up again in the caller's
        // waitFor().
        EXPECT_TRUE(s->process.start(TARN_CLI_PATH, {"scheduler"}, options));
        return s;
    }

    // The stored schedule of that name, read as the program reads it.
    StoredSchedule stored(const std::string& name) const {
        // This is the key file that TARN_KEY_FILE names for the children, so the store opens with
        // the keys they used.
        const auto keys = loadOrCreateFileKeys(base / "keys");
        EXPECT_TRUE(keys);
        const ScheduleStore store =
            ScheduleStore::ofInstallation(base / "data", keys, [](const std::string&) {});
        for (StoredSchedule& s : store.loadAll()) {
            if (s.name == name)
                return s;
        }
        // Marks the test as failed but lets it go on, so a default schedule has to be returned.
        // The caller's checks then run against empty values.
        ADD_FAILURE() << "no schedule " << name;
        return {};
    }

    // Owns the directory and removes it with the fixture. Schedulers are local to the test bodies
    // and are destroyed before that.
    QTemporaryDir tmp;
    fs::path base;
};

// Follows a daily schedule through a check that comes too early and one that is due, and compares
// the stored state after each.
TEST_F(ScheduleCliTest, ARecurringCopyRunsUnderTheSchedulerAtItsDueMinute) {
    const std::string content(200000, 'q');
    std::ofstream(base / "from" / "data.bin", std::ios::binary) << content;
    // Added on March 1 at noon, the default time of cli(), so March 2 at 08:00 lies ahead and
    // becomes the first run.
    const auto added = cli({"schedule", "add", "nightly", "cp",
                            QString::fromStdString((base / "from" / "data.bin").string()),
                            QString::fromStdString((base / "to").string()), "--every", "day",
                            "--at", "08:00", "--start", "2026-03-02"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(stored("nightly").nextRun.toDateTime(), QDateTime(QDate(2026, 3, 2), QTime(8, 0)));

    // A minute early, nothing starts.
    auto early = startScheduler("2026-03-02 07:59", "early");
    ASSERT_TRUE(early->waitFor("scheduler of")) << early->text();
    // The start line only shows that the scheduler is up. Half a second more leaves room for about
    // five checks at 100 ms, each of which sees 07:59.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(early->stop(), 0) << early->text();
    EXPECT_EQ(early->text().find("started"), std::string::npos) << early->text();
    EXPECT_EQ(stored("nightly").runCount, 0);

    auto due = startScheduler("2026-03-02 08:00", "due");
    ASSERT_TRUE(due->waitFor("ended nightly")) << due->text();
    // Stopped before the store is read further down, so the outcome has been saved by then.
    EXPECT_EQ(due->stop(), 0) << due->text();
    EXPECT_NE(due->text().find("started nightly"), std::string::npos) << due->text();
    EXPECT_NE(due->text().find("ended nightly: Finished OK"), std::string::npos) << due->text();
    EXPECT_EQ(readAll(base / "to" / "data.bin"), content);

    const StoredSchedule after = stored("nightly");
    EXPECT_EQ(after.lastStatus, "Finished OK");
    // The clock stands at 08:00 for the scheduler's whole life. Exactly one run shows that the
    // next one was moved to March 3 and that later checks in the same minute did not start it
    // again.
    EXPECT_EQ(after.runCount, 1);
    EXPECT_EQ(after.nextRun.toDateTime(), QDateTime(QDate(2026, 3, 3), QTime(8, 0)));
}

TEST_F(ScheduleCliTest, ARunningSchedulerFollowsSchedulesAddedSkippedAndRemoved) {
    // Without following the directory, a schedule added after the start
    // never ran, and the scheduler's next save undid a skip.
    auto scheduler = startScheduler("2026-03-02 08:00", "follow");
    ASSERT_TRUE(scheduler->waitFor("scheduler of")) << scheduler->text();
    std::ofstream(base / "from" / "late.txt") << "late";
    // The command's clock is one minute behind the scheduler's. At 07:59 the run at 08:00 is still
    // ahead and is stored as the next one, and for the scheduler, which stands at 08:00, it is due
    // at once.
    ASSERT_EQ(cli({"schedule", "add", "late", "cp",
                   QString::fromStdString((base / "from" / "late.txt").string()),
                   QString::fromStdString((base / "to").string()), "--every", "day", "--at",
                   "08:00", "--start", "2026-03-02"},
                  "2026-03-02 07:59")
                  .exitCode,
              0);
    ASSERT_TRUE(scheduler->waitFor("ended late: Finished OK")) << scheduler->text();
    EXPECT_EQ(readAll(base / "to" / "late.txt"), "late");
    // The run's end is saved after it is logged.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Reads the store until the outcome appears or 30 seconds are over. Running out of time is not
    // reported here; the check of the run count that follows decides.
    while (stored("late").lastStatus != "Finished OK" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(stored("late").runCount, 1);

    // After the run on March 2 the next was March 3, so the skip moves it to March 4. The
    // scheduler has to take this over from the file: if it kept its own copy, a later save would
    // bring March 3 back.
    ASSERT_EQ(cli({"schedule", "skip", "late"}).exitCode, 0);
    ASSERT_TRUE(scheduler->waitFor("reloaded late")) << scheduler->text();
    EXPECT_EQ(stored("late").nextRun.toDateTime(), QDateTime(QDate(2026, 3, 4), QTime(8, 0)));

    ASSERT_EQ(cli({"schedule", "rm", "late"}).exitCode, 0);
    ASSERT_TRUE(scheduler->waitFor("removed late")) << scheduler->text();
    EXPECT_EQ(scheduler->stop(), 0);
    // Checked only after the scheduler has ended, because a last save on its way out could have
    // written the file again.
    for (const auto& e : fs::directory_iterator(base / "data" / "schedules"))
        EXPECT_NE(e.path().extension(), ".schedule") << "the file stays deleted";
}

TEST_F(ScheduleCliTest, AScheduleAddedAfterTodaysTimeFirstRunsTomorrowAndHasNeverRun) {
    // Added at 23:12 with --at 22:12 it ran at the scheduler's next check,
    // and before any run it showed "Last known status: OK".
    std::ofstream(base / "from" / "f.txt") << "f";
    // At 23:12 the time 22:12 has passed, so the first run belongs to March 3.
    ASSERT_EQ(
        cli({"schedule", "add", "late", "cp",
             QString::fromStdString((base / "from" / "f.txt").string()),
             QString::fromStdString((base / "to").string()), "--every", "day", "--at", "22:12"},
            "2026-03-02 23:12")
            .exitCode,
        0);
    EXPECT_EQ(stored("late").nextRun.toDateTime(), QDateTime(QDate(2026, 3, 3), QTime(22, 12)));
    const auto show = cli({"schedule", "show", "late"});
    EXPECT_NE(show.out.find("Last known status: Never run"), std::string::npos) << show.out;
    // One minute after the add. Had the first run been stored as March 2 at 22:12, it would count
    // as overdue now and start at the first check.
    auto scheduler = startScheduler("2026-03-02 23:13", "late");
    ASSERT_TRUE(scheduler->waitFor("scheduler of")) << scheduler->text();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(scheduler->stop(), 0);
    EXPECT_EQ(scheduler->text().find("started"), std::string::npos) << scheduler->text();
    // The destination is checked besides the log, so a copy that ran without a log line would be
    // found too.
    EXPECT_FALSE(fs::exists(base / "to" / "f.txt"));
}

// Two processes add the same name at the same time. Checking the name and writing the file have to
// act as one step between processes, so a lock inside one process would not be enough.
TEST_F(ScheduleCliTest, OfTwoAddsOfOneNameAtOnceExactlyOneSucceeds) {
    // Each add read the names, then wrote its file: 6 of 20 races left two
    // schedules of one name.
    std::ofstream(base / "from" / "f.txt") << "f";
    const QString source = QString::fromStdString((base / "from" / "f.txt").string());
    // The outcome depends on timing, so the race is repeated, each time with a new name that no
    // earlier round has taken.
    constexpr int kTries = 12;
    for (int i = 0; i < kTries; ++i) {
        const QString name = QString("race%1").arg(i);
        // Each thread writes only its own element, and both are joined before either is read, so
        // no lock is needed.
        test::CliResult results[2];
        std::thread first([&] { results[0] = cli({"schedule", "add", name, "rm", source}); });
        std::thread second([&] { results[1] = cli({"schedule", "add", name, "rm", source}); });
        first.join();
        second.join();
        SCOPED_TRACE(name.toStdString());
        // Adds the two comparisons as 0 or 1. A sum of 2 means both were saved, and 0 that each
        // blocked the other.
        EXPECT_EQ((results[0].exitCode == 0) + (results[1].exitCode == 0), 1)
            << results[0].err << results[1].err;
        const test::CliResult& refused = results[0].exitCode == 0 ? results[1] : results[0];
        EXPECT_NE(refused.err.find("exists already"), std::string::npos) << refused.err;
    }
    const auto keys = loadOrCreateFileKeys(base / "keys");
    const auto all =
        ScheduleStore::ofInstallation(base / "data", keys, [](const std::string&) {}).loadAll();
    // One schedule for each of the 12 rounds: the refused adds left nothing behind in the store
    // either.
    EXPECT_EQ(all.size(), std::size_t{kTries});
}

TEST_F(ScheduleCliTest, ASyncScheduleSynchronizesAndARunWithNothingToDoFails) {
    // Its record had no entries, and each run said "Finished OK".
    const QString from = QString::fromStdString((base / "from").string());
    const QString to = QString::fromStdString((base / "to").string());
    fs::create_directories(base / "from" / "sub");
    std::ofstream(base / "from" / "a.txt") << "alpha";
    std::ofstream(base / "from" / "sub" / "b.txt") << "bravo";
    std::ofstream(base / "to" / "only-here.txt") << "kept";

    // Its first run would delete what is only on the destination: said, and
    // saved only with --yes.
    auto r = cli({"schedule", "add", "mirror", "sync", from, to});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.err.find("only-here.txt"), std::string::npos) << r.err;
    EXPECT_EQ(cli({"schedule", "show", "mirror"}).exitCode, 4) << "nothing saved";
    // With the file moved to the source side there is nothing left to delete, and the same add
    // goes through without --yes. The stored schedule then has three entries: a.txt, sub/b.txt and
    // only-here.txt.
    fs::rename(base / "to" / "only-here.txt", base / "from" / "only-here.txt");
    r = cli({"schedule", "add", "mirror", "sync", from, to});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(stored("mirror").files.size(), 3u);

    r = cli({"schedule", "run", "mirror"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(readAll(base / "to" / "a.txt"), "alpha");
    EXPECT_EQ(readAll(base / "to" / "sub" / "b.txt"), "bravo");
    EXPECT_EQ(readAll(base / "to" / "only-here.txt"), "kept");
    EXPECT_EQ(stored("mirror").lastStatus, "Finished OK");

    // A schedule file with no entries (as the old add wrote): a failure.
    StoredSchedule empty = stored("mirror");
    empty.files.clear();
    const auto keys = loadOrCreateFileKeys(base / "keys");
    // Saved under the same identity, so the run that follows finds "mirror" with its list emptied.
    ASSERT_TRUE(
        ScheduleStore::ofInstallation(base / "data", keys, [](const std::string&) {}).save(empty));
    // A run without entries copies nothing and meets no error on the way, so it has to be
    // recognised by the empty list and reported as failed.
    r = cli({"schedule", "run", "mirror"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(stored("mirror").lastStatus.find("names no file"), std::string::npos);

    EXPECT_EQ(cli({"schedule", "add", "x", "sync", from, to + "/missing"}).exitCode, 4);
}

TEST_F(ScheduleCliTest, ACopyScheduleSettlesIntoOrAsWhenMadeAsCpDoes) {
    // To a folder that did not exist, each run failed ("No such file or
    // directory"), while cp -r made it; runs must not nest either.
    const fs::path tree = base / "from" / "tree";
    fs::create_directories(tree / "in");
    std::ofstream(tree / "in" / "f.txt") << "f";
    const QString source = QString::fromStdString(tree.string());
    const QString missing = QString::fromStdString((base / "to" / "made").string());
    // The destination does not exist yet, so the folder is copied under the new name, giving
    // to/made/in/f.txt. The next schedule names an existing folder, so its copy goes inside it,
    // giving to/tree/in/f.txt.
    ASSERT_EQ(cli({"schedule", "add", "as", "cp", source, missing}).exitCode, 0);
    ASSERT_EQ(cli({"schedule", "add", "into", "cp", source,
                   QString::fromStdString((base / "to").string())})
                  .exitCode,
              0);
    // The second round matters most. By then to/made exists, and deciding again at run time would
    // copy into it and create made/tree. The choice has to be made once, when the schedule is
    // added. The files of the first round are in the way, hence the overwrite option.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        for (const char* name : {"as", "into"}) {
            const auto r = cli({"schedule", "run", name, "--on-exists", "overwrite"});
            EXPECT_EQ(r.exitCode, 0) << name << r.out << r.err;
        }
        EXPECT_EQ(readAll(base / "to" / "made" / "in" / "f.txt"), "f");
        EXPECT_EQ(readAll(base / "to" / "tree" / "in" / "f.txt"), "f");
        EXPECT_FALSE(fs::exists(base / "to" / "made" / "tree")) << "no nesting";
        EXPECT_FALSE(fs::exists(base / "to" / "tree" / "tree"));
    }
    // Only the last part of the destination may be new. Here its parent is missing as well, which
    // is refused when adding and not left to fail at each run.
    const auto refused = cli({"schedule", "add", "x", "cp", source,
                              QString::fromStdString((base / "nowhere" / "made").string())});
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_NE(refused.err.find("no such directory"), std::string::npos) << refused.err;
}

TEST_F(ScheduleCliTest, ASecondSchedulerNamesTheHolderAndExits) {
    auto first = startScheduler("2026-03-02 07:00", "first");
    // Waiting for the start line keeps the two schedulers from racing for the data directory, so
    // it is certain which of them is refused.
    ASSERT_TRUE(first->waitFor("scheduler of")) << first->text();
    // Runs in the foreground: cli() returns only because the second scheduler gives up by itself.
    const test::CliResult second = cli({"scheduler"});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("process " + std::to_string(first->process.pid())), std::string::npos)
        << second.err;
    EXPECT_EQ(first->stop(), 0);
}

TEST_F(ScheduleCliTest, ScheduleCommandsEditRunAndRemoveStoredSchedules) {
    const QString from = QString::fromStdString((base / "from").string());
    const QString to = QString::fromStdString((base / "to").string());
    std::ofstream(base / "from" / "a.txt") << "alpha";

    struct Refused {
        QStringList args;
        const char* says;
    };
    // Each command has a single mistake, and the message must point to it. month:32 is past the
    // longest month, --at has no meaning without a repetition, and --until and --times are two
    // ways to end a schedule that can't be combined.
    const Refused refused[] = {
        {{"schedule", "add", "x", "cp", from + "/a.txt", to, "--every", "fortnight"}, "--every"},
        {{"schedule", "add", "x", "cp", from + "/a.txt", to, "--every", "month:32"}, "--every"},
        {{"schedule", "add", "x", "cp", from + "/a.txt", to, "--at", "08:00"}, "need --every"},
        {{"schedule", "add", "x", "cp", from + "/a.txt", to, "--every", "day", "--start",
          "no such day"},
         "not a date"},
        {{"schedule", "add", "x", "cp", from + "/a.txt", to, "--every", "day", "--until",
          "2026-04-01", "--times", "3"},
         "exclude"},
        {{"schedule", "add", "x", "cp", from + "/a.txt"}, "needs SRC and DST"},
        {{"schedule", "add", "x", "cp", from + "/missing", to}, "no such file"},
    };
    for (const Refused& r : refused) {
        const auto result = cli(r.args);
        EXPECT_NE(result.exitCode, 0) << r.args.join(' ').toStdString();
        EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
    }

    // Run at once: the copy (a Manual schedule), then a remove of the copy.
    ASSERT_EQ(cli({"schedule", "add", "once", "cp", from + "/a.txt", to}).exitCode, 0);
    EXPECT_EQ(cli({"schedule", "run", "once"}).exitCode, 0);
    EXPECT_EQ(readAll(base / "to" / "a.txt"), "alpha");
    // March 2 is a Monday, so the first run falls on the start date itself. The limit of two runs
    // decides what the skip does at the end of the test.
    ASSERT_EQ(cli({"schedule", "add", "weekly", "rm", to + "/a.txt", "--every", "week:mon,wed",
                   "--start", "2026-03-02", "--at", "06:30", "--times", "2"})
                  .exitCode,
              0);
    // The name is taken although the other schedule is a copy and this one a remove: the kind of
    // command makes no difference.
    EXPECT_NE(cli({"schedule", "add", "once", "rm", to + "/a.txt"}).exitCode, 0)
        << "names are unique";

    const auto list = cli({"schedule", "list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("once"), std::string::npos);
    EXPECT_NE(list.out.find("Manual"), std::string::npos) << list.out;
    // The day is padded to two places, hence the two blanks before the 2.
    EXPECT_NE(list.out.find("Mon Mar  2 06:30:00 2026"), std::string::npos) << list.out;

    // The remove runs, and fails the second time: nothing is left to remove.
    EXPECT_EQ(cli({"schedule", "run", "weekly"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(base / "to" / "a.txt"));
    const auto failed = cli({"schedule", "run", "weekly"});
    EXPECT_EQ(failed.exitCode, 1);
    const StoredSchedule weekly = stored("weekly");
    // rfind() with position 0 looks only at the start of the text, so this checks that the status
    // begins with "Failed: ".
    EXPECT_EQ(weekly.lastStatus.rfind("Failed: ", 0), 0u) << weekly.lastStatus;
    // Runs started by hand count like those of the scheduler, and so does the failed one. That
    // uses up the two runs allowed by --times.
    EXPECT_EQ(weekly.runCount, 2);

    const auto show = cli({"schedule", "show", "weekly"});
    EXPECT_NE(show.out.find("Run count:         2"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Last known status: Failed: "), std::string::npos) << show.out;

    // Skip: Monday 2 March passes over to Wednesday 4 March; with two runs
    // counted of two, no further run is left and the schedule goes.
    const auto skipped = cli({"schedule", "skip", "weekly"});
    EXPECT_EQ(skipped.exitCode, 0) << skipped.err;
    EXPECT_NE(skipped.out.find("no further run"), std::string::npos) << skipped.out;
    EXPECT_EQ(cli({"schedule", "show", "weekly"}).exitCode, 4);

    EXPECT_NE(cli({"schedule", "skip", "once"}).exitCode, 0) << "Manual has no run to skip";
    EXPECT_EQ(cli({"schedule", "rm", "once"}).exitCode, 0);
    // Removing it again finds no such schedule, which has its own exit code, 4, the same one that
    // show gives for an unknown name.
    EXPECT_EQ(cli({"schedule", "rm", "once"}).exitCode, 4);
    EXPECT_FALSE(cli({"schedule", "list"}).out.find("once") != std::string::npos);
}

TEST_F(ScheduleCliTest, AScheduledUploadToFtpRunsUnderTheScheduler) {
    test::VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    std::ofstream(base / "from" / "up.bin", std::ios::binary) << std::string(70000, 'u');
    // The URL ends with a slash and names an existing directory, so the file goes into it and
    // keeps its name.
    const QString url = QString::fromStdString("ftp://127.0.0.1:" + std::to_string(server.port) +
                                               server.root + "/");
    // March 2, 2026 is a Monday, so the schedule is due on its start date, and the next weekday is
    // Tuesday, March 3.
    ASSERT_EQ(cli({"schedule", "add", "upload", "cp",
                   QString::fromStdString((base / "from" / "up.bin").string()), url, "--every",
                   "weekday", "--at", "08:00", "--start", "2026-03-02"})
                  .exitCode,
              0);
    auto due = startScheduler("2026-03-02 08:00", "ftp");
    ASSERT_TRUE(due->waitFor("ended upload")) << due->text();
    EXPECT_EQ(due->stop(), 0);
    // Read from the server's directory on disk, so the check does not rely on the client's own
    // download.
    EXPECT_EQ(readAll(fs::path(server.root) / "up.bin"), std::string(70000, 'u'));
    const StoredSchedule after = stored("upload");
    EXPECT_EQ(after.lastStatus, "Finished OK") << due->text();
    EXPECT_EQ(after.nextRun.toDateTime(), QDateTime(QDate(2026, 3, 3), QTime(8, 0)));

    // vsftpd lists a missing directory as empty: the copy still goes "as"
    // the new name, as cp -r makes it, and a second run does not nest.
    fs::create_directories(base / "from" / "tree");
    std::ofstream(base / "from" / "tree" / "t.txt") << "t";
    ASSERT_EQ(cli({"schedule", "add", "tree", "cp",
                   QString::fromStdString((base / "from" / "tree").string()), url + "made"})
                  .exitCode,
              0);
    // The second run finds "made" on the server and has to write to the same place again, not to
    // made/tree.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(cli({"schedule", "run", "tree", "--on-exists", "overwrite"}).exitCode, 0);
    EXPECT_EQ(readAll(fs::path(server.root) / "made" / "t.txt"), "t");
    EXPECT_FALSE(fs::exists(fs::path(server.root) / "made" / "tree"));
}

// Adding a copy to a server needs a connection, so a certificate that can't be verified stops the
// add itself and not just a later run.
TEST_F(ScheduleCliTest, AnUntrustedCertificateRefusesTheAddAndSaysWhy) {
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    test::VsftpdOptions o;
    // The certificate is sound but issued by the test's own authority. environment() does not set
    // SSL_CERT_FILE, so the child does not know that authority.
    o.tls = true;
    o.certificateFile = certs.serverCert;
    o.keyFile = certs.serverKey;
    test::VsftpdServer server(o);
    ASSERT_TRUE(server.started()) << server.output();
    std::ofstream(base / "from" / "up.bin") << "data";
    const QString url = QString::fromStdString("ftpes://127.0.0.1:" + std::to_string(server.port) +
                                               server.root + "/");
    // The test's authority is not among the system's: nobody is asked.
    // The add settles where the copy goes, so it connects, and fails naming
    // the reason; nothing is saved.
    const test::CliResult add =
        cli({"schedule", "add", "tls", "cp",
             QString::fromStdString((base / "from" / "up.bin").string()), url});
    // Exit code 3 stands for a failed connection, unlike the 4 that the next check expects for a
    // schedule that does not exist.
    EXPECT_EQ(add.exitCode, 3) << add.out << add.err;
    EXPECT_NE(add.err.find("certificate"), std::string::npos) << add.err;
    EXPECT_EQ(cli({"schedule", "show", "tls"}).exitCode, 4);
    EXPECT_FALSE(fs::exists(fs::path(server.root) / "up.bin"));
}

} // namespace
} // namespace tarn
