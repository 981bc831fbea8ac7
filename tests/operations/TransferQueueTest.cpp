// The transfer queue: an item's life as a table, the order of the queued
// items, the byte ranges of segmented transfers, and the file surviving a
// restart and a process killed in the middle of its writes.

#include "operations/TransferQueue.h"

#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn {
namespace {

// Drives a transfer queue kept in a file through its public calls and checks states, order, counts
// and progress after them. The fixture opens the queue on a temporary file and reads it back both
// through the queue and through a separate reader; opening it again plays a restart. A table of
// states and events is checked against the transition lookup and against the store. Forked writers
// are killed in mid-work, and each time the reopened file must still fit together. The last tests
// exercise the byte-range functions alone, without a queue.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Every open here uses this key, the writer processes included, because profile texts stored
// earlier have to be readable after the file is opened again.
constexpr FileKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// An item with the same name at both ends. Its profile text holds a password that the restart test
// later searches the file for. The id is filled in when the item is added.
QueueItem download(const std::string& name, std::int64_t size = 1000) {
    QueueItem item;
    item.source = {"", "host=ftp.example.net\nconnect_password=secret-word\n", "ftp.example.net",
                   "/pub/", name};
    item.destination = {"", "", "local", "/home/ann/", name};
    item.direction = TransferDirection::Download;
    item.size = size;
    return item;
}

class TransferQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        file_ = TransferQueue::fileIn(dir_.path().toStdString());
        open();
    }

    // Replaces the queue object before opening the file, so the old one is gone by then. Tests
    // call it again to play a restart; running items are not stopped first.
    void open() {
        queue_ = std::make_unique<TransferQueue>();
        const StoreResult r = queue_->open(file_, kKey);
        ASSERT_TRUE(r) << r.error;
    }

    // Adds all names in a single call. The queue writes the new ids into the items, and they come
    // back in the order of the names.
    std::vector<std::int64_t> addItems(std::vector<std::string> names) {
        std::vector<QueueItem> items;
        for (const std::string& n : names)
            items.push_back(download(n));
        const StoreResult r = queue_->add(items);
        EXPECT_TRUE(r) << r.error;
        std::vector<std::int64_t> ids;
        for (const QueueItem& i : items)
            ids.push_back(i.id);
        return ids;
    }

    // An id that is not in the queue gives an empty result and no error, which is how the tests
    // see that an item was removed.
    std::optional<QueueItem> item(std::int64_t id) {
        std::optional<QueueItem> out;
        const StoreResult r = queue_->item(id, out);
        EXPECT_TRUE(r) << r.error;
        return out;
    }

    // The counts are indexed by state, in the order queued, running, failed, done: {0, 1, 0, 0} is
    // one running item.
    QueueCounts counts() {
        QueueCounts c{};
        const StoreResult r = queue_->counts(c);
        EXPECT_TRUE(r) << r.error;
        return c;
    }

    // The destination names of a state's items, in queue order.
    std::vector<std::string> names(QueueState state) {
        // Reads through a second handle on the file, so it sees what the queue has written and not
        // what the object may hold in memory.
        QueueReader reader;
        EXPECT_TRUE(reader.open(file_));
        std::vector<QueueItem> page;
        const StoreResult r = reader.page(state, 0, 1000, 0, page);
        EXPECT_TRUE(r) << r.error;
        std::vector<std::string> out;
        for (const QueueItem& i : page)
            out.push_back(i.destination.name);
        return out;
    }

    // Brings a new item to state as the engine would.
    std::int64_t itemIn(QueueState state) {
        // The number in the name keeps items apart within a test. Failed and done are reached
        // through running, because a queued item can neither fail nor finish.
        const std::int64_t id = addItems({"file-" + std::to_string(serial_++)})[0];
        if (state == QueueState::Queued)
            return id;
        EXPECT_TRUE(queue_->start(id));
        if (state == QueueState::Failed) {
            EXPECT_TRUE(queue_->fail(id, "550 Permission denied"));
        }
        if (state == QueueState::Done) {
            EXPECT_TRUE(queue_->finish(id));
        }
        return id;
    }

    // Turns an event of the table into the queue's call for it. Retry, remove and move take lists,
    // so a single id is wrapped in one. The switch has no default; a value outside the enumerators
    // gets the failure at the end.
    StoreResult apply(std::int64_t id, QueueEvent event) {
        switch (event) {
        case QueueEvent::Start:
            return queue_->start(id);
        case QueueEvent::Finish:
            return queue_->finish(id);
        case QueueEvent::Fail:
            return queue_->fail(id, "426 Connection closed");
        case QueueEvent::Stop:
            return queue_->stop(id);
        case QueueEvent::Retry:
            return queue_->retry({id});
        case QueueEvent::Remove:
            return queue_->remove({id});
        case QueueEvent::MoveUp:
            return queue_->move({id}, true);
        case QueueEvent::MoveDown:
            return queue_->move({id}, false);
        }
        return StoreResult::failure("no such event");
    }

    QTemporaryDir dir_;
    std::filesystem::path file_;
    std::unique_ptr<TransferQueue> queue_;
    int serial_ = 0;
};

