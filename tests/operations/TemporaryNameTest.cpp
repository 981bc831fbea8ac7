// Copies write each file under "NAME.tarn-part" and give it its real name
// only once the whole file arrived: a copy cut off in the middle leaves the
// target as it was, a retry within the run resumes the part, and a
// synchronization never takes a part for a newer file.

#include "config/Configuration.h"
#include "config/Keys.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "operations/Engine.h"
#include "operations/OperationExecutor.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/TextFiles.h"
#include "tests/support/VsftpdServer.h"

#include <QTemporaryDir>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::readAll;

// Runs copies and synchronizations through an executor over temporary directories and compares
// what lies on the disk, or on a test FTP server, with what was there before. The fixture builds a
// schedule from a source, a destination profile and entries; the tests then run it, or start it
// and step in while it works. Failures come from a source connection told when to break, from a
// server killed in mid-transfer, or from scripted replies. A shared front end collects the
// engine's lines, so that a test can also check which path the engine took to its result.
constexpr int kRunLimitMs = 60000;

// Keeps the engine's lines for the tests. An operation works while the test goes on, so both the
// append and the read take the mutex, and lines() hands out a copy instead of a reference to the
// changing string.
class LogFrontEnd : public OperationFrontEnd {
public:
    void engineLine(Schedule&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        lines_ += text + "\n";
    }
    std::string lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Searches everything logged since the fixture was made, not just the last run. An empty part
    // is found in any text, so a table row with "" asks for no particular line.
    bool logged(const std::string& part) { return lines().find(part) != std::string::npos; }

private:
    std::mutex mutex_;
    std::string lines_;
};

// A local connection whose reads break off, as a connection that drops
// does: after breakAfter bytes of a transfer, while breaks are left. Its
// first failedOpens opens get no answer. It allows retries reconnects.
class BreakingLocal : public CLocalConnection {
public:
    BreakingLocal(ServerConfiguration* profile, int retryCount) : CLocalConnection(profile) {
        retries = retryCount;
    }

    // A refused open returns before read_ is reset and before the base class touches the file.
    // read_ starts at 0 on each successful open, so breakAfter counts the bytes of this transfer,
    // not the position in the file.
    bool OpenRead(const std::string& path, std::int64_t offset) override {
        if (failedOpens > 0) {
            --failedOpens;
            return false;
        }
        read_ = 0;
        return CLocalConnection::OpenRead(path, offset);
    }
    int Read(std::span<char> buffer) override {
        // With breaks at 0 this branch is dead and the connection reads like a plain local one;
        // that is what lets a retry get through after a single break.
        if (breaks > 0 && read_ >= breakAfter) {
            --breaks;
            // Called before Read returns, so whatever it does to the source is done by the time a
            // retry opens the file again.
            if (onBreak)
                onBreak();
            // The text given here travels on into the failure's reason, where the last test of the
            // suite looks for it.
            NotifyError(OperationCode::Download, ECONNRESET, "Connection reset by peer");
            return 0;
        }
        // Shortens the read so that the total stops exactly at breakAfter. With a limit of 100000
        // and buffers of 32768, three reads give 98304 bytes and the fourth is cut to 1696; the
        // next call breaks. Without it the part's size would depend on the buffer. The remainder
        // is above 0 here, because the branch above has already returned otherwise.
        if (breaks > 0)
            buffer = buffer.first(static_cast<std::size_t>(std::min<std::int64_t>(
                static_cast<std::int64_t>(buffer.size()), breakAfter - read_)));
        const int n = CLocalConnection::Read(buffer);
        read_ += n;
        return n;
    }

    std::int64_t breakAfter = 0;
    // Breaks still to come; each one that happens takes one off.
    int breaks = 0;
    int failedOpens = 0;
    std::function<void()> onBreak;

private:
    // Bytes delivered since the last successful open.
    std::int64_t read_ = 0;
};

// Gives the serialized text of a local profile. The caller's keys are set after the connection
// type, so they win if they name the same key.
std::string profileText(const std::map<std::string, std::string>& keys) {
    ServerConfiguration p;
    p.Set("connect_type", "0");
    for (const auto& [k, v] : keys)
        p.Set(k, v);
    return p.Serialize();
}

