#include "net/Socket.h"

#include "net/SocketWatcher.h"
#include "tests/support/EventLoop.h"

#include <QPointer>
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
    Ref<XSOCKET> socket = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    Listener() {
        int one = 1;
        socket->SetOption(SO_REUSEADDR, &one, sizeof(one), SOL_SOCKET);
        EXPECT_TRUE(socket->Bind("127.0.0.1", 0));
        EXPECT_TRUE(socket->Listen());
        port = socket->GetLocalPort();
    }
};

TEST(SocketTest, ResolvesNamesWithoutTheResolverWhereItCan) {
    EXPECT_EQ(resolveHostName("LocalHost"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(resolveHostName("10.1.2.3"), inet_addr("10.1.2.3"));
    EXPECT_EQ(resolveHostName("no-such-host.invalid"), kNoAddress);

    auto s = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(s->Connect(std::string("no-such-host.invalid"), 21));
    EXPECT_EQ(s->GetLastError(), EINVAL);
    EXPECT_FALSE(s->Connect(std::uint32_t{0}, 21)) << "address 0 is refused";
}

TEST(SocketTest, FlagsFollowTheSocketsLife) {
    Listener l;
    EXPECT_EQ(l.socket->GetFlags(), sockflag::kNew | sockflag::kBound | sockflag::kListening);

    auto client = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(client->GetFlags(), 0x8018);
    ASSERT_TRUE(client->Connect(std::string("LOCALHOST"), l.port));
    EXPECT_TRUE(client->GetFlags() & sockflag::kConnected);

    sockaddr_in peer{};
    auto accepted = l.socket->Accept(&peer);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->GetFlags(), 0x807B);
    EXPECT_EQ(ntohs(peer.sin_port), client->GetLocalPort());
    EXPECT_EQ(accepted->GetPeerIP(), htonl(INADDR_LOOPBACK));

    EXPECT_TRUE(client->SetDelay(false));
    EXPECT_FALSE(client->GetFlags() & sockflag::kDelay);
    EXPECT_TRUE(client->SetBlocking(false));
    EXPECT_FALSE(client->GetFlags() & sockflag::kBlocking);

    client->Close(SHUT_RDWR);
    EXPECT_EQ(client->GetFlags(), 0);
    EXPECT_EQ(client->GetHandle(), kInvalidHandle);
    char c;
    EXPECT_EQ(client->Send("x", 1, 0, 0, nullptr), -1) << "a closed socket does nothing";
    EXPECT_EQ(client->Receive(&c, 1, 0, 0, nullptr), -1);
}

TEST(SocketTest, SendsReceivesAndCountsBySelector) {
    Listener l;
    auto client = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(client->Connect(std::string("127.0.0.1"), l.port));
    auto server = l.socket->Accept(nullptr);
    ASSERT_TRUE(server);

    const char text[] = "hello\0tail";
    EXPECT_EQ(client->Send(text, -1, 0, 0, nullptr), 5) << "-1 stops at the terminating zero";
    EXPECT_EQ(client->Send("abc", 3, 7, 0, nullptr), 3);
    EXPECT_EQ(client->GetSent(), 5u);
    EXPECT_EQ(client->GetSentOther(), 3u);

    int mask = waitmask::kRead;
    ASSERT_TRUE(server->Wait(mask, 5000));
    EXPECT_EQ(mask, waitmask::kRead);
    char buf[16] = {};
    EXPECT_EQ(server->Peek(buf, 2, nullptr), 2);
    EXPECT_EQ(server->GetReceived(), 0u) << "peeking counts nothing";
    EXPECT_EQ(server->Receive(buf, 5, 0, 0, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(server->Receive(buf, 1, 1, 0, nullptr), 1);
    EXPECT_EQ(server->Receive(buf, 2, 2, 0, nullptr), 2);
    EXPECT_EQ(server->GetReceived(), 5u);
    EXPECT_EQ(server->GetReceivedOther(), 1u);

    mask = waitmask::kRead;
    ASSERT_TRUE(server->Wait(mask, 0)) << "nothing ready is not a failure";
    EXPECT_EQ(mask, 0);
}

TEST(SocketTest, NonBlockingConnectInProgressCountsAsStarted) {
    Listener l;
    auto client = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    client->SetBlocking(false);
    ASSERT_TRUE(client->Connect(std::string("127.0.0.1"), l.port));
    EXPECT_EQ(client->GetLastError(), 0);
    int mask = waitmask::kWrite;
    ASSERT_TRUE(client->Wait(mask, -1));
    EXPECT_EQ(mask, waitmask::kWrite);
}

// The events a watcher reports, as "event:error".
struct Recorder {
    std::vector<std::string> events;
    SocketWatcherPtr watcher{SocketWatcher::create([this](XSOCKET& s, int event, int error) {
        events.push_back(std::to_string(event) + ":" + std::to_string(error));
        if (event == SocketWatcher::kRead) {
            char buf[64];
            s.Receive(buf, sizeof(buf), 0, 0, nullptr);
        }
    })};
};

TEST(SocketWatcherTest, ReportsConnectReadCloseAndRefusal) {
    Listener l;
    Recorder r;
    auto client = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    client->SetBlocking(false);
    r.watcher->Attach(client,
                      SocketWatcher::kRead | SocketWatcher::kConnect | SocketWatcher::kClose);
    ASSERT_TRUE(client->Connect(std::string("127.0.0.1"), l.port));
    ASSERT_TRUE(test::processEventsUntil([&] { return !r.events.empty(); }));
    EXPECT_EQ(r.events[0], "16:0");

    auto server = l.socket->Accept(nullptr);
    server->Send("ping", 4, 0, 0, nullptr);
    ASSERT_TRUE(test::processEventsUntil([&] { return r.events.size() >= 2; }));
    EXPECT_EQ(r.events[1], "1:0");
    server.reset();
    ASSERT_TRUE(test::processEventsUntil([&] { return r.events.size() >= 3; }));
    EXPECT_EQ(r.events[2], "32:0");
    test::processEventsUntil([] { return false; }, 50);
    EXPECT_EQ(r.events.size(), 3u) << "one close event, not one per loop turn";

    // A port nobody listens on: the connect event carries the refusal.
    const std::uint16_t closedPort = l.port;
    l.socket->Close(SHUT_RDWR);
    Recorder refused;
    auto lost = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    lost->SetBlocking(false);
    refused.watcher->Attach(lost,
                            SocketWatcher::kRead | SocketWatcher::kConnect | SocketWatcher::kClose);
    ASSERT_TRUE(lost->Connect(std::string("127.0.0.1"), closedPort));
    ASSERT_TRUE(test::processEventsUntil([&] { return !refused.events.empty(); }));
    test::processEventsUntil([] { return false; }, 50);
    ASSERT_EQ(refused.events.size(), 1u);
    EXPECT_EQ(refused.events[0], "16:" + std::to_string(ECONNREFUSED));
}

TEST(SocketWatcherTest, DetachFromAnotherThreadSparesANewSocketOnTheSameHandle) {
    // Handed over by handle number, the late detach removed the new socket's
    // entry and its events were lost.
    Listener l;
    Recorder r;
    auto old = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    const int handle = old->GetHandle();
    r.watcher->Attach(old, SocketWatcher::kRead | SocketWatcher::kClose);
    std::thread([&] { r.watcher->Detach(old); }).join(); // queued, not yet run
    old->Close(SHUT_RDWR);
    auto fresh = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(fresh->GetHandle(), handle) << "the system reuses the lowest free number";
    r.watcher->Attach(fresh,
                      SocketWatcher::kRead | SocketWatcher::kConnect | SocketWatcher::kClose);
    ASSERT_TRUE(fresh->Connect(std::string("127.0.0.1"), l.port));
    test::processEventsUntil([] { return false; }, 50);
    EXPECT_TRUE(r.watcher->IsAttached(*fresh));
    auto server = l.socket->Accept(nullptr);
    server->Send("ping", 4, 0, 0, nullptr);
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return std::find(r.events.begin(), r.events.end(), "1:0") != r.events.end(); }));
}

TEST(SocketWatcherTest, WatcherDroppedInItsOwnHandler) {
    // The watcher used to go on with its bookkeeping after a handler that
    // deleted it (heap-use-after-free under ASan).
    Listener l;
    auto client = XSOCKET::Create(AF_INET, SOCK_STREAM, 0);
    SocketWatcherPtr watcher;
    int calls = 0;
    watcher = SocketWatcher::create([&](XSOCKET&, int, int) {
        ++calls;
        watcher.reset();
    });
    QPointer<SocketWatcher> alive(watcher.get());
    ASSERT_TRUE(client->Connect(std::string("127.0.0.1"), l.port));
    auto server = l.socket->Accept(nullptr);
    server->Send("ping", 4, 0, 0, nullptr);
    watcher->Attach(client, SocketWatcher::kRead | SocketWatcher::kClose);
    EXPECT_TRUE(test::processEventsUntil([&] { return alive.isNull(); }));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace tarn
