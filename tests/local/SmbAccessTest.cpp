#include "local/SmbAccess.h"

#include "config/Configuration.h"
#include "local/LocalConnection.h"
#include "local/SmbLogon.h"
#include "tests/core/RecordingNotifier.h"
#include "tests/support/SmbdServer.h"

#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

TEST(SmbPathTest, PathArithmetic) {
    struct Case {
        std::string path;
        std::string parent;
        std::string normal;
    };
    const Case cases[] = {
        {"smb://", "", "smb://"},
        {"smb://server", "", "smb://server"},
        {"smb://u@server:4455/share", "smb://u@server:4455", "smb://u@server:4455/share"},
        {"smb://server/share//a/./b/", "smb://server/share/a", "smb://server/share/a/b"},
        {"smb://server/share/a/../../other", "smb://server", "smb://server/other"},
        // ".." never climbs above the server.
        {"smb://server/../../x", "smb://server", "smb://server/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SmbAccess::parentPath(c.path), c.parent) << c.path;
        EXPECT_EQ(SmbAccess::normalize(c.path), c.normal) << c.path;
    }
    EXPECT_TRUE(SmbAccess::isSmbPath("SMB://Server"));
    EXPECT_FALSE(SmbAccess::isSmbPath("/tmp/smb://x"));
}

// A password or options in a path would reach libsmbclient's URL parser and
// be used (or logged with the path); such paths are refused before any
// server is asked.
TEST(SmbPathTest, PasswordsAndOptionsInPathsAreRefused) {
    SmbAccess access;
    std::vector<FileDetails> entries;
    for (const char* path : {"smb://user:secret@127.0.0.1:1/share", "smb://127.0.0.1:1?debug=10",
                             "smb://host%2Fx/share"}) {
        EXPECT_FALSE(access.list(path, entries)) << path;
        EXPECT_EQ(access.error(), EINVAL) << path;
        EXPECT_EQ(access.errorText().find("secret"), std::string::npos);
    }
}

class SmbTest : public ::testing::Test {
protected:
    SmbTest() {
        Configuration::ResetInstanceForTests(fs::path(tmp.path().toStdString()) / "store");
        connection =
            makeRef<CLocalConnection>(Configuration::Instance().GetProfile("system", true).get());
        connection->AddListener(&recorder);
        setSmbLogonPrompter([this](const SmbLogonQuestion& q, SmbLogonReply reply) {
            ++questions;
            lastQuestion = q.text;
            SmbLogonAnswer a;
            a.accepted = answerWith.has_value();
            if (answerWith)
                a.password = *answerWith;
            reply(a);
        });
    }
    ~SmbTest() override {
        setSmbLogonPrompter({});
        connection->RemoveListener(&recorder);
    }

    void SetUp() override {
        if (::getuid() != 0)
            GTEST_SKIP() << "smbd serves the machine's accounts only when run as root";
        ASSERT_TRUE(server.started()) << server.output();
    }

    std::string share() const { return server.url(std::string("/") + test::SmbdServer::kShare); }
    Listing list(const std::string& path) {
        EXPECT_TRUE(connection->List(path)) << lastError();
        Listing out;
        connection->GetListing(out);
        return out;
    }
    std::map<std::string, FileDetails> byName(const Listing& listing) const {
        std::map<std::string, FileDetails> out;
        for (const auto& [index, entry] : listing)
            out[entry.name] = entry;
        return out;
    }
    std::string lastError() const {
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->starts_with("S:error:"))
                return *it;
        return {};
    }
    void writeLocal(const std::string& name, const std::string& text) const {
        std::ofstream(server.root + "/" + name, std::ios::binary) << text;
    }
    std::string readLocal(const std::string& name) const {
        std::ifstream in(server.root + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string download(const std::string& path, std::int64_t offset = 0) {
        if (!connection->OpenRead(path, offset))
            return "<failed: " + lastError() + ">";
        std::string out;
        char buffer[4096]; // reads take several calls
        while (int n = connection->Read(buffer))
            out.append(buffer, static_cast<std::size_t>(n));
        connection->CloseTransfer();
        return out;
    }
    bool upload(const std::string& path, const std::string& text, bool create = true,
                std::int64_t offset = 0) {
        if (!connection->OpenWrite(path, create, offset))
            return false;
        const bool ok = connection->Write(text) == static_cast<int>(text.size());
        connection->CloseTransfer();
        return ok;
    }

    QTemporaryDir tmp;
    test::SmbdServer server;
    std::vector<std::string> log;
    test::RecordingNotifier recorder{"S", log};
    Ref<CLocalConnection> connection;
    std::optional<std::string> answerWith = std::string(test::SmbdServer::kPassword);
    std::atomic<int> questions{0};
    std::string lastQuestion;
};

TEST_F(SmbTest, ListsSharesAndAsksForThePasswordOnce) {
    const auto entries = byName(list(server.url()));
    ASSERT_TRUE(entries.count(share())) << ::testing::PrintToString(log);
    EXPECT_TRUE(entries.at(share()).is_directory);
    EXPECT_EQ(entries.at(share()).comment, "Test files");
    EXPECT_EQ(entries.at("..").index, kParentIndex);
    // The IPC share is no place for files.
    for (const auto& [name, entry] : entries)
        EXPECT_EQ(name.find("IPC$"), std::string::npos);
    // The share list is open to anyone; the share itself is not.
    EXPECT_EQ(questions, 0);
    list(share());
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(lastQuestion, "Connecting to smb://127.0.0.1/files");
    // The answer is used again for the server without a second question.
    list(share());
    connection->ChangeDirectory(server.url());
    list("");
    EXPECT_EQ(questions, 1);
    for (const std::string& line : log)
        EXPECT_EQ(line.find(test::SmbdServer::kPassword), std::string::npos) << line;
}

TEST_F(SmbTest, EntersAShareAndWalksItsFolders) {
    writeLocal("a.txt", "hello");
    fs::create_directory(server.root + "/sub");
    writeLocal("sub/inner.bin", std::string(3000, 'x'));
    ::utimensat(AT_FDCWD, (server.root + "/a.txt").c_str(),
                std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1700000000, 0}}.data(),
                0);

    ASSERT_TRUE(connection->ChangeDirectory(share()));
    auto entries = byName(list(""));
    ASSERT_EQ(entries.size(), 3u) << ::testing::PrintToString(log);
    EXPECT_EQ(entries.at("a.txt").size, 5);
    EXPECT_EQ(entries.at("a.txt").modified, 1700000000);
    EXPECT_FALSE(isDirectoryIndex(entries.at("a.txt").index));
    EXPECT_TRUE(entries.at("sub").is_directory);
    EXPECT_EQ(entries.at("..").index, kParentIndex);

    ASSERT_TRUE(connection->ChangeDirectory("sub"));
    EXPECT_EQ(byName(list("")).at("inner.bin").size, 3000);
    ASSERT_TRUE(connection->ChangeDirectory(".."));
    ASSERT_TRUE(connection->ChangeDirectory(".."));
    EXPECT_EQ(connection->currentDirectory(), server.url());
    ASSERT_TRUE(connection->ChangeDirectory(".."));
    EXPECT_EQ(connection->currentDirectory(), "");
}

