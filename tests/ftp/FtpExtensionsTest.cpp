// The extensions a server offers in its answer to FEAT, against a scripted
// server: MLSD listings, OPTS UTF8, EPSV and its fallback to PASV, SIZE for
// the end of a download, MFMT or MDTM for SetFileTime.

#include "tests/ftp/FtpSession.h"
#include "tests/support/ScriptedFtpServer.h"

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

// Feature lines start with a space and stand between "211-" and "211 ". Their order differs from
// that of summary(), which also leaves PASV out.
constexpr char kAllFeatures[] = "211-Extensions supported:\r\n UTF8\r\n EPRT\r\n MDTM\r\n"
                                " SIZE\r\n MFMT\r\n MLST type*;size*;modify*;UNIX.mode*;\r\n"
                                " MLSD\r\n PASV\r\n EPSV\r\n211 End.\r\n";

// A step that writes at once, without waiting for a command.
ScriptStep then(std::string text) {
    return {false, {std::move(text)}, false};
}

// Logged in with "/" as the working directory; OPTS UTF8 is answered when
// the features list UTF8.
std::vector<ScriptStep> loggedIn(std::vector<ScriptStep> more, bool utf8 = true) {
    // Unlike a login without a password, this one needs a 331 step, because session sets a
    // password.
    std::vector<ScriptStep> s = {greet("220 Ready\r\n"), reply("331 Password\r\n"),
                                 reply("230 In\r\n")};
    // The client sends OPTS UTF8 ON just before PWD when the server listed UTF8. The flag must
    // agree with the features given to the server: a reply too many or too few would shift all
    // that follow.
    if (utf8)
        s.push_back(reply("200 Always in UTF8 mode.\r\n"));
    s.push_back(reply("257 \"/\"\r\n"));
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

// A listing command answered with 150, the data, its close, then 226.
std::vector<ScriptStep> listing(ScriptedDataPort& data, const std::string& text) {
    // The data goes out once the 150 is sent, and the 226 step runs after that, so the order on
    // the wire is fixed.
    ScriptStep opening = reply("150 Here it comes\r\n");
    // data is held by reference and must outlive the server that runs this; text is copied because
    // the caller passes a temporary.
    opening.after = [&data, text] {
        if (!data.accept())
            return;
        data.send(text);
        data.close();
    };
    return {opening, then("226 Done\r\n")};
}

std::unique_ptr<FtpSession> session(const ScriptedFtpServer& server) {
    auto s = std::make_unique<FtpSession>(
        std::map<std::string, std::string>{{"server", "127.0.0.1"},
                                           {"port", std::to_string(server.port)},
                                           {"user", "bob"},
                                           {"password", "pw"}});
    // Set explicitly so that a download asks for "TYPE I" whatever the file is called.
    s->connection->setTransferMode(TransferMode::Binary);
    return s;
}

std::vector<std::string> commandsAfterLogin(const ScriptedFtpServer& server) {
    std::vector<std::string> r = server.received();
    // PWD is the last command of the login. If it is missing, all lines are returned, so a failed
    // comparison shows how far the login got.
    const auto pwd = std::find(r.begin(), r.end(), "PWD");
    return pwd == r.end() ? r : std::vector<std::string>(pwd + 1, r.end());
}

// Covers the path from the feature list to the parsed entries: EPSV opens the data connection,
// MLSD fills it, and five lines yield two named entries, one line for the directory itself and two
// rejects.
TEST(FtpExtensions, MlsdOverEpsvGivesExactUtcTimesAndTheLogSaysWhatWasLeftOut) {
    // Declared before the server, whose script refers to it, so it is destroyed later.
    ScriptedDataPort data;
    // The 229 has to come first, as EPSV precedes MLSD. In the listing, the name starts after the
    // space that ends the facts, so "a b;c.txt" keeps its own space and semicolon.
    std::vector<ScriptStep> steps = {reply(data.epsv())};
    for (const ScriptStep& step :
         listing(data, "type=cdir;modify=20240101000000; /pub\r\n"
                       "type=file;size=6;modify=20240715123456;UNIX.mode=0640; a b;c.txt\r\n"
                       "type=dir;modify=20000229000000;UNIX.mode=0755; sub\r\n"
                       "type=file;size=1; ../escape\r\n"
                       "not an mlsd line\r\n"))
        steps.push_back(step);
    ScriptedFtpServer server(loggedIn(steps), {}, kAllFeatures);
    auto s = session(server);
    ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
    EXPECT_EQ(s->connection->features().summary(), "MLSD MLST MFMT MDTM SIZE EPSV EPRT UTF8");
    ASSERT_TRUE(s->connection->List("/pub"));
    ASSERT_EQ(s->outcome(OperationCode::List), "ftp:end:6:0");
    EXPECT_EQ(server.received(), (std::vector<std::string>{"USER bob", "PASS pw", "OPTS UTF8 ON",
                                                           "PWD", "EPSV", "MLSD /pub"}));
    EXPECT_EQ(s->connection->lastListingForm(), ListingForm::Mlsd);
    Listing l;
    ASSERT_TRUE(s->connection->GetListing(l));
    // These are "..", sub and the file. The cdir line describes /pub itself and gives no entry.
    ASSERT_EQ(l.size(), 3u);
    // Directories are numbered from 1, files from kFirstFileIndex.
    EXPECT_EQ(l.at(1).name, "sub");
    // A leap day in a century year: 2000 is divisible by 400, so February 29 exists.
    EXPECT_EQ(l.at(1).modified, 951782400); // 2000-02-29 00:00 UTC
    // The d comes from type=dir and the rest from the mode: 0755 is rwx, r-x, r-x.
    EXPECT_EQ(l.at(1).attributes, "drwxr-xr-x");
    const FileDetails& file = l.at(kFirstFileIndex);
    EXPECT_EQ(file.name, "a b;c.txt");
    EXPECT_EQ(file.size, 6);
    EXPECT_EQ(file.modified, 1721046896); // 2024-07-15 12:34:56 UTC, whatever TZ says
    // 0640 spelled out: 6 is rw-, 4 is r--, 0 is ---.
    EXPECT_EQ(file.attributes, "-rw-r-----");
    // The path in "../escape" and the line without facts make two. The count and the first line
    // are logged, so a short listing can be explained; the cdir line is not counted.
    EXPECT_TRUE(s->has("ftp:line:0:2 listing lines were left out, the first: "
                       "type=file;size=1; ../escape"));
}

// The script offers a single reply to EPSV. A client that tried it again for the second listing
// would take the 227 meant for PASV and fail.
TEST(FtpExtensions, RefusedEpsvFallsBackToPasvOnceAndForLaterTransfers) {
    ScriptedDataPort data;
    std::vector<ScriptStep> steps = {reply("500 EPSV not understood\r\n"), reply(data.pasv())};
    for (const ScriptStep& step : listing(data, "type=file;size=1; one\r\n"))
        steps.push_back(step);
    steps.push_back(reply(data.pasv()));
    for (const ScriptStep& step : listing(data, "type=file;size=1; two\r\n"))
        steps.push_back(step);
    ScriptedFtpServer server(loggedIn(steps), {}, kAllFeatures);
    auto s = session(server);
    ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s->connection->List("/"));
    ASSERT_EQ(s->outcome(OperationCode::List), "ftp:end:6:0");
    // Otherwise the end event of the first List would satisfy the check on the second.
    s->log.clear();
    ASSERT_TRUE(s->connection->List("/"));
    ASSERT_EQ(s->outcome(OperationCode::List), "ftp:end:6:0");
    // EPSV appears once, and the second listing goes straight to PASV.
    EXPECT_EQ(commandsAfterLogin(server),
              (std::vector<std::string>{"EPSV", "PASV", "MLSD /", "PASV", "MLSD /"}));
    Listing l;
    ASSERT_TRUE(s->connection->GetListing(l));
    // The name "two" shows that the entries come from the second transfer.
    EXPECT_EQ(l.at(kFirstFileIndex).name, "two");
}