// ---- the life of an item ----

constexpr std::optional<QueueState> kGone = std::nullopt;
// One expected outcome. An empty target state stands both for a refused event and for a removed
// item; the allowed flag tells the two apart.
struct LifeRow {
    QueueState from;
    QueueEvent event;
    bool allowed;
    std::optional<QueueState> to; // kGone: it left the queue
};

// Four states by eight events, 32 rows. The test walks these rows and no others, so a new state or
// event needs rows of its own. A running item can finish, fail or stop but not be moved or
// removed; a retry takes a failed item, and a finished one can just be removed.
const LifeRow kLife[] = {
    {QueueState::Queued, QueueEvent::Start, true, QueueState::Running},
    {QueueState::Queued, QueueEvent::Finish, false, {}},
    {QueueState::Queued, QueueEvent::Fail, false, {}},
    {QueueState::Queued, QueueEvent::Stop, false, {}},
    {QueueState::Queued, QueueEvent::Retry, false, {}},
    {QueueState::Queued, QueueEvent::Remove, true, kGone},
    {QueueState::Queued, QueueEvent::MoveUp, true, QueueState::Queued},
    {QueueState::Queued, QueueEvent::MoveDown, true, QueueState::Queued},
    {QueueState::Running, QueueEvent::Start, false, {}},
    {QueueState::Running, QueueEvent::Finish, true, QueueState::Done},
    {QueueState::Running, QueueEvent::Fail, true, QueueState::Failed},
    {QueueState::Running, QueueEvent::Stop, true, QueueState::Queued},
    {QueueState::Running, QueueEvent::Retry, false, {}},
    {QueueState::Running, QueueEvent::Remove, false, {}},
    {QueueState::Running, QueueEvent::MoveUp, false, {}},
    {QueueState::Running, QueueEvent::MoveDown, false, {}},
    {QueueState::Failed, QueueEvent::Start, false, {}},
    {QueueState::Failed, QueueEvent::Finish, false, {}},
    {QueueState::Failed, QueueEvent::Fail, false, {}},
    {QueueState::Failed, QueueEvent::Stop, false, {}},
    {QueueState::Failed, QueueEvent::Retry, true, QueueState::Queued},
    {QueueState::Failed, QueueEvent::Remove, true, kGone},
    {QueueState::Failed, QueueEvent::MoveUp, false, {}},
    {QueueState::Failed, QueueEvent::MoveDown, false, {}},
    {QueueState::Done, QueueEvent::Start, false, {}},
    {QueueState::Done, QueueEvent::Finish, false, {}},
    {QueueState::Done, QueueEvent::Fail, false, {}},
    {QueueState::Done, QueueEvent::Stop, false, {}},
    {QueueState::Done, QueueEvent::Retry, false, {}},
    {QueueState::Done, QueueEvent::Remove, true, kGone},
    {QueueState::Done, QueueEvent::MoveUp, false, {}},
    {QueueState::Done, QueueEvent::MoveDown, false, {}},
};