TEST_F(SmbTest, DownloadsAndUploadsThroughTheStreamSlots) {
    std::string data;
    for (int i = 0; i < 200000; ++i)
        data.push_back(static_cast<char>(i * 7));
    writeLocal("big.bin", data);
    EXPECT_EQ(download(share() + "/big.bin"), data);
    EXPECT_EQ(download(share() + "/big.bin", 199990), data.substr(199990));

    // Names that mean something in a URL stay names.
    const std::string odd = "100% sure #1 & more;x=1.txt";
    ASSERT_TRUE(upload(share() + "/" + odd, "first")) << lastError();
    EXPECT_EQ(readLocal(odd), "first");
    ASSERT_TRUE(upload(share() + "/" + odd, "+more", false, -1)) << lastError();
    EXPECT_EQ(readLocal(odd), "first+more");
    ASSERT_TRUE(upload(share() + "/" + odd, "X", false, 2)) << lastError();
    EXPECT_EQ(readLocal(odd), "fiX");
    EXPECT_EQ(download(share() + "/" + odd), "fiX");
}

TEST_F(SmbTest, ADownloadStopsAtTheSizeTheFileHadWhenItWasOpened) {
    // Nothing bounded a download: a server that kept sending filled the disk.
    writeLocal("grows.bin", "0123456789");
    ASSERT_TRUE(connection->OpenRead(share() + "/grows.bin", 0)) << lastError();
    std::ofstream(server.root + "/grows.bin", std::ios::binary | std::ios::app)
        << std::string(1000, 'x');
    std::string got;
    char buffer[4096];
    while (int n = connection->Read(buffer))
        got.append(buffer, static_cast<std::size_t>(n));
    connection->CloseTransfer();
    EXPECT_EQ(got, "0123456789");
    EXPECT_NE(lastError().find("The server sent more than the file's size of 10 bytes"),
              std::string::npos)
        << lastError();
    EXPECT_EQ(download(share() + "/grows.bin", 1005), std::string(5, 'x'))
        << "a file read to its end is whole";
}