// The refused MLSD already has a data address, which is given up: the fallback asks for a new one
// with a second PASV before it sends LIST.
TEST(FtpExtensions, MlsdNotUnderstoodAfterAllFallsBackToList) {
    ScriptedDataPort refused; // the data connection of the MLSD is never taken
    ScriptedDataPort data;
    std::vector<ScriptStep> steps = {reply(refused.pasv()), reply("500 MLSD not understood\r\n"),
                                     reply(data.pasv())};
    for (const ScriptStep& step : listing(data, "-rw-r--r-- 1 u g 3 Jan 10  2004 listed.txt\r\n"))
        steps.push_back(step);
    // MLSD is the sole feature listed, so the client uses PASV without trying EPSV first and sends
    // no OPTS.
    ScriptedFtpServer server(loggedIn(steps, /*utf8=*/false), {},
                             "211-Features:\r\n MLSD\r\n211 End\r\n");
    auto s = session(server);
    ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s->connection->List("/"));
    ASSERT_EQ(s->outcome(OperationCode::List), "ftp:end:6:0");
    EXPECT_EQ(commandsAfterLogin(server),
              (std::vector<std::string>{"PASV", "MLSD /", "PASV", "LIST /"}));
    // Reports the form that delivered the listing, not the one tried first.
    EXPECT_EQ(s->connection->lastListingForm(), ListingForm::List);
    Listing l;
    ASSERT_TRUE(s->connection->GetListing(l));
    EXPECT_EQ(l.at(kFirstFileIndex).name, "listed.txt");
}

