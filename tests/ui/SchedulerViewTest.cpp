// The scheduler window on a real scheduler with a runner the test drives:
// its two lists follow the scheduler's messages, the active row shows the
// progress, each record keeps its own log, the Actions commands reach the
// scheduler, and closing the window only minimizes it.

#include "config/Configuration.h"
#include "scheduler/Scheduler.h"
#include "tests/support/EventLoop.h"
#include "ui/CommandIds.h"
#include "ui/MainFrame.h"
#include "ui/ScheduleFrame.h"
#include "ui/WindowOperations.h"

#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

namespace tarn::ui {
namespace {

using test::processEventsUntil;

// Accepts each record and starts no transfer, so a run makes no progress and reaches no end except
// what the test reports or sets itself.
class DrivenRunner : public ScheduleRunner {
public:
    bool Start(ScheduleRecord& record) override {
        std::lock_guard lock(mutex);
        started.push_back(record.id());
        return true;
    }
    void Stop(ScheduleRecord& record) override {
        std::lock_guard lock(mutex);
        stopped.push_back(record.id());
    }
    // Both overrides hold it while they append; a test reading either vector while the scheduler
    // runs has to take it too.
    std::mutex mutex;
    std::vector<std::uint32_t> started;
    std::vector<std::uint32_t> stopped;
};

class SchedulerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here makes gtest skip the test body, but TearDown still runs, so Stop is then
        // called on a scheduler whose Start returned false.
        ASSERT_TRUE(scheduler.Start());
        scheduler.setWindow(window.view().viewReceiver(), window.view().logReceiver());
        window.show();
    }
    // The members are still alive at this point, so the scheduler stops while the window and the
    // runner it refers to exist.
    void TearDown() override { scheduler.Stop(); }

    // Returns as soon as Add has answered. The row reaches the lists later, through the event
    // loop, so callers wait for it before they use it. A refused Add is recorded as a failure, yet
    // the record is still returned and the test goes on.
    Ref<ScheduleRecord> addSchedule(const std::string& name) {
        StoredSchedule s;
        s.name = name;
        s.kind = OperationKind::Copy;
        s.sourceLabel = "ftp.example.org";
        s.destinationLabel = "local";
        s.recurrenceMode = RecurrenceMode::Manual;
        auto record = makeRef<ScheduleRecord>(std::move(s), true);
        EXPECT_TRUE(scheduler.Add(record));
        return record;
    }

    // Gives a text instead of indexing with find's negative result, so wait conditions can call it
    // before the row exists or after it has gone. The text is not empty, so a missing row can't
    // pass for an emptied cell.
    std::string cell(SchedulerRowsModel& model, std::uint32_t id, int column) {
        const int row = model.find(id);
        return row < 0 ? std::string("<no row>") : model.at(row).cells[column];
    }

    // Has no answer for a missing row, unlike cell, so the row must be in the model first.
    // ClearAndSelect leaves it as the one selected row, and Rows widens the single index in column
    // 0 to the whole row.
    void select(QTableView* list, SchedulerRowsModel& model, std::uint32_t id) {
        list->selectionModel()->select(model.index(model.find(id), 0),
                                       QItemSelectionModel::ClearAndSelect |
                                           QItemSelectionModel::Rows);
    }

    // The order of these members matters. The scheduler is built from the directory's path and the
    // runner, the window from the scheduler, and view from the window. Destruction runs the other
    // way, so the directory is removed last.
    QTemporaryDir dir;
    DrivenRunner runner;
    CScheduler scheduler{ScheduleStore(dir.path().toStdString(), FileKey{}), runner};
    // Filled by the window's callback, so it is declared before the window and outlives it.
    std::vector<std::uint32_t> windowStops;
    CScheduleFrame window{&scheduler, [this](std::uint32_t id) { windowStops.push_back(id); }};
    CSchedulerView& view = window.view();
};

