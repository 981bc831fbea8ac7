// The transfer queue's pane: its lists and counts, what its commands do to
// the queue, and a queue of a million items browsed in it.

#include "ui/QueuePane.h"

#include "tests/support/EventLoop.h"
#include "ui/QueueModel.h"
#include "ui/controls/MessageBar.h"

#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace tarn::ui {
namespace {

constexpr FileKey kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The name is the same on both sides, so the tests can identify an item by its destination name.
// The id is left for the queue to fill in when the item is added.
QueueItem upload(const std::string& name, std::int64_t size) {
    QueueItem item;
    item.source = {"", "", "local", "/home/ann/photos/", name};
    item.destination = {"Backup", "", "backup.example.org", "/srv/photos/", name};
    item.direction = TransferDirection::Upload;
    item.size = size;
    return item;
}

// The process's resident memory now and at its peak, in KiB, from
// /proc/self/status.
std::pair<long, long> residentKib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    long now = 0;
    long peak = 0;
    // A line reads like "VmRSS:   5120 kB". Both labels are 6 characters long, so substr(6) starts
    // at the blanks, which stol skips before it stops at the unit: 5120. A value stays 0 if its
    // line is not there.
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            now = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0)
            peak = std::stol(line.substr(6));
    }
    return {now, peak};
}

