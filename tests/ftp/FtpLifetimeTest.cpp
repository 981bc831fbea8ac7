// When the last reference to a connection goes: on a worker thread, or
// inside one of the connection's own events.

#include "tests/ftp/FtpSession.h"
#include "tests/support/ScriptedFtpServer.h"

#include <gtest/gtest.h>
#include <thread>

namespace tarn {
namespace {

using test::greet;
using test::ScriptedFtpServer;

// Hands the connection's last reference away from inside its error event.
class DropOnError : public test::RecordingNotifier {
public:
    DropOnError(std::vector<std::string>& log, Ref<CFTPConnection>& held, bool onWorker)
        : RecordingNotifier("ftp", log), held_(held), onWorker_(onWorker) {}

    void OnError(CConnection& c, OperationCode op, int code, const std::string& text) override {
        RecordingNotifier::OnError(c, op, code, text);
        if (onWorker_) {
            // The operation engine's worker lets go once it saw the end.
            std::thread([r = std::move(held_)]() mutable { r.reset(); }).join();
        } else {
            held_.reset();
        }
    }

private:
    Ref<CFTPConnection>& held_;
    bool onWorker_;
};

TEST(FtpLifetimeTest, LastReferenceDroppedDuringTheConnectionsOwnEvent) {
    // Destroyed at once, the connection (and its watcher) were used after
    // the event returned: heap-use-after-free under ASan.
    for (bool onWorker : {true, false}) {
        SCOPED_TRACE(onWorker ? "worker thread" : "owner thread");
        ScriptedFtpServer server({greet("421 Too many users\r\n")});
        std::vector<std::string> log;
        auto profile = makeRef<ServerConfiguration>();
        for (const auto& [k, v] :
             std::map<std::string, std::string>{{"server", "127.0.0.1"},
                                                {"port", std::to_string(server.port)},
                                                {"user", "bob"},
                                                {"password", "x"},
                                                {"connect_type", "1"}})
            profile->Set(k, v);
        Ref<CFTPConnection> connection =
            makeRef<CFTPConnection>(profile.get(), Configuration::Instance());
        auto listener = makeRef<DropOnError>(log, connection, onWorker);
        connection->AddListener(listener.get());
        ASSERT_TRUE(connection->Connect());
        // The connection holds the listener: one reference left means it is gone.
        EXPECT_TRUE(test::processEventsUntil([&] { return listener->GetRefCount() == 1; }));
        EXPECT_FALSE(connection);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), "ftp:begin:2:0");
        EXPECT_TRUE(std::find(log.begin(), log.end(), "ftp:error:2:421,421 Too many users") !=
                    log.end());
    }
}

} // namespace
} // namespace tarn
