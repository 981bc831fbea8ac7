#include "platform/EventReceiver.h"

#include "platform/EventLoopThread.h"
#include "tests/support/EventLoop.h"

#include <QThread>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

struct Named {
    std::string text;
};
struct Counted {
    int count = 0;
};
// An event that owns what it carries.
struct Owning {
    std::unique_ptr<int> value;
};
// An event no receiver below takes.
struct Foreign {
    int value = 0;
};

// Records the events it gets and the thread it got them on.
class Recorder : public EventReceiver<Named, Counted, Owning> {
public:
    std::vector<std::string> seen;
    std::atomic<QThread*> handledOn{nullptr};

protected:
    void onEvent(Event& event) override {
        handledOn = QThread::currentThread();
        std::visit(Overloaded{
                       [&](Named& e) { seen.push_back("named " + e.text); },
                       [&](Counted& e) { seen.push_back("counted " + std::to_string(e.count)); },
                       [&](Owning& e) { seen.push_back("owning " + std::to_string(*e.value)); },
                   },
                   event);
    }
};

// Takes one of the Recorder's events only.
class CountOnly : public EventReceiver<Counted> {
public:
    std::vector<int> counts;

protected:
    void onEvent(Event& event) override { counts.push_back(std::get<Counted>(event).count); }
};

template <class Receiver, class E>
concept CanPost = requires(Receiver& r, E e) {
    r.post(std::move(e));
};
template <class Target, class E>
concept CanPostTo = requires(const Target& t, E e) {
    t.post(std::move(e));
};

TEST(EventReceiver, TakesOnlyTheEventsItNames) {
    // A receiver is never given an event it does not handle, nor one taken
    // for another: either would not compile.
    static_assert(CanPost<Recorder, Named> && CanPost<Recorder, Counted>);
    static_assert(!CanPost<Recorder, Foreign>);
    static_assert(!CanPost<Recorder, std::string>, "no untyped payloads");
    static_assert(!CanPost<Recorder, int>, "no numbers");
    static_assert(!CanPost<CountOnly, Named>);
    // A target names a part of a receiver's events, and only receivers that
    // take them all make one.
    static_assert(std::is_convertible_v<Recorder*, EventTarget<Counted, Named>>);
    static_assert(std::is_convertible_v<CountOnly*, EventTarget<Counted>>);
    static_assert(!std::is_convertible_v<CountOnly*, EventTarget<Counted, Named>>);
    static_assert(CanPostTo<EventTarget<Counted>, Counted>);
    static_assert(!CanPostTo<EventTarget<Counted>, Named>);
}

TEST(EventReceiver, PostedEventsArriveInOrderWithWhatTheyCarry) {
    Recorder r;
    r.post(Named{"a"});
    r.post(Counted{2});
    r.post(Owning{std::make_unique<int>(7)});
    EXPECT_TRUE(r.seen.empty()) << "posting must not deliver at once";
    ASSERT_TRUE(test::processEventsUntil([&] { return r.seen.size() == 3; }));
    EXPECT_EQ(r.seen, (std::vector<std::string>{"named a", "counted 2", "owning 7"}));
}

TEST(EventReceiver, ATargetPostsToTheReceiverAndNowhereWhenEmpty) {
    Recorder r;
    CountOnly c;
    const EventTarget<Counted> toRecorder(&r);
    const EventTarget<Counted> toCounter(&c);
    const EventTarget<Counted> nowhere(nullptr);
    EXPECT_FALSE(nowhere);
    toRecorder.post(Counted{1});
    toCounter.post(Counted{2});
    nowhere.post(Counted{3});
    ASSERT_TRUE(test::processEventsUntil([&] { return !r.seen.empty() && !c.counts.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"counted 1"}));
    EXPECT_EQ(c.counts, (std::vector<int>{2}));
}

TEST(EventReceiver, PostFromAWorkerIsHandledOnTheReceiversThread) {
    Recorder r;
    std::thread worker([&] { r.post(Counted{1}); });
    worker.join();
    ASSERT_TRUE(test::processEventsUntil([&] { return !r.seen.empty(); }));
    EXPECT_EQ(r.handledOn.load(), QThread::currentThread());
}