// Each test opens a queue file of its own in a temporary directory. The panes refer to queue_ and
// are locals of the tests, so they are gone before it is.
class QueuePaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        const StoreResult r = queue_.open(TransferQueue::fileIn(dir_.path().toStdString()), kKey);
        ASSERT_TRUE(r) << r.error;
    }

    // The items are taken by value because queue_.add() writes the new ids into the vector it is
    // given. They come back in the order of the items.
    std::vector<std::int64_t> add(std::vector<QueueItem> items) {
        const StoreResult r = queue_.add(items);
        EXPECT_TRUE(r) << r.error;
        std::vector<std::int64_t> ids;
        for (const QueueItem& i : items)
            ids.push_back(i.id);
        return ids;
    }

    // Three queued, two running (one half way), two failed, three done.
    void fillEachState() {
        const auto ids =
            add({upload("a.jpg", 2'000'000), upload("b.jpg", 3'500'000), upload("c.jpg", 800),
                 upload("d.jpg", 40'000'000), upload("e.jpg", 12'000), upload("f.jpg", 5'000),
                 upload("g.jpg", 1'000), upload("h.jpg", 7'000), upload("i.jpg", 9'000),
                 upload("j.jpg", 6'000)});
        // Items 3 to 9 are started, and the calls below move some of them on: 5 and 6 fail, 7 to 9
        // finish, 3 and 4 keep running. Items 0 to 2 are never started and stay queued. In ids_,
        // index 3 is d.jpg.
        for (std::size_t i = 3; i < ids.size(); ++i)
            ASSERT_TRUE(queue_.start(ids[i]));
        ASSERT_TRUE(queue_.setProgress(ids[3], 20'000'000));
        ASSERT_TRUE(queue_.fail(ids[5], "553 Could not create file."));
        ASSERT_TRUE(queue_.fail(ids[6], "Connection closed by the server"));
        for (std::size_t i = 7; i < ids.size(); ++i)
            ASSERT_TRUE(queue_.finish(ids[i]));
        ids_ = ids;
    }

    // The destination names the list shows, in order.
    static std::vector<std::string> shown(QueuePane& pane) {
        std::vector<std::string> names;
        for (int row = 0; row < pane.model().rowCount(); ++row)
            names.push_back(pane.model().itemAt(row)->destination.name);
        return names;
    }

    static void choose(QueuePane& pane, std::vector<int> rows) {
        QItemSelection selection;
        // The selection spans all columns, since Qt's selectedRows() and isRowSelected() count a
        // row only when every column in it is selected.
        for (const int row : rows)
            selection.select(pane.model().index(row, 0),
                             pane.model().index(row, QueueModel::ColumnCount - 1));
        pane.list()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }

    static QString cell(QueuePane& pane, int row, int column) {
        return pane.model().index(row, column).data().toString();
    }

    QTemporaryDir dir_;
    TransferQueue queue_;
    std::vector<std::int64_t> ids_;
};

TEST_F(QueuePaneTest, EachListShowsItsItemsWithTheCountsOnTheTabs) {
    fillEachState();
    QueuePane pane(queue_);
    pane.resize(1100, 320);
    pane.show();
    EXPECT_EQ(pane.tabs()->tabText(0), "Queued (3)");
    EXPECT_EQ(pane.tabs()->tabText(1), "Running (2)");
    EXPECT_EQ(pane.tabs()->tabText(2), "Failed (2)");
    EXPECT_EQ(pane.tabs()->tabText(3), "Done (3)");
    EXPECT_EQ(pane.heading()->text(), "3 files waiting, 2 running.");

    EXPECT_EQ(shown(pane), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
    EXPECT_EQ(cell(pane, 0, QueueModel::ColumnSource), "/home/ann/photos/a.jpg");
    EXPECT_EQ(cell(pane, 0, QueueModel::ColumnDestination), "backup.example.org:/srv/photos/a.jpg");
    // Sizes are shown in units of 1024: 2,000,000 / 1,048,576 is 1.907, shown as 1.9 MiB.
    EXPECT_EQ(cell(pane, 0, QueueModel::ColumnSize), "1.9 MiB");
    EXPECT_EQ(cell(pane, 0, QueueModel::ColumnProgress), "0 %");
    EXPECT_TRUE(pane.list()->isColumnHidden(QueueModel::ColumnWhy));

    pane.tabs()->setCurrentIndex(2);
    EXPECT_EQ(shown(pane), (std::vector<std::string>{"f.jpg", "g.jpg"}));
    EXPECT_FALSE(pane.list()->isColumnHidden(QueueModel::ColumnWhy));
    EXPECT_EQ(cell(pane, 0, QueueModel::ColumnWhy), "553 Could not create file.");
    EXPECT_EQ(pane.list()->accessibleName(), "Failed files");

    pane.tabs()->setCurrentIndex(3);
    // A finished item shows 100 % by its state; fillEachState() never reported any progress for
    // the three done ones.
    EXPECT_EQ(cell(pane, 2, QueueModel::ColumnProgress), "100 %");

    // A running item's rate and time left come from its progress between
    // two readings.
    pane.tabs()->setCurrentIndex(1);
    EXPECT_EQ(cell(pane, 0, QueueModel::ColumnProgress), "50 %");
    // One reading gives no rate, so the cell is empty. The wait below puts time between it and the
    // next reading, in which d.jpg goes from 20 to 30 million of its 40 million bytes, 50 to 75 %.
    EXPECT_EQ(cell(pane, 0, QueueModel::ColumnRate), "");
    QTest::qWait(600);
    ASSERT_TRUE(queue_.setProgress(ids_[3], 30'000'000));
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return !cell(pane, 0, QueueModel::ColumnRate).isEmpty(); }, 3000));
    EXPECT_EQ(cell(pane, 0, QueueModel::ColumnProgress), "75 %");
    EXPECT_TRUE(cell(pane, 0, QueueModel::ColumnRate).endsWith("/s"));
    EXPECT_TRUE(cell(pane, 0, QueueModel::ColumnTimeLeft).contains(':'));

    // The engine's changes reach the pane by themselves.
    ASSERT_TRUE(queue_.finish(ids_[3]));
    // The test doesn't call refresh(): the pane has to notice by polling, and three poll periods
    // are the deadline. Done goes from 3 to 4 and the running list from 2 rows to 1.
    ASSERT_TRUE(test::processEventsUntil([&] { return pane.tabs()->tabText(3) == "Done (4)"; },
                                         3 * QueuePane::kPollMs));
    EXPECT_EQ(pane.model().rowCount(), 1);
}

TEST_F(QueuePaneTest, TheCommandsChangeTheQueueAndTellWhatTheyCouldNotDo) {
    fillEachState();
    QueuePane pane(queue_);
    std::vector<std::string> logged;
    pane.logLine = [&](const std::string& text) { logged.push_back(text); };
    pane.show();

    EXPECT_FALSE(pane.button(QueuePane::kMoveUp)->isEnabled()) << "nothing chosen";
    // Chosen as a user does, with columns hidden.
    const QRect third = pane.list()->visualRect(pane.model().index(2, 0));
    // visualRect() is in the viewport's coordinates, so the click goes to the viewport and not to
    // the list around it.
    QTest::mouseClick(pane.list()->viewport(), Qt::LeftButton, {}, third.center());
    ASSERT_EQ(pane.chosenIds(), std::vector<std::int64_t>{ids_[2]});
    ASSERT_TRUE(pane.button(QueuePane::kMoveUp)->isEnabled());
    EXPECT_FALSE(pane.button(QueuePane::kRetry)->isEnabled()) << "a queued item";
    QTest::mouseClick(pane.button(QueuePane::kMoveUp), Qt::LeftButton);
    EXPECT_EQ(shown(pane), (std::vector<std::string>{"a.jpg", "c.jpg", "b.jpg"}));
    EXPECT_EQ(pane.list()->selectionModel()->selectedRows().size(), 1);
    EXPECT_TRUE(pane.list()->selectionModel()->isRowSelected(1, {})) << "the selection follows";
    // true moves up. The selection followed c.jpg to row 1, so this takes it to the top without
    // choosing it again.
    pane.moveChosen(true);
    EXPECT_EQ(shown(pane), (std::vector<std::string>{"c.jpg", "a.jpg", "b.jpg"}));
    choose(pane, {0, 1});
    // Two neighbours move down as a block and keep their order: c, a, b becomes b, c, a.
    pane.moveChosen(false);
    EXPECT_EQ(shown(pane), (std::vector<std::string>{"b.jpg", "c.jpg", "a.jpg"}));

    choose(pane, {0});
    pane.list()->setFocus();
    QTest::keyClick(pane.list(), Qt::Key_Delete);
    EXPECT_EQ(shown(pane), (std::vector<std::string>{"c.jpg", "a.jpg"}));
    EXPECT_EQ(pane.tabs()->tabText(0), "Queued (2)");

    pane.showState(QueueState::Failed);
    choose(pane, {1});
    ASSERT_TRUE(pane.button(QueuePane::kRetry)->isEnabled());
    pane.retryChosen();
    EXPECT_EQ(shown(pane), (std::vector<std::string>{"f.jpg"}));
    ASSERT_TRUE(pane.button(QueuePane::kRetryAll)->isEnabled());
    QTest::mouseClick(pane.button(QueuePane::kRetryAll), Qt::LeftButton);
    EXPECT_EQ(pane.model().rowCount(), 0);
    EXPECT_FALSE(pane.button(QueuePane::kRetryAll)->isEnabled());
    pane.showState(QueueState::Queued);
    // Retried items go to the end of the queue in the order they were retried: g.jpg, retried by
    // itself, comes before f.jpg, which Retry all took afterwards.
    EXPECT_EQ(shown(pane), (std::vector<std::string>{"c.jpg", "a.jpg", "g.jpg", "f.jpg"}));

    QTest::mouseClick(pane.button(QueuePane::kPause), Qt::LeftButton);
    EXPECT_TRUE(queue_.paused());
    ASSERT_NE(pane.button(QueuePane::kResume), nullptr);
    EXPECT_EQ(pane.heading()->text(), "Paused: no transfer starts until the queue is resumed.");
    QTest::mouseClick(pane.button(QueuePane::kResume), Qt::LeftButton);
    EXPECT_FALSE(queue_.paused());

    // The running list cannot remove; a running item among others chosen
    // elsewhere stays, in words, in the pane and the log.
    pane.showState(QueueState::Running);
    choose(pane, {0});
    EXPECT_FALSE(pane.button(QueuePane::kRemove)->isEnabled());
    // Called directly because the button is disabled. d.jpg is refused and stays, so the count is
    // still 2.
    pane.removeChosen();
    EXPECT_EQ(pane.model().rowCount(), 2);
    EXPECT_FALSE(pane.messages()->isHidden());
    EXPECT_EQ(pane.messages()->text(),
              "\"d.jpg\" is running and stays in the queue until it stops.");
    // The log holds this one line, so none of the commands before it had anything to report.
    EXPECT_EQ(logged, std::vector<std::string>{pane.messages()->text().toStdString()});
}

TEST_F(QueuePaneTest, TheChosenItemStaysChosenWhenTheEngineTakesTheOneAboveIt) {
    const auto ids = add({upload("a.jpg", 10), upload("b.jpg", 10), upload("c.jpg", 10)});
    QueuePane pane(queue_);
    pane.show();
    choose(pane, {1});
    // The change is made on the queue behind the pane's back. a.jpg leaves the list and the chosen
    // b.jpg moves from row 1 to row 0, where Remove must find it, leaving c.jpg.
    ASSERT_TRUE(queue_.start(ids[0]));
    ASSERT_TRUE(test::processEventsUntil([&] { return pane.model().rowCount() == 2; },
                                         3 * QueuePane::kPollMs));
    // Without following, row 1 would now be c.jpg, and Remove would take it.
    pane.removeChosen();
    EXPECT_EQ(shown(pane), std::vector<std::string>{"c.jpg"});
}

TEST_F(QueuePaneTest, AQueueThatCannotBeReadSaysSoInThePane) {
    TransferQueue closed; // never opened
    QueuePane pane(closed);
    // The pane is never shown in this test. isHidden() works all the same, as it tells whether the
    // message bar itself was hidden.
    EXPECT_FALSE(pane.messages()->isHidden());
    EXPECT_TRUE(pane.messages()->text().startsWith("The transfer queue"))
        << pane.messages()->text().toStdString();
    EXPECT_EQ(pane.model().rowCount(), 0);
}

// 50,000 items by default, which pages as a million do; the memory and
// stall figures of a million come from TARN_QUEUE_TEST_ITEMS=1000000.
int queueTestItems() {
    const char* text = std::getenv("TARN_QUEUE_TEST_ITEMS");
    const int n = text ? std::atoi(text) : 0;
    // The count is rounded down to a multiple of 10,000, as items are added in batches of that
    // size and compared exactly: 1,234,567 becomes 1,230,000. A variable that is unset, not a
    // number or below 10,000 gives the default.
    return n >= 10'000 ? n / 10'000 * 10'000 : 50'000;
}

TEST_F(QueuePaneTest, ALargeQueueIsBrowsedAPageAtATime) {
    const int kItems = queueTestItems();
    constexpr int kBatch = 10'000;
    const auto [startKib, startPeakKib] = residentKib();
    QElapsedTimer clock;
    clock.start();
    for (int first = 0; first < kItems; first += kBatch) {
        std::vector<QueueItem> batch;
        batch.reserve(kBatch);
        for (int i = first; i < first + kBatch; ++i)
            batch.push_back(upload("photo-" + std::to_string(i) + ".jpg", 1000 + i));
        ASSERT_TRUE(queue_.add(batch));
    }
    // restart() returns the time so far and starts again from zero, so each figure covers its own
    // stage only.
    const qint64 addMs = clock.restart();

    QueuePane pane(queue_);
    pane.resize(1100, 400);
    pane.show();
    // The model reports the full length at once, though it holds only a few pages of rows.
    ASSERT_EQ(pane.model().rowCount(), kItems);
    EXPECT_EQ(pane.tabs()->tabText(0), QString("Queued (%1)").arg(kItems));
    const qint64 openMs = clock.restart();

    // Jumps as a user drags the scroll bar: each reads a page the model
    // does not hold, a stall of the window.
    QScrollBar* bar = pane.list()->verticalScrollBar();
    qint64 worstMs = 0;
    // Neighbouring positions in this list lie far apart, so a jump does not land on rows near the
    // ones just shown. With 50,000 items, 0.5 asks for row 24,999.
    for (const double at : {1.0, 0.5, 0.25, 0.75, 0.0, 0.999}) {
        pane.refresh(); // forgets the pages read
        clock.restart();
        bar->setValue(static_cast<int>(bar->maximum() * at));
        pane.model().itemAt(static_cast<int>((kItems - 1) * at));
        // repaint() paints before it returns, so the cost is inside the measured time; update()
        // would leave it to the event loop.
        pane.list()->viewport()->repaint();
        worstMs = std::max(worstMs, clock.elapsed());
    }
    const QModelIndex last = pane.model().index(kItems - 1, 0);
    pane.list()->scrollTo(last);
    pane.list()->viewport()->repaint();
    EXPECT_EQ(pane.model().itemAt(kItems - 1)->destination.name,
              "photo-" + std::to_string(kItems - 1) + ".jpg");
    EXPECT_EQ(pane.model().itemAt(kItems / 2)->destination.name,
              "photo-" + std::to_string(kItems / 2) + ".jpg");
    EXPECT_EQ(pane.model().itemAt(0)->destination.name, "photo-0.jpg");
    EXPECT_LE(pane.model().rowsHeld(), QueueModel::kCachedPages * QueueModel::kPageRows)
        << "the model keeps a few pages, not the list";

    // The engine takes an item: both lists' counts change.
    std::optional<QueueItem> taken;
    // The item taken is no longer waiting, so the queued list is one row shorter after the
    // refresh.
    ASSERT_TRUE(queue_.takeNext(taken));
    clock.restart();
    pane.refresh();
    pane.list()->viewport()->repaint();
    const qint64 refreshMs = clock.elapsed();
    EXPECT_EQ(pane.model().rowCount(), kItems - 1);

    const auto [endKib, peakKib] = residentKib();
    // The times and memory figures are printed and not checked against limits, so a slow machine
    // does not fail the test. The two memory figures at the end are also recorded with the test's
    // result.
    std::printf("%d items: added in %lld ms, shown in %lld ms, worst jump %lld ms, "
                "a refresh after a change %lld ms; resident %ld MiB at the start, %ld MiB at the "
                "end, peak %ld MiB "
                "(a sanitizer build weighs more)\n",
                kItems, static_cast<long long>(addMs), static_cast<long long>(openMs),
                static_cast<long long>(worstMs), static_cast<long long>(refreshMs), startKib / 1024,
                endKib / 1024, peakKib / 1024);
    RecordProperty("resident_kib", static_cast<int>(endKib));
    RecordProperty("peak_kib", static_cast<int>(peakKib));
    (void)startPeakKib;
}

} // namespace
} // namespace tarn::ui