// The size is the caller's word and is not read from the disk. The index is the same for any file
// made here, so a schedule with two of them has to give the second its own.
FileDetails fileEntry(const std::string& name, std::int64_t size) {
    FileDetails e;
    e.name = name;
    e.index = kFirstFileIndex;
    e.size = size;
    return e;
}

FileDetails directoryEntry(const std::string& name) {
    FileDetails e;
    e.name = name;
    e.index = kFirstDirectoryIndex;
    e.is_directory = true;
    return e;
}

// Replaces the old content, and the temporary stream is closed at the end of the statement, so the
// bytes are in the file when this returns. The directory must exist already.
void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Sets access and modification time alike, in whole seconds.
void setTime(const fs::path& p, std::time_t t) {
    const utimbuf times{t, t};
    ::utime(p.c_str(), &times);
}

// Byte i is (i * 131 + seed * 17) modulo 256: seed 1 begins 17, 148, 23. The seeds used here
// differ at every position, so one version's bytes spliced into another show up in a plain
// comparison.
std::string pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 17) & 0xFF);
    return bytes;
}

// Gives each test its own empty "from" and "to" below a temporary directory. The executor is the
// last member and is therefore destroyed first, while the front end, the profile and the directory
// still exist.
class TemporaryNameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registerLocalConnection();
        registerFtpConnections(Configuration::Instance());
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // invalid directory.
        ASSERT_TRUE(dir.isValid());
        base = dir.path().toStdString();
        fs::create_directories(base / "from");
        fs::create_directories(base / "to");
    }

    // A source connection of this test's own kind.
    Ref<BreakingLocal> breakingSource(int retries) {
        // The connection gets the profile as a bare pointer, so the fixture holds on to it in
        // system_. A further call puts a new profile there.
        system_ = makeRef<ServerConfiguration>();
        system_->Set("connect_type", "0");
        auto c = makeRef<BreakingLocal>(system_.get(), retries);
        c->LoadSettings();
        return c;
    }

    // Builds a copy or synchronization from "from" to "to" without starting it. A caller may still
    // change directories, replies and entries on the result.
    Ref<Schedule> record(OperationKind kind, const Ref<CConnection>& source,
                         const std::string& destinationProfile = profileText({})) {
        auto r = makeRef<Schedule>(kind);
        // A ready connection is used as it is; with none, the schedule gets the profile text of a
        // plain local source, which never breaks.
        if (source)
            r->setSourceConnection(source);
        else
            r->sourceProfile = profileText({});
        r->sourceDirectory = (base / "from").string();
        r->destinationProfile = destinationProfile;
        r->destinationDirectory = (base / "to").string();
        r->setFrontEnd(frontEnd);
        return r;
    }

    // Starts the schedule, waits for its end and returns its final status. The checks are not
    // fatal, so a timeout is reported and the caller's own checks still run.
    std::string run(const Ref<Schedule>& r) {
        EXPECT_TRUE(executor.start(r));
        EXPECT_TRUE(executor.waitFinished(*r, kRunLimitMs));
        return r->lastStatus();
    }

    QTemporaryDir dir;
    fs::path base;
    Ref<ServerConfiguration> system_;
    Ref<LogFrontEnd> frontEnd = makeRef<LogFrontEnd>();
    OperationExecutor executor;
};

