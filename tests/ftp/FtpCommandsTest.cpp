// File commands and the client-side current directory, against a scripted
// server that logs the client in and then answers each command in turn.

#include "tests/ftp/FtpSession.h"
#include "tests/support/ScriptedFtpServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace tarn {
namespace {

using test::FtpSession;
using test::greet;
using test::reply;
using test::replyInPieces;
using test::ScriptedFtpServer;
using test::ScriptStep;

// Logged in with "/" as the working directory, then the given replies.
std::vector<ScriptStep> loggedIn(std::vector<ScriptStep> then) {
    // The 230 comes straight after USER, so the client has no reason to send a password, and the
    // 257 answers PWD. FEAT needs no step here: LoginConversation shows the client sending it, yet
    // the scripted server does not count it among the lines it received.
    std::vector<ScriptStep> s = {greet("220 Ready\r\n"), reply("230 In\r\n"),
                                 reply("257 \"/\"\r\n")};
    // Replies are matched to commands by order alone, so the first of these answers the first
    // command after PWD.
    s.insert(s.end(), then.begin(), then.end());
    return s;
}

// The operation code of an event line "ftp:end:12:0".
OperationCode opOf(const std::string& event) {
    // Index 4 is just past "ftp:", so the search finds the colon that ends the event word. In
    // "ftp:end:12:0" that is index 7, which makes a 8; in "ftp:error:11:550,..." it is 9, which
    // makes a 10.
    const std::size_t a = event.find(':', 4) + 1;
    // The code runs up to the next colon: for "ftp:end:12:0" that is index 10, so two characters
    // are taken and "12" becomes 12. A string without a number there makes std::stoi throw, which
    // fails the test.
    return static_cast<OperationCode>(std::stoi(event.substr(a, event.find(':', a) - a)));
}

// No password is set, which fits loggedIn, whose 230 follows USER directly.
std::map<std::string, std::string> profileFor(const ScriptedFtpServer& server) {
    return {{"server", "127.0.0.1"}, {"port", std::to_string(server.port)}, {"user", "bob"}};
}

// Each case gets its own server and session, logs in, sets the directory, makes one call, then
// compares the final event and the commands sent. A case therefore cannot inherit a directory or
// an unread reply from the one before.
TEST(FtpCommandsTest, CommandsCarryFullPathsAndFollowTheirReplies) {
    struct Case {
        const char* name;
        // Given with and without a trailing slash, to show that joining it to a name yields
        // exactly one slash either way.
        std::string directory;
        // The loop ignores the returned bool; the event that ends the operation decides the case.
        std::function<bool(CFTPConnection&)> call;
        // What the server answers after the login, one step per command it is expected to get.
        std::vector<ScriptStep> replies;
        // Taken from the client's log, not from the server, which is why a password appears here
        // as its mask.
        std::vector<std::string> sent;
        // Either "ftp:end:<operation>:0" or "ftp:error:<operation>:<code>,<text>". The code is the
        // server's reply code, or 0 when the client itself refused the command.
        std::string outcome;
    };
    // Paths are resolved before they are sent: "sub/../x" in "/pub/" goes out as "MKD /pub/x". A
    // rename takes two commands, and RNTO may follow only a 350; after a 550 to RNFR the expected
    // list ends there. The custom "pass hunter2" is logged with its verb in capitals and its
    // argument masked.
    const Case cases[] = {
        {"delete",
         "/pub",
         [](CFTPConnection& c) { return c.DeleteFile("a.txt"); },
         {reply("250 Deleted\r\n")},
         {"DELE /pub/a.txt"},
         "ftp:end:12:0"},
        {"delete at the root",
         "/",
         [](CFTPConnection& c) { return c.DeleteFile("a.txt"); },
         {reply("250 Deleted\r\n")},
         {"DELE /a.txt"},
         "ftp:end:12:0"},
        {"make directory",
         "/pub/",
         [](CFTPConnection& c) { return c.MakeDirectory("new"); },
         {reply("257 Created\r\n")},
         {"MKD /pub/new"},
         "ftp:end:10:0"},
        {"make directory, canonical",
         "/pub/",
         [](CFTPConnection& c) { return c.MakeDirectory("sub/../x"); },
         {reply("257 Created\r\n")},
         {"MKD /pub/x"},
         "ftp:end:10:0"},
        {"remove directory refused",
         "/pub",
         [](CFTPConnection& c) { return c.RemoveDirectory("old"); },
         {reply("550 Not empty\r\n")},
         {"RMD /pub/old"},
         "ftp:error:11:550,550 Not empty"},
        {"chmod",
         "/pub",
         [](CFTPConnection& c) { return c.Chmod("644", "a.txt"); },
         {reply("200 OK\r\n")},
         {"SITE CHMOD 644 /pub/a.txt"},
         "ftp:end:17:0"},
        {"rename",
         "/pub",
         [](CFTPConnection& c) { return c.Rename("a", "b"); },
         {reply("350 Ready\r\n"), reply("250 Renamed\r\n")},
         {"RNFR /pub/a", "RNTO /pub/b"},
         "ftp:end:15:0"},
        {"rename refused",
         "/pub",
         [](CFTPConnection& c) { return c.Rename("a", "b"); },
         {reply("550 No such file\r\n")},
         {"RNFR /pub/a"},
         "ftp:error:15:550,550 No such file"},
        {"keep-alive",
         "/",
         [](CFTPConnection& c) { return c.KeepAlive(); },
         {reply("200 NOOP ok\r\n")},
         {"NOOP"},
         "ftp:end:14:0"},
        {"keep-alive refused",
         "/",
         [](CFTPConnection& c) { return c.KeepAlive(); },
         {reply("421 Timeout\r\n")},
         {"NOOP"},
         "ftp:error:14:421,421 Timeout"},
        {"custom command, password masked",
         "/",
         [](CFTPConnection& c) { return c.CustomCommand("pass hunter2"); },
         {reply("202 Already in\r\n")},
         {"PASS *********"},
         "ftp:end:18:0"},
        {"custom command with a line break is not sent",
         "/",
         [](CFTPConnection& c) { return c.CustomCommand("NOOP\r\nDELE x"); },
         {},
         {},
         std::string("ftp:error:18:0,") + ftptext::kBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the session, so it is destroyed after it and outlives the client's
        // connection.
        ScriptedFtpServer server(loggedIn(c.replies));
        FtpSession s(profileFor(server));
        ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
        // This changes client state only and sends no command, so the script needs no reply for
        // it.
        s.connection->ChangeDirectory(c.directory);
        // Drops the login's events, which leaves the lines of the tested call alone for sentLines.
        s.log.clear();
        c.call(*s.connection);
        // The operation to look for is read from the expected event, so the two cannot disagree
        // within a row.
        EXPECT_EQ(s.outcome(opOf(c.outcome)), c.outcome);
        EXPECT_EQ(s.sentLines(), c.sent);
    }
}

// No server runs here and the session never connects: the refusals must come from the names alone.
TEST(FtpCommandsTest, DirectoryNamesThatAreNoDirectoryAreRefusedAtOnce) {
    FtpSession s({{"server", "127.0.0.1"}, {"user", "bob"}});
    // After resolving, none of these names a new entry below the current directory.
    for (const char* name : {"", ".", "..", "/"}) {
        EXPECT_FALSE(s.connection->MakeDirectory(name)) << name;
        EXPECT_FALSE(s.connection->RemoveDirectory(name)) << name;
    }
    // The whole log is checked, so these refusals leave neither a begin event nor an error event
    // behind.
    EXPECT_TRUE(s.log.empty());
    // An unsupported operation is refused differently from a bad name: the call returns false as
    // well, but it also logs an error with code 500.
    EXPECT_FALSE(s.connection->SetFileTime("/a", 0));
    EXPECT_EQ(s.log.back(), "ftp:error:16:500,Operation not supported");
}

TEST(FtpCommandsTest, ChangeDirectoryIsLocal) {
    struct Step {
        // An empty from stands for a session whose directory was never set, not for a path to pass
        // on.
        std::string from, path, to;
        // The default lets the rows that succeed leave it out; the last row alone sets it to
        // false.
        bool ok = true;
    };
    // ".." at the root stays at the root, an absolute path replaces the directory, and
    // "a/./b/../c" below "/pub/" loses "." and the pair "b/.." to become "/pub/a/c".
    const Step steps[] = {
        {"/pub/src", "..", "/pub"},
        {"/", "..", "/"},
        {"/pub", "/etc", "/etc"},
        {"/pub", "docs", "/pub/docs"},
        {"/pub/", "a/./b/../c", "/pub/a/c"},
        {"", "..", "", false},
    };
    // One session serves all the rows. That works because each row first moves to an absolute
    // directory, so the previous result has no influence.
    FtpSession s({{"server", "127.0.0.1"}, {"user", "bob"}});
    for (const Step& st : steps) {
        SCOPED_TRACE(st.from + " + " + st.path);
        // For the row with an empty from this merely parks the shared session at "/"; its real
        // check runs on the fresh session below.
        ASSERT_TRUE(s.connection->ChangeDirectory(st.from.empty() ? "/" : st.from));
        if (st.from.empty()) {
            // Only a directory that was never set is empty.
            FtpSession fresh({{"server", "127.0.0.1"}, {"user", "bob"}});
            // With no directory set, ".." has nothing to start from and is refused, unlike ".." at
            // "/".
            EXPECT_FALSE(fresh.connection->ChangeDirectory(".."));
            // The refusal must not leave an operation open, since a running operation makes the
            // next one be refused as busy.
            EXPECT_EQ(fresh.connection->operationState(), OperationCode::Idle);
            continue;
        }
        EXPECT_EQ(s.connection->ChangeDirectory(st.path), st.ok);
        EXPECT_EQ(s.connection->currentDirectory(), st.to);
    }
    // Covers every step made on the shared session, as its log is not cleared in between.
    EXPECT_TRUE(s.sentLines().empty()) << "no CWD is ever sent";
}

// The first step takes the DELE and answers nothing. The second waits for the NOOP and then sends
// both replies in command order. A client that forgot the owed reply would read the 550 as the
// answer to NOOP and end with an error for operation 14.
TEST(FtpCommandsTest, AbortSkipsTheReplyStillOwed) {
    // The reply to the cancelled DELE arrives late; the next command must
    // not take it for its own.
    ScriptedFtpServer server(loggedIn({
        {true, {}, false},
        replyInPieces({"550 Late reply to DELE\r\n", "200 NOOP ok\r\n"}),
    }));
    FtpSession s(profileFor(server));
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s.connection->DeleteFile("x"));
    // The abort has to come after the command went out; before that the server would owe no reply
    // and the test would prove nothing.
    ASSERT_TRUE(s.waitFor("ftp:line:1:DELE"));
    s.connection->Abort();
    EXPECT_TRUE(s.has("ftp:cancel:12"));
    // Accepted right after the abort and sent over the same connection, whose script carries on
    // with the next step.
    ASSERT_TRUE(s.connection->KeepAlive());
    // Code 0 at the end shows that the 550 was skipped and the 200 was taken as the reply to NOOP.
    EXPECT_EQ(s.outcome(OperationCode::KeepAlive), "ftp:end:14:0");
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// A one-shot data server on 127.0.0.1: accepts one connection, sends text
// and closes. Records the address the client came from.
class DataServer {
public:
    // Once this returns the socket is listening and port is known, so pasv can be called at once
    // and a client may connect before the thread reaches accept.
    explicit DataServer(std::string text) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so sin_port is 0 and bind picks a free port; tests running side by side do not
        // collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 1);
        // getsockname reads the buffer size from len and fills in the port that bind chose.
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // Stored in host byte order, and before the thread starts.
        port = ntohs(a.sin_port);
        // The thread keeps its own copy of text but uses the object through this, so it must be
        // joined before the members go away.
        thread_ = std::thread([this, text] {
            pollfd p{fd_, POLLIN, 0};
            // After five seconds without a client the thread gives up, which keeps the join in the
            // destructor from hanging when a test fails early.
            if (::poll(&p, 1, 5000) <= 0)
                return;
            const int c = ::accept(fd_, nullptr, nullptr);
            ::send(c, text.data(), text.size(), MSG_NOSIGNAL);
            ::close(c);
            accepted = true;
        });
    }
    // Joining comes first because the thread still polls and accepts on fd_. If no client
    // connected, this can wait until the poll times out.
    ~DataServer() {
        thread_.join();
        ::close(fd_);
    }
    // The address is given with commas and copied as it stands, so a test may name a host where
    // nothing listens. The port is split into high and low byte: 5001 becomes "19,137", as 19 *
    // 256 + 137 = 5001.
    std::string pasv(const char* address) const {
        return std::string("227 Entering Passive Mode (") + address + "," +
               std::to_string(port >> 8) + "," + std::to_string(port & 255) + ").\r\n";
    }

    std::uint16_t port = 0;
    // Set by the server thread and read by the test, hence atomic.
    std::atomic<bool> accepted{false};

private:
    int fd_ = -1;
    std::thread thread_;
};

// The 227 carries the real port but a foreign address. The listing can arrive only if the client
// takes the port and keeps the address of its control connection.
TEST(FtpPassiveTest, DataGoesToTheControlPeerWhateverThe227Names) {
    // A hostile or confused server names another host; the client must
    // not connect there.
    DataServer data("-rw-r--r-- 1 u g 42 Jan 10 2004 a.txt\r\n");
    // The 227 answers PASV. The 150 and 226 come from one step that does not watch the data
    // connection, so the 226 may reach the client before it has read the listing.
    ScriptedFtpServer server(loggedIn({
        reply(data.pasv("10,255,0,99")),
        replyInPieces({"150 Here it comes\r\n", "226 Done\r\n"}),
    }));
    FtpSession s(profileFor(server));
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s.connection->List("/pub"));
    EXPECT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
    EXPECT_TRUE(data.accepted);
    EXPECT_EQ(server.received().back(), "LIST /pub");
    Listing listing;
    ASSERT_TRUE(s.connection->GetListing(listing));
    ASSERT_EQ(listing.size(), 2u); // ".." and a.txt
    // Entries are ordered by index and ".." sorts before the files, so the last one is a.txt.
    EXPECT_EQ(listing.rbegin()->second.name, "a.txt");
    EXPECT_EQ(listing.rbegin()->second.size, 42);
}

