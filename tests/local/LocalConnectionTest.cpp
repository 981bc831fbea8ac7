/*
 * Runs the local connection on a temporary directory tree and compares three things: what a call
 * returns, which events it logs and what is then on disk. The fixture joins a fresh configuration
 * store, the connection and a listener that writes into a shared log. Events read
 * "L:kind:operation:detail", and reading them empties the log, so a test drops the events of its
 * preparations before it checks those of the call in question. Unlike the FTP tests, nothing has
 * to be waited for: results and events are there when a call returns.
 */
#include "local/LocalConnection.h"

#include "config/Configuration.h"
#include "core/ConnectionFactory.h"
#include "tests/core/RecordingNotifier.h"

#include <QTemporaryDir>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFourGiB = std::int64_t(1) << 32;

// The configuration store and the listed tree are sibling directories under tmp, so the store's
// files never show up in a listing.
class LocalConnectionTest : public ::testing::Test {
protected:
    // The store is replaced before the profile is fetched from it, so the tests do not touch the
    // user's settings. The listener is added last but before any call, so the log misses nothing.
    LocalConnectionTest() {
        store_ = &Configuration::ResetInstanceForTests(base() / "store");
        fs::create_directories(root());
        connection = makeRef<CLocalConnection>(store_->GetProfile("system", true).get());
        connection->AddListener(makeRef<test::RecordingNotifier>("L", log).get());
    }

