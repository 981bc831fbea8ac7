// Transfers against a scripted server, plain and with explicit TLS: the
// final reply before and after the end of the data, data that ends early,
// stalls, is reset or loses its TLS close, replies owed after an ABOR or a
// failed data connection, and a fatal TLS error on the control connection.

#include "tests/ftp/FtpSession.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/TestCertificates.h"

#include <QElapsedTimer>
#include <atomic>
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

constexpr int kDataMs = 400;

// A step that writes at once, without waiting for a command.
ScriptStep then(std::string text) {
    return {false, {std::move(text)}, false};
}

class ScriptedTransferTest : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
    test::ServerTls serverTls() const { return {certs.serverCert, certs.serverKey}; }

    // Logged in (through TLS when tls()), then the given steps.
    std::vector<ScriptStep> loggedIn(std::vector<ScriptStep> more) const {
        std::vector<ScriptStep> s = {greet("220 Ready\r\n")};
        if (tls()) {
            ScriptStep auth = reply("234 Go ahead\r\n");
            auth.startTls = true;
            s.push_back(auth);
        }
        s.push_back(reply("230 In\r\n"));
        s.push_back(reply("257 \"/\"\r\n"));
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }

    // What comes before RETR: TYPE, protection, PASV.
    std::vector<ScriptStep> beforeRetr(const ScriptedDataPort& data) const {
        std::vector<ScriptStep> s = {reply("200 Type set\r\n")};
        if (tls()) {
            s.push_back(reply("200 PBSZ=0\r\n"));
            s.push_back(reply("200 Protection set\r\n"));
        }
        s.push_back(reply(data.pasv()));
        return s;
    }

    std::unique_ptr<FtpSession> start(const ScriptedFtpServer& server) {
        auto s = std::make_unique<FtpSession>(
            std::map<std::string, std::string>{{"server", "127.0.0.1"},
                                               {"port", std::to_string(server.port)},
                                               {"user", "bob"},
                                               {"password", "pw"},
                                               {"connect_type", tls() ? "2" : "1"}});
        FtpTimeouts t;
        t.data_ms = kDataMs;
        t.handshake_ms = kDataMs;
        s->connection->setTimeouts(t);
        s->connection->setTransferMode(TransferMode::Binary);
        return s;
    }

    // Downloads /f as the operation engine does; the bytes, or "<failed:
    // outcome>" when the download failed.
    std::string download(FtpSession& s) { return s.download("/f"); }

    test::TestCertificates certs;
    test::ScopedCertFile trust{certs.caCert};
};

const std::string kBody(100000, 'x');

TEST_P(ScriptedTransferTest, TheDataAndTheFinalReplyInEitherOrderAndHowTheDataEnds) {
    // Each ends with a NOOP: the replies the server still owed for a failed
    // transfer must not answer it.
    enum class End { Whole, Short, Reset, Stall, NoTlsClose, HalfRecord };
    struct Case {
        const char* name;
        bool replyFirst; // 226 before the data
        End end;
        std::string expected; // the data, or the start of the error event
        bool tlsOnly = false;
    };
    const std::string sizeText = " (" + std::to_string(kBody.size()) + " bytes)";
    const Case cases[] = {
        {"226 after the end of the data", false, End::Whole, kBody},
        {"226 before the end of the data", true, End::Whole, kBody},
        {"fewer bytes than the 150 named", false, End::Short,
         "<failed: ftp:error:7:0,The data connection ended before the whole file came: 50000 of "
         "100000"},
        {"reset", false, End::Reset, "<failed: ftp:error:7:0,The data connection broke: "},
        {"stalled past the data timer", true, End::Stall,
         "<failed: ftp:error:7:0,The data connection timed out"},
        {"no TLS close_notify", false, End::NoTlsClose,
         "<failed: ftp:error:7:0,The data connection broke: ", true},
        {"half a TLS record, then silence", true, End::HalfRecord,
         "<failed: ftp:error:7:0,The data connection timed out", true},
    };
    for (const Case& c : cases) {
        if (c.tlsOnly && !tls())
            continue;
        SCOPED_TRACE(c.name);
        ScriptedDataPort data(serverTls());
        const bool withTls = tls();
        auto send = [&, c, withTls] {
            if (!data.accept(withTls))
                return;
            switch (c.end) {
            case End::Whole:
                data.send(kBody);
                data.closeNotify();
                data.close();
                break;
            case End::Short:
                data.send(kBody.substr(0, kBody.size() / 2));
                data.closeNotify();
                data.close();
                break;
            case End::Reset:
                data.send(kBody.substr(0, 1000));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                data.close(true);
                break;
            case End::Stall:
                data.send(kBody.substr(0, 1000));
                std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDataMs));
                data.close();
                break;
            case End::NoTlsClose:
                data.send(kBody);
                data.close();
                break;
            case End::HalfRecord:
                data.send(kBody.substr(0, 1000));
                data.sendRaw(std::string("\x17\x03\x03\x01\x00", 5) + std::string(40, 'z'));
                std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDataMs));
                data.close();
                break;
            }
        };
        std::vector<ScriptStep> steps = beforeRetr(data);
        const std::string opening = "150 Opening BINARY mode data connection for f" +
                                    (c.end == End::NoTlsClose ? std::string() : sizeText) + "\r\n";
        if (c.replyFirst) {
            ScriptStep retr{true, {opening, "226 Transfer complete\r\n"}, false};
            retr.after = send;
            steps.push_back(retr);
        } else {
            ScriptStep retr{true, {opening}, false};
            retr.after = send;
            steps.push_back(retr);
            steps.push_back(then("226 Transfer complete\r\n"));
        }
        steps.push_back(reply("200 NOOP ok\r\n"));
        ScriptedFtpServer server(loggedIn(steps), serverTls());
        auto s = start(server);
        ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
        QElapsedTimer clock;
        clock.start();
        const std::string got = download(*s);
        if (c.expected == kBody) {
            EXPECT_EQ(got.size(), kBody.size());
            EXPECT_TRUE(got == kBody);
        } else {
            EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
            EXPECT_LT(clock.elapsed(), 3 * kDataMs + 1500) << "ends within the data timer";
        }
        s->log.clear();
        ASSERT_TRUE(s->connection->KeepAlive());
        EXPECT_EQ(s->outcome(OperationCode::KeepAlive), "ftp:end:14:0");
    }
}