// Takes one manual schedule through a whole run. The scheduler's messages arrive through the event
// loop, so each step first waits for one visible change and then checks the cells that must have
// changed with it.
TEST_F(SchedulerWindowTest, ListsFollowTheSchedulerAndShowLiveProgress) {
    const Ref<ScheduleRecord> record = addSchedule("nightly");
    const std::uint32_t id = record->id();
    ASSERT_TRUE(processEventsUntil([&] { return view.scheduled().find(id) >= 0; }));
    EXPECT_EQ(cell(view.scheduled(), id, ScheduledName), "nightly");
    EXPECT_EQ(cell(view.scheduled(), id, ScheduledSource), "ftp.example.org");
    EXPECT_EQ(cell(view.scheduled(), id, ScheduledOperation), "Copy");
    EXPECT_EQ(cell(view.scheduled(), id, ScheduledPattern), "Manual");
    EXPECT_EQ(view.tabs()->currentIndex(), 0) << "\"Active\" is shown first";

    // Start item on the Scheduled tab.
    view.tabs()->setCurrentIndex(1);
    select(view.scheduledList(), view.scheduled(), id);
    // Checked before the trigger, so a selection that failed to enable the command shows up here
    // and not as a timeout in the next wait.
    ASSERT_TRUE(view.command(cmd::SchedulerStart)->isEnabled());
    view.command(cmd::SchedulerStart)->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return view.active().find(id) >= 0; }));
    EXPECT_EQ(cell(view.active(), id, ActiveMark), "+");
    ASSERT_TRUE(processEventsUntil(
        [&] { return cell(view.scheduled(), id, ScheduledPattern) == "Active"; }));

    // Progress: a new current file empties the sizes, bytes done past the
    // total show 100.
    scheduler.ReportCurrentFile(id, "/pub/big.bin");
    scheduler.ReportTotalSize(id, 2000);
    scheduler.ReportBytesDone(id, 500);
    // Waits for the last of the three reports. The file name and total were reported earlier, so
    // they are checked below without a wait of their own, which relies on the reports arriving in
    // order.
    ASSERT_TRUE(
        processEventsUntil([&] { return cell(view.active(), id, ActiveSizeDone) == "500"; }));
    SchedulerRowsModel& active = view.active();
    EXPECT_EQ(cell(active, id, ActiveCurrentFile), "/pub/big.bin");
    EXPECT_EQ(cell(active, id, ActiveTotalSize), "2000");
    // 500 of 2000 bytes is 25 percent; the 3000 reported next would be 150 and has to stop at 100.
    EXPECT_EQ(active.at(active.find(id)).progress, 25);
    scheduler.ReportBytesDone(id, 3000);
    ASSERT_TRUE(processEventsUntil([&] { return active.at(active.find(id)).progress == 100; }));
    scheduler.ReportCurrentFile(id, "/pub/next.bin");
    ASSERT_TRUE(processEventsUntil([&] { return cell(active, id, ActiveTotalSize).empty(); }));
    EXPECT_EQ(cell(active, id, ActiveSizeDone), "");
    EXPECT_EQ(active.at(active.find(id)).progress, 0);

    // The run ends: the active row goes, the schedule row shows its status.
    {
        // The record's data is shared with the scheduler, so it is written under the record's
        // lock. The inner block ends the lock before RequestStop is called.
        LockGuard lock(*record);
        record->data.lastStatus = "Finished OK";
    }
    // The runner's Stop only notes the id, so the test itself has to mark the run as finished.
    record->finished.store(true);
    scheduler.RequestStop(id);
    ASSERT_TRUE(processEventsUntil([&] { return active.find(id) < 0; }));
    ASSERT_TRUE(processEventsUntil(
        [&] { return cell(view.scheduled(), id, ScheduledStatus) == "Finished OK"; }));
    EXPECT_EQ(cell(view.scheduled(), id, ScheduledPattern), "Manual");
}

