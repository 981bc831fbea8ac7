/*
 * Checks intrusive reference counting by watching a counter that outlives the counted objects,
 * then checks the recursive lock. Each Tracked object bumps the counter in its destructor, so a
 * test can tell when the last reference went without touching a dead object.
 */
#include "core/RefCounter.h"

#include "core/Lockable.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// Counts its destructions.
class Tracked : public XRefCounter {
public:
    explicit Tracked(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
    ~Tracked() override { ++destroyed_; }

private:
    // Must outlive the object, whose destructor writes to it.
    std::atomic<int>& destroyed_;
};

TEST(XRefCounter, ReleaseReturnsTheCountLeftAndDestroysAtZero) {
    std::atomic<int> destroyed = 0;
    // The pointer dangles once this statement ends, so it is assigned anew before its next use.
    auto* t = makeRef<Tracked>(destroyed).get();
    // The Ref above is gone: the object was destroyed with its only reference.
    EXPECT_EQ(destroyed, 1);

    Ref<Tracked> r = makeRef<Tracked>(destroyed);
    t = r.get();
    // Two manual references join the one in r, giving 3. Both must be returned by hand before the
    // reset can reach zero.
    t->AddRef();
    t->AddRef();
    EXPECT_EQ(t->GetRefCount(), 3);
    EXPECT_EQ(t->Release(), 2);
    EXPECT_EQ(t->Release(), 1);
    EXPECT_EQ(destroyed, 1);
    r.reset();
    EXPECT_EQ(destroyed, 2);
}

TEST(Ref, CopiesShareMovesTransferAndAdoptTakesTheCreatorsReference) {
    std::atomic<int> destroyed = 0;
    Ref<Tracked> a = makeRef<Tracked>(destroyed);
    EXPECT_EQ(a->GetRefCount(), 1);
    Ref<Tracked> b = a;
    EXPECT_EQ(a->GetRefCount(), 2);
    Ref<Tracked> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->GetRefCount(), 2);
    Ref<XRefCounter> base = c; // converting copy
    EXPECT_EQ(a->GetRefCount(), 3);
    // Leaves a and c as the holders, since b was emptied by the move.
    base = nullptr;
    c = a; // self-sharing assignment keeps the count right
    EXPECT_EQ(a->GetRefCount(), 2);
    a.reset();
    c.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(XRefCounter, CountsStayExactAcrossThreads) {
    std::atomic<int> destroyed = 0;
    Ref<Tracked> shared = makeRef<Tracked>(destroyed);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kRounds; ++n) {
                // A round takes two references and drops both, so the net change is zero and a
                // lost update would show in the final count.
                Ref<Tracked> copy = shared;
                Ref<Tracked> other = copy;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared->GetRefCount(), 1);
    EXPECT_EQ(destroyed, 0);
    shared.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(CLockable, IsRecursiveAndHeldUntilUnlockedAsOftenAsLocked) {
    CLockable lockable;
    lockable.Lock();
    lockable.Lock();
    std::atomic<bool> acquired = false;
    // A second thread is needed because the owning thread could lock again at once.
    std::thread other([&] {
        LockGuard guard(lockable);
        acquired = true;
    });
    lockable.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(acquired) << "one unlock of two must not free the lock";
    // Must come before the join, which would otherwise wait forever for the blocked thread.
    lockable.Unlock();
    other.join();
    EXPECT_TRUE(acquired);
}

} // namespace
} // namespace tarn
