#include "core/RemoteNotifier.h"

#include "tests/support/EventLoop.h"
#include "tests/support/FakeConnection.h"

#include <gtest/gtest.h>
#include <vector>

namespace tarn {
namespace {

// A view stand-in that keeps every message it gets.
class MessageSink : public MessageReceiver {
public:
    std::vector<Message> messages;

protected:
    std::int64_t onMessage(Message& m) override {
        messages.push_back(std::move(m));
        return 0;
    }
};

class CRemoteNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        notifier = makeRef<CRemoteNotifier>(&view);
        connection->AddListener(notifier.get());
    }
    void TearDown() override { notifier->Detach(); }

    // Delivers what was posted and returns the one message that arrived.
    Message& only() {
        EXPECT_TRUE(test::processEventsUntil([&] { return !view.messages.empty(); }));
        EXPECT_EQ(view.messages.size(), 1u);
        return view.messages.front();
    }

    MessageSink view;
    Ref<test::FakeConnection> connection = makeRef<test::FakeConnection>();
    Ref<CRemoteNotifier> notifier;
};

TEST_F(CRemoteNotifierTest, ErrorCarriesItsCodeAndText) {
    connection->NotifyError(OperationCode::Login, 530, "Login incorrect.");
    Message& m = only();
    EXPECT_EQ(m.id, msg::Error);
    EXPECT_EQ(m.wParam, static_cast<std::uintptr_t>(OperationCode::Login));
    auto* e = m.payload.get<ErrorPayload>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 530);
    EXPECT_EQ(e->text, "Login incorrect.");
}

TEST_F(CRemoteNotifierTest, ProgressPostsTheRunningTotal) {
    connection->NotifyProgress(OperationCode::Download, 4024, "f", 8048);
    Message& m = only();
    EXPECT_EQ(m.id, msg::Progress);
    EXPECT_EQ(m.lParam, 12072);
    const auto* progress = m.payload.get<ProgressPayload>();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->before, 8048) << "where a resumed run started";
}

TEST_F(CRemoteNotifierTest, ProtocolLineNamesTheReportingConnection) {
    connection->NotifyProtocolLine(Direction::Sent, "PASS *********");
    Message& m = only();
    EXPECT_EQ(m.id, msg::ProtocolLine);
    EXPECT_EQ(m.wParam, reinterpret_cast<std::uintptr_t>(connection.get()));
    auto* line = m.payload.get<ProtocolLinePayload>();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->direction, Direction::Sent);
    EXPECT_EQ(line->text, "PASS *********");

    // A line from another connection carries that connection, so the view
    // can tell it is not its own.
    auto other = makeRef<test::FakeConnection>();
    other->AddListener(notifier.get());
    other->NotifyProtocolLine(Direction::Received, "220 ready");
    ASSERT_TRUE(test::processEventsUntil([&] { return view.messages.size() == 2; }));
    EXPECT_NE(view.messages[1].wParam, reinterpret_cast<std::uintptr_t>(connection.get()));
}

TEST_F(CRemoteNotifierTest, EachEventBecomesItsMessage) {
    connection->NotifyTransferBegun(OperationCode::Download, "/pub/a.txt");
    connection->NotifyBegin(OperationCode::List, 77);
    connection->NotifyEnd(OperationCode::List, 0);
    connection->NotifyCancel(OperationCode::Upload);
    ASSERT_TRUE(test::processEventsUntil([&] { return view.messages.size() == 4; }));
    EXPECT_EQ(view.messages[0].id, msg::TransferBegun);
    EXPECT_EQ(*view.messages[0].payload.get<std::string>(), "/pub/a.txt");
    EXPECT_EQ(view.messages[1].id, msg::Begin);
    EXPECT_EQ(view.messages[1].lParam, 77);
    EXPECT_EQ(view.messages[2].id, msg::End);
    EXPECT_EQ(view.messages[3].id, msg::Cancel);
    EXPECT_EQ(view.messages[3].wParam, static_cast<std::uintptr_t>(OperationCode::Upload));
}

TEST_F(CRemoteNotifierTest, DetachedNotifierPostsNothing) {
    notifier->Detach();
    connection->NotifyEnd(OperationCode::List);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.messages.empty());
}

} // namespace
} // namespace tarn