TEST(EventReceiver, SendAcrossThreadsWaitsUntilHandled) {
    EventLoopThread loop("receiver");
    loop.start();
    std::unique_ptr<Recorder> r;
    loop.invoke([&] { r = std::make_unique<Recorder>(); });
    r->send(Named{"sent"});
    EXPECT_EQ(r->handledOn.load(), loop.thread());
    loop.invoke([&] { EXPECT_EQ(r->seen, (std::vector<std::string>{"named sent"})); });
    loop.invoke([&] { r.reset(); });
}

TEST(EventReceiver, SendOnTheReceiversThreadIsADirectCall) {
    Recorder r;
    r.send(Counted{5});
    EXPECT_EQ(r.seen, (std::vector<std::string>{"counted 5"}));
}

TEST(EventReceiver, EventsQueuedForADestroyedReceiverAreDroppedWithWhatTheyCarry) {
    auto r = std::make_unique<Recorder>();
    r->post(Owning{std::make_unique<int>(1)}); // LeakSanitizer sees it freed
    r->post(Named{"lost"});
    r.reset();
    QCoreApplication::processEvents(); // must not touch the destroyed receiver
}

TEST(EventLoopThread, PostRunsOnTheThreadAndStopJoins) {
    EventLoopThread loop("worker");
    loop.start();
    std::atomic<QThread*> ranOn{nullptr};
    loop.post([&] { ranOn = QThread::currentThread(); });
    loop.invoke([] {}); // queued after the post, so the post has run
    EXPECT_EQ(ranOn.load(), loop.thread());
    loop.stop();
    EXPECT_FALSE(loop.isRunning());
}

// Where the end call ran. It stays registered for every later loop thread
// of this process, hence the lock.
std::mutex endCallMutex;
std::vector<QThread*> endCallThreads;

void recordEndCall() {
    std::lock_guard lock(endCallMutex);
    endCallThreads.push_back(QThread::currentThread());
}

TEST(EventLoopThread, EndCallsRunOnTheThreadOnceBeforeStopReturns) {
    // OpenSSL's per-thread state was freed in the thread's exit, which a
    // quick process exit overtook: the clean-up must be over when stop() is.
    addLoopThreadEndCall(recordEndCall);
    addLoopThreadEndCall(recordEndCall); // kept once
    {
        std::lock_guard lock(endCallMutex);
        endCallThreads.clear();
    }
    EventLoopThread loop("ending");
    loop.start();
    loop.invoke([] {});
    QThread* const thread = loop.thread();
    loop.stop();
    std::lock_guard lock(endCallMutex);
    ASSERT_EQ(endCallThreads.size(), 1u);
    EXPECT_EQ(endCallThreads[0], thread);
}

// Under ThreadSanitizer: without an end ordered in code it sees, a loop that
// ended from inside left its last write unordered before the destructor's
// return (the join went through Qt's locks alone), and the read below raced.
TEST(EventLoopThread, ALoopEndedFromInsideIsJoinedWithItsLastWorkVisible) {
    int lastWrite = 0; // plain memory on purpose
    bool deferredDeleted = false;
    {
        EventLoopThread loop("self-ending");
        loop.start();
        loop.post([&] {
            auto* late = new QObject;
            QObject::connect(late, &QObject::destroyed, [&] { deferredDeleted = true; });
            late->deleteLater();
            lastWrite = 1;
            QThread::currentThread()->quit();
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (loop.isRunning() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(lastWrite, 1);
    EXPECT_TRUE(deferredDeleted);
}

TEST(EventLoopThread, InsideEventLoopOnlyWithinARunningLoop) {
    EXPECT_FALSE(insideEventLoop());
    std::atomic<bool> inside{false};
    EventLoopThread loop("loop");
    loop.start();
    loop.invoke([&] { inside = insideEventLoop(); });
    EXPECT_TRUE(inside.load());
    bool plainThread = true;
    std::thread([&] { plainThread = insideEventLoop(); }).join();
    EXPECT_FALSE(plainThread);
}

} // namespace
} // namespace tarn