TEST(FtpExtensions, NamesThatAreNotUtf8KeepTheirBytesWithoutUtf8) {
    // Latin-1 "café.txt" from a server without UTF8: turned into text and
    // back, the é would become another name the server does not know.
    const std::string name = "caf\xe9.txt";
    ScriptedDataPort data;
    std::vector<ScriptStep> steps = {reply(data.pasv())};
    for (const ScriptStep& step : listing(data, "-rw-r--r-- 1 u g 3 Jan 10  2004 " + name + "\r\n"))
        steps.push_back(step);
    steps.push_back(reply("250 Deleted\r\n"));
    // No feature list is passed, and the commands below are the plain ones, PASV and LIST.
    ScriptedFtpServer server(loggedIn(steps, /*utf8=*/false));
    auto s = session(server);
    ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s->connection->List("/"));
    ASSERT_EQ(s->outcome(OperationCode::List), "ftp:end:6:0");
    Listing l;
    ASSERT_TRUE(s->connection->GetListing(l));
    // A byte-for-byte comparison: the single byte E9 must come through parsing unchanged.
    ASSERT_EQ(l.at(kFirstFileIndex).name, name);
    ASSERT_TRUE(s->connection->DeleteFile(l.at(kFirstFileIndex).name));
    EXPECT_EQ(s->outcome(OperationCode::DeleteFile), "ftp:end:12:0");
    // The same byte has to appear in DELE, or the server would look for a different file.
    EXPECT_EQ(commandsAfterLogin(server),
              (std::vector<std::string>{"PASV", "LIST /", "DELE /" + name}));
}

// In turn: a port above 65535, port 0, no port, a missing closing bar, an address where the field
// should be empty, and no parentheses at all.
TEST(FtpExtensions, CorruptExtendedPassiveReplies) {
    for (const char* bad : {"229 Entering Extended Passive Mode (|||99999|)\r\n",
                            "229 Entering Extended Passive Mode (|||0|)\r\n",
                            "229 Entering Extended Passive Mode (||||)\r\n",
                            "229 Entering Extended Passive Mode (|||2121)\r\n",
                            "229 Entering Extended Passive Mode (|1|10.0.0.9|2121|)\r\n",
                            "229 Entering Extended Passive Mode\r\n"}) {
        SCOPED_TRACE(bad);
        ScriptedFtpServer server(loggedIn({reply(bad)}), {}, kAllFeatures);
        auto s = session(server);
        ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
        ASSERT_TRUE(s->connection->List("/"));
        // A broken 229 is an error, not a refusal, so there is no fallback to PASV as there is
        // after a 500.
        EXPECT_EQ(s->outcome(OperationCode::List),
                  std::string("ftp:error:6:0,") + ftptext::kPassiveCorrupted);
    }
}

