// Transfers, listings and file commands against vsftpd on 127.0.0.1, plain
// and with explicit TLS. The connection lives on this thread; a worker
// thread moves the data with the blocking Read and Write, as the operation
// engine does.

#include "tests/ftp/FtpSession.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarn {
namespace {

using test::FtpSession;
using test::VsftpdOptions;
using test::VsftpdServer;

// The shift is done in 64 bits. The value is 4294979641, and an offset cut to 32 bits anywhere on
// the way would come out as 12345.
constexpr std::int64_t kBeyond4GiB = (std::int64_t{1} << 32) + 12345;

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file,
// so the callers compare with text that is not empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the server
// finds the whole file once this returns. An existing file is replaced.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The factor 131 is odd, so every byte value, CR, LF and NUL among them, occurs in each run of 256
// bytes. The i / 4096 term shifts each block by one: byte 0 is 0 and byte 4096 is 1. A block that
// is lost, doubled or swapped therefore changes the result, which a plain 256-byte cycle would
// hide.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    return s;
}

// The parameter is the pair (TLS, passive). Each test has its own server, login and certificates,
// so files left by one test are not seen by the next.
class FtpTransferTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    bool tls() const { return std::get<0>(GetParam()); }
    bool passive() const { return std::get<1>(GetParam()); }

    // A failed ASSERT here also skips the test body, so the tests may use server, session and root
    // without checking them.
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        VsftpdOptions o;
        o.tls = tls();
        o.certificateFile = certs.serverCert;
        o.keyFile = certs.serverKey;
        // Data connections must resume the control connection's session
        // (vsftpd's default, spelt out); ASCII conversion on.
        o.extra = "require_ssl_reuse=YES\nascii_upload_enable=YES\nascii_download_enable=YES\n";
        server = std::make_unique<VsftpdServer>(o);
        ASSERT_TRUE(server->started()) << server->output();
        // settings() reads server->port, so the server has to exist before the session is made.
        session = std::make_unique<FtpSession>(settings());
        ASSERT_EQ(session->connectAndLogin(), "ftp:end:4:0");
        root = session->connection->currentDirectory();
    }

    std::map<std::string, std::string> settings() {
        return {{"server", "127.0.0.1"},
                {"port", std::to_string(server->port)},
                {"user", "anonymous"},
                {"password", "tarn@example.org"},
                {"connect_type", tls() ? "2" : "1"},
                {"connect.passive", passive() ? "1" : "0"}};
    }

    std::string download(const std::string& path, std::int64_t offset = 0) {
        return session->download(path, offset);
    }
    std::string upload(const std::string& path, const std::string& data, std::int64_t offset = 0) {
        return session->upload(path, data, offset, 4024);
    }

    // rfind with position 0 can match only at the start of the line, so "TYPE" counts both "TYPE
    // I" and "TYPE A", but no line that merely contains it.
    int countSent(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : session->sentLines())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }

    // The order of these members matters. trust is built from certs.caCert, and destruction runs
    // backwards: the session goes first, then the server, then the trusted certificate and the
    // files behind it.
    test::TestCertificates certs;
    test::ScopedCertFile trust{certs.caCert};
    std::unique_ptr<VsftpdServer> server;
    std::unique_ptr<FtpSession> session;
    // The login directory as the server names it. server->root is the same directory as a path on
    // disk, so a test writes a file through one and fetches it through the other.
    std::string root;
};