// One table drives five copies of the same 300000 bytes, each cut once after 100000. The rows vary
// whether the target exists, whether a retry is allowed, whether the source changes meanwhile and
// whether temporary names are on.
TEST_F(TemporaryNameTest, ACopyCutOffLeavesTheTargetAsItWas) {
    const std::string source = pattern(300000, 1);
    const std::string changed = pattern(200000, 2);
    constexpr std::int64_t kCut = 100000;
    struct Case {
        const char* name;
        bool targetExists;
        const char* temporaryNames;
        int retries;
        bool sourceChanges;
        bool ok;
        // The target afterwards ("" for none) and its part.
        std::string target;
        std::int64_t partSize; // -1: none
        const char* logged;
    };
    // In the row with a changed source, resuming would join 100000 old bytes to the tail of the
    // new 200000. The size would be right and the content wrong, so the comparison of content is
    // what catches it. The last row is the counterpart: without temporary names the first 100000
    // bytes stay under the real name and no part exists.
    const Case cases[] = {
        {"over a file, no retry", true, "1", 0, false, false, "original", kCut, "was not touched"},
        {"a new file, no retry", false, "1", 0, false, false, "", kCut, "was not touched"},
        {"retried: the part is resumed", true, "1", 1, false, true, source, -1, "Resuming"},
        {"the source changed before the retry: started over", true, "1", 1, true, true, changed, -1,
         "changed since its copy began"},
        {"temporary names off: cut under the real name", true, "0", 0, false, false,
         source.substr(0, kCut), -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row without retry leaves its part behind, and the next row must not find it and resume
        // it. The source is written afresh too, since a row may have changed it.
        fs::remove_all(base / "to");
        fs::create_directories(base / "to");
        writeFile(base / "from" / "f.bin", source);
        const fs::path target = base / "to" / "f.bin";
        if (c.targetExists) {
            writeFile(target, "original");
            // A mode that a newly created file would not normally get, so that the check after the
            // run can tell a kept mode from a default one.
            fs::permissions(target, fs::perms(0640));
        }
        auto from = breakingSource(c.retries);
        from->breakAfter = kCut;
        from->breaks = 1;
        // The lambda refers to locals of the test; it is called during run() below, while they are
        // alive.
        if (c.sourceChanges)
            from->onBreak = [&] { writeFile(base / "from" / "f.bin", changed); };
        auto r =
            record(OperationKind::Copy, from, profileText({{"temporary_names", c.temporaryNames}}));
        r->addFile(fileEntry("f.bin", static_cast<std::int64_t>(source.size())));
        const std::string status = run(r);
        EXPECT_EQ(status == statustext::kFinishedOk, c.ok) << status << "\n" << frontEnd->lines();
        EXPECT_EQ(fs::exists(target), !c.target.empty());
        if (!c.target.empty()) {
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print hundreds of thousands of
            // bytes on a mismatch.
            EXPECT_TRUE(readAll(target) == c.target) << "the target holds another content";
        }
        if (c.targetExists && c.ok) {
            EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640)) << "its mode was lost";
        }
        const fs::path part = base / "to" / "f.bin.tarn-part";
        EXPECT_EQ(fs::exists(part), c.partSize >= 0);
        // file_size throws for a missing file; the check above has already reported that case.
        if (c.partSize >= 0 && fs::exists(part)) {
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(part)), c.partSize);
        }
        EXPECT_TRUE(frontEnd->logged(c.logged)) << frontEnd->lines();
    }
}

// Here the far end dies instead of the source. Each round starts its own server, and the test
// looks into the server's root directly, both for the growing part and for the target.
TEST_F(TemporaryNameTest, AnUploadCutOffByAKilledServerLeavesTheServersFileAsItWas) {
    const std::string source = pattern(1600000, 4);
    writeFile(base / "from" / "big.bin", source);
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "over a file" : "a new file");
        // Slow enough to be killed in the middle of the file.
        test::VsftpdOptions options;
        // vsftpd counts this rate in bytes per second: 1600000 bytes take about four seconds, and
        // the 300000 waited for below have arrived in under one.
        options.extra = "anon_max_rate=400000\n";
        test::VsftpdServer server(options);
        ASSERT_TRUE(server.started()) << server.output();
        const fs::path target = fs::path(server.root) / "big.bin";
        if (existed)
            writeFile(target, "the server's own file");
        const Ref<ServerConfiguration> ftp = Configuration::Instance().CreateTemporaryProfile(
            "127.0.0.1", server.port, "anonymous", "tarn@example.org", 1, {});
        auto r = record(OperationKind::Copy, nullptr, ftp->Serialize());
        // The server's root serves as the remote directory as well, so the same path names the
        // file for the client and for the checks.
        r->destinationDirectory = server.root;
        r->addFile(fileEntry("big.bin", static_cast<std::int64_t>(source.size())));
        ASSERT_TRUE(executor.start(r));
        const fs::path part = fs::path(server.root) / "big.bin.tarn-part";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls until enough of the part has arrived. The deadline ends the loop if no part ever
        // appears; the server is then killed all the same and the checks below report it.
        while (std::chrono::steady_clock::now() < deadline &&
               (!fs::exists(part) || fs::file_size(part) < 300000))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server.kill();
        ASSERT_TRUE(executor.waitFinished(*r, kRunLimitMs));
        EXPECT_NE(r->lastStatus(), statustext::kFinishedOk);
        EXPECT_EQ(fs::exists(target), existed) << "half a file under the real name";
        if (existed) {
            EXPECT_EQ(readAll(target), "the server's own file");
        }
        ASSERT_TRUE(fs::exists(part));
        // A part as large as the source would mean that the server was killed too late and nothing
        // had been cut.
        EXPECT_LT(fs::file_size(part), source.size());
    }
}