    fs::path base() const { return fs::path(tmp.path().toStdString()); }
    fs::path root() const { return base() / "tree"; }
    void write(const fs::path& path, const std::string& text) const {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A missing file reads as an empty string, so a check against text that is not empty also
    // shows that the file exists.
    std::string read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The log since the last call.
    std::vector<std::string> events() { return std::exchange(log, {}); }
    // Uses EXPECT because ASSERT cannot stand in a function that returns a value. Listing a path
    // also makes it the current directory.
    Listing list(const fs::path& path) {
        EXPECT_TRUE(connection->List(path.string()));
        Listing out;
        connection->GetListing(out);
        return out;
    }
    std::map<std::uint32_t, std::string> names(const Listing& listing) const {
        std::map<std::uint32_t, std::string> out;
        for (const auto& [index, entry] : listing)
            out[index] = entry.name;
        return out;
    }

    // Declared first and so destroyed last: the directory is removed only after the connection has
    // been released. The log outlives the connection for the same reason.
    QTemporaryDir tmp;
    Configuration* store_ = nullptr;
    std::vector<std::string> log;
    Ref<CLocalConnection> connection;
};

TEST_F(LocalConnectionTest, ListsParentThenDirectoriesThenFiles) {
    fs::create_directory(root() / "d1");
    fs::create_directory(root() / "d2");
    fs::create_directory_symlink(root() / "d1", root() / "link");
    write(root() / "f1", "hello");
    ::chmod((root() / "f1").c_str(), 0644);
    write(root() / ".hidden", "");

    const Listing listing = list(root());
    EXPECT_EQ(events(), (std::vector<std::string>{"L:begin:6:0", "L:end:6:0"}));
    // Sets, because the file system gives its entries in no fixed order, so which of d1 and d2 has
    // index 1 is open.
    std::set<std::string> directories, files;
    for (const auto& [index, entry] : listing) {
        ASSERT_NE(entry.name, ".");
        if (index == kParentIndex)
            EXPECT_EQ(entry.name, "..");
        else if (isDirectoryIndex(index))
            directories.insert(entry.name);
        else
            files.insert(entry.name);
        EXPECT_EQ(entry.is_directory, isDirectoryIndex(index)) << entry.name;
    }
    EXPECT_EQ(directories, (std::set<std::string>{"d1", "d2", "link"}));
    EXPECT_EQ(files, (std::set<std::string>{"f1", ".hidden"}));
    // d1, d2 and the link to a directory take 1 to 3, so 3 exists and 4 does not. The two files
    // take 1000000 and 1000001.
    EXPECT_TRUE(listing.contains(3) && !listing.contains(4)) << "directories count from 1";
    EXPECT_TRUE(listing.contains(1000001) && !listing.contains(1000002));

    struct stat st {};
    ASSERT_EQ(::stat((root() / "f1").c_str(), &st), 0);
    for (const auto& [index, entry] : listing) {
        if (entry.name == "f1") {
            EXPECT_EQ(entry.size, 5);
            EXPECT_EQ(entry.attributes, "-rw-r--r--");
            EXPECT_EQ(entry.modified, st.st_mtime);
        }
        if (entry.name == "d1") {
            EXPECT_EQ(entry.attributes, "");
        }
    }

    // The setting is changed in the profile after the connection was made, and the next listing
    // must already follow it.
    store_->GetProfile("system", false)->Set("hide_system", "1");
    const auto hidden = names(list(root()));
    // The way up, d1, d2, link and f1 remain. A filter that went by the leading dot alone would
    // remove ".." as well.
    EXPECT_EQ(hidden.size(), 5u);
    EXPECT_EQ(hidden.at(0), "..") << "hiding dot-files keeps the way up";
    for (const auto& [index, name] : hidden)
        EXPECT_NE(name, ".hidden");
}

TEST_F(LocalConnectionTest, ADirectoryThatCannotBeReadListsAsTheWayUp) {
    // The listing succeeds, although the directory does not exist, and holds only ".." so that the
    // user can leave again. Here the entry has index 1, not the 0 it has in a normal listing.
    EXPECT_EQ(names(list(root() / "missing")), (std::map<std::uint32_t, std::string>{{1, ".."}}));
    EXPECT_EQ(connection->currentDirectory(), (root() / "missing").string());
}

TEST_F(LocalConnectionTest, TopLevelListsRootAndHome) {
    ASSERT_TRUE(connection->ChangeDirectory("/"));
    // The top level is the empty path. It lies above "/" and is reached by going up from there.
    ASSERT_TRUE(connection->ChangeDirectory(".."));
    EXPECT_EQ(connection->currentDirectory(), "");
    events();
    EXPECT_FALSE(connection->ChangeDirectory("..")) << "nothing above the top level";
    EXPECT_TRUE(events().empty());

    const auto top = names(list(""));
    EXPECT_EQ(top.at(1), "/");
    const char* home = std::getenv("HOME");
    // A second entry is expected only if HOME is set and differs from "/", which is listed
    // already.
    if (home && std::string(home) != "/") {
        EXPECT_EQ(top.at(2), home);
    }
    for (const auto& [index, name] : top)
        EXPECT_TRUE(isDirectoryIndex(index) && name.front() == '/') << name;
}

TEST_F(LocalConnectionTest, ChangeDirectoryIsPathArithmetic) {
    // A lone ".." leads from "/" to the top level, but a longer path such as "../../.." from "/a"
    // stops at "/". A trailing slash is ignored when going up and kept when an absolute path is
    // given, as with "/etc/".
    const struct {
        const char* start;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/home/u", "docs", "/home/u/docs"},
        {"/home/u/", "..", "/home"},
        {"/home", "..", "/"},
        {"/", "..", ""},
        {"/home/u", "/etc/", "/etc/"},
        {"/home/u", "a/../b/./c", "/home/u/b/c"},
        {"/a", "../../..", "/"},
        {"", "/tmp", "/tmp"},
        {"/no/such", "dir", "/no/such/dir"}, // nothing is checked on disk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + c.path);
        ASSERT_TRUE(connection->ChangeDirectory("/"));
        // The empty start cannot be given as a path here, so it is reached by going up from "/".
        if (*c.start)
            ASSERT_TRUE(connection->ChangeDirectory(c.start));
        else
            ASSERT_TRUE(connection->ChangeDirectory(".."));
        // Drops the events of the preparation, so that the check below sees one begin and one end
        // only.
        events();
        EXPECT_TRUE(connection->ChangeDirectory(c.path));
        EXPECT_EQ(connection->currentDirectory(), c.expected);
        EXPECT_EQ(events(), (std::vector<std::string>{"L:begin:9:0", "L:end:9:0"}));
    }
}

TEST_F(LocalConnectionTest, TransfersBeyondFourGiBOnASparseFile) {
    const fs::path big = root() / "big";
    write(big, "");
    // 5 * (4 GiB / 4) is 5 GiB. The file is longer than the resume offset of 4 GiB + 10, so the
    // write below has something to cut off.
    fs::resize_file(big, 5 * (kFourGiB / 4));
    const std::int64_t at = kFourGiB + 10;

    // Resume: the file is cut at the offset and written from there.
    ASSERT_TRUE(connection->OpenWrite(big.string(), false, at));
    EXPECT_EQ(connection->position(), at);
    EXPECT_EQ(connection->Write(std::string_view("abc")), 3);
    connection->CloseTransfer();
    // Three bytes past the offset and no longer 5 GiB: the old data behind the offset is gone.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(big)), at + 3);

    // Append: -1 starts at the file's real length.
    ASSERT_TRUE(connection->OpenWrite(big.string(), false, -1));
    EXPECT_EQ(connection->position(), at + 3);
    EXPECT_EQ(connection->Write(std::string_view("de")), 2);
    EXPECT_EQ(connection->position(), at + 5);
    connection->CloseTransfer();
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(big)), at + 5);

    ASSERT_TRUE(connection->OpenRead(big.string(), at));
    char buffer[16];
    // The buffer has room for 16 bytes, but 5 are left in the file. A short read is no error, and
    // the next Read reports the end with 0.
    EXPECT_EQ(connection->Read(buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    EXPECT_EQ(connection->position(), at + 5);
    EXPECT_EQ(connection->Read(buffer), 0);
    connection->CloseTransfer();

    const auto p = big.string();
    EXPECT_EQ(events(),
              (std::vector<std::string>{"L:line:1:" + p, "L:transfer:8:" + p, "L:end:8:0",
                                        "L:line:1:" + p, "L:transfer:8:" + p, "L:end:8:0",
                                        "L:line:1:" + p, "L:transfer:7:" + p, "L:end:7:0"}));

    for (const auto& [index, entry] : list(root()))
        if (entry.name == "big") {
            EXPECT_EQ(entry.size, at + 5);
        }

    ASSERT_TRUE(connection->OpenWrite(big.string(), true, 0));
    // A refused open must leave the running transfer alone, so that the Abort below still has it
    // to close.
    EXPECT_FALSE(connection->OpenWrite(big.string(), true, 0)) << "one open transfer at a time";
    EXPECT_FALSE(connection->OpenRead(big.string(), 0));
    connection->Abort();
    EXPECT_EQ(fs::file_size(big), 0u) << "create empties the file";
}

TEST_F(LocalConnectionTest, FailuresCarryTheSystemCodeAndText) {
    fs::create_directories(root() / "full" / "inner");
    fs::create_directory(root() / "d1");
    write(root() / "f1", "one");
    write(root() / "f2", "two");
    ASSERT_TRUE(connection->ChangeDirectory(root().string()));
    const std::string dir = root().string() + "/";
    events();

    // A failure logs two events: the error with operation, system code and text, then the text
    // again as a line. Operation 7 with ENOENT, for instance, starts with "L:error:7:2,".
    const auto failure = [](int op, int code, const char* text) {
        return std::vector<std::string>{"L:error:" + std::to_string(op) + ":" +
                                            std::to_string(code) + "," + text,
                                        std::string("L:line:1:") + text};
    };
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const char* kNoEntry = "No such file or directory";

    EXPECT_FALSE(connection->OpenRead(dir + "missing", 0));
    EXPECT_EQ(events(), with({"L:line:1:" + dir + "missing"}, failure(7, ENOENT, kNoEntry)));
    // Linux lets a directory be opened for reading and fails only at the first read, so OpenRead
    // has to detect this case itself to report it here.
    EXPECT_FALSE(connection->OpenRead(dir + "d1", 0));
    EXPECT_EQ(events(), with({"L:line:1:" + dir + "d1"}, failure(7, EISDIR, "Is a directory")));
    // Without the create flag a missing file is an error and is not made.
    EXPECT_FALSE(connection->OpenWrite(dir + "missing", false, 0));
    EXPECT_EQ(events(), with({"L:line:1:" + dir + "missing"}, failure(8, ENOENT, kNoEntry)));

    // The name is relative, but the logged line has the full path, built from the current
    // directory.
    EXPECT_FALSE(connection->DeleteFile("missing"));
    EXPECT_EQ(events(),
              with({"L:begin:12:0", "L:line:1:" + dir + "missing"}, failure(12, ENOENT, kNoEntry)));
    EXPECT_FALSE(connection->RemoveDirectory("full"));
    EXPECT_EQ(events(), with({"L:begin:11:0", "L:line:1:" + dir + "full"},
                             failure(11, ENOTEMPTY, "Directory not empty")));

    // A failed MakeDirectory or Rename must not look like success.
    EXPECT_FALSE(connection->MakeDirectory("no/such"));
    EXPECT_EQ(events(),
              with({"L:begin:10:0", "L:line:1:" + dir + "no/such"}, failure(10, ENOENT, kNoEntry)));
    EXPECT_FALSE(connection->Rename("missing", "x"));
    EXPECT_EQ(events(), with({"L:begin:15:0"}, failure(15, ENOENT, kNoEntry)));
    // The system's plain rename replaces an existing target without a word, so EEXIST depends on
    // the connection refusing it. The content check below shows that f2 was left as it was.
    EXPECT_FALSE(connection->Rename("f1", "f2"));
    EXPECT_EQ(events(), with({"L:begin:15:0"}, failure(15, EEXIST, "File exists")));
    EXPECT_EQ(read(root() / "f2"), "two") << "a rename never replaces another file";

    // An unsupported command logs only its error, with code 0 and no begin event.
    EXPECT_FALSE(connection->Chmod("644", "f1"));
    EXPECT_EQ(events(), (std::vector<std::string>{"L:error:17:0,Not supported"}));
    // SetFileTime reports failure through its return value alone and logs nothing.
    EXPECT_FALSE(connection->SetFileTime(dir + "missing", 1));
    EXPECT_TRUE(events().empty());
}

TEST_F(LocalConnectionTest, FileCommandsChangeTheCurrentDirectory) {
    write(root() / "f1", "one");
    ASSERT_TRUE(connection->ChangeDirectory(root().string()));
    const std::string dir = root().string() + "/";
    events();

    EXPECT_TRUE(connection->MakeDirectory("new"));
    EXPECT_TRUE(connection->MakeDirectory("new")) << "an existing directory is success";
    EXPECT_TRUE(fs::is_directory(root() / "new"));
    EXPECT_TRUE(connection->Rename("f1", "f2"));
    EXPECT_EQ(read(root() / "f2"), "one");
    EXPECT_TRUE(connection->DeleteFile("f2"));
    EXPECT_TRUE(connection->RemoveDirectory("new"));
    // An iterator equal to the end iterator means that the directory is empty: the file and the
    // directory are both gone.
    EXPECT_EQ(fs::directory_iterator(root()), fs::directory_iterator());
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "L:begin:10:0", "L:line:1:" + dir + "new", "L:end:10:0", "L:begin:10:0",
                            "L:line:1:" + dir + "new", "L:end:10:0", "L:begin:15:0", "L:end:15:0",
                            "L:begin:12:0", "L:line:1:" + dir + "f2", "L:end:12:0", "L:begin:11:0",
                            "L:line:1:" + dir + "new", "L:end:11:0"}));

    write(root() / "t", "");
    ASSERT_TRUE(connection->SetFileTime(dir + "t", 1000000000));
    // Index 1000000 is the first file, and t is the only file in the tree.
    EXPECT_EQ(list(root()).at(1000000).modified, 1000000000);
    // Without the current directory a relative name was taken in the
    // process's working directory.
    ASSERT_TRUE(connection->SetFileTime("t", 4000000000));
    // 4000000000 is above 2147483647, the largest signed 32-bit time, so a narrower type on the
    // way would change it.
    EXPECT_EQ(list(root()).at(1000000).modified, 4000000000) << "past 2038";
    EXPECT_FALSE(connection->SetFileTime("missing", 1000000000));
}