TEST_F(SmbTest, ChangesFilesAndFoldersInTheCurrentDirectory) {
    writeLocal("old.txt", "x");
    writeLocal("taken.txt", "y");
    ASSERT_TRUE(connection->ChangeDirectory(share()));
    EXPECT_TRUE(connection->MakeDirectory("made"));
    EXPECT_TRUE(connection->MakeDirectory("made")); // exists: still success
    EXPECT_TRUE(fs::is_directory(server.root + "/made"));
    EXPECT_TRUE(connection->Rename("old.txt", "new.txt")) << lastError();
    EXPECT_TRUE(fs::exists(server.root + "/new.txt"));
    // A rename never replaces what is there.
    EXPECT_FALSE(connection->Rename("new.txt", "taken.txt"));
    EXPECT_EQ(readLocal("taken.txt"), "y");
    EXPECT_TRUE(connection->SetFileTime("new.txt", 1600000000));
    EXPECT_EQ(fs::last_write_time(server.root + "/new.txt").time_since_epoch(),
              std::chrono::file_clock::from_sys(
                  std::chrono::sys_seconds(std::chrono::seconds(1600000000)))
                  .time_since_epoch());
    EXPECT_TRUE(connection->DeleteFile("new.txt"));
    EXPECT_TRUE(connection->RemoveDirectory("made"));
    EXPECT_FALSE(fs::exists(server.root + "/new.txt"));
    EXPECT_FALSE(fs::exists(server.root + "/made"));

    log.clear();
    EXPECT_FALSE(connection->DeleteFile("missing.txt"));
    EXPECT_NE(lastError().find("No such file or directory"), std::string::npos) << lastError();
}

TEST_F(SmbTest, RefusalsAndMissingSharesAreSaidInWords) {
    struct Case {
        const char* what;
        std::optional<std::string> answer;
        std::string path;
        std::string words;
    };
    const Case cases[] = {
        {"wrong password", std::string("wrong"), "/files", "Access denied"},
        {"question cancelled", std::nullopt, "/files", "Access denied"},
        {"missing share", std::string(test::SmbdServer::kPassword), "/nothing",
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connection =
            makeRef<CLocalConnection>(Configuration::Instance().GetProfile("system", true).get());
        connection->AddListener(&recorder);
        log.clear();
        answerWith = c.answer;
        EXPECT_FALSE(connection->List(server.url(c.path)));
        EXPECT_NE(lastError().find(c.words), std::string::npos) << lastError();
        // The view keeps a way back up.
        Listing listing;
        connection->GetListing(listing);
        ASSERT_EQ(listing.size(), 1u);
        EXPECT_EQ(listing.begin()->second.name, "..");
        EXPECT_FALSE(connection->OpenRead(server.url(c.path + "/a.txt"), 0));
        connection->RemoveListener(&recorder);
    }
}

TEST_F(SmbTest, ACopyOfTheConnectionKeepsTheLogon) {
    writeLocal("a.txt", "hello");
    list(share());
    ASSERT_EQ(questions, 1);
    const Ref<CConnection> copy = connection->Clone(true);
    EXPECT_TRUE(copy->List(""));
    Listing listing;
    copy->GetListing(listing);
    EXPECT_EQ(byName(listing).count("a.txt"), 1u);
    EXPECT_EQ(questions, 1);
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// Browsing finds no servers here (no NetBIOS on the loopback test network),
// but it must end and leave the local places of the top level in place.
TEST_F(SmbTest, TheTopLevelBrowsesOnlyWithExploreNetwork) {
    Configuration::Instance().GetProfile("system", false)->Set("explore_network", "1");
    ASSERT_TRUE(connection->ChangeDirectory("/"));
    ASSERT_TRUE(connection->ChangeDirectory(".."));
    const auto entries = byName(list(""));
    EXPECT_EQ(entries.count("/"), 1u);
    for (const auto& [name, entry] : entries) {
        if (SmbAccess::isSmbPath(name)) {
            EXPECT_TRUE(entry.is_directory) << name;
        }
    }
}

} // namespace
} // namespace tarn
