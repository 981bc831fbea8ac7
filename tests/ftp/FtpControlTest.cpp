// The control channel against a scripted server: login conversations,
// proxy login forms, and replies a real server would not send.

#include "tests/ftp/FtpSession.h"
#include "tests/support/ScriptedFtpServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tarn {
namespace {

using test::FtpSession;
using test::greet;
using test::hangUp;
using test::reply;
using test::replyInPieces;
using test::ScriptedFtpServer;
using Lines = std::vector<std::string>;

// The usual profile for a password login straight to the scripted server. Entries in more replace
// defaults of the same name, so a case states just what differs.
std::map<std::string, std::string> direct(std::uint16_t port,
                                          std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> s = {{"server", "127.0.0.1"},
                                            {"port", std::to_string(port)},
                                            {"user", "bob"},
                                            {"password", "secret"},
                                            {"connect_type", "1"}};
    for (auto& [k, v] : more)
        s[k] = v;
    return s;
}

// A reply that opens with "220-" runs on until a line with "220 " and a space. USER must therefore
// wait for "220 Ready", although earlier pieces already hold a complete line starting with 220.
TEST(FtpControlTest, LoginConversation) {
    // The greeting comes split in the middle of a line and of a multi-line
    // reply; "120" before it is only a promise.
    ScriptedFtpServer server({
        {false, {"120 wait\r\n220-Wel", "come\r\n220-more\r\n", "220 Ready\r\n"}, false},
        reply("331 Password required\r\n"),
        reply("230 Logged in\r\n"),
        reply("257 \"/home/bob\" is the current directory\r\n"),
    });
    FtpSession s(direct(server.port));
    EXPECT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    // FEAT is missing here but present in the client's log below: the scripted server answers it
    // outside the script and does not record it.
    EXPECT_EQ(server.received(), (Lines{"USER bob", "PASS secret", "PWD"}));
    EXPECT_EQ(s.sentLines(), (Lines{"USER bob", "PASS *********", "FEAT", "PWD"}))
        << "the log never shows the password";
    // The path is taken from between the quotes of the 257 reply; the words after it are ignored.
    EXPECT_EQ(s.connection->currentDirectory(), "/home/bob");
    EXPECT_TRUE(s.connection->isLoggedIn());
    EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "ftp:end:2:0"), 1)
        << "one end event for the connect, after the whole greeting";

    // Connected already: true at once, nothing sent, no events.
    const std::size_t events = s.log.size();
    EXPECT_TRUE(s.connection->Connect());
    EXPECT_TRUE(s.connection->Login());
    EXPECT_EQ(s.log.size(), events);
}

// Passwords of 1 and 40 characters must give the same nine asterisks, so the log does not reveal
// the length.
TEST(FtpControlTest, PasswordIsLoggedAsTheSameMaskWhateverItsLength) {
    for (const std::string& password : {std::string("x"), std::string(40, 'p')}) {
        SCOPED_TRACE(password.size());
        ScriptedFtpServer server({
            {false, {"220 Ready\r\n"}, false},
            reply("331 Password required\r\n"),
            reply("230 Logged in\r\n"),
            reply("257 \"/\" is the current directory\r\n"),
        });
        FtpSession s(direct(server.port, {{"password", password}}));
        EXPECT_EQ(s.connectAndLogin(), "ftp:end:4:0");
        // Index 1 is the line after USER. The server gets the real password; only the log is
        // masked.
        EXPECT_EQ(server.received().at(1), "PASS " + password);
        EXPECT_EQ(s.sentLines().at(1), "PASS *********");
    }
}