TEST_F(LocalConnectionTest, ChangesDropTheCachedListing) {
    connection->SetUseCache(true);
    write(root() / "a", "");
    EXPECT_EQ(list(root()).size(), 2u);
    write(root() / "b", "");
    // b was written without the connection's knowledge, so the count stays at 2, the way up and a.
    // This shows that the cache was in use before the delete.
    EXPECT_EQ(list(root()).size(), 2u) << "served from the cache";
    ASSERT_TRUE(connection->DeleteFile("a"));
    // The delete dropped the stored listing, so b appears now, and it moves to the first file
    // index.
    EXPECT_EQ(names(list(root())).at(1000000), "b");
}

TEST_F(LocalConnectionTest, StateCloneAndFactory) {
    EXPECT_TRUE(connection->LoadSettings());
    EXPECT_EQ(connection->hostName(), "LocalHost");
    EXPECT_EQ(connection->retryCount(), 100000);
    EXPECT_FALSE(connection->isRemote());
    EXPECT_TRUE(connection->Connect());
    EXPECT_TRUE(connection->Login());
    EXPECT_EQ(connection->linkState(), LinkState::LoggedIn);
    EXPECT_TRUE(connection->Disconnect());
    EXPECT_EQ(connection->linkState(), LinkState::Down);
    // linkState() and the flags part here: the link is down, yet isLoggedIn() stays true. Code
    // that needs the live state has to ask linkState().
    EXPECT_TRUE(connection->isLoggedIn()) << "Disconnect keeps the flags";
    EXPECT_EQ(events(), (std::vector<std::string>{"L:begin:2:0", "L:end:2:0", "L:begin:4:0",
                                                  "L:end:4:0", "L:begin:3:0", "L:end:3:0"}));

    ASSERT_TRUE(connection->ChangeDirectory(root().string()));
    // Clone(true) takes over the current directory and the login flags, even though the link is
    // down at this point. Clone(false) below starts logged out, in the working directory of the
    // process.
    const auto kept = connection->Clone(true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->currentDirectory(), root().string());
    EXPECT_TRUE(kept->isConnected() && kept->isLoggedIn());
    EXPECT_EQ(kept->profile(), store_->GetProfile("system", false));
    const auto fresh = connection->Clone(false);
    EXPECT_FALSE(fresh->isLoggedIn());
    EXPECT_EQ(fresh->currentDirectory(), fs::current_path().string());

    // The factory must know the local type before a profile can create such a connection.
    registerLocalConnection();
    auto profile = makeRef<ServerConfiguration>();
    EXPECT_TRUE(dynamic_cast<CLocalConnection*>(profile->CreateConnection().get()))
        << "a profile without connect_type is local";
}

} // namespace
} // namespace tarn