TEST_P(FtpTransferTest, RoundTripListAndTypeOnlyWhenItChanges) {
    // 300000 bytes are 73 blocks of 4096 and a rest of 992, so the transfer takes many reads and
    // does not end on a block boundary.
    const std::string original = pattern(300000);
    writeFile(server->root + "/source.bin", original);
    ASSERT_EQ(download(root + "/source.bin"), original);
    if (tls()) {
        EXPECT_EQ(countSent("PBSZ 0"), 1);
        EXPECT_EQ(countSent("PROT P"), 1);
    }
    EXPECT_EQ(countSent("TYPE I"), 1);

    ASSERT_EQ(upload(root + "/copy.bin", original), "ftp:end:8:0");
    // The download above did send TYPE I, so a count of 0 covers only the lines sent since this
    // upload began.
    EXPECT_EQ(countSent("TYPE"), 0) << "the type is still binary";
    if (tls()) {
        EXPECT_EQ(countSent("PBSZ"), 0) << "the data connections stay protected";
        EXPECT_EQ(countSent("PROT"), 0);
    }
    // The copy is read from disk, not downloaded again, so an error made the same way in both
    // directions cannot cancel itself out.
    EXPECT_EQ(readFile(server->root + "/copy.bin"), original) << "byte for byte";

    QDir().mkpath(QString::fromStdString(server->root + "/sub dir"));
    session->log.clear();
    ASSERT_TRUE(session->connection->List(root));
    ASSERT_EQ(session->outcome(OperationCode::List), "ftp:end:6:0");
    Listing listing;
    session->connection->GetListing(listing);
    // Entries are looked up by name because their order is the server's. operator[] would add an
    // empty entry for a name that is absent, hence the count() checks before each lookup.
    std::map<std::string, FileDetails> byName;
    for (const auto& [index, e] : listing)
        byName[e.name] = e;
    ASSERT_TRUE(byName.count("sub dir"));
    EXPECT_TRUE(byName["sub dir"].is_directory);
    EXPECT_LT(byName["sub dir"].index, kFirstFileIndex);
    ASSERT_TRUE(byName.count("copy.bin"));
    EXPECT_EQ(byName["copy.bin"].size, 300000);
    EXPECT_GE(byName["copy.bin"].index, kFirstFileIndex);
    ASSERT_TRUE(byName.count(".."));
    EXPECT_EQ(byName[".."].index, kParentIndex);
}

TEST_P(FtpTransferTest, AsciiConvertsLineEnds) {
    // The server sends "one\r\ntwo\r\n"; files here end their lines in LF
    // on both sides.
    writeFile(server->root + "/text.txt", "one\ntwo\n");
    // Text mode is set by hand here, so the file name plays no part in the choice of type.
    session->connection->setTransferMode(TransferMode::Text);
    EXPECT_EQ(download(root + "/text.txt"), "one\ntwo\n");
    EXPECT_EQ(countSent("TYPE A"), 1);
    ASSERT_EQ(upload(root + "/up.txt", "a\nb\n"), "ftp:end:8:0");
    // Read from disk, where a CR that was not removed would show as "a\r\nb\r\n".
    EXPECT_EQ(readFile(server->root + "/up.txt"), "a\nb\n");
}

TEST_P(FtpTransferTest, AutomaticModeTakesTheTypeFromTheSystemTable) {
    // The default system profile lists "txt" as ASCII; "bin" has no row and
    // takes the default, binary. The server sends text as "x\r\n"; the
    // file here gets its lines back as they were.
    writeFile(server->root + "/notes.txt", "x\n");
    writeFile(server->root + "/data.bin", "y\n");
    // The test never sets a mode, so this makes sure that the two types below come from the
    // automatic choice.
    ASSERT_EQ(session->connection->transferMode(), TransferMode::Automatic);
    EXPECT_EQ(download(root + "/notes.txt"), "x\n");
    EXPECT_EQ(countSent("TYPE A"), 1);
    EXPECT_EQ(download(root + "/data.bin"), "y\n");
    EXPECT_EQ(countSent("TYPE I"), 1);
}