// Each case gives the whole conversation from the greeting on, and the exact commands the server
// may have seen when the login fails.
TEST(FtpControlTest, LoginFailures) {
    struct Case {
        const char* name;
        std::vector<test::ScriptStep> script;
        // Laid over the profile made by direct, replacing entries of the same name.
        std::map<std::string, std::string> more;
        std::string outcome;
        // Compared as a whole, so a command sent after the failure also fails the case.
        Lines received;
    };
    // A refused greeting ends the connect, operation 2, while later failures end the login,
    // operation 4. The code is the server's own where a reply caused the failure, and 0 for a
    // hang-up, a malformed reply or a refused argument. The reply with a NUL is built with an
    // explicit length because a plain C string would stop at that byte. The 20000 characters
    // without a line end must be cut off, not collected while waiting for more.
    const Case cases[] = {
        {"password refused",
         {greet("220 Ready\r\n"), reply("331 Password\r\n"), reply("530 Login incorrect\r\n")},
         {},
         "ftp:error:4:530,Server rejected the authentication",
         {"USER bob", "PASS secret"}},
        {"account asked for, then refused",
         {greet("220 Ready\r\n"), reply("331 Password\r\n"), reply("332 Account\r\n"),
          reply("530 No\r\n")},
         {{"account", "acc1"}},
         "ftp:error:4:530,Server rejected the authentication",
         {"USER bob", "PASS secret", "ACCT acc1"}},
        {"greeting refused",
         {greet("421 Too many users\r\n")},
         {},
         "ftp:error:2:421,421 Too many users",
         {}},
        {"server hangs up during the login",
         {greet("220 Ready\r\n"), hangUp()},
         {},
         "ftp:error:4:0,Disconnected",
         {"USER bob"}},
        {"a line break in the user name is never sent",
         {greet("220 Ready\r\n")},
         {{"user", "bob\r\nDELE important"}},
         std::string("ftp:error:4:0,") + ftptext::kBadArgument,
         {}},
        {"AUTH TLS refused: no user name or password in the clear",
         {greet("220 Ready\r\n"), reply("500 AUTH not understood\r\n")},
         {{"connect_type", "2"}},
         std::string("ftp:error:4:500,") + ftptext::kTlsRefused,
         {"AUTH TLS"}},
        {"NUL in a reply",
         {greet("220 Ready\r\n"), reply(std::string("331 Pass\0word\r\n", 16))},
         {},
         "ftp:error:4:0,Invalid reply from server: NUL byte in a reply",
         {"USER bob"}},
        {"a reply line without end",
         {greet("220 Ready\r\n"), reply("331 " + std::string(20000, 'x'))},
         {},
         "ftp:error:4:0,Invalid reply from server: Reply line too long",
         {"USER bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer server(c.script);
        FtpSession s(direct(server.port, c.more));
        EXPECT_EQ(s.connectAndLogin(), c.outcome);
        // A refused command is the caller's fault, not the server's: the
        // connection stays up for the next try.
        const bool refusedLocally = c.outcome.find(ftptext::kBadArgument) != std::string::npos;
        // Checks both directions: connected after a locally refused argument, disconnected after
        // the failures that came from the server.
        EXPECT_EQ(s.connection->isConnected(), refusedLocally);
        // The condition is never true, so events are handled for the full 100 ms. A command
        // wrongly sent after the failure gets time to reach the server before its lines are
        // compared.
        test::processEventsUntil([] { return false; }, 100);
        EXPECT_EQ(server.received(), c.received);
    }
}

TEST(FtpControlTest, ProxyLoginForms) {
    struct Case {
        const char* name;
        // Passed on as connect.proxy_protocol.
        int form;
        // The port of the real server, not of the proxy. In these forms 21 is left out of the
        // command, while 2121 is appended as ":2121".
        int port;
        Lines received;
    };
    const Case cases[] = {
        {"User", 0, 21, {"USER bob", "PASS secret", "PWD"}},
        {"User@Server", 1, 21, {"USER bob@ftp.example.org", "PASS secret", "PWD"}},
        {"User@Server:port", 1, 2121, {"USER bob@ftp.example.org:2121", "PASS secret", "PWD"}},
        {"ProxyUser@Server User",
         2,
         2121,
         {"USER puser@ftp.example.org:2121 bob", "PASS secret", "PWD"}},
        {"ProxyUser@User@Server", 3, 21, {"USER puser@bob@ftp.example.org", "PASS secret", "PWD"}},
        {"OPEN", 4, 2121, {"OPEN ftp.example.org:2121", "USER bob", "PASS secret", "PWD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<test::ScriptStep> script = {greet("220 Proxy ready\r\n")};
        // OPEN is one more command before USER and needs its own reply. Without it the 331 would
        // answer OPEN and each later reply would be off by one.
        if (c.form == 4)
            script.push_back(reply("220 Connected to ftp.example.org\r\n"));
        script.push_back(reply("331 Password\r\n"));
        script.push_back(reply("230 In\r\n"));
        script.push_back(reply("257 \"/\"\r\n"));
        ScriptedFtpServer proxy(script);
        FtpSession s({{"server", "ftp.example.org"},
                      {"port", std::to_string(c.port)},
                      {"user", "bob"},
                      {"password", "secret"},
                      {"connect.method", "1"},
                      {"connect.proxy_address", "127.0.0.1"},
                      {"connect.proxy_port", std::to_string(proxy.port)},
                      {"connect.proxy_user", "puser"},
                      {"connect.proxy_protocol", std::to_string(c.form)}});
        EXPECT_EQ(s.connectAndLogin(), "ftp:end:4:0");
        EXPECT_EQ(proxy.received(), c.received);
    }
}

// Nothing connects here; LoadSettings alone turns the profile's strings into usable values.
TEST(FtpControlTest, SettingsAreNormalised) {
    FtpSession s({{"server", "h"},
                  {"user", "u"},
                  {"connect.method", "2"},
                  {"connect.proxy_address", ""},
                  {"connect.port_range", "1"},
                  {"connect.port_from", "6000"},
                  {"connect.port_to", "5000"},
                  {"connect.enable_retries", "1"},
                  {"connect.retries_count", "0x3"}});
    EXPECT_TRUE(s.connection->LoadSettings());
    const FtpSettings st = s.connection->settings();
    EXPECT_EQ(st.method, ProxyMethod::Direct) << "a proxy without address is no proxy";
    EXPECT_TRUE(st.port_range);
    // The ends were given as 6000 and 5000 and come back in ascending order.
    EXPECT_EQ(st.port_from, 5000);
    EXPECT_EQ(st.port_to, 6000);
    // Neither the port nor the connection type was set, so these two are defaults.
    EXPECT_EQ(st.port, 21);
    EXPECT_EQ(st.connect_type, 1);
    // "0x3" is read as hexadecimal; a purely decimal reading would stop at the x and give 0.
    EXPECT_EQ(s.connection->retryCount(), 3);

    FtpSession half(
        {{"server", "h"}, {"user", "u"}, {"connect.port_range", "1"}, {"connect.port_to", "5000"}});
    EXPECT_TRUE(half.connection->LoadSettings());
    EXPECT_FALSE(half.connection->settings().port_range) << "a range needs both ends";
    // A server without a user name is not enough for the settings to load.
    FtpSession noUser(std::map<std::string, std::string>{{"server", "h"}});
    EXPECT_FALSE(noUser.connection->LoadSettings());
}

TEST(FtpControlTest, OneOperationAtATime) {
    // A server that never greets keeps the connect running. This thread
    // handles the connection's events: a second operation is refused at once
    // and in words (it used to wait out the gate with the events stalled, then
    // fail silently). A worker thread without an event loop waits for the
    // gate and passes it once the connect is aborted.
    ScriptedFtpServer server({hangUp()});
    FtpSession s(direct(server.port));
    // True means that the connect has begun; it stays unfinished because no greeting comes.
    ASSERT_TRUE(s.connection->Connect());
    ASSERT_TRUE(s.waitFor("ftp:begin:2"));
    // Waits until the socket is up while the greeting is still owed, so the next call meets a
    // running operation and not a missing connection.
    test::processEventsUntil([&] { return s.connection->isConnected(); });
    EXPECT_FALSE(s.connection->CustomCommand("NOOP"));
    EXPECT_TRUE(s.has(std::string("ftp:error:18:0,") + ftptext::kBusy));
    // The refused NOOP must not reach the log as sent; it would otherwise get mixed up with the
    // running connect.
    EXPECT_TRUE(s.sentLines().empty());

    // The log is written under the connection's lock and read here only
    // once the worker has ended.
    bool workerPassed = false;
    // workerPassed can be a plain bool because it is read after the join.
    std::thread worker([&] { workerPassed = s.connection->KeepAlive(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the worker reaches the gate
    // Ending the connect is what opens the gate. This thread then blocks in join without handling
    // events, so the worker has to get through without its help.
    s.connection->Abort();
    worker.join();
    EXPECT_TRUE(s.has("ftp:cancel:2"));
    EXPECT_TRUE(workerPassed);
    // The begin event shows that KeepAlive really started. How it ends is left open, as its
    // connection was just aborted.
    EXPECT_TRUE(s.has("ftp:begin:14"));
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

TEST(FtpControlTest, FactoryMakesFtpConnectionsForBothTypes) {
    // Has to happen before a profile is asked for a connection of either type.
    registerFtpConnections(Configuration::Instance());
    for (const char* type : {"1", "2"}) {
        SCOPED_TRACE(type);
        auto profile = makeRef<ServerConfiguration>();
        profile->Set("connect_type", type);
        Ref<CConnection> c = profile->CreateConnection();
        ASSERT_TRUE(c);
        // CreateConnection hands back the base class, so the cast is what proves the concrete
        // type.
        EXPECT_NE(dynamic_cast<CFTPConnection*>(c.get()), nullptr);
        EXPECT_TRUE(c->isRemote());
        EXPECT_TRUE(c->acceptsCustomCommands());
    }
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// The script ends at the 230. A PWD sent after it would get no answer, and its path would replace
// the directory set below.
TEST(FtpControlTest, ReloginKeepsTheCurrentDirectory) {
    ScriptedFtpServer server({
        test::greet("220 Ready\r\n"),
        test::reply("331 Password\r\n"),
        test::reply("230 In\r\n"),
    });
    test::FtpSession s({{"server", "127.0.0.1"},
                        {"port", std::to_string(server.port)},
                        {"user", "bob"},
                        {"password", "pw"}});
    // Set before there is a connection, which works because changing the directory is purely
    // local.
    ASSERT_TRUE(s.connection->ChangeDirectory("/work/dir"));
    // Connecting and logging in are separate here so that Relogin, not an ordinary Login, makes
    // the one login of the test.
    ASSERT_TRUE(s.connection->Connect());
    ASSERT_EQ(s.outcome(OperationCode::Connect), "ftp:end:2:0");
    ASSERT_TRUE(s.connection->Relogin());
    EXPECT_EQ(s.outcome(OperationCode::Login), "ftp:end:4:0");
    EXPECT_EQ(s.sentLines(), (std::vector<std::string>{"USER bob", "PASS *********", "FEAT"}))
        << "no PWD after a relogin";
    EXPECT_EQ(s.connection->currentDirectory(), "/work/dir");
}

// The top-level domain "invalid" is reserved and does not resolve, so the result does not depend
// on the network the test runs in.
TEST(FtpControlTest, AnUnknownHostEndsTheConnectWithAnError) {
    // The name is looked up away from this thread; the answer still ends
    // the operation, in words.
    FtpSession s({{"server", "no-such-host.invalid"}, {"port", "21"}, {"user", "bob"}});
    // The lookup is still open when this returns, so true says nothing yet about the host.
    ASSERT_TRUE(s.connection->Connect());
    EXPECT_EQ(s.outcome(OperationCode::Connect),
              "ftp:error:2:0,Host not found: no-such-host.invalid");
    EXPECT_FALSE(s.connection->isConnected());
}

} // namespace
} // namespace tarn