TEST_F(TransferQueueTest, EveryEventOnEveryStateDoesWhatTheLifeTableSays) {
    for (const LifeRow& row : kLife) {
        SCOPED_TRACE(std::string(queueStateName(row.from)) + " + " + queueEventName(row.event));
        // A null result means that the event is refused in that state.
        const QueueTransition* t = findTransition(row.from, row.event);
        ASSERT_EQ(t != nullptr, row.allowed);
        if (t) {
            EXPECT_EQ(t->to, row.to);
        }

        // The store keeps to the same table.
        const std::int64_t id = itemIn(row.from);
        // The items of earlier rows stay in the queue, so the counts are compared with those just
        // before the event and not with fixed numbers.
        const QueueCounts before = counts();
        const StoreResult r = apply(id, row.event);
        const std::optional<QueueItem> after = item(id);
        QueueCounts expected = before;
        if (!row.allowed) {
            EXPECT_FALSE(r) << "refused";
            // The refusal has to name the state in lower case, hence the lowered name.
            EXPECT_NE(r.error.find(lowered(queueStateName(row.from))), std::string::npos)
                << "the refusal names the state: " << r.error;
            ASSERT_TRUE(after);
            EXPECT_EQ(after->state, row.from);
        } else {
            EXPECT_TRUE(r) << r.error;
            // A vanished item is mapped to kGone, so one comparison covers both a changed state
            // and a removal.
            EXPECT_EQ(after ? std::optional(after->state) : kGone, row.to);
            // One item leaves its old state and, unless it was removed, enters the new one. For a
            // move, from queued to queued, the two cancel out and the counts stay as they were.
            --expected[static_cast<std::size_t>(row.from)];
            if (row.to)
                ++expected[static_cast<std::size_t>(*row.to)];
        }
        EXPECT_EQ(counts(), expected) << "the counts follow the item";
    }
}

TEST_F(TransferQueueTest, AFailedItemRetriedRunsAfterTheQueuedOnesAndGoesOnFromWhereItBroke) {
    const auto ids = addItems({"a", "b", "c"});
    std::optional<QueueItem> taken;
    // Takes the first queued item and sets it running in one step; the segment added below depends
    // on that, since a queued item accepts no progress.
    ASSERT_TRUE(queue_->takeNext(taken));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->destination.name, "a");
    EXPECT_EQ(taken->source.profileText, download("a").source.profileText);
    // The end is exclusive: 0 to 300 is 300 bytes, the number that must still stand as done after
    // the retry.
    ASSERT_TRUE(queue_->addSegment(ids[0], {0, 300}));
    FileAttempt attempt;
    attempt.sourceSize = 1000;
    attempt.sourceTime = 1700000000;
    attempt.opened = true;
    ASSERT_TRUE(queue_->setAttempt(ids[0], attempt, "a.tarn-part"));
    ASSERT_TRUE(queue_->fail(ids[0], "421 Timeout"));
    EXPECT_EQ(item(ids[0])->reason, "421 Timeout");
    EXPECT_EQ(names(QueueState::Failed), std::vector<std::string>{"a"});

    ASSERT_TRUE(queue_->retry({ids[0]}));
    // The retried item goes behind those already waiting instead of back to its old first place.
    EXPECT_EQ(names(QueueState::Queued), (std::vector<std::string>{"b", "c", "a"}));
    const auto again = item(ids[0]);
    // The retry clears the reason but keeps segments, attempt and temporary file, which are what
    // the transfer needs to go on.
    EXPECT_EQ(again->reason, "");
    EXPECT_EQ(again->bytesDone, 300);
    EXPECT_EQ(again->segments, (std::vector<ByteRange>{{0, 300}}));
    ASSERT_TRUE(again->attempt);
    EXPECT_EQ(again->attempt->sourceTime, 1700000000);
    EXPECT_TRUE(again->attempt->opened);
    EXPECT_EQ(again->temporaryFile, "a.tarn-part");

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue_->takeNext(taken));
        ASSERT_TRUE(taken);
        ASSERT_TRUE(queue_->finish(taken->id));
    }
    // An empty queue is no error: the call succeeds and empties the variable, which still held the
    // last item.
    ASSERT_TRUE(queue_->takeNext(taken));
    EXPECT_FALSE(taken) << "nothing is left to run";
    const auto done = item(ids[0]);
    // Finishing sets the bytes to the full size, although 300 were recorded, and drops the
    // segments and the attempt.
    EXPECT_EQ(done->bytesDone, 1000);
    EXPECT_TRUE(done->segments.empty());
    EXPECT_FALSE(done->attempt);
    EXPECT_EQ(counts(), (QueueCounts{0, 0, 0, 3}));
}