TEST_P(ScriptedTransferTest, ALone226AnsweringAborLeavesTheConnectionUsable) {
    // The transfer had ended (its 226 came) when ABOR went out; the server
    // answers ABOR with one 226. Taken for the transfer's reply, it made
    // the client swallow the NOOP's answer.
    ScriptedDataPort data(serverTls());
    const bool withTls = tls();
    std::vector<ScriptStep> steps = beforeRetr(data);
    ScriptStep retr{true, {"150 Opening BINARY mode data connection for f\r\n"}, false};
    retr.after = [&, withTls] {
        if (data.accept(withTls))
            data.send("abc");
    };
    steps.push_back(retr);
    steps.push_back(then("226 Transfer complete\r\n"));
    steps.push_back(reply("226 ABOR command successful\r\n"));
    steps.push_back(reply("200 NOOP ok\r\n"));
    steps.push_back(reply("200 NOOP ok again\r\n"));
    ScriptedFtpServer server(loggedIn(steps), serverTls());
    auto s = start(server);
    ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
    CFTPConnection& c = *s->connection;
    ASSERT_TRUE(c.OpenRead("/f", 0));
    ASSERT_TRUE(s->waitFor("ftp:line:0:226 Transfer complete"));
    c.Abort();
    EXPECT_TRUE(s->has("ftp:line:1:ABOR"));
    c.CloseTransfer();
    for (int round = 0; round < 2; ++round) {
        s->log.clear();
        ASSERT_TRUE(c.KeepAlive());
        EXPECT_EQ(s->outcome(OperationCode::KeepAlive), "ftp:end:14:0");
    }
}

TEST_P(ScriptedTransferTest, LateRepliesAfterAFailedDataConnection) {
    // The data connection is refused; the server's 425 for RETR came late
    // and was taken as the answer to the next command.
    int closedPort;
    {
        ScriptedDataPort gone;
        closedPort = gone.port;
    }
    std::vector<ScriptStep> steps = {reply("200 Type set\r\n")};
    if (tls()) {
        steps.push_back(reply("200 PBSZ=0\r\n"));
        steps.push_back(reply("200 Protection set\r\n"));
    }
    steps.push_back(reply("227 Entering Passive Mode (127,0,0,1," +
                          std::to_string(closedPort >> 8) + "," + std::to_string(closedPort & 255) +
                          ")\r\n"));
    ScriptStep retr = reply("425 Can't open data connection\r\n");
    retr.action = [](const std::vector<std::string>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    steps.push_back(retr);
    steps.push_back(reply("200 NOOP ok\r\n"));
    ScriptedFtpServer server(loggedIn(steps), serverTls());
    auto s = start(server);
    ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
    EXPECT_EQ(download(*s).rfind("<failed: ftp:error:7:", 0), 0u);
    s->log.clear();
    ASSERT_TRUE(s->connection->KeepAlive());
    EXPECT_EQ(s->outcome(OperationCode::KeepAlive), "ftp:end:14:0");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ScriptedTransferTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

class ScriptedTlsControlTest : public ScriptedTransferTest {};

TEST_P(ScriptedTlsControlTest, AFatalTlsErrorOnTheControlConnectionEndsTheOperation) {
    // The failed read left the record unread: the readable handle fired
    // for ever and the operation never ended.
    ScriptStep garbage{
        true, {std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'g')}, false};
    garbage.raw = true;
    ScriptedFtpServer server(loggedIn({garbage}), serverTls());
    auto s = start(server);
    ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s->connection->KeepAlive());
    EXPECT_EQ(s->outcome(OperationCode::KeepAlive, 3000).rfind("ftp:error:14:", 0), 0u);
    EXPECT_FALSE(s->connection->isConnected());
}

TEST_P(ScriptedTlsControlTest, ATrickledHandshakeFailsWithinItsDeadline) {
    // One byte at a time kept each read within its limit and the handshake
    // went on for minutes.
    ScriptStep auth = reply("234 Go ahead\r\n");
    ScriptStep trickle{false, {std::string("\x16\x03\x03\x40\x00", 5)}, false};
    for (int i = 0; i < 40; ++i)
        trickle.chunks.push_back(std::string(1, '\x01'));
    trickle.raw = true;
    ScriptedFtpServer server({greet("220 Ready\r\n"), auth, trickle}, serverTls());
    auto s = start(server);
    QElapsedTimer clock;
    clock.start();
    const std::string outcome = s->connectAndLogin();
    EXPECT_EQ(outcome.rfind("ftp:error:4:0,TLS handshake failed: ", 0), 0u) << outcome;
    EXPECT_LT(clock.elapsed(), kDataMs + 1500);
}

INSTANTIATE_TEST_SUITE_P(Tls, ScriptedTlsControlTest, ::testing::Values(true),
                         [](const auto&) { return "Tls"; });

} // namespace
} // namespace tarn