// The old file has 11 bytes and the new one 40. Resuming at 11 would give "OLD VERSIONsion, longer
// than the old one", which has the right length, so the content is compared as well as the status.
TEST_F(TemporaryNameTest, ARetryAfterASourceThatDidNotOpenNeverJoinsTwoVersions) {
    // The retry resumed the existing file from its size: the old version's
    // first bytes, then the new one's tail, and "Finished OK".
    const std::string source = "the new version, longer than the old one";
    struct Case {
        const char* name;
        const char* temporaryNames;
        bool rememberedOverwrite;
    };
    const Case cases[] = {
        {"temporary names, the system's default reply", "1", false},
        {"temporary names off, a remembered Overwrite", "0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(base / "from" / "f.txt", source);
        writeFile(base / "to" / "f.txt", "OLD VERSION");
        auto from = breakingSource(2);
        // Just the first open fails, and two retries are allowed, so the second attempt gets
        // through.
        from->failedOpens = 1;
        auto r =
            record(OperationKind::Copy, from, profileText({{"temporary_names", c.temporaryNames}}));
        // The reply is set for both rows, but this flag is true in the second row alone.
        r->useDefaultAction = c.rememberedOverwrite;
        r->defaultAction = kReplyOverwrite;
        r->addFile(fileEntry("f.txt", static_cast<std::int64_t>(source.size())));
        EXPECT_EQ(run(r), statustext::kFinishedOk) << frontEnd->lines();
        EXPECT_EQ(readAll(base / "to" / "f.txt"), source);
        EXPECT_TRUE(frontEnd->logged("Retrying")) << "the open did not fail";
    }
}

TEST_F(TemporaryNameTest, ABrokenSynchronizeCopyIsNeverCopiedBackOverTheOriginal) {
    // The cut file was the newest on the destination and the next run
    // copied it back over the intact original.
    const std::string original = pattern(300000, 3);
    // The source dates from an hour ago and an existing destination from two hours ago, so the
    // source is the newer one. A cut file carrying the present time would be newer than both.
    const std::time_t hourAgo = std::time(nullptr) - 3600;
    struct Case {
        const char* name;
        const char* before; // on the destination before the run; nullptr: none
    };
    const Case cases[] = {{"new on the source", nullptr},
                          {"changed on the source", "an older version"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are emptied, because the row before ends with a complete copy on each.
        for (const char* side : {"from", "to"}) {
            fs::remove_all(base / side);
            fs::create_directories(base / side / "d");
        }
        const fs::path source = base / "from" / "d" / "big.bin";
        const fs::path destination = base / "to" / "d" / "big.bin";
        writeFile(source, original);
        setTime(source, hourAgo);
        if (c.before) {
            writeFile(destination, c.before);
            setTime(destination, hourAgo - 3600);
        }
        auto from = breakingSource(0);
        from->breakAfter = 100000;
        from->breaks = 1;
        auto broken = record(OperationKind::Synch, from);
        broken->addFile(directoryEntry("d"));
        EXPECT_NE(run(broken), statustext::kFinishedOk);
        EXPECT_TRUE(readAll(source) == original);
        EXPECT_EQ(fs::exists(destination), c.before != nullptr);
        if (c.before) {
            EXPECT_TRUE(readAll(destination) == c.before) << "the older version was cut";
        }

        // The second run uses a plain local source and finds the part left by the first. It has to
        // finish the copy from source to destination and leave no part on either side.
        auto again = record(OperationKind::Synch, nullptr);
        again->addFile(directoryEntry("d"));
        EXPECT_EQ(run(again), statustext::kFinishedOk) << frontEnd->lines();
        EXPECT_TRUE(readAll(source) == original) << "the source's original was overwritten";
        EXPECT_TRUE(readAll(destination) == original);
        EXPECT_TRUE(frontEnd->logged("big.bin.tarn-part: the part of a file that a broken copy "
                                     "left"));
        EXPECT_FALSE(fs::exists(base / "to" / "d" / "big.bin.tarn-part"));
        EXPECT_FALSE(fs::exists(base / "from" / "d" / "big.bin.tarn-part"));
    }
}

TEST_F(TemporaryNameTest, ALinkOrAFifoInTheWayIsNeverReplacedByAFile) {
    // A rename over the target put a plain file where the link (or the
    // device: /dev/full) was.
    writeFile(base / "from" / "f.txt", "new");
    writeFile(base / "elsewhere.txt", "old");
    // The link's target lies outside "to", so the checks can tell a write through the link from a
    // file put in its place.
    fs::create_symlink(base / "elsewhere.txt", base / "to" / "f.txt");
    auto link = record(OperationKind::Copy, nullptr);
    link->addFile(fileEntry("f.txt", 3));
    EXPECT_EQ(run(link), statustext::kFinishedOk) << frontEnd->lines();
    EXPECT_TRUE(fs::is_symlink(base / "to" / "f.txt"));
    EXPECT_EQ(readAll(base / "elsewhere.txt"), "new") << "not written through the link";
    EXPECT_TRUE(frontEnd->logged("is not a plain file: it is written in place"));

    // The test opens no reader for the fifo, and a blocking open for writing would wait for one.
    // run() also checks that the operation ends within the limit, so the copy has to fail instead
    // of hanging.
    ASSERT_EQ(::mkfifo((base / "to" / "fifo").c_str(), 0600), 0);
    writeFile(base / "from" / "fifo", "data");
    auto fifo = record(OperationKind::Copy, nullptr);
    fifo->addFile(fileEntry("fifo", 4));
    EXPECT_NE(run(fifo), statustext::kFinishedOk);
    EXPECT_TRUE(fs::is_fifo(base / "to" / "fifo"));
}

// The local connection as an endpoint whose rename never replaces a file,
// as SFTP version 3's RENAME.
class RenameKeepsTargets : public CLocalConnection {
public:
    using CLocalConnection::CLocalConnection;
    // Goes straight to Rename, so no replacing takes place on this way in either; the answer below
    // has to agree with it.
    bool ReplaceFile(const std::string& name, const std::string& target) override {
        return Rename(name, target);
    }
    bool replacesOnRename() const override { return false; }
};

TEST_F(TemporaryNameTest, WhereRenamesKeepTheirTargetTheOldFileIsRemovedFirst) {
    writeFile(base / "from" / "f.txt", "new");
    writeFile(base / "to" / "f.txt", "old");
    system_ = makeRef<ServerConfiguration>();
    system_->Set("connect_type", "0");
    auto to = makeRef<RenameKeepsTargets>(system_.get());
    // The profile text is empty because a ready destination connection is set next. Its profile is
    // held in system_, as for a breaking source.
    auto r = record(OperationKind::Copy, nullptr, {});
    r->setDestinationConnection(to);
    r->addFile(fileEntry("f.txt", 3));
    EXPECT_EQ(run(r), statustext::kFinishedOk) << frontEnd->lines();
    EXPECT_EQ(readAll(base / "to" / "f.txt"), "new");
    EXPECT_TRUE(frontEnd->logged("f.txt is removed before f.txt.tarn-part takes its name"));
}

// The replies of an upload to the scripted server: the data connection
// taken and read to its end, then the transfer's end.
std::vector<test::ScriptStep> storeSteps(test::ScriptedDataPort& port, std::string& received) {
    // The hook holds references, so port and received must outlive the server that plays the
    // script. An upload that never connects leaves received empty.
    test::ScriptStep open = test::reply("150 Ok to send data.\r\n");
    open.after = [&port, &received] {
        if (port.accept())
            received = port.receive();
        port.close();
    };
    // The 226 goes out by greet, like the 220 at login: no command of the client comes before
    // either.
    return {test::reply(port.pasv()), open, test::greet("226 Transfer complete.\r\n")};
}

TEST_F(TemporaryNameTest, AServerThatRefusesTheRenameGetsTheFilesUnderTheirRealNames) {
    writeFile(base / "from" / "f.txt", "first file");
    writeFile(base / "from" / "g.txt", "second file");
    // One port for each data connection: the listing, the upload under the part's name, the second
    // upload of the same file, and the other file.
    test::ScriptedDataPort listPort;
    test::ScriptedDataPort firstPort;
    test::ScriptedDataPort secondPort;
    test::ScriptedDataPort thirdPort;
    std::string first, second, third;
    test::ScriptStep list = test::replyInPieces({"150 Here\r\n", "226 Done\r\n"});
    list.after = [&listPort] {
        if (listPort.accept())
            listPort.close();
    };
    // The replies stand in the order of the client's commands, so a change in what the client
    // sends at login or before a transfer needs a change here.
    std::vector<test::ScriptStep> script = {test::greet("220 Ready\r\n"),
                                            test::reply("230 In\r\n"),
                                            test::reply("257 \"/\"\r\n"),
                                            test::reply(listPort.pasv()),
                                            list,
                                            test::reply("200 Binary\r\n")};
    for (auto& step : storeSteps(firstPort, first))
        script.push_back(step);
    // These three answer RNFR, RNTO and DELE. The refusal comes at the second, after the whole
    // part has been uploaded.
    script.push_back(test::reply("350 Ready for RNTO\r\n"));
    script.push_back(test::reply("553 Renaming is not allowed here\r\n"));
    script.push_back(test::reply("250 Deleted\r\n"));
    for (auto& step : storeSteps(secondPort, second))
        script.push_back(step);
    for (auto& step : storeSteps(thirdPort, third))
        script.push_back(step);
    // Declared after the ports and strings its script refers to, and so destroyed before them.
    test::ScriptedFtpServer server(script);

    const Ref<ServerConfiguration> ftp = Configuration::Instance().CreateTemporaryProfile(
        "127.0.0.1", server.port, "anonymous", "tarn@example.org", 1, {});
    auto r = record(OperationKind::Copy, nullptr, ftp->Serialize());
    r->destinationDirectory = "/";
    auto g = fileEntry("g.txt", 11);
    // Both entries are in one schedule, so the second file gets its own index.
    g.index = kFirstFileIndex + 1;
    r->addFile(fileEntry("f.txt", 10));
    r->addFile(g);
    EXPECT_EQ(run(r), statustext::kFinishedOk) << frontEnd->lines();
    std::vector<std::string> commands;
    for (const std::string& line : server.received()) {
        // Keeps the uploads, renames and deletions and drops the rest, so the comparison does not
        // depend on PASV or login commands.
        if (line.rfind("STOR", 0) == 0 || line.rfind("RN", 0) == 0 || line.rfind("DELE", 0) == 0)
            commands.push_back(line);
    }
    // The part is deleted before the file is sent again, and g.txt goes directly under its real
    // name: one refusal is enough for the rest of the run.
    EXPECT_EQ(commands, (std::vector<std::string>{"STOR /f.txt.tarn-part", "RNFR /f.txt.tarn-part",
                                                  "RNTO /f.txt", "DELE /f.txt.tarn-part",
                                                  "STOR /f.txt", "STOR /g.txt"}));
    EXPECT_EQ(first, "first file");
    EXPECT_EQ(second, "first file");
    EXPECT_EQ(third, "second file");
    EXPECT_TRUE(frontEnd->logged("/f.txt.tarn-part could not take the name f.txt (553 Renaming is "
                                 "not allowed here): /f.txt is written directly, as are the files "
                                 "after it"))
        << frontEnd->lines();
}

// Breaks a copy of a tree, checks that its failed entries account for every file not copied, and
// then runs exactly those entries as a new schedule.
TEST_F(TemporaryNameTest, ABrokenCopyNamesWhatItDidNotFinishAndRunningThoseAgainFinishesIt) {
    // tree/a/{1,2,3}.bin, tree/b/x.bin and top.bin; the first file breaks
    // off after 100,000 bytes and nothing retries.
    std::map<std::string, std::string> files = {{"tree/a/1.bin", pattern(300000, 1)},
                                                {"tree/a/2.bin", pattern(5000, 2)},
                                                {"tree/a/3.bin", pattern(7000, 3)},
                                                {"tree/b/x.bin", pattern(9000, 4)},
                                                {"top.bin", pattern(11000, 5)}};
    for (const auto& [name, bytes] : files) {
        fs::create_directories((base / "from" / name).parent_path());
        writeFile(base / "from" / name, bytes);
    }
    auto from = breakingSource(0);
    // 1.bin is the one file larger than this, and the count starts again at each open, so the
    // break hits it whatever order the listing has.
    from->breakAfter = 100000;
    from->breaks = 1;
    auto r = record(OperationKind::Copy, from);
    r->addFile(directoryEntry("tree"));
    r->addFile(fileEntry("top.bin", 11000));
    EXPECT_NE(run(r), statustext::kFinishedOk);

    const std::vector<FailedEntry> failed = r->failedEntries();
    const std::string from_ = (base / "from").string() + "/";
    const std::string to = (base / "to").string() + "/";
    // The file that broke comes first, then what the copy never reached
    // (a listing's order decides which those are); the directories whose
    // walk named these are no entries of their own. Each file is either
    // copied whole or under a failed entry.
    ASSERT_GE(failed.size(), 2u);
    // The directory and the name are joined without a separator, so the directory has to end in a
    // slash.
    EXPECT_EQ(failed.front().place.sourceDirectory + failed.front().entry.name,
              from_ + "tree/a/1.bin");
    EXPECT_NE(failed.front().reason.find("Connection reset by peer"), std::string::npos)
        << failed.front().reason;
    EXPECT_TRUE(failed.front().place.attempt && failed.front().place.attempt->opened)
        << "how far the broken file got is kept";
    // top.bin was added after the tree, so it comes last among what was not reached.
    EXPECT_EQ(failed.back().place.sourceDirectory + failed.back().entry.name, from_ + "top.bin");
    EXPECT_EQ(failed.back().reason, "Not done: the operation broke off before it");
    for (const auto& [name, bytes] : files) {
        // Counts the entries that stand for this file, either itself or a directory above it. The
        // slash in the prefix keeps "tree/a" from matching a name like "tree/ab". A copied file
        // must have none, any other exactly one: two would copy it twice, none would lose it.
        int covered = 0;
        for (const FailedEntry& f : failed) {
            const std::string path = f.place.sourceDirectory + f.entry.name;
            EXPECT_EQ(f.place.destinationDirectory + f.destinationName,
                      to + path.substr(from_.size()));
            if (from_ + name == path || (from_ + name).starts_with(path + "/"))
                ++covered;
        }
        const bool copied = fs::exists(base / "to" / name) && readAll(base / "to" / name) == bytes;
        EXPECT_EQ(covered, copied ? 0 : 1) << name;
    }

    // Run those again: each from where it lies, the broken file resumed.
    auto again = record(OperationKind::Copy, breakingSource(0));
    // The entries bring their own directories and the broken file's attempt along, which is what
    // the resume at 100000 rests on.
    again->addPlaced(failed);
    EXPECT_EQ(run(again), statustext::kFinishedOk) << frontEnd->lines();
    EXPECT_TRUE(again->failedEntries().empty());
    EXPECT_TRUE(frontEnd->logged("Resuming " + from_ + "tree/a/1.bin at 100000"))
        << frontEnd->lines();
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(readAll(base / "to" / name) == bytes) << name << " differs";
    }
    EXPECT_FALSE(fs::exists(base / "to" / "tree" / "a" / "1.bin.tarn-part"));
}

} // namespace
} // namespace tarn