TEST_P(FtpTransferTest, ResumesBeyondFourGiB) {
    {
        // A sparse file: the offset is real, the disk use is not.
        std::ofstream out(server->root + "/huge.bin", std::ios::binary);
        // Seeking past the end and then writing leaves a hole, and the file's length becomes the
        // offset plus the 10 bytes of "tail-bytes".
        out.seekp(kBeyond4GiB);
        out << "tail-bytes";
    }
    EXPECT_EQ(download(root + "/huge.bin", kBeyond4GiB), "tail-bytes");
    EXPECT_EQ(countSent("REST " + std::to_string(kBeyond4GiB)), 1);
    // The count starts at the resume offset: only 10 bytes were moved, but the result is the
    // position in the file.
    EXPECT_EQ(session->connection->transferredBytes(), kBeyond4GiB + 10);

    // The offset is the file's present length, so "NEW" is added behind the tail and the size
    // grows from offset + 10 to offset + 13.
    ASSERT_EQ(upload(root + "/huge.bin", "NEW", kBeyond4GiB + 10), "ftp:end:8:0");
    struct stat st {};
    ASSERT_EQ(::stat((server->root + "/huge.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kBeyond4GiB + 13);
}

TEST_P(FtpTransferTest, AbortInTheMiddleOfADownload) {
    {
        std::ofstream out(server->root + "/long.bin", std::ios::binary);
        // The file is a little over 200 MiB, nearly all of it a hole, so making it is quick.
        out.seekp(200 * 1024 * 1024);
        out << "end";
    }
    CFTPConnection& c = *session->connection;
    ASSERT_TRUE(c.OpenRead(root + "/long.bin", 0));
    ASSERT_TRUE(session->waitFor("ftp:transfer:7", 10000));
    // It starts at 1 so that the check for 0 below can pass only if the worker has stored the
    // result of its last Read.
    std::atomic<int> lastRead{1};
    std::atomic<std::int64_t> total{0};
    // No ASSERT may stand between here and join(): it would return from the test and destroy a
    // thread that is still joinable, which ends the process.
    std::thread worker([&] {
        char buf[4024];
        int n;
        while ((n = c.Read(buf)) > 0) {
            total += n;
            // With 5 ms for each read of at most 4024 bytes, the full 200 MiB would need about
            // 52000 reads, or more than four minutes. The abort thus falls well inside the
            // transfer.
            if (total > 100000)
                std::this_thread::sleep_for(std::chrono::milliseconds(5)); // slow reader
        }
        lastRead = n;
    });
    // This thread has to keep handling events while it waits, because the connection lives here
    // and the worker's Read depends on it for data.
    test::processEventsUntil([&] { return total > 100000; }, 10000);
    c.Abort();
    // From here on no events are handled on this thread, so Abort itself must already have
    // released the worker's Read, or join() would hang.
    worker.join();
    EXPECT_EQ(lastRead, 0) << "a Read blocked during Abort returns 0";
    EXPECT_LT(total, 200 * 1024 * 1024);
    EXPECT_TRUE(session->has("ftp:cancel:7"));
    EXPECT_TRUE(session->has("ftp:line:1:ABOR"));
    // Comes after join(), so the transfer is not closed while the worker may still be inside Read.
    c.CloseTransfer();
    // The replies owed to RETR and ABOR are skipped: the next command gets its own.
    session->log.clear();
    ASSERT_TRUE(c.KeepAlive());
    EXPECT_EQ(session->outcome(OperationCode::KeepAlive), "ftp:end:14:0");
    writeFile(server->root + "/after.bin", "still works");
    EXPECT_EQ(download(root + "/after.bin"), "still works");
}

TEST_P(FtpTransferTest, FileCommandsAndFailures) {
    CFTPConnection& c = *session->connection;
    ASSERT_TRUE(c.ChangeDirectory(root));
    // Clears the log so that the outcome belongs to this call alone. "<refused>" marks a call that
    // returned false at once, as opposed to one that started and ended in an error event.
    auto run = [&](OperationCode op, const std::function<bool()>& call) {
        session->log.clear();
        if (!call())
            return std::string("<refused>");
        return session->outcome(op);
    };
    EXPECT_EQ(run(OperationCode::MakeDirectory, [&] { return c.MakeDirectory("made"); }),
              "ftp:end:10:0");
    EXPECT_TRUE(QDir(QString::fromStdString(server->root + "/made")).exists());
    writeFile(server->root + "/old.txt", "x");
    EXPECT_EQ(run(OperationCode::Rename, [&] { return c.Rename("old.txt", "new.txt"); }),
              "ftp:end:15:0");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(server->root + "/new.txt")));
    // Only the start of the event is compared, so any reply code in the 500s passes and the
    // server's wording does not matter.
    EXPECT_EQ(run(OperationCode::Chmod, [&] { return c.Chmod("600", "new.txt"); })
                  .rfind("ftp:error:17:5", 0),
              0u)
        << "anonymous users may not chmod on vsftpd";
    EXPECT_EQ(run(OperationCode::DeleteFile, [&] { return c.DeleteFile("new.txt"); }),
              "ftp:end:12:0");
    // The same name a second time: the file is gone, and the server's 550 has to reach the caller
    // as an error of operation 12.
    EXPECT_EQ(run(OperationCode::DeleteFile, [&] { return c.DeleteFile("new.txt"); })
                  .rfind("ftp:error:12:550,", 0),
              0u);
    EXPECT_EQ(run(OperationCode::RemoveDirectory, [&] { return c.RemoveDirectory("made"); }),
              "ftp:end:11:0");
    EXPECT_EQ(download(root + "/missing.bin").rfind("<failed: ftp:error:7:550,", 0), 0u);
}

TEST_P(FtpTransferTest, ListingsOfNamesWithBlanksAndAfterARename) {
    // A blank escaped with "\\" made vsftpd list nothing, reported as
    // success; a rename left the old name in the cached listing.
    CFTPConnection& c = *session->connection;
    QDir().mkpath(QString::fromStdString(server->root + "/sub dir"));
    writeFile(server->root + "/sub dir/inner file.txt", "x");
    // A listing that fails gives an empty set, which looks like a directory without entries. A
    // check that a name is absent therefore needs a second one that another name is present.
    auto names = [&](const std::string& path) {
        session->log.clear();
        std::set<std::string> out;
        if (!c.List(path) || session->outcome(OperationCode::List) != "ftp:end:6:0")
            return out;
        Listing listing;
        c.GetListing(listing);
        for (const auto& [index, e] : listing)
            out.insert(e.name);
        return out;
    };
    EXPECT_TRUE(names(root + "/sub dir").count("inner file.txt"));

    c.SetUseCache(true);
    writeFile(server->root + "/before.txt", "x");
    // This listing fills the cache with the old name. Without it the rename below would have
    // nothing stale to drop.
    ASSERT_TRUE(names(root).count("before.txt"));
    session->log.clear();
    ASSERT_TRUE(c.Rename("before.txt", "after.txt"));
    ASSERT_EQ(session->outcome(OperationCode::Rename), "ftp:end:15:0");
    // The cache is still on, so the new name can appear only if the rename discarded the stored
    // listing.
    const std::set<std::string> now = names(root);
    EXPECT_TRUE(now.count("after.txt"));
    EXPECT_FALSE(now.count("before.txt"));
}

TEST_P(FtpTransferTest, ListingsKeepNamesWholeAndTellLinksToDirectories) {
    // "notes " listed as "notes", "a\\b" was left out, and every link was
    // taken for a file: a copy fetched the wrong file or failed with 550.
    CFTPConnection& c = *session->connection;
    const std::string dir = server->root + "/tree";
    QDir().mkpath(QString::fromStdString(dir + "/sub"));
    writeFile(dir + "/notes ", "with a blank");
    writeFile(dir + "/notes", "without");
    writeFile(dir + "/a\\b", "backslash");
    // Link targets are relative to the directory that holds the link, so "sub" here means
    // tree/sub.
    ASSERT_EQ(::symlink("sub", (dir + "/to dir").c_str()), 0);
    ASSERT_EQ(::symlink("notes ", (dir + "/to file").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir + "/dangling").c_str()), 0);
    c.SetUseCache(true);
    // The second pass is answered from the cache and must give the same names, link flags and
    // index ranges as the server's own listing.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "from the server" : "from the cache");
        session->log.clear();
        ASSERT_TRUE(c.List(root + "/tree"));
        ASSERT_EQ(session->outcome(OperationCode::List), "ftp:end:6:0");
        Listing listing;
        c.GetListing(listing);
        std::map<std::string, FileDetails> byName;
        for (const auto& [index, e] : listing)
            byName[e.name] = e;
        // The way up, one directory, three files and three links make 8.
        EXPECT_EQ(byName.size(), 8u);
        for (const char* name : {"notes ", "notes", "a\\b"}) {
            ASSERT_TRUE(byName.count(name)) << name;
            EXPECT_GE(byName[name].index, kFirstFileIndex) << name;
        }
        // "with a blank" has 12 bytes and "without" has 7, so the size shows that the two similar
        // names were not mixed up.
        EXPECT_EQ(byName["notes "].size, 12);
        EXPECT_LT(byName["sub"].index, kFirstFileIndex);
        EXPECT_LT(byName["to dir"].index, kFirstFileIndex);
        EXPECT_TRUE(byName["to dir"].is_link && byName["to dir"].is_directory);
        // A link whose target is missing counts as a file, just like a link to a file.
        for (const char* name : {"to file", "dangling"}) {
            EXPECT_GE(byName[name].index, kFirstFileIndex) << name;
            EXPECT_TRUE(byName[name].is_link && !byName[name].is_directory) << name;
        }
        EXPECT_EQ(c.listingLeftOut().count, 0u);
    }
    EXPECT_EQ(download(root + "/tree/notes "), "with a blank");
    EXPECT_EQ(download(root + "/tree/a\\b"), "backslash");
}