TEST_F(TransferQueueTest, RetryAllFailedQueuesThemAgainInTheirOrder) {
    const auto ids = addItems({"a", "b", "c", "d", "e"});
    for (const std::int64_t id : ids)
        ASSERT_TRUE(queue_->start(id));
    // They fail in the order d, a, c, but are expected back as a, c, d: their order in the queue
    // counts, not the time of failure. b, which was stopped, kept its place before them, and e
    // still runs.
    for (const std::int64_t id : {ids[3], ids[0], ids[2]})
        ASSERT_TRUE(queue_->fail(id, "broke"));
    ASSERT_TRUE(queue_->stop(ids[1]));
    ASSERT_TRUE(queue_->retryAllFailed());
    EXPECT_EQ(names(QueueState::Queued), (std::vector<std::string>{"b", "a", "c", "d"}));
    EXPECT_EQ(counts(), (QueueCounts{4, 1, 0, 0}));
    // And again: the positions the first retry gave do not collide.
    for (const std::int64_t id : {ids[0], ids[2]}) {
        ASSERT_TRUE(queue_->start(id));
        ASSERT_TRUE(queue_->fail(id, "broke"));
    }
    // b and d stayed queued meanwhile, so a and c go behind them.
    ASSERT_TRUE(queue_->retryAllFailed());
    EXPECT_EQ(names(QueueState::Queued), (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST_F(TransferQueueTest, QueuedItemsMoveUpAndDownOnePlaceAndSideBySideAsABlock) {
    struct Row {
        const char* name;
        std::vector<int> chosen; // indexes into a..f
        bool up;
        std::vector<std::string> order;
    };
    // Chosen neighbours move past the next item together: c and d go up over b. Where a block lies
    // at the edge it stays while the others still move: of a, b and e, e alone passes d.
    const Row rows[] = {
        {"one up", {2}, true, {"a", "c", "b", "d", "e", "f"}},
        {"one down", {2}, false, {"a", "b", "d", "c", "e", "f"}},
        {"the first cannot go up", {0}, true, {"a", "b", "c", "d", "e", "f"}},
        {"the last cannot go down", {5}, false, {"a", "b", "c", "d", "e", "f"}},
        {"a block up", {2, 3}, true, {"a", "c", "d", "b", "e", "f"}},
        {"a block down", {2, 3}, false, {"a", "b", "e", "c", "d", "f"}},
        {"a block at the top stays", {0, 1, 4}, true, {"a", "b", "c", "e", "d", "f"}},
        {"apart, each moves", {1, 3}, true, {"b", "a", "d", "c", "e", "f"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh queue. The old one is closed before its file is removed, so that
        // no open queue is left on a deleted file.
        queue_.reset();
        std::filesystem::remove(file_);
        open();
        const auto ids = addItems({"a", "b", "c", "d", "e", "f"});
        std::vector<std::int64_t> chosen;
        for (const int i : row.chosen)
            chosen.push_back(ids[static_cast<std::size_t>(i)]);
        // A move that the edge prevents still counts as success; the order is simply unchanged.
        const StoreResult r = queue_->move(chosen, row.up);
        EXPECT_TRUE(r) << r.error;
        EXPECT_EQ(names(QueueState::Queued), row.order);
    }
    // A running item between them is not in the queued order: the queued
    // ones move past it.
    queue_.reset();
    std::filesystem::remove(file_);
    open();
    const auto ids = addItems({"a", "b", "c"});
    // b leaves the queued order when it starts. c moves up one place and passes a at once,
    // although b was added between them.
    ASSERT_TRUE(queue_->start(ids[1]));
    ASSERT_TRUE(queue_->move({ids[2]}, true));
    EXPECT_EQ(names(QueueState::Queued), (std::vector<std::string>{"c", "a"}));
}

TEST_F(TransferQueueTest, RemovingARunningItemWithOthersRemovesTheOthersAndSaysWhichStayed) {
    const auto ids = addItems({"a", "b", "c"});
    ASSERT_TRUE(queue_->start(ids[1]));
    // A failure does not mean that nothing was done: a and c are gone, and the error names the
    // item that stayed. Callers that need all or nothing have to leave running items out
    // themselves.
    const StoreResult r = queue_->remove(ids);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "\"b\" is running and stays in the queue until it stops.");
    EXPECT_EQ(counts(), (QueueCounts{0, 1, 0, 0}));
}

TEST_F(TransferQueueTest, APausedQueueStartsNothingAndStaysPausedAfterARestart) {
    addItems({"a"});
    ASSERT_TRUE(queue_->setPaused(true));
    std::optional<QueueItem> taken;
    // While paused the call succeeds but hands out nothing, just as with an empty queue; paused()
    // tells the two apart.
    ASSERT_TRUE(queue_->takeNext(taken));
    EXPECT_FALSE(taken);
    open();
    EXPECT_TRUE(queue_->paused());
    ASSERT_TRUE(queue_->setPaused(false));
    open();
    EXPECT_FALSE(queue_->paused());
    ASSERT_TRUE(queue_->takeNext(taken));
    EXPECT_TRUE(taken);
}

TEST_F(TransferQueueTest, TheEngineCannotReportProgressOfAnItemNotRunning) {
    const auto ids = addItems({"a"});
    const StoreResult r = queue_->setProgress(ids[0], 10);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "\"a\" is not running: it is queued.");
    ASSERT_TRUE(queue_->start(ids[0]));
    // The file has 1000 bytes and the end is exclusive, so 1000 is the last end allowed and 1001
    // is one too many.
    const StoreResult outside = queue_->addSegment(ids[0], {900, 1001});
    EXPECT_FALSE(outside) << "a segment past the file's end was kept";
    // Removing an id that the queue does not hold counts as success.
    ASSERT_TRUE(queue_->remove({ids[0] + 100}));
}

// ---- restart ----

TEST_F(TransferQueueTest, ARestartBringsRunningItemsBackQueuedWithWhatTheyMoved) {
    const auto ids = addItems({"a", "b", "c"});
    ASSERT_TRUE(queue_->start(ids[0]));
    ASSERT_TRUE(queue_->start(ids[2]));
    // Two separate pieces, so that the restart has to keep the gap and not merely a byte count.
    // The third item gets plain progress without segments, the other way of recording it.
    ASSERT_TRUE(queue_->addSegment(ids[0], {0, 250}));
    ASSERT_TRUE(queue_->addSegment(ids[0], {500, 750}));
    ASSERT_TRUE(queue_->setProgress(ids[2], 640));
    // The fields get values that are easy to recognize after the restart; opened is left alone and
    // has to come back false.
    FileAttempt attempt;
    attempt.reply = kReplyRename;
    attempt.append = true;
    attempt.direct = true;
    attempt.sourceSize = 1000;
    attempt.sourceTime = 1234567;
    attempt.name = "c (1)";
    ASSERT_TRUE(queue_->setAttempt(ids[2], attempt, ""));
    open(); // as after a crash: the old one never closed cleanly
    // Items that ran when the queue was closed come back queued, in their old places among the
    // others.
    EXPECT_EQ(counts(), (QueueCounts{3, 0, 0, 0}));
    EXPECT_EQ(names(QueueState::Queued), (std::vector<std::string>{"a", "b", "c"}));
    const auto a = item(ids[0]);
    // 250 and 250 bytes make 500; the ranges still missing are 250 to 500 and 750 to 1000.
    EXPECT_EQ(a->bytesDone, 500);
    EXPECT_EQ(a->segments, (std::vector<ByteRange>{{0, 250}, {500, 750}}));
    EXPECT_EQ(missingRanges(a->segments, a->size),
              (std::vector<ByteRange>{{250, 500}, {750, 1000}}));
    const auto c = item(ids[2]);
    EXPECT_EQ(c->bytesDone, 640);
    ASSERT_TRUE(c->attempt);
    EXPECT_EQ(c->attempt->reply, kReplyRename);
    EXPECT_TRUE(c->attempt->append);
    EXPECT_TRUE(c->attempt->direct);
    EXPECT_FALSE(c->attempt->opened);
    EXPECT_EQ(c->attempt->sourceSize, 1000);
    EXPECT_EQ(c->attempt->name, "c (1)");
    EXPECT_EQ(c->source.profileText, download("c").source.profileText);
    EXPECT_EQ(c->source.label, "ftp.example.net");

    // Added after the restart: after the others.
    addItems({"d"});
    // The new item must get a position behind the restored ones, so the numbering goes on from
    // what the file holds.
    EXPECT_EQ(names(QueueState::Queued), (std::vector<std::string>{"a", "b", "c", "d"}));

    // The password of a profile is not in the file as it is.
    queue_.reset();
    std::ifstream in(file_, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.find("secret-word"), std::string::npos);
    // The label is found as plain text, which shows that the item is in the bytes read and that
    // the missing password is not due to an empty file.
    EXPECT_NE(bytes.find("ftp.example.net"), std::string::npos);
}

// Writes to the queue in a loop, in the ways the engine and the user do,
// telling the parent through fd after each round. Never returns.
[[noreturn]] void writeForever(const std::filesystem::path& file, int fd, int child) {
    // Runs in the forked child with a queue of its own. Errors leave through _exit, which skips
    // the exit handlers inherited from the test process; the codes 3 to 10 differ by step, and the
    // parent prints the one it gets.
    TransferQueue queue;
    if (!queue.open(file, kKey))
        _exit(3);
    // The ids of each round's batch, and those this process left running. Both live in memory
    // alone and are gone when the process is killed.
    std::map<int, std::vector<std::int64_t>> batches;
    std::set<std::int64_t> running;
    for (int round = 0;; ++round) {
        // A batch of five arrives whole or not at all.
        std::vector<QueueItem> items;
        // A name such as c0-b12-3 holds the writer, the round and the number in the batch, so the
        // check after the kill can tell which items belong together.
        for (int i = 0; i < 5; ++i)
            items.push_back(download("c" + std::to_string(child) + "-b" + std::to_string(round) +
                                     "-" + std::to_string(i)));
        if (!queue.add(items))
            _exit(4);
        for (const QueueItem& i : items)
            batches[round].push_back(i.id);
        // Takes fewer items than were added, so a backlog builds up and a kill finds items in
        // different states.
        for (int i = 0; i < 3; ++i) {
            std::optional<QueueItem> taken;
            if (!queue.takeNext(taken))
                _exit(5);
            if (!taken)
                break;
            const std::int64_t id = taken->id;
            FileAttempt attempt;
            attempt.sourceSize = 1000;
            // 200 and 300 bytes with a gap between them. If an item is taken again after a stop or
            // a retry, the same ranges are added once more and change nothing.
            if (!queue.addSegment(id, {0, 200}) || !queue.addSegment(id, {400, 700}) ||
                !queue.setAttempt(id, attempt, taken->destination.name + ".tarn-part"))
                _exit(6);
            bool ok = true;
            // The id decides the outcome, which spreads items over all states. Those with
            // remainder 3 are left running on purpose, for the next open to bring back.
            switch (id % 4) {
            case 0:
                ok = bool(queue.finish(id));
                break;
            case 1:
                ok = bool(queue.fail(id, "broke off"));
                break;
            case 2:
                ok = bool(queue.stop(id));
                break;
            default:
                running.insert(id);
            }
            if (!ok)
                _exit(7);
        }
        // Rounds 2, 5, 8 and so on. The result of the move is ignored because the batch's first
        // item may have been taken already, and a refusal is then in order.
        if (round % 3 == 2) {
            if (!queue.retryAllFailed())
                _exit(8);
            (void)queue.move({batches[round].front()}, round % 2 == 0);
        }
        // A whole batch none of which runs goes in one removal.
        if (const auto old = batches.find(round - 4); old != batches.end()) {
            if (std::none_of(old->second.begin(), old->second.end(),
                             [&](std::int64_t id) { return running.contains(id); })) {
                if (!queue.remove(old->second))
                    _exit(9);
            }
            batches.erase(old);
        }
        const char tick = 1;
        // Written after the round's changes, so a tick received means a round completed.
        if (::write(fd, &tick, 1) != 1)
            _exit(10);
    }
}

// What must hold of the queue whatever moment a writer died at.
void expectConsistent(TransferQueue& queue, const std::filesystem::path& file) {
    QueueCounts counted{};
    ASSERT_TRUE(queue.counts(counted));
    // Opening the queue has already put running items back to queued, so none may be left by now.
    EXPECT_EQ(counted[static_cast<std::size_t>(QueueState::Running)], 0)
        << "an item was left running";
    QueueReader reader;
    ASSERT_TRUE(reader.open(file));
    // Declared outside the loop over the states: positions must be unique in the whole queue, not
    // just within one state.
    std::set<std::int64_t> positions;
    std::map<std::string, int> perBatch;
    for (const QueueState state : kQueueStates) {
        std::vector<QueueItem> all;
        ASSERT_TRUE(reader.page(state, 0, 1 << 30, 0, all));
        EXPECT_EQ(static_cast<std::int64_t>(all.size()), counted[static_cast<std::size_t>(state)])
            << "the count of " << queueStateName(state) << " is that of its items";
        for (const QueueItem& i : all) {
            SCOPED_TRACE(i.destination.name);
            EXPECT_TRUE(positions.insert(i.position).second) << "two items share a place";
            const std::string& n = i.destination.name;
            // Cuts the name at its last dash, so c0-b12-3 counts towards the batch c0-b12.
            ++perBatch[n.substr(0, n.rfind('-'))];
            std::int64_t covered = 0;
            for (const ByteRange& r : i.segments) {
                EXPECT_LE(r.end, i.size);
                covered += r.end - r.begin;
            }
            // A finished item has its full size and no segments. For any other the sum of the
            // segments has to equal the bytes done: 500 once both of the writer's ranges are
            // stored. A difference would mean that one was written without the other.
            if (state == QueueState::Done) {
                EXPECT_EQ(i.bytesDone, i.size);
                EXPECT_TRUE(i.segments.empty());
            } else {
                EXPECT_EQ(i.bytesDone, covered) << "bytes done are what the segments hold";
            }
            if (state == QueueState::Failed) {
                // The state and its reason have to arrive together; a failed item without its text
                // would be half a change.
                EXPECT_EQ(i.reason, "broke off");
            }
        }
    }
    // Batches are added and removed in single calls, so a count other than five shows a call that
    // was carried out in part.
    for (const auto& [batch, n] : perBatch)
        EXPECT_EQ(n, 5) << "batch " << batch << " is in part";
}

TEST_F(TransferQueueTest, AWriterKilledAtAnyMomentLeavesAConsistentQueueThatGoesOn) {
    // Closed before the fork, so that the child does not inherit an open queue on the file. For
    // the same reason the loop closes it again at its end.
    queue_.reset();
    // The fixed seed gives the same delays of up to 20 milliseconds on each run; where in its work
    // the kill meets the writer still varies.
    std::mt19937 random(28);
    for (int child = 0; child < 8; ++child) {
        SCOPED_TRACE("writer " + std::to_string(child));
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            writeForever(file_, pipeFds[1], child);
        }
        ::close(pipeFds[1]);
        // A few rounds in, then at some moment within one.
        char ticks[8];
        std::size_t got = 0;
        // Eight ticks are eight completed rounds, enough to have passed retries and the first
        // removals. The bytes are counted and their values ignored, so each read may write over
        // the last.
        while (got < sizeof ticks) {
            const ssize_t n = ::read(pipeFds[0], ticks, sizeof ticks - got);
            // A read of 0 means that no write end is left, so the writer has ended. That works
            // because the parent closed its own copy of that end.
            ASSERT_GT(n, 0) << "the writer ended by itself";
            got += static_cast<std::size_t>(n);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A writer that ended by itself was not signalled, and its exit code tells which step
        // failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
        ::close(pipeFds[0]);

        // The same file goes on from writer to writer, so later ones start on what the earlier
        // kills left.
        open();
        expectConsistent(*queue_, file_);
        queue_.reset();
    }
    // The queue that came back runs to its end.
    open();
    std::optional<QueueItem> taken;
    int finished = 0;
    // Ends when nothing is queued or when a call fails. The checks after the loop catch a failure:
    // some items must have been finished and none may be left queued.
    while (queue_->takeNext(taken) && taken) {
        ASSERT_TRUE(queue_->finish(taken->id));
        ++finished;
    }
    EXPECT_GT(finished, 0);
    EXPECT_EQ(counts()[static_cast<std::size_t>(QueueState::Queued)], 0);
}

// ---- byte ranges ----

TEST(ByteRangesTest, SegmentsJoinAndTheMissingPartsAreWhatTheyLeaveOut) {
    // The ranges in the order they are added, the list they have to become, and what is then
    // missing from the file.
    struct Row {
        const char* name;
        std::vector<ByteRange> added;
        std::vector<ByteRange> kept;
        std::vector<ByteRange> missing; // of 100 bytes
    };
    // Ends are exclusive, so 0 to 10 and 10 to 20 touch and become 0 to 20. Adding 15 to 55
    // bridges three ranges into 10 to 60. A range with a negative begin is dropped whole, not cut
    // down to its valid bytes.
    const Row rows[] = {
        {"none", {}, {}, {{0, 100}}},
        {"one in the middle", {{40, 60}}, {{40, 60}}, {{0, 40}, {60, 100}}},
        {"touching ones join", {{0, 10}, {10, 20}}, {{0, 20}}, {{20, 100}}},
        {"out of order",
         {{50, 60}, {0, 10}, {20, 30}},
         {{0, 10}, {20, 30}, {50, 60}},
         {{10, 20}, {30, 50}, {60, 100}}},
        {"one over several",
         {{10, 20}, {30, 40}, {50, 60}, {15, 55}},
         {{10, 60}},
         {{0, 10}, {60, 100}}},
        {"inside another", {{0, 50}, {10, 20}}, {{0, 50}}, {{50, 100}}},
        {"the whole file", {{0, 60}, {60, 100}}, {{0, 100}}, {}},
        {"empty and negative ones change nothing", {{5, 5}, {9, 3}, {-4, 2}}, {}, {{0, 100}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<ByteRange> ranges;
        for (const ByteRange& r : row.added)
            addRange(ranges, r);
        EXPECT_EQ(ranges, row.kept);
        EXPECT_EQ(missingRanges(ranges, 100), row.missing);
        // The text form has to give back the same list, also where the list is empty.
        EXPECT_EQ(rangesFromText(rangesText(ranges)), ranges) << rangesText(ranges);
    }
}

TEST(ByteRangesTest, ADamagedRangeTextIsNeverTakenForArrivedBytes) {
    // Overlapping, touching and reversed ranges are refused as well as broken syntax: a list kept
    // by addRange would have joined the first two. The last text has a number too large for 64
    // bits, which must fail instead of wrapping round.
    for (const char* text : {"0-", "-5", "5-3", "0-10,5-20", "0-10,10-20", "0-10;20-30", "a-b",
                             "0-10,", ",0-10", "0 - 10", "1-99999999999999999999"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(rangesFromText(text));
    }
    // A well-formed text is accepted, so the refusals above are not those of a parser that refuses
    // everything.
    EXPECT_EQ(rangesFromText("0-10,20-30"), (std::vector<ByteRange>{{0, 10}, {20, 30}}));
}

} // namespace
} // namespace tarn
