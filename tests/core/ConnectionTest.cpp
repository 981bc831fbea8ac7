/*
 * Drives the behaviour CConnection shares among its kinds through a FakeConnection: passing events
 * to listeners, holding references, answering from the current listing and keeping a listing
 * cache. RecordingNotifier objects append a line per event to one shared log, so a single
 * comparison checks both what arrived and in which order. The last test goes through
 * ServerConfiguration, whose connect_type decides which registered creator the factory calls.
 */
#include "core/ConnectionFactory.h"
#include "tests/core/RecordingNotifier.h"
#include "tests/support/FakeConnection.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using test::FakeConnection;
using test::RecordingNotifier;

TEST(CConnection, EventsReachEveryListenerInTheOrderTheyWereAdded) {
    std::vector<std::string> log;
    auto c = makeRef<FakeConnection>();
    auto first = makeRef<RecordingNotifier>("A", log);
    auto second = makeRef<RecordingNotifier>("B", log);
    c->AddListener(first.get());
    c->AddListener(second.get());

    c->NotifyBegin(OperationCode::List);
    c->NotifyTransferBegun(OperationCode::Download, "/pub/f.bin");
    c->NotifyProgress(OperationCode::Download, 4024, "f.bin", 8048);
    c->NotifyError(OperationCode::Login, 530, "Login incorrect.");
    c->NotifyCancel(OperationCode::Upload);
    c->NotifyProtocolLine(Direction::Sent, "NOOP");
    c->NotifyEnd(OperationCode::List);

    // A line holds the listener's name, the event, the number of the operation or direction, and
    // the details. A and B alternate, which shows that one event reaches both listeners before the
    // next is sent.
    EXPECT_EQ(
        log, (std::vector<std::string>{
                 "A:begin:6:0", "B:begin:6:0", "A:transfer:7:/pub/f.bin", "B:transfer:7:/pub/f.bin",
                 "A:progress:7:f.bin,4024,8048", "B:progress:7:f.bin,4024,8048",
                 "A:error:4:530,Login incorrect.", "B:error:4:530,Login incorrect.", "A:cancel:8",
                 "B:cancel:8", "A:line:1:NOOP", "B:line:1:NOOP", "A:end:6:0", "B:end:6:0"}));
}

// Removes itself from the connection while it is being called.
class SelfRemovingNotifier : public RecordingNotifier {
public:
    using RecordingNotifier::RecordingNotifier;
    // The base class logs first, so the event that triggers the removal is still recorded.
    void OnEnd(CConnection& c, OperationCode op, std::int64_t r) override {
        RecordingNotifier::OnEnd(c, op, r);
        c.RemoveListener(this);
    }
};

// The leaving listener comes first on purpose: if its removal shifted the list under the running
// loop, B would be skipped and its first line would be missing. The second event reaches B alone.
TEST(CConnection, AListenerMayRemoveItselfDuringAnEvent) {
    std::vector<std::string> log;
    auto c = makeRef<FakeConnection>();
    auto leaving = makeRef<SelfRemovingNotifier>("A", log);
    auto staying = makeRef<RecordingNotifier>("B", log);
    c->AddListener(leaving.get());
    c->AddListener(staying.get());
    c->NotifyEnd(OperationCode::List);
    c->NotifyEnd(OperationCode::List);
    EXPECT_EQ(log, (std::vector<std::string>{"A:end:6:0", "B:end:6:0", "B:end:6:0"}));
}