// The result becomes part of the test's name, such as "TlsPassive", so it must be unique for each
// pair and hold only letters, digits or underscores.
std::string paramName(const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
    return std::string(std::get<0>(info.param) ? "Tls" : "Plain") +
           (std::get<1>(info.param) ? "Passive" : "Active");
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpTransferTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), paramName);

TEST(FtpPortRangeTest, ActiveModeListensInTheRange) {
    VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    // The range is this single port, so the PORT command can be predicted exactly.
    const std::uint16_t port = test::freeLocalPort();
    FtpSession s({{"server", "127.0.0.1"},
                  {"port", std::to_string(server.port)},
                  {"user", "anonymous"},
                  {"password", "a@b.c"},
                  {"connect.passive", "0"},
                  {"connect.port_range", "1"},
                  {"connect.port_from", std::to_string(port)},
                  {"connect.port_to", std::to_string(port)}});
    ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
    ASSERT_TRUE(s.connection->List(""));
    EXPECT_EQ(s.outcome(OperationCode::List), "ftp:end:6:0");
    // PORT sends the port as its high and low byte. Port 50000 would give ",195,80", since 195 *
    // 256 + 80 = 50000.
    const std::string suffix = "," + std::to_string(port >> 8) + "," + std::to_string(port & 255);
    bool found = false;
    // The prefix is tested first. It is 14 characters long and the suffix at most 8, so the
    // subtraction of the sizes cannot wrap.
    for (const auto& l : s.sentLines())
        found = found || (l.rfind("PORT 127,0,0,1", 0) == 0 &&
                          l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0);
    EXPECT_TRUE(found) << "PORT names the one port of the range";

    // The range's only port taken: no data connection can be opened.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // This bind also fails if the first listing has left its own socket listening on the port.
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::listen(blocker, 1);
    s.log.clear();
    // List still returns true, since the failure is reported later, through the error event.
    ASSERT_TRUE(s.connection->List(""));
    EXPECT_EQ(s.outcome(OperationCode::List), "ftp:error:6:0,Connection establishment failed");
    ::close(blocker);
}

} // namespace
} // namespace tarn
