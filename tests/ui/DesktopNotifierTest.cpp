// The desktop's notification service and sleep inhibitor, on a session bus
// of the test's own with stand-ins for both services.

#include "ui/DesktopNotifier.h"

#include "operations/Schedule.h"
#include "tests/support/FakeDesktopServices.h"

#include <gtest/gtest.h>

namespace tarn::ui {
namespace {

using test::processEventsUntil;

// Gives each test its own session bus and opens named connections on it, so the fake services and
// the notifier meet there and not on the desktop's bus. Tests register the fake service first,
// then build the notifier on connections of its own, and pump events until the effect shows.
// `connections` is built from `bus`, so it has to be declared after it.
class DesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so a machine without a usable
        // bus reports the reason instead of failures.
        if (!bus.unavailable().empty())
            GTEST_SKIP() << bus.unavailable();
    }
    test::DBusSession bus;
    test::BusConnections connections{bus};
};

TEST_F(DesktopNotifierTest, NotificationReachesTheService) {
    test::FakeNotifications service(connections.connect("service"));
    ASSERT_TRUE(service.registered());
    DesktopNotifier notifier(connections.connect("client"), connections.connect("client-sleep"));
    notifier.notify("Copy failed: Connection lost", "/home/me/photos \u2192 ftp://host/backup");
    // ASSERT, because front() below needs a non-empty list.
    ASSERT_TRUE(processEventsUntil([&] { return !service.received.empty(); }));
    const test::Notification& n = service.received.front();
    EXPECT_EQ(n.application, "Tarn FTP");
    EXPECT_EQ(n.icon, "tarn");
    EXPECT_EQ(n.summary, "Copy failed: Connection lost");
    EXPECT_EQ(n.body, "/home/me/photos \u2192 ftp://host/backup");
}

TEST_F(DesktopNotifierTest, SleepIsHeldOffUntilTheInhibitionGoes) {
    test::FakeLogin1 login(connections.connect("login1"));
    ASSERT_TRUE(login.registered());
    DesktopNotifier notifier(connections.connect("client"), connections.connect("client-sleep"));
    auto inhibition = notifier.inhibitSleep("A copy is running");
    // held() turns true only after login1's answer has come through the event loop.
    ASSERT_TRUE(processEventsUntil([&] { return inhibition->held(); }));
    ASSERT_EQ(login.locks.size(), 1u);
    EXPECT_EQ(login.locks[0].what, "sleep");
    EXPECT_EQ(login.locks[0].mode, "block");
    EXPECT_TRUE(login.held(0));
    inhibition.reset();
    EXPECT_TRUE(processEventsUntil([&] { return !login.held(0); }))
        << "the lock is released when the transfer ends";

    // Released before login1 answered: the descriptor that comes is dropped.
    auto early = notifier.inhibitSleep("A copy is running");
    // No events are processed between the request and this reset, so the answer is still on its
    // way.
    early.reset();
    // Waits for the second lock to be recorded first, since held(1) refers to it.
    ASSERT_TRUE(processEventsUntil([&] { return login.locks.size() == 2; }));
    EXPECT_TRUE(processEventsUntil([&] { return !login.held(1); }));
}

TEST_F(DesktopNotifierTest, MissingServicesAreIgnored) {
    DesktopNotifier notifier(connections.connect("client"), connections.connect("client-sleep"));
    notifier.notify("Copy finished", "a \u2192 b");
    auto inhibition = notifier.inhibitSleep("A copy is running");
    // The answers (errors) come and go without effect.
    QDeadlineTimer settle(500);
    // The 500 ms deadline ends this wait; the result is ignored because only the time for answers
    // to arrive matters.
    processEventsUntil([&] { return settle.hasExpired(); }, 1000);
    EXPECT_FALSE(inhibition->held());
}

TEST(OperationEndedSummary, SaysHowTheOperationEnded) {
    struct Case {
        OperationKind kind;
        std::string status;
        QString summary;
    };
    const std::vector<Case> cases = {
        {OperationKind::Copy, statustext::kFinishedOk, "Copy finished"},
        {OperationKind::Copy, "Failed: 550 Permission denied",
         "Copy failed: 550 Permission denied"},
        {OperationKind::Synch, "Failed: Cancelled", "Synchronization was cancelled"},
        {OperationKind::Remove, "Failed", "Deletion failed"},
    };
    // The text after "Failed: " is carried over, except that "Cancelled" gets wording of its own;
    // a bare "Failed" gives no colon.
    for (const Case& c : cases)
        EXPECT_EQ(operationEndedSummary(c.kind, c.status), c.summary) << c.status;
}

} // namespace
} // namespace tarn::ui