// The counts include the test's own reference. The profile has 1 + 1 for the connection; the
// listener has 1 + 2, because adding it twice registers it twice. Dropping the last reference to
// the connection releases what it still holds.
TEST(CConnection, HoldsAReferenceToEachListenerAndItsProfileUntilDestroyed) {
    std::vector<std::string> log;
    auto profile = makeRef<ServerConfiguration>();
    auto listener = makeRef<RecordingNotifier>("A", log);
    auto c = makeRef<FakeConnection>(profile.get());
    c->AddListener(listener.get());
    c->AddListener(listener.get());
    EXPECT_EQ(profile->GetRefCount(), 2);
    EXPECT_EQ(listener->GetRefCount(), 3);
    c->RemoveListener(listener.get());
    EXPECT_EQ(listener->GetRefCount(), 2) << "only the first occurrence is removed";
    c.reset();
    EXPECT_EQ(profile->GetRefCount(), 1);
    EXPECT_EQ(listener->GetRefCount(), 1);
}

TEST(CConnection, GetFileSizeMatchesNamesWithoutCaseAndMarksEmptyFiles) {
    auto c = makeRef<FakeConnection>();
    Listing l;
    ListingBuilder b(l);
    FileDetails empty;
    empty.name = "Empty.txt";
    b.add(empty);
    FileDetails big;
    big.name = "big.iso";
    big.size = 6'000'000'000;
    b.add(big);
    c->setListing(l);

    // An empty file gives -1 because 0 already means that the name is not in the listing. The
    // large size would not fit in 32 bits.
    EXPECT_EQ(c->GetFileSize("empty.TXT"), -1);
    EXPECT_EQ(c->GetFileSize("BIG.iso"), 6'000'000'000);
    EXPECT_EQ(c->GetFileSize("missing"), 0);

    Listing copy;
    EXPECT_TRUE(c->GetListing(copy));
    EXPECT_EQ(copy.size(), 2u);
    // An empty listing counts as none: GetListing returns false, and the two entries left in copy
    // from the call before must go.
    c->setListing({});
    EXPECT_FALSE(c->GetListing(copy));
    EXPECT_TRUE(copy.empty()) << "the caller's listing is cleared";
}

TEST(CConnection, ReloginSetsTheFlagBeforeLoggingIn) {
    auto c = makeRef<FakeConnection>();
    EXPECT_FALSE(c->reloginFlag());
    EXPECT_TRUE(c->Relogin());
    EXPECT_TRUE(c->reloginFlag());
}

TEST(CConnection, DefaultsOfTheOptionalOperations) {
    auto c = makeRef<FakeConnection>();
    EXPECT_FALSE(c->CustomCommand("SITE HELP"));
    EXPECT_FALSE(c->Clone(true));
    EXPECT_EQ(c->transferMode(), TransferMode::Automatic);
    EXPECT_EQ(c->listingCache().Limit(), kDefaultCacheLimit);
    EXPECT_FALSE(c->useCache());
}

// The size is checked again after turning the cache back on, so that the old listing cannot come
// back into use with it.
TEST(CConnection, TurningTheCacheOffEmptiesIt) {
    auto c = makeRef<FakeConnection>();
    c->SetUseCache(true);
    c->listingCache().Store("/a", Listing{});
    c->SetUseCache(false);
    EXPECT_EQ(c->listingCache().Size(), 0u);
    c->SetUseCache(true);
    EXPECT_EQ(c->listingCache().Size(), 0u);
}

// A kind without a creator gives a null connection, both for 5 before anything is registered here
// and for -1 afterwards.
TEST(ConnectionFactory, MakesRegisteredKindsAndNothingElse) {
    auto profile = makeRef<ServerConfiguration>();
    profile->Set("connect_type", "5");
    EXPECT_FALSE(profile->CreateConnection());

    ConnectionFactory::registerType(ConnectType::Local, [](ServerConfiguration& p) {
        return Ref<CConnection>(makeRef<FakeConnection>(&p));
    });
    profile->Set("connect_type", "0");
    Ref<CConnection> c = profile->CreateConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->profile().get(), profile.get());
    // The caller holds the only reference; one kept by the factory would make this 2 and the
    // connection would outlive its user.
    EXPECT_EQ(c->GetRefCount(), 1);
    profile->Set("connect_type", "-1");
    EXPECT_FALSE(profile->CreateConnection());
}

} // namespace
} // namespace tarn