TEST_F(SchedulerWindowTest, EachRecordHasItsLogShownWithItsRow) {
    const std::uint32_t a = addSchedule("a")->id();
    const std::uint32_t b = addSchedule("b")->id();
    scheduler.LogLine(a, 1, "STOR a.txt");
    scheduler.LogLine(b, 0, "226 Transfer complete.");
    // The log pointer can be null until the record has a log, hence the test before size(). Record
    // a's line was sent first, so its log is expected to be filled once b's is.
    ASSERT_TRUE(processEventsUntil(
        [&] { return window.log().model().log(b) && window.log().model().log(b)->size() == 1; }));
    view.tabs()->setCurrentIndex(1);
    select(view.scheduledList(), view.scheduled(), a);
    EXPECT_EQ(window.log().model().shownKey(), a);
    const LogEntry& line = window.log().model().log(a)->front();
    EXPECT_TRUE(line.sent);
    EXPECT_EQ(line.text, "STOR a.txt");
    select(view.scheduledList(), view.scheduled(), b);
    EXPECT_EQ(window.log().model().shownKey(), b);
    view.command(cmd::ClearLog)->trigger();
    EXPECT_TRUE(window.log().model().log(b)->empty());
    EXPECT_EQ(window.log().model().log(a)->size(), 1u) << "only the selected record's log";
}

TEST_F(SchedulerWindowTest, StopItemOnTheScheduledTabDeletesTheSchedule) {
    const Ref<ScheduleRecord> record = addSchedule("gone");
    const std::uint32_t id = record->id();
    // The path is taken while the schedule still exists. Asserting that the file is there keeps
    // the last check from passing on a file that was never written.
    const std::filesystem::path file = scheduler.store().fileOf(record->snapshot().storeFileName);
    ASSERT_TRUE(std::filesystem::exists(file));
    ASSERT_TRUE(processEventsUntil([&] { return view.scheduled().find(id) >= 0; }));
    view.tabs()->setCurrentIndex(1);
    select(view.scheduledList(), view.scheduled(), id);
    view.command(cmd::SchedulerStop)->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return view.scheduled().find(id) < 0; }));
    // Checked without a wait, so the file has to be gone by the time the row disappears.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SchedulerWindowTest, WindowOperationsShowAsActiveRowsAndStopThroughTheirOwner) {
    // Posted straight to the view, as no schedule stands behind this id. The mark is therefore
    // "-", where a scheduled run shows "+", and a stop has to go to the window's callback.
    view.viewReceiver()->post(ActiveOperationRow{9001, false, "host", "Copy"});
    ASSERT_TRUE(processEventsUntil([&] { return view.active().find(9001) >= 0; }));
    EXPECT_EQ(cell(view.active(), 9001, ActiveMark), "-");
    select(view.activeList(), view.active(), 9001);
    view.command(cmd::SchedulerStop)->trigger();
    EXPECT_EQ(windowStops, (std::vector<std::uint32_t>{9001}));
}

TEST(SchedulerFrame, ClosingMinimizesAndKeepsTheWindow) {
    QMdiArea area;
    auto* window = new CScheduleFrame(nullptr, {});
    QMdiSubWindow* sub = area.addSubWindow(window);
    area.show();
    sub->showNormal();
    sub->close();
    // Carries out deletions put off until the event loop. Without this, a window that closing had
    // marked for deletion would still be listed below and the test would pass wrongly. The size is
    // asserted before sub is used again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(area.subWindowList().size(), 1);
    EXPECT_TRUE(sub->isMinimized());
}

} // namespace
} // namespace tarn::ui

namespace tarn::ui {
namespace {

// Lists the actions present in the menu bar, whether visible or not, with the "&" of their
// shortcuts, so a search must include it.
std::vector<std::string> menuTitles(QMainWindow& window) {
    std::vector<std::string> out;
    for (QAction* a : window.menuBar()->actions())
        out.push_back(a->text().toStdString());
    return out;
}

TEST(SchedulerFrame, ItsMenuShowsOnlyWhileItIsUp) {
    DefaultCommandHandlers handlers;
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.CreateSchedulerWindow(nullptr, {}, "Schedules run elsewhere.");
    frame.show();
    QCoreApplication::processEvents();
    const auto hasActions = [&] {
        const auto titles = menuTitles(frame);
        return std::find(titles.begin(), titles.end(), "&Actions") != titles.end();
    };
    EXPECT_FALSE(hasActions()) << "minimized at start";
    frame.ShowSchedulerWindow();
    // No events are processed in between, so the menu has to be in place when ShowSchedulerWindow
    // returns.
    EXPECT_TRUE(hasActions());
    EXPECT_EQ(frame.windowTitle().toStdString(), "Tarn FTP - Scheduling");
}

} // namespace
} // namespace tarn::ui