// MFMT wins when both are listed, MDTM with a time argument serves when it stands alone, and with
// neither the call fails locally and sends nothing.
TEST(FtpExtensions, SetFileTimeUsesMfmtElseMdtmElseIsNotSupported) {
    const struct {
        const char* features;
        // "rel.txt" is relative to the "/" given at login and must be sent as "/rel.txt".
        const char* path;
        std::vector<std::string> sent;
        std::string outcome;
    } cases[] = {
        {"211-Features:\r\n MFMT\r\n MDTM\r\n211 End\r\n",
         "/pub/a.txt",
         {"MFMT 20240715123456 /pub/a.txt"},
         "ftp:end:16:0"},
        {"211-Features:\r\n MDTM\r\n211 End\r\n",
         "rel.txt",
         {"MDTM 20240715123456 /rel.txt"},
         "ftp:end:16:0"},
        {"502 No FEAT here\r\n", "/a.txt", {}, "ftp:error:16:500,Operation not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.features);
        // One reply serves both commands; in the last case it stays unused.
        ScriptedFtpServer server(loggedIn({reply("213 Modify=20240715123456; /pub/a.txt\r\n")},
                                          /*utf8=*/false),
                                 {}, c.features);
        auto s = session(server);
        ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
        // 1721046896 is 2024-07-15 12:34:56 UTC, sent as 20240715123456. The result is not checked
        // here because the last case is meant to fail.
        s->connection->SetFileTime(c.path, 1721046896);
        EXPECT_EQ(s->outcome(OperationCode::SetFileTime), c.outcome);
        EXPECT_EQ(commandsAfterLogin(server), c.sent);
    }
}

TEST(FtpExtensions, SizeBoundsADownloadOnBothSides) {
    // The 150 names no size: without SIZE the lost tail would pass unseen,
    // and a server that kept sending filled the disk.
    struct Case {
        const char* name;
        // What the data connection delivers, while the server gives the size as 10 in each case.
        std::string sent;
        // What the reader must end up with: all the bytes that came, but no more than the size.
        std::string kept;
        std::string outcome;
    };
    // 4 of 10 bytes is an error although the server says 226, 10 of 10 is a normal end, and of
    // 1000 bytes the first 10 are kept before the error.
    const Case cases[] = {
        {"ends early", "1234", "1234",
         "ftp:error:7:0,The data connection ended before the whole file came: 4 of 10 bytes"},
        {"exactly the size", "0123456789", "0123456789", "ftp:end:7:0"},
        {"more than the size", std::string(1000, 'm'), std::string(10, 'm'),
         "ftp:error:7:0,The server sent more than the file's size of 10 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDataPort data;
        ScriptStep retr = reply("150 Opening BINARY mode data connection\r\n");
        // Both captures are references. data is declared before the server and c belongs to the
        // array, so they outlive the script.
        retr.after = [&data, &c] {
            if (!data.accept())
                return;
            data.send(c.sent);
            data.close();
        };
        // The replies follow the commands checked at the end: TYPE, SIZE, EPSV, RETR. The 226 is
        // sent in every case, so the error in the short one has to come from counting bytes.
        ScriptedFtpServer server(loggedIn({reply("200 Type set\r\n"), reply("213 10\r\n"),
                                           reply(data.epsv()), retr, then("226 Done\r\n")},
                                          /*utf8=*/false),
                                 {}, "211-Features:\r\n SIZE\r\n EPSV\r\n211 End\r\n");
        auto s = session(server);
        ASSERT_EQ(s->connectAndLogin(), "ftp:end:4:0");
        CFTPConnection& connection = *s->connection;
        ASSERT_TRUE(connection.OpenRead("/f", 0));
        // Stops at an error too, so a failed start is reported at once instead of after five
        // seconds.
        test::processEventsUntil([&] { return s->has("ftp:transfer:7") || s->has("ftp:error:7"); },
                                 5000);
        ASSERT_TRUE(s->has("ftp:transfer:7")) << s->outcome(OperationCode::Download, 100);
        std::string got;
        std::atomic<bool> done{false};
        // Reading is done off this thread because the connection's events are handled here; a
        // blocking Read on this thread would hold up the data it waits for.
        std::thread worker([&] {
            char buf[64];
            int n;
            // Zero or a negative value ends the loop; whether the download succeeded is told by
            // the event checked below.
            while ((n = connection.Read(buf)) > 0)
                got.append(buf, static_cast<std::size_t>(n));
            // Called after a failed read as well, so the transfer is closed in each case before
            // its outcome is checked.
            connection.CloseTransfer();
            done = true;
        });
        // Keeps the events running while the worker reads. done is atomic because both threads use
        // it; got needs no lock, as it is read after the join.
        test::processEventsUntil([&] { return done.load(); }, 10000);
        worker.join();
        EXPECT_EQ(s->outcome(OperationCode::Download), c.outcome);
        EXPECT_EQ(got, c.kept);
        EXPECT_EQ(commandsAfterLogin(server),
                  (std::vector<std::string>{"TYPE I", "SIZE /f", "EPSV", "RETR /f"}));
    }
}

} // namespace
} // namespace tarn