// The replies have five numbers instead of six, no parentheses, and 999 where a byte must fit. No
// data server exists, and the operation must end with an error of code 0 rather than connect on a
// guess.
TEST(FtpPassiveTest, CorruptPassiveReplies) {
    for (const char* bad : {"227 Entering Passive Mode (127,0,0,1,19).\r\n",
                            "227 Entering Passive Mode 127,0,0,1,19,137\r\n",
                            "227 Entering Passive Mode (127,0,0,1,999,137).\r\n"}) {
        SCOPED_TRACE(bad);
        ScriptedFtpServer server(loggedIn({reply(bad)}));
        FtpSession s(profileFor(server));
        ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
        ASSERT_TRUE(s.connection->List("/"));
        EXPECT_EQ(s.outcome(OperationCode::List),
                  std::string("ftp:error:6:0,") + ftptext::kPassiveCorrupted);
    }
}

// The 504 answers the TYPE command that precedes a download. The script ends there, so the client
// has to stop at the refusal instead of going on to RETR.
TEST(FtpPassiveTest, RefusedTypeFailsTheTransfer) {
    // Ending without an error would report a download that never happened.
    ScriptedFtpServer server(loggedIn({reply("504 Type not implemented\r\n")}));
    FtpSession s(profileFor(server));
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    // True means just that the download was started; the refusal arrives later as an event.
    ASSERT_TRUE(s.connection->OpenRead("/a.bin", 0));
    EXPECT_EQ(s.outcome(OperationCode::Download), "ftp:error:7:504,504 Type not implemented");
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// Connects from source to 127.0.0.1:port, sends text and closes.
void sendFrom(const char* source, std::uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The same structure is reused for the destination, so address and port are both replaced
    // after the bind.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A refused connection is no error here. MSG_NOSIGNAL matters because the client may close an
    // unwanted connection before the text is written, which could otherwise raise SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(fd);
}

// In active mode the client listens and the server connects. If the first, foreign connection were
// accepted, planted.txt would show up; if it used up the listener, real.txt would be missing.
TEST(FtpActiveTest, DataConnectionsFromOtherHostsAreRefused) {
    ScriptStep list = replyInPieces({"150 Opening\r\n", "226 Done\r\n"});
    // Runs when LIST has come in, so the last line is LIST and the one before it is PORT.
    list.action = [](const std::vector<std::string>& lines) {
        unsigned h[4], p[2];
        // Without a well-formed PORT no data connection is made, and the expectations on the
        // listing then fail.
        if (lines.size() < 2 ||
            std::sscanf(lines[lines.size() - 2].c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1],
                        &h[2], &h[3], &p[0], &p[1]) != 6)
            return;
        // The reverse of the split in PORT: 19 and 137 give 19 * 256 + 137 = 5001. The four
        // address numbers are read just to match the format.
        const auto port = static_cast<std::uint16_t>(p[0] * 256 + p[1]);
        // Someone else first, then the server itself.
        sendFrom("127.0.0.2", port, "-rw-r--r-- 1 u g 1 Jan 10 2004 planted.txt\r\n");
        sendFrom("127.0.0.1", port, "-rw-r--r-- 1 u g 1 Jan 10 2004 real.txt\r\n");
    };
    ScriptedFtpServer server(loggedIn({reply("200 PORT ok\r\n"), list}));
    auto settings = profileFor(server);
    // Turns passive mode off, which makes the client send PORT instead of PASV.
    settings["connect.passive"] = "0";
    FtpSession s(settings);
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s.connection->List("/"));
    EXPECT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
    Listing listing;
    s.connection->GetListing(listing);
    std::vector<std::string> names;
    for (const auto& [index, e] : listing)
        names.push_back(e.name);
    // An exact match: the foreign entry is absent, and a listing of "/" has no ".." entry either,
    // unlike the one of "/pub".
    EXPECT_EQ(names, std::vector<std::string>{"real.txt"});
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// Script and data server can each serve a single listing, so a second trip to the server could not
// succeed.
TEST(FtpPassiveTest, CachedListingSendsNothing) {
    DataServer data("-rw-r--r-- 1 u g 7 Jan 10 2004 cached.txt\r\n");
    ScriptedFtpServer server(loggedIn({
        reply(data.pasv("127,0,0,1")),
        replyInPieces({"150 Here it comes\r\n", "226 Done\r\n"}),
    }));
    FtpSession s(profileFor(server));
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    // Switched on before the first List, whose result the second one is to reuse.
    s.connection->SetUseCache(true);
    ASSERT_TRUE(s.connection->List("/pub"));
    ASSERT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
    // Without this, the end event and commands of the first List would be taken for those of the
    // second.
    s.log.clear();
    ASSERT_TRUE(s.connection->List("/pub"));
    // A listing from the cache still reports its end like one from the server, so callers need no
    // special case.
    EXPECT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
    EXPECT_TRUE(s.sentLines().empty());
    Listing listing;
    ASSERT_TRUE(s.connection->GetListing(listing));
    EXPECT_EQ(listing.rbegin()->second.name, "cached.txt");
}

} // namespace
} // namespace tarn
