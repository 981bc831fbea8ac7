// tarn-cli end to end against vsftpd on 127.0.0.1, plain and explicit TLS,
// implicit TLS and over ::1, against pure-ftpd for MLSD, and against a
// scripted server for what vsftpd never sends.

#include "tests/app/CliFtpFixture.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TimeZone.h"
#include "tests/support/VsftpdServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace tarn {
namespace {

using Result = test::CliResult;
using test::runCli;

// Runs the tarn-cli binary as a child process and judges it by exit code, output streams and the
// files it leaves in temporary directories. CliTest runs its tests once over plain FTP and once
// over TLS, with the server, the URLs and a run() helper coming from the fixture. The other tests
// that need a server start their own: a real daemon where the outcome depends on real behaviour,
// or a scripted one that plays back a prepared list of replies. Password, trusted authority, time
// zone and directories reach the child through its environment, so each case sets its own.
class CliTest : public test::CliFtpFixture {};

// Reads the bytes untranslated, so results can be compared byte for byte. A file that can't be
// opened gives an empty string, so a missing download shows up as a failed comparison and not as
// an error of its own.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(CliTest, RoundTripListAndErrors) {
    std::string data(700000, '\0');
    // The multiplier is odd, so the pattern repeats after 2048 bytes and holds each byte value 8
    // times in that span, CR, LF and NUL among them. For i = 1, 7919 >> 3 is 989, stored as 0xdd.
    // A transfer that converted line ends would therefore change the data.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919) >> 3);
    const std::string original = local.filePath("original.bin").toStdString();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // child opens the file.
    std::ofstream(original, std::ios::binary) << data;

    Result put = run({"--log", "put", "original.bin", QString::fromStdString(url("up.bin"))});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    // Finding the masked PASS line first proves that the log was written at all. Without it the
    // next check, that the password is absent, would pass on an empty log.
    EXPECT_NE(put.err.find("> PASS *********"), std::string::npos) << put.err;
    EXPECT_EQ(put.err.find("tarn@example.org"), std::string::npos) << "password in the log";

    // The upload went without --active and the download goes with it, so the two transfers cover
    // both ways of opening a data connection.
    Result active = run({"--active", "get", QString::fromStdString(url("up.bin")), "back.bin"});
    ASSERT_EQ(active.exitCode, 0) << active.err;
    EXPECT_EQ(fileText(local.filePath("back.bin").toStdString()), data) << "byte for byte";

    Result ls = run({"ls", QString::fromStdString(url(""))});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    // The blanks on both sides make the size match only as a column of its own, not as part of a
    // longer number.
    EXPECT_NE(ls.out.find(" 700000 "), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("up.bin"), std::string::npos) << ls.out;

    // The new name is given bare, without a URL. The rm further down finds it under
    // url("moved.bin"), which shows that it is taken relative to the directory of the source.
    Result mv = run({"mv", QString::fromStdString(url("up.bin")), "moved.bin"});
    EXPECT_EQ(mv.exitCode, 0) << mv.err;
    // The old name must be gone after the move. 550 is the server's own reply code for a file it
    // can't supply, so the server's answer has to reach the user.
    Result missing = run({"get", QString::fromStdString(url("up.bin")), "x.bin"});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.err.find("550"), std::string::npos) << missing.err;
    Result rm = run({"rm", QString::fromStdString(url("moved.bin"))});
    EXPECT_EQ(rm.exitCode, 0) << rm.err;

    // The second argument takes the place of the password that run() otherwise sends, with one the
    // server is set up to refuse.
    Result refused = run({"ls", QString::fromStdString(url(""))},
                         QString::fromLatin1(test::VsftpdServer::kBannedPassword));
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("Server rejected the authentication"), std::string::npos)
        << refused.err;
}

