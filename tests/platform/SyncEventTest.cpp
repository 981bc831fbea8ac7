/*
 * Checks the waiting rules of SyncEvent and Semaphore, using short timeouts where a wait must fail
 * and a second thread where one must be woken. A successful wait consumes an auto-reset event but
 * leaves a manual one set, and the tests read that state back through isSet() or a wait of 0.
 */
#include "platform/SyncEvent.h"

#include "platform/Semaphore.h"
#include "platform/Tick.h"

#include <array>
#include <gtest/gtest.h>
#include <thread>

namespace tarn {
namespace {

using Reset = SyncEvent::Reset;

TEST(SyncEvent, WaitTimesOutWhenNotSetAndTakesAtLeastTheTimeout) {
    SyncEvent e(Reset::Manual);
    const auto start = tickCount();
    EXPECT_FALSE(e.wait(50));
    // Checked from below only: a busy machine may wake the waiter late, but it must not wake
    // early.
    EXPECT_GE(tickCount() - start, 50u);
}

TEST(SyncEvent, ManualResetStaysSetAutoResetReleasesOneWait) {
    SyncEvent manual(Reset::Manual, true);
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.wait(0));

    SyncEvent automatic(Reset::Auto, true);
    EXPECT_TRUE(automatic.wait(0));
    EXPECT_FALSE(automatic.wait(0));
}

TEST(SyncEvent, SetFromAnotherThreadWakesTheWaiter) {
    SyncEvent e(Reset::Auto);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.set();
    });
    // If set() comes first, the event stays set and this wait returns at once, so the outcome does
    // not hang on the sleep.
    EXPECT_TRUE(e.wait(kWaitInfinite));
    t.join();
}

TEST(SyncEvent, WaitAnyReturnsTheSetEventAndResetsOnlyThatAutoEvent) {
    SyncEvent a(Reset::Auto), b(Reset::Auto), c(Reset::Auto);
    std::array<SyncEvent*, 3> all{&a, &b, &c};
    EXPECT_EQ(SyncEvent::waitAny(all, 10), kWaitTimeout);
    b.set();
    c.set();
    // Both b and c are set; the lower index is returned and c stays set for the next call.
    EXPECT_EQ(SyncEvent::waitAny(all, 10), 1);
    EXPECT_FALSE(b.isSet());
    EXPECT_TRUE(c.isSet());
    EXPECT_EQ(SyncEvent::waitAny(all, 10), 2);
}

TEST(SyncEvent, WaitAllNeedsEveryEventAndConsumesAutoEventsTogether) {
    SyncEvent a(Reset::Auto), m(Reset::Manual);
    std::array<SyncEvent*, 2> both{&a, &m};
    a.set();
    EXPECT_FALSE(SyncEvent::waitAll(both, 20));
    EXPECT_TRUE(a.isSet()) << "a failed waitAll must not consume the events that were set";
    std::thread t([&] { m.set(); });
    EXPECT_TRUE(SyncEvent::waitAll(both, 2000));
    t.join();
    EXPECT_FALSE(a.isSet());
    EXPECT_TRUE(m.isSet());
}

TEST(Semaphore, CountsUnitsAndTimesOut) {
    // One unit of at most two: acquire leaves 0, release(2) makes 2, and a further release would
    // make 3.
    Semaphore s(1, 2);
    EXPECT_TRUE(s.acquire(0));
    EXPECT_FALSE(s.acquire(30));
    EXPECT_TRUE(s.release(2));
    EXPECT_FALSE(s.release()) << "release past the maximum";
    EXPECT_EQ(s.available(), 2);
}

TEST(Semaphore, ReleaseFromAnotherThreadWakesAWaiter) {
    Semaphore s(0, 1);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.release();
    });
    EXPECT_TRUE(s.acquire(5000));
    t.join();
}

} // namespace
} // namespace tarn
