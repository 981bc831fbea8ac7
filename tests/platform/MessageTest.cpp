#include "platform/Message.h"

#include "platform/EventLoopThread.h"
#include "tests/support/EventLoop.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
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

} // namespace
} // namespace tarn