// Each case lets the control connection report success with 226 while the data connection ends
// wrongly. The client has to judge the transfer by the data connection and the size, fail, and
// name what happened.
TEST(CliBrokenDownloadTest, ADownloadThatDoesNotEndInOrderExitsNonZero) {
    // Each of these wrote part of the file and exited 0.
    enum class End { Short, Reset, NoTlsClose };
    // The name goes into the trace of a failed check, tls picks both the scheme and the extra
    // script steps, and error is a piece of text that stderr has to contain.
    struct Case {
        const char* name;
        bool tls;
        End end;
        const char* error;
    };
    // The cases need different evidence. An early stop is an ordinary close, so only the count of
    // 100000 out of 200000 bytes gives it away. In the TLS case all 200000 bytes arrive, so the
    // count is right and only the way the connection ended can fail it.
    const Case cases[] = {
        {"stops early", false, End::Short, "ended before the whole file came"},
        {"reset", false, End::Reset, "The data connection broke"},
        {"TLS close missing", true, End::NoTlsClose, "The data connection broke"},
    };
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    const test::ServerTls tls{certs.serverCert, certs.serverKey};
    const std::string body(200000, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the script, because its pasv() reply becomes one of the steps, and before
        // the server, because a step's callback refers to it: locals are destroyed in reverse
        // order, so the server goes first.
        test::ScriptedDataPort data(tls);
        // The steps carry no command names. The replies have to stand in the order in which the
        // client sends its commands, so a change in the client's login sequence means changing
        // these lists too.
        std::vector<test::ScriptStep> steps = {test::greet("220 Ready\r\n")};
        if (c.tls) {
            test::ScriptStep auth = test::reply("234 Go ahead\r\n");
            // The 234 reply still goes out in plain text, and the TLS handshake follows on the
            // same connection. Everything after this step is encrypted.
            auth.startTls = true;
            steps.push_back(auth);
        }
        // These answer USER, PASS, PWD and TYPE in turn.
        for (const char* r : {"331 Password\r\n", "230 In\r\n", "257 \"/\"\r\n", "200 Type\r\n"})
            steps.push_back(test::reply(r));
        // PBSZ and PROT are sent only on a TLS session, to have the data connection encrypted as
        // well. In a plain session these two replies would answer the wrong commands.
        if (c.tls) {
            steps.push_back(test::reply("200 PBSZ=0\r\n"));
            steps.push_back(test::reply("200 PROT P\r\n"));
        }
        steps.push_back(test::reply(data.pasv()));
        // The script has no SIZE reply, so the "(200000 bytes)" in this text is where it states
        // the size. The early stop can be noticed only by comparing what arrived with that number.
        test::ScriptStep retr = test::reply("150 Opening BINARY mode data connection for f.bin (" +
                                            std::to_string(body.size()) + " bytes)\r\n");
        // The callback plays the data connection once the transfer has been asked for. It holds
        // data and body by reference, both of which outlive the server, and its own copy of the
        // case.
        retr.after = [&data, &body, c] {
            if (!data.accept(c.tls))
                return;
            if (c.end == End::Short) {
                data.send(body.substr(0, body.size() / 2));
                data.close();
            } else if (c.end == End::Reset) {
                data.send(body.substr(0, 1000));
                // A reset can discard bytes the receiver has not read yet. The pause gives the
                // first 1000 bytes time to arrive, so the connection breaks in the middle of a
                // transfer and not before it.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                data.close(true);
            } else {
                data.send(body);
                data.close();
            }
        };
        steps.push_back(retr);
        // The 226 belongs to the transfer already under way and answers no new command, so the
        // step is written out instead of made with test::reply(). It is sent in all three cases,
        // so the server's word alone must not count as success.
        steps.push_back({false, {"226 Transfer complete\r\n"}, false});
        test::ScriptedFtpServer server(steps, tls);

        // A new directory for each case, so a file or partial file left by one can't influence the
        // next.
        QTemporaryDir local;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARN_PASSWORD", "pw");
        // OpenSSL takes its default trusted authorities from the file this variable names. That
        // makes the scripted server's certificate acceptable, so the TLS case fails for its
        // missing close and not for its certificate.
        env.insert("SSL_CERT_FILE", QString::fromStdString(certs.caCert));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(local.path());
        const QString url = QString(c.tls ? "ftpes" : "ftp") +
                            "://bob@127.0.0.1:" + QString::number(server.port) + "/f.bin";
        p.start(TARN_CLI_PATH, {"--binary", "get", url, "f.bin"});
        // A client that waits forever on the broken connection fails here after 20 seconds instead
        // of blocking the test run.
        ASSERT_TRUE(p.waitForFinished(20000));
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_NE(p.exitCode(), 0) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

// The server states a size of 10 and then sends 1000 bytes. The client has to stop at the stated
// size, report the surplus and leave no file under the final name.
TEST(CliBrokenDownloadTest, MoreDataThanTheSizeFailsAndNothingPastItIsWritten) {
    // A server that announced 10 bytes and kept sending filled the disk;
    // one that sent 1000 ended with exit 0.
    test::ScriptedDataPort data;
    // This text carries no size, so the limit of 10 can come only from the 213 reply in the script
    // below.
    test::ScriptStep retr = test::reply("150 Opening BINARY mode data connection\r\n");
    retr.after = [&data] {
        if (!data.accept())
            return;
        data.send(std::string(1000, 'm'));
        data.close();
    };
    // The feature text passed last advertises SIZE, and "213 10" is the answer to that command,
    // placed after TYPE and before the passive reply. The empty braces stand for no TLS.
    test::ScriptedFtpServer server({test::greet("220 Ready\r\n"),
                                    test::reply("331 Password\r\n"),
                                    test::reply("230 In\r\n"),
                                    test::reply("257 \"/\"\r\n"),
                                    test::reply("200 Type\r\n"),
                                    test::reply("213 10\r\n"),
                                    test::reply(data.pasv()),
                                    retr,
                                    {false, {"226 Transfer complete\r\n"}, false}},
                                   {}, "211-Features:\r\n SIZE\r\n211 End\r\n");
    QTemporaryDir local;
    const Result r =
        runCli({"--binary", "get", "ftp://bob@127.0.0.1:" + QString::number(server.port) + "/f.bin",
                "f.bin"},
               local.path(), {{"TARN_PASSWORD", "pw"}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("The server sent more than the file's size of 10 bytes"),
              std::string::npos)
        << r.err;
    // What came is kept under the temporary name, never the real one.
    EXPECT_FALSE(QFile::exists(local.filePath("f.bin")));
    // Exactly 10 of the 1000 bytes: the data is cut at the announced size while it is being
    // written, not merely found too long afterwards.
    EXPECT_EQ(fileText(local.filePath("f.bin.tarn-part").toStdString()), std::string(10, 'm'));
}

// For each case the first connection plays a script that goes wrong and the second a script that
// works. Exit code and connection count together show whether the client tried again, and whether
// it stopped as soon as it got through.
TEST(CliConnectRetries, ABrokenConnectOrLoginIsRetriedAndARefusedLoginIsNot) {
    // A session dropped during the login or the TLS handshake ended with
    // exit 3 at once, whatever --retries said.
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    const test::ServerTls tls{certs.serverCert, certs.serverKey};
    // Builds the session that succeeds, up to the answer to the quoted NOOP. No PBSZ or PROT
    // replies are needed with TLS, because NOOP opens no data connection.
    const auto loggedInThenNoop = [](bool withTls) {
        std::vector<test::ScriptStep> s = {test::greet("220 Ready\r\n")};
        if (withTls) {
            test::ScriptStep auth = test::reply("234 Go ahead\r\n");
            auth.startTls = true;
            s.push_back(auth);
        }
        for (const char* r : {"331 Password\r\n", "230 In\r\n", "257 \"/\"\r\n", "200 NOOP ok\r\n"})
            s.push_back(test::reply(r));
        return s;
    };
    // The server agrees to TLS and then drops the connection, so the client fails inside the
    // handshake, before any login reply.
    test::ScriptStep tlsHangUp = test::reply("234 Go ahead\r\n");
    tlsHangUp.close = true; // before the handshake
    // first is the script of the first connection only, and connections is the total the server
    // must have seen. error is looked at only when the expected exit code is not 0, which is why
    // the successful cases leave it empty.
    struct Case {
        const char* name;
        bool tls;
        const char* retries;
        std::vector<test::ScriptStep> first;
        int exitCode;
        int connections;
        const char* error;
    };
    // With "--retries 2" and one drop, the second connection succeeds and the third try is not
    // used: 2 connections, exit 0. With "1" the only retry is just enough. With "0" the first drop
    // is final: 1 connection, exit 3. A 530 is an answer and not a broken connection, so it also
    // stays at 1 connection although two retries are allowed.
    const Case cases[] = {
        {"dropped after USER",
         false,
         "2",
         {test::greet("220 Ready\r\n"), test::hangUp()},
         0,
         2,
         ""},
        {"dropped after PASS",
         false,
         "1",
         {test::greet("220 Ready\r\n"), test::reply("331 Password\r\n"), test::hangUp()},
         0,
         2,
         ""},
        {"dropped in the TLS handshake",
         true,
         "2",
         {test::greet("220 Ready\r\n"), tlsHangUp},
         0,
         2,
         ""},
        {"dropped without retries",
         false,
         "0",
         {test::greet("220 Ready\r\n"), test::hangUp()},
         3,
         1,
         "Disconnected"},
        {"refused with 530",
         false,
         "2",
         {test::greet("220 Ready\r\n"), test::reply("331 Password\r\n"),
          test::reply("530 Login incorrect\r\n")},
         3,
         1,
         "Server rejected the authentication"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outer list holds one script for each connection, in the order they are accepted.
        test::ScriptedFtpServer server(
            test::ScriptPerConnection{{c.first, loggedInThenNoop(c.tls)}}, tls);
        QTemporaryDir dir;
        const QString url = QString(c.tls ? "ftpes" : "ftp") +
                            "://bob@127.0.0.1:" + QString::number(server.port) + "/";
        const Result r = runCli(
            {"--retries", c.retries, "quote", url, "NOOP"}, dir.path(),
            {{"TARN_PASSWORD", "pw"}, {"SSL_CERT_FILE", QString::fromStdString(certs.caCert)}});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // In the 530 case a second connection would find a script that lets it in, so a wrong
        // retry shows both here and in the exit code.
        EXPECT_EQ(server.connections(), c.connections) << r.err;
        if (c.exitCode == 0) {
            // The reply is printed with a bare line feed; the CR of the FTP line end is removed.
            EXPECT_EQ(r.out, "200 NOOP ok\n");
        } else {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
    }
}

// Repeats a very short TLS download and looks for a leak report each time. The thread that ran the
// TLS connection has to finish its own clean-up before the process exits.
TEST_P(CliTest, ExitsWithoutLeaksAfterTlsFromItsLoopThread) {
    // The loop thread's OpenSSL per-thread state (its random generators) was
    // still allocated when a fast exit overtook that thread's own clean-up,
    // and LeakSanitizer reported it in some of the runs.
    if (!GetParam())
        GTEST_SKIP() << "only TLS leaves per-thread OpenSSL state";
    // Written straight into the directory the server serves, so no upload is needed first.
    std::ofstream(server->root + "/small.txt") << "small";
    // The throw-away store in memory makes the exit as fast as it can be.
    const QString fast = QDir("/dev/shm").exists() ? "/dev/shm" : QDir::tempPath();
    QTemporaryDir runtime(fast + "/tarn-leak-XXXXXX");
    ASSERT_TRUE(runtime.isValid());
    // Whether the exit overtakes the thread depends on timing, so one clean run would say little.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        // These sanitizer options matter only when the binary is built with AddressSanitizer;
        // otherwise the loop checks just the exit code. The slow unwinder gives complete stacks in
        // a leak report, and abort_on_error=0 makes the child exit with a status instead of
        // aborting.
        const Result r =
            runCli({"get", QString::fromStdString(url("small.txt")), "small.txt"}, local.path(),
                   {{"TARN_PASSWORD", "tarn@example.org"},
                    {"SSL_CERT_FILE", QString::fromStdString(certs.caCert)},
                    {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0"},
                    {"XDG_RUNTIME_DIR", runtime.path()},
                    {"TMPDIR", runtime.path()}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The report goes to stderr. Stopping at the first one keeps its text in the failure
        // message.
        ASSERT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
    }
}

// The generated names end in the mode, such as Modes/CliTest.RoundTripListAndErrors/Tls, so one
// mode can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Modes, CliTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Logged in with "/" as the working directory, then the given replies.
std::vector<test::ScriptStep> loggedIn(const std::string& greeting,
                                       std::vector<test::ScriptStep> then) {
    // The 230 comes directly after USER, so the client is logged in without sending PASS. The
    // replies in then start with the answer to the first command after PWD.
    std::vector<test::ScriptStep> s = {test::greet(greeting), test::reply("230 In\r\n"),
                                       test::reply("257 \"/\"\r\n")};
    s.insert(s.end(), then.begin(), then.end());
    return s;
}

// The URL names no user, so the client logs in with its default. The port comes from the running
// server, which therefore has to exist first.
QString scriptedUrl(const test::ScriptedFtpServer& server) {
    return QString::fromStdString("ftp://127.0.0.1:" + std::to_string(server.port) + "/");
}

// The loop variable must be unsigned: where char is signed, the bytes of UTF-8 text such as 0xc3
// would be negative and count as below 0x20. Tab and line feed are allowed, CR is not. 0x9b can
// also be a continuation byte in valid UTF-8, as in 0xc3 0x9b, so texts given to this check must
// not contain such a character.
bool hasRawControl(const std::string& text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c == 0x9b)
            return true;
    }
    return false;
}

TEST(CliServerText, RepliesShowControlCharactersEscaped) {
    // Printed raw, these set the terminal's title, clear the screen and
    // change colours (0x9b is the one-byte CSI).
    test::ScriptedFtpServer server(loggedIn("220 \x1b]0;owned\x07 Welcome\r\n",
                                            {test::reply("200-\x1b[2J caf\xc3\xa9\tok\r\n200 \x9b"
                                                         "31m\xc2\x9b"
                                                         "1m done\r\n")}));
    QTemporaryDir dir;
    // --log brings the greeting to stderr, while the quoted command's reply goes to stdout. Both
    // streams lead to the terminal, so both are checked.
    const Result r = runCli({"--log", "quote", scriptedUrl(server), "SITE X"}, dir.path(),
                            {{"TARN_PASSWORD", "x@"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(hasRawControl(r.out)) << r.out;
    EXPECT_FALSE(hasRawControl(r.err)) << r.err;
    // 0xc2 0x9b is well-formed UTF-8 but encodes a control character, so both of its bytes are
    // escaped, while 0xc3 0xa9 is a printable letter and passes unchanged.
    EXPECT_EQ(r.out, "200-\\x1b[2J caf\xc3\xa9\tok\n200 \\x9b31m\\xc2\\x9b1m done\n")
        << "one line per reply line, UTF-8 and tabs kept";
    EXPECT_NE(r.err.find("< 220 \\x1b]0;owned\\x07 Welcome\n"), std::string::npos) << r.err;
}

TEST(CliServerText, ListingNamesShowControlCharactersEscaped) {
    // Names and owners from a listing used to reach the terminal raw.
    test::ScriptedDataPort data;
    // The listing command draws two replies, 150 when the transfer opens and 226 when it is done,
    // so one step has to supply both.
    test::ScriptStep list = test::replyInPieces({"150 Here\r\n", "226 Done\r\n"});
    list.after = [&data] {
        if (!data.accept())
            return;
        // One escape sequence sits in the owner column and another in the name, as the two are
        // separate fields of the parsed line and both are printed.
        data.send("-rw-r--r-- 1 \x1b[8mu g 5 Jan 10  2004 evil\x1b[31mred\r\n");
        data.close();
    };
    test::ScriptedFtpServer server(loggedIn("220 Ready\r\n", {test::reply(data.pasv()), list}));
    QTemporaryDir dir;
    const Result r = runCli({"ls", scriptedUrl(server)}, dir.path(), {{"TARN_PASSWORD", "x@"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(hasRawControl(r.out)) << r.out;
    // The leading blank and the closing line feed make sure that the whole name was printed, with
    // nothing cut off at the escape character.
    EXPECT_NE(r.out.find(" evil\\x1b[31mred\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" \\x1b[8mu "), std::string::npos) << r.out;
}

// A local failure can come when the destination is opened or later while data is written. In both
// cases the message has to carry the operating system's reason, not just the fact that the
// transfer ended.
TEST(CliLocalErrors, FailedLocalWritesGiveTheSystemsReason) {
    test::VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    std::ofstream(server.root + "/data.bin", std::ios::binary) << std::string(300000, 'x');
    const QString url = QString::fromStdString("ftp://127.0.0.1:" + std::to_string(server.port) +
                                               server.root + "/data.bin");
    QTemporaryDir dir;
    // Without the reason these said "The upload did not start" and "Cancelled".
    const struct {
        const char* label;
        QString destination;
        std::string reason;
    } cases[] = {
        {"no such directory", dir.filePath("missing/data.bin"), std::strerror(ENOENT)},
        {"disk full while writing", "/dev/full", std::strerror(ENOSPC)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Result r = runCli({"get", url, c.destination}, dir.path(), {{"TARN_PASSWORD", "x@"}});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.reason), std::string::npos)
            << "the error said nothing of why: " << r.err;
    }
}

TEST(CliNumericOptions, SignsWordsOverflowAndOutOfRangeValuesAreRefused) {
    // Read with atoi these became 0, 1 (4294967297 wrapped) or a tolerance of
    // 99999999999 minutes, and the command went on.
    QTemporaryDir dir;
    // Both directories exist, so apart from the bad number the ls, find and sync commands have
    // nothing to complain about.
    ASSERT_TRUE(QDir(dir.path()).mkpath("a") && QDir(dir.path()).mkpath("b"));
    const QString a = dir.filePath("a");
    const QString b = dir.filePath("b");
    const QString state = dir.filePath("state");
    // The values cover a sign, a word, trailing letters, nothing at all, a leading blank and
    // numbers out of range. " 5" and "+5" are in the list because the C library's number parsers
    // accept them. 1001 is one above the largest accepted retry count, and the 23-digit tolerance
    // does not fit in 64 bits.
    const struct {
        QStringList args;
        const char* option;
    } cases[] = {
        {{"--retries", "-1", "ls", a}, "--retries"},
        {{"--retries", "abc", "ls", a}, "--retries"},
        {{"--retries", "3x", "ls", a}, "--retries"},
        {{"--retries", "", "ls", a}, "--retries"},
        {{"--retries", "1001", "ls", a}, "--retries"},
        {{"find", a, "x", "--depth", "4294967297"}, "--depth"},
        {{"find", a, "x", "--depth", "-1"}, "--depth"},
        {{"find", a, "x", "--depth", " 5"}, "--depth"},
        {{"sync", a, b, "--state", state, "--tolerance", "99999999999"}, "--tolerance"},
        {{"sync", a, b, "--state", state, "--tolerance", "+5"}, "--tolerance"},
        {{"sync", a, b, "--state", state, "--tolerance", "99999999999999999999999"}, "--tolerance"},
        {{"schedule", "add", "x", "rm", a, "--every", "day", "--times", "0"}, "--times"},
        {{"schedule", "add", "x", "rm", a, "--every", "day", "--times", "-3"}, "--times"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // Data directory and key file point into the temporary directory, so the schedule commands
        // can't touch the schedules of the user running the tests.
        const Result r = runCli(
            c.args, dir.path(),
            {{"TARN_DATA_DIR", dir.filePath("data")}, {"TARN_KEY_FILE", dir.filePath("keys")}});
        // Exit code 2 marks a bad command line. The message must name the option at fault, since a
        // command can carry several, and say what kind of value it takes.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.option), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("whole number"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(QFile::exists(state)) << "nothing ran";
    // In range, the same options are taken.
    EXPECT_EQ(
        runCli({"--retries", "1000", "ls", a}, dir.path(), QProcessEnvironment::systemEnvironment())
            .exitCode,
        0);
}

// The command lists the very directory in which its own temporary store should lie, so its output
// shows where the store was put without having to catch the process while it runs.
TEST(CliThrowAwayStore, LivesInTheRuntimeDirectoryElseInMemoryAndGoesAtExit) {
    // A command's store shows up while the command runs: listing the
    // directory it should be in finds it there.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const bool shm = QDir("/dev/shm").exists();
    // A runtime directory that is missing or given as a relative path is passed over. The store
    // then goes to /dev/shm, or to the ordinary temporary directory on a system without it.
    const struct {
        const char* label;
        QString runtimeDir;
        QString expectedIn;
    } cases[] = {
        {"runtime directory", runtime.path(), runtime.path()},
        {"runtime directory missing", runtime.filePath("missing"),
         shm ? "/dev/shm" : QDir::tempPath()},
        {"runtime directory relative", "relative", shm ? "/dev/shm" : QDir::tempPath()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Result r =
            runCli({"ls", c.expectedIn}, runtime.path(), {{"XDG_RUNTIME_DIR", c.runtimeDir}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("tarn-cli-"), std::string::npos) << r.out;
    }
    // The children also run with this directory as their working directory, so a store made under
    // the relative path would be left here too. /dev/shm and the temporary directory are shared
    // with other processes and can't be expected to be empty.
    EXPECT_TRUE(QDir(runtime.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty())
        << "the store was left behind";
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// A POSIX TZ value for a zone always offset seconds ahead of UTC.
std::string fixedZone(long offset) {
    // The sign is printed separately, so the division into hours and minutes works on a positive
    // number.
    const long magnitude = offset < 0 ? -offset : offset;
    char text[32];
    // POSIX counts offsets west of UTC as positive, so the sign is reversed. 3600 gives
    // "TST-01:00", -18000 gives "TST+05:00" and 0 gives "TST+00:00". Seconds below a full minute
    // are dropped.
    std::snprintf(text, sizeof text, "TST%c%02ld:%02ld", offset > 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    return text;
}

// Each file gets a known modification time, is listed through FTP, and must appear with that time
// in London's clock. July and January lie on either side of the summer time change, so using one
// fixed offset for the whole year fails for one of them.
TEST(CliListingTimes, LondonTimesEqualTheFilesMtimes) {
    // Times used to be shifted by London's offset of 1970 (+1 h all year):
    // files dated in winter showed an hour early.
    test::TimeZone london("Europe/London");
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    ASSERT_TRUE(localtime_r(&now, &today));
    const std::time_t weeksAgo = now - 20 * 86400;
    std::tm recent{};
    ASSERT_TRUE(localtime_r(&weeksAgo, &recent));
    // The listing goes down to minutes only.
    recent.tm_sec = 0;
    // vsftpd prints the date with the year for files older than six months
    // and the time of day for recent ones.
    std::tm july{};
    // Two calendar years back is older than six months on any day of the year, so the listing
    // gives the year and no time of day. The remaining fields are zero, which makes the file's
    // time midnight, and the line is expected to show 00:00. Months count from 0, so 6 is July.
    july.tm_year = today.tm_year - 2;
    july.tm_mon = 6;
    july.tm_mday = 15;
    std::tm january = july;
    january.tm_mon = 0;
    const struct {
        const char* name;
        std::tm local;
    } files[] = {{"july", july}, {"january", january}, {"recent", recent}};

    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        std::tm local = f.local;
        // -1 leaves it to mktime() to find out whether summer time applies. The 0 from the
        // initializer would declare July 15 to be standard time and move the file's date by an
        // hour.
        local.tm_isdst = -1;
        const std::time_t mtime = std::mktime(&local);
        // Converting back fills in tm_gmtoff for the moment in question, which the server's zone
        // is built from below.
        ASSERT_TRUE(localtime_r(&mtime, &local));
        char expected[32];
        std::strftime(expected, sizeof expected, "%b %d %Y %H:%M", &local);

        // vsftpd prints every date with the offset its zone has when it
        // starts; started with London's offset at this file's date, it
        // prints what a London server that knows summer time would.
        test::VsftpdOptions o;
        o.useLocalTime = true;
        // In London this is 3600 for July, giving "TST-01:00", and 0 for January, giving
        // "TST+00:00".
        o.timeZone = fixedZone(local.tm_gmtoff);
        test::VsftpdServer server(o);
        ASSERT_TRUE(server.started()) << server.output();
        const std::string path = server.root + "/" + f.name;
        std::ofstream(path) << "x";
        // Access and modification time are both set. This has to come after the file was written
        // and closed, as writing would set the modification time to now.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        QTemporaryDir dir;
        // The child needs London as its own zone to interpret the listing, and the C locale so
        // that month names match the English ones in the expected line.
        const Result r =
            runCli({"ls", QString::fromStdString("ftp://127.0.0.1:" + std::to_string(server.port) +
                                                 server.root + "/")},
                   dir.path(), {{"TARN_PASSWORD", "x@"}, {"TZ", "Europe/London"}, {"LC_ALL", "C"}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string line = std::string(expected) + " " + f.name + "\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << "expected " << line << r.out;
    }
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// MLSD gives times in UTC, so the client has to convert them to its own zone without knowing
// anything about the server's.
TEST(CliModernFtp, PureFtpdListsThroughMlsdWithTheMtimesInAnyZone) {
    test::PureFtpdServer server;
    // pure-ftpd may not be installed. The test is then skipped with the reason, while a server
    // that is there but does not start is a failure.
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    const std::time_t mtime = 1721046896; // 2024-07-15 12:34:56 UTC
    server.writeFile("summer.txt", "x", mtime);
    // 12:34 UTC becomes 01:34 on July 16 in XST-13, which is 13 hours ahead, and 08:34 on July 15
    // in New York, where summer time applies. The first also changes the date, so a mistake in the
    // day shows as well.
    for (const char* zone : {"UTC0", "XST-13", "America/New_York"}) {
        SCOPED_TRACE(zone);
        std::tm local{};
        {
            // The zone of the test process is changed only for this one conversion. The child gets
            // the same zone through its own TZ variable.
            test::TimeZone tz(zone);
            ASSERT_TRUE(localtime_r(&mtime, &local));
        }
        char expected[32];
        std::strftime(expected, sizeof expected, "%b %d %Y %H:%M", &local);
        QTemporaryDir dir;
        const Result r = runCli(
            {"--log", "ls",
             QString::fromStdString("ftp://tarn@127.0.0.1:" + std::to_string(server.port) + "/")},
            dir.path(),
            {{"TARN_PASSWORD", test::PureFtpdServer::kPassword}, {"TZ", zone}, {"LC_ALL", "C"}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The log has to name MLSD: a fallback to another listing form could still show the file
        // and would go unnoticed.
        EXPECT_NE(r.err.find("listing form: MLSD"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(std::string(expected) + " summer.txt"), std::string::npos) << r.out;
    }
}

// pure-ftpd sends a text-mode download with CR LF line ends (vsftpd sends
// the file as it is): the file that comes back must be the one sent.
TEST(CliModernFtp, TextModeRoundTripKeepsTheLinesAsTheyWere) {
    test::PureFtpdServer server;
    if (!server.missing().empty())
        GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.started()) << server.output();
    QTemporaryDir dir;
    // The text has an empty line and no line feed at its end, so an added CR, a doubled line end
    // or an appended final one all show in the comparison.
    const std::string text = "first line\nsecond\n\nlast";
    std::ofstream(dir.path().toStdString() + "/notes.txt", std::ios::binary) << text;
    const QString url = QString::fromStdString(
        "ftp://tarn@127.0.0.1:" + std::to_string(server.port) + "/notes.txt");
    const std::vector<std::pair<QString, QString>> env = {
        {"TARN_PASSWORD", test::PureFtpdServer::kPassword}};
    const Result put = runCli({"--ascii", "put", "notes.txt", url}, dir.path(), env);
    ASSERT_EQ(put.exitCode, 0) << put.err;
    const Result get = runCli({"--ascii", "get", url, "back.txt"}, dir.path(), env);
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(fileText(dir.path().toStdString() + "/back.txt"), text);
}

TEST(CliModernFtp, ImplicitTlsListsAndRefusesAnUntrustedCertificate) {
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    for (const bool stranger : {false, true}) {
        SCOPED_TRACE(stranger ? "untrusted" : "trusted");
        test::VsftpdOptions o;
        o.tls = true;
        o.implicitTls = true;
        // Certificate and key are swapped together, since a server can't start TLS with a key that
        // does not belong to its certificate. The child trusts the same authority in both rounds,
        // so the server's certificate is the only difference.
        o.certificateFile = stranger ? certs.strangerCert : certs.serverCert;
        o.keyFile = stranger ? certs.strangerKey : certs.serverKey;
        test::VsftpdServer server(o);
        ASSERT_TRUE(server.started()) << server.output();
        std::ofstream(server.root + "/inside.txt") << "x";
        QTemporaryDir dir;
        const Result r = runCli(
            {"ls", QString::fromStdString("ftps://127.0.0.1:" + std::to_string(server.port) +
                                          server.root + "/")},
            dir.path(),
            {{"TARN_PASSWORD", "x@"}, {"SSL_CERT_FILE", QString::fromStdString(certs.caCert)}});
        if (stranger) {
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
        } else {
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.out.find("inside.txt"), std::string::npos) << r.out;
        }
    }
}

// PASV and PORT can express only IPv4 addresses, so over ::1 both directions of opening the data
// connection depend on the extended commands.
TEST(CliModernFtp, GetAndPutOverIpv6PassiveAndActive) {
    if (!test::haveIpv6Loopback())
        GTEST_SKIP() << "IPv6 is off on this machine (no ::1): the IPv6 tests cannot run";
    test::VsftpdOptions o;
    o.ipv6 = true;
    test::VsftpdServer server(o);
    ASSERT_TRUE(server.started()) << server.output();
    QTemporaryDir dir;
    const std::string data(200000, 'v');
    std::ofstream(dir.filePath("v6.bin").toStdString(), std::ios::binary) << data;
    // An IPv6 address in a URL needs the brackets, otherwise its colons could not be told from the
    // one before the port.
    const QString url = QString::fromStdString("ftp://[::1]:" + std::to_string(server.port) +
                                               server.root + "/v6.bin");
    // --binary fills the option's place in the passive round, which is what the client uses
    // without --active.
    for (const char* mode : {"--binary", "--active"}) {
        SCOPED_TRACE(mode);
        const std::vector<std::pair<QString, QString>> env = {{"TARN_PASSWORD", "x@"}};
        const Result put = runCli({mode, "put", "v6.bin", url}, dir.path(), env);
        ASSERT_EQ(put.exitCode, 0) << put.err;
        const Result get = runCli({mode, "get", url, "back.bin"}, dir.path(), env);
        ASSERT_EQ(get.exitCode, 0) << get.err;
        // Compared inside EXPECT_TRUE, so a mismatch does not print 200000 bytes twice.
        EXPECT_TRUE(fileText(dir.filePath("back.bin").toStdString()) == data);
        // Without this the second round could pass on the file that the first one downloaded.
        QFile::remove(dir.filePath("back.bin"));
    }
}

} // namespace
} // namespace tarn
