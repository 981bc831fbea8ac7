/*
 * Fires notifications on a fake connection and checks the events that reach a view through
 * CRemoteNotifier. The fixture links the three: the connection calls the notifier, which posts to
 * the view, and the view stores what it receives. Delivery needs the event loop to run, so a test
 * notifies first, then processes events, and only then reads the stored messages.
 */
#include "core/RemoteNotifier.h"

#include "tests/support/EventLoop.h"
#include "tests/support/FakeConnection.h"

#include <gtest/gtest.h>
#include <vector>

namespace tarn {
namespace {

// A view stand-in that keeps every event it gets.
class EventSink
    : public EventReceiver<TransferBegun, OperationBegun, TransferProgress, OperationEnded,
                           OperationFailed, OperationCancelled, ProtocolLine> {
public:
    std::vector<Event> messages;

protected:
    // Moves the event into the list, so its contents stay readable after the delivery is over.
    void onEvent(Event& e) override { messages.push_back(std::move(e)); }
};

class CRemoteNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        notifier = makeRef<CRemoteNotifier>(&view);
        connection->AddListener(notifier.get());
    }
    // Cuts the link to the view before the fixture's members are destroyed. It also runs after the
    // test that detaches by itself, so a second Detach must be harmless.
    void TearDown() override { notifier->Detach(); }

    // Delivers what was posted and returns the one event that arrived.
    EventSink::Event& only() {
        // The wait ends as soon as something has arrived; the size check then catches an event
        // that was delivered along with the first.
        EXPECT_TRUE(test::processEventsUntil([&] { return !view.messages.empty(); }));
        EXPECT_EQ(view.messages.size(), 1u);
        return view.messages.front();
    }

    // Declared before the notifier, which holds its address, and therefore destroyed after it.
    EventSink view;
    Ref<test::FakeConnection> connection = makeRef<test::FakeConnection>();
    Ref<CRemoteNotifier> notifier;
};

TEST_F(CRemoteNotifierTest, ErrorCarriesItsCodeAndText) {
    connection->NotifyError(OperationCode::Login, 530, "Login incorrect.");
    const auto* e = std::get_if<OperationFailed>(&only());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->op, OperationCode::Login);
    EXPECT_EQ(e->error.code, 530);
    EXPECT_EQ(e->error.text, "Login incorrect.");
}

TEST_F(CRemoteNotifierTest, ProgressPostsTheRunningTotal) {
    // The posted total is the bytes of this run plus those already there: 4024 + 8048 = 12072.
    connection->NotifyProgress(OperationCode::Download, 4024, "f", 8048);
    const auto* progress = std::get_if<TransferProgress>(&only());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->total, 12072);
    EXPECT_EQ(progress->before, 8048) << "where a resumed run started";
}

TEST_F(CRemoteNotifierTest, ProtocolLineNamesTheReportingConnection) {
    connection->NotifyProtocolLine(Direction::Sent, "PASS *********");
    const auto* line = std::get_if<ProtocolLine>(&only());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->connection, connection.get());
    EXPECT_EQ(line->direction, Direction::Sent);
    EXPECT_EQ(line->text, "PASS *********");

    // A line from another connection carries that connection, so the view
    // can tell it is not its own.
    auto other = makeRef<test::FakeConnection>();
    other->AddListener(notifier.get());
    other->NotifyProtocolLine(Direction::Received, "220 ready");
    // The first line is still stored, so the wait is for two messages and the new one has index 1.
    ASSERT_TRUE(test::processEventsUntil([&] { return view.messages.size() == 2; }));
    EXPECT_NE(std::get<ProtocolLine>(view.messages[1]).connection, connection.get());
}

TEST_F(CRemoteNotifierTest, EachEventBecomesItsEvent) {
    connection->NotifyTransferBegun(OperationCode::Download, "/pub/a.txt");
    connection->NotifyBegin(OperationCode::List, 77);
    connection->NotifyEnd(OperationCode::List, 0);
    connection->NotifyCancel(OperationCode::Upload);
    // The indexes below rely on events arriving in the order they were notified. A wrong type at
    // an index makes std::get throw, which fails the test.
    ASSERT_TRUE(test::processEventsUntil([&] { return view.messages.size() == 4; }));
    EXPECT_EQ(std::get<TransferBegun>(view.messages[0]).path, "/pub/a.txt");
    EXPECT_EQ(std::get<OperationBegun>(view.messages[1]).argument, 77);
    EXPECT_EQ(std::get<OperationEnded>(view.messages[2]).op, OperationCode::List);
    EXPECT_EQ(std::get<OperationCancelled>(view.messages[3]).op, OperationCode::Upload);
}

TEST_F(CRemoteNotifierTest, DetachedNotifierPostsNothing) {
    notifier->Detach();
    connection->NotifyEnd(OperationCode::List);
    // There is no arrival to wait for, so one pass over the pending events has to do.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.messages.empty());
}

} // namespace
} // namespace tarn
