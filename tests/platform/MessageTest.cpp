#include "platform/Message.h"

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

// Records the messages it gets and the thread it got them on.
class Recorder : public MessageReceiver {
public:
    std::vector<std::string> texts;
    std::vector<MessageId> ids;
    std::atomic<QThread*> handledOn{nullptr};

protected:
    std::int64_t onMessage(Message& m) override {
        handledOn = QThread::currentThread();
        ids.push_back(m.id);
        if (auto* s = m.payload.get<std::string>())
            texts.push_back(std::move(*s));
        return static_cast<std::int64_t>(m.wParam) * 2;
    }
};

TEST(Payload, HoldsOneValueOfItsTypeOnly) {
    Payload p = Payload::of(std::string("abc"));
    ASSERT_NE(p.get<std::string>(), nullptr);
    EXPECT_EQ(*p.get<std::string>(), "abc");
    EXPECT_EQ(p.get<int>(), nullptr);
    Payload moved = std::move(p);
    EXPECT_TRUE(p.empty());
    // A move-only value travels too.
    Payload owned = Payload::of(std::make_unique<int>(7));
    EXPECT_EQ(**owned.get<std::unique_ptr<int>>(), 7);
}

TEST(MessageReceiver, PostedMessagesArriveInOrderWithTheirPayloads) {
    Recorder r;
    for (int i = 0; i < 3; ++i) {
        Message m;
        m.id = 0x500 + i;
        m.payload = Payload::of(std::to_string(i));
        r.post(std::move(m));
    }
    EXPECT_TRUE(r.ids.empty()) << "posting must not deliver at once";
    ASSERT_TRUE(test::processEventsUntil([&] { return r.ids.size() == 3; }));
    EXPECT_EQ(r.ids, (std::vector<MessageId>{0x500, 0x501, 0x502}));
    EXPECT_EQ(r.texts, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(MessageReceiver, PostFromAWorkerIsHandledOnTheReceiversThread) {
    Recorder r;
    std::thread worker([&] { r.post(Message{0x501, 0, 0, {}}); });
    worker.join();
    ASSERT_TRUE(test::processEventsUntil([&] { return !r.ids.empty(); }));
    EXPECT_EQ(r.handledOn.load(), QThread::currentThread());
}

TEST(MessageReceiver, SendAcrossThreadsBlocksForTheResult) {
    EventLoopThread loop("receiver");
    loop.start();
    std::unique_ptr<Recorder> r;
    loop.invoke([&] { r = std::make_unique<Recorder>(); });
    EXPECT_EQ(r->send(Message{1, 21, 0, {}}), 42);
    EXPECT_EQ(r->handledOn.load(), loop.thread());
    loop.invoke([&] { r.reset(); });
}

TEST(MessageReceiver, MessagesQueuedForADestroyedReceiverAreDropped) {
    auto r = std::make_unique<Recorder>();
    r->post(Message{1, 0, 0, Payload::of(std::string("lost"))});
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
