// Keep-alives of an idle FTP connection, against a scripted server: NOOP
// after the idle interval, its reply never taken for the next command's,
// none during a transfer and none once the keep-alive duration is over.

#include "tests/ftp/FtpSession.h"
#include "tests/support/ScriptedFtpServer.h"

#include <QElapsedTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace tarn {
namespace {

using test::FtpSession;
using test::greet;
using test::reply;
using test::ScriptedDataPort;
using test::ScriptedFtpServer;
using test::ScriptStep;

// One minute of the keep-alive duration, in this test.
constexpr int kMinuteMs = 3000;

std::size_t noops(const ScriptedFtpServer& server) {
    const auto lines = server.received();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "NOOP"));
}

TEST(FtpKeepAliveTest, NoopWhileIdleForTheDurationOnlyAndItsReplyIsNobodysElse) {
    ScriptedDataPort data;
    const std::string body(100000, 'k');
    ScriptStep retr{true, {"150 Opening BINARY mode data connection for f\r\n"}, false};
    retr.after = [&] {
        if (!data.accept())
            return;
        // The data stalls for more than two intervals.
        data.send(body.substr(0, 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        data.send(body.substr(1000));
        data.close();
    };
    ScriptedFtpServer server({
        greet("220 Ready\r\n"),
        reply("230 In\r\n"),
        reply("257 \"/\"\r\n"),
        // The first keep-alive; its reply comes only after the next command.
        {true, {}, false},
        {true, {"200 NOOP ok\r\n", "550 Refused\r\n"}, false}, // DELE
        reply("200 Type set\r\n"),
        reply(data.pasv()),
        retr,
        {false, {"226 Transfer complete\r\n"}, false},
        reply("200 NOOP ok\r\n"),
        reply("200 NOOP ok\r\n"),
        reply("200 NOOP ok\r\n"),
    });
    FtpSession s({{"server", "127.0.0.1"},
                  {"port", std::to_string(server.port)},
                  {"user", "bob"},
                  {"password", "pw"},
                  {"connect.keep_alives", "1"},
                  {"connect.keep_alive_timeout", "1"},
                  {"connect.keep_alive_duration", "1"}});
    FtpTimeouts t;
    t.keep_alive_minute_ms = kMinuteMs;
    s.connection->setTimeouts(t);
    s.connection->setTransferMode(TransferMode::Binary);
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    QElapsedTimer idle;
    idle.start();

    // After one idle second, NOOP.
    ASSERT_TRUE(test::processEventsUntil([&] { return noops(server) == 1; }, 4000));
    EXPECT_GE(idle.elapsed(), 900);
    EXPECT_EQ(server.received().back(), "NOOP");

    // The NOOP's 200 arrives after DELE went out: DELE takes the 550.
    s.log.clear();
    ASSERT_TRUE(s.connection->DeleteFile("x"));
    EXPECT_EQ(s.outcome(OperationCode::DeleteFile), "ftp:error:12:550,550 Refused");

    // A download whose data stalls for more than two intervals: no NOOP.
    const std::string got = s.download("/f");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_EQ(noops(server), 1u) << "a keep-alive went out during the transfer";
    idle.restart();

    // Idle again: NOOPs for one (shortened) minute from the end of the
    // download, then none.
    test::processEventsUntil([] { return false; }, kMinuteMs + 500);
    const std::size_t sent = noops(server) - 1;
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, 3u);
    test::processEventsUntil([] { return false; }, 2000);
    EXPECT_EQ(noops(server) - 1, sent) << "keep-alives went on after the duration";
    EXPECT_TRUE(s.connection->isConnected());
}

} // namespace
} // namespace tarn
