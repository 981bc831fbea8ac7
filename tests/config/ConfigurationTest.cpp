#include "config/Configuration.h"

#include "config/Keys.h"
#include "config/SafeFile.h"
#include "config/Settings.h"

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

class ConfigurationTest : public ::testing::Test {
protected:
    fs::path base() const { return fs::path(tmp.path().toStdString()); }
    fs::path profiles() const { return base() / "profiles"; }
    std::unique_ptr<Configuration> open() const {
        return std::make_unique<Configuration>(base(), base() / "keys");
    }
    static Ref<ServerConfiguration> profile(std::string_view text) {
        auto p = makeRef<ServerConfiguration>();
        p->Parse(text);
        return p;
    }
    // The files of the profile directory but the hidden lock file.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(profiles()))
            if (e.path().filename() != ".lock")
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    QTemporaryDir tmp;
};

TEST_F(ConfigurationTest, FirstStartWritesTheDefaultSystemProfileAndTheNextReadsIt) {
    {
        auto store = open();
        const auto system = store->GetProfile("system", false);
        ASSERT_TRUE(system);
        EXPECT_TRUE(store->IsSystem(*system));
        EXPECT_EQ(system->Get("name"), "SYSTEM");
        EXPECT_EQ(system->Get("default_mode"), "1");
        EXPECT_EQ(system->Get("mode.txt"), "2");
        EXPECT_EQ(system->Get("mode.me"), "2");
        EXPECT_EQ(system->Get("mode.jpeg"), "1");
        EXPECT_EQ(system->Entries().size(), 2u + 16u + 10u) << "nothing beyond the mode table";
    }
    const fs::path file = profiles() / "system.profile";
    struct stat first {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0600u);

    auto store = open();
    struct stat second {};
    ASSERT_EQ(::stat(file.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino) << "the second start must not rewrite the file";
    EXPECT_EQ(store->GetProfile("SYSTEM", false)->Get("mode.cpp"), "2");
    EXPECT_EQ(files(), std::vector<std::string>{"system.profile"});
}

TEST_F(ConfigurationTest, FileNamesStayInsideTheProfileDirectory) {
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"My Server", "my server.profile"},   {"SYSTEM", "system.profile"},
        {"../../x", "%2E.%2F..%2Fx.profile"}, {".hidden", "%2Ehidden.profile"},
        {"a\\b%c", "a%5Cb%25c.profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(profileFileName(c.name), c.file);
    }
    EXPECT_EQ(profileFileName(std::string("a\0b", 3)), "a%00b.profile");

    auto store = open();
    ASSERT_TRUE(store->AddProfile(*profile("name=../../evil\x0B")));
    EXPECT_FALSE(fs::exists(base().parent_path() / "evil.profile"));
    EXPECT_TRUE(fs::exists(profiles() / "%2E.%2F..%2Fevil.profile"));
    EXPECT_EQ(open()->GetProfile("../../evil", false)->Get("name"), "../../evil");
}

TEST_F(ConfigurationTest, LoadingSkipsBadFilesAndKeepsTheFirstOfTwoNames) {
    {
        auto store = open();
        store->WriteProfileFile(profiles() / "one.profile", "name=Dup\x0Bport=1\x0B");
        store->WriteProfileFile(profiles() / "two.profile", "name=dup\x0Bport=2\x0B");
        store->WriteProfileFile(profiles() / "empty.profile", "");
        store->WriteProfileFile(profiles() / "bad.profile", "name=Bad\x0B");
        store->WriteProfileFile(profiles() / "good.PROFILE", "name=Good\x0B");
        store->WriteProfileFile(profiles() / "other.txt", "name=Other\x0B");
        fs::create_directory(profiles() / "dir.profile");
    }
    {
        std::fstream f(profiles() / "bad.profile", std::ios::in | std::ios::out | std::ios::binary);
        // Flip the byte: a fixed value is already there one time in 256.
        f.seekg(30);
        const int c = f.get();
        f.seekp(30);
        f.put(static_cast<char>(c ^ 0xFF));
    }
    // The first file the directory lists keeps the name.
    std::string firstPort;
    for (const auto& e : fs::directory_iterator(profiles())) {
        const auto name = e.path().filename();
        if (name == "one.profile" || name == "two.profile") {
            firstPort = name == "one.profile" ? "1" : "2";
            break;
        }
    }

    auto store = open();
    std::vector<Ref<ServerConfiguration>> list;
    store->ListProfiles(list);
    std::vector<std::string> names;
    for (const auto& p : list)
        names.push_back(p->Get("name"));
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(equalsIgnoreCase(names[0], "dup")) << names[0];
    EXPECT_EQ(names[1], "Good");
    EXPECT_EQ(names[2], "SYSTEM");
    EXPECT_EQ(store->GetProfile("DUP", false)->Get("port"), firstPort);
}

TEST_F(ConfigurationTest, AddSaveRemoveAndDelete) {
    auto store = open();
    for (const char* refused : {"name=\x0B", "port=21\x0B", "name=system\x0B", "name=SYSTEM\x0B"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(store->AddProfile(*profile(refused)));
    }
    EXPECT_EQ(files(), std::vector<std::string>{"system.profile"});

    auto a = profile("name=Alpha\x0Bport=21\x0B");
    ASSERT_TRUE(store->AddProfile(*a));
    EXPECT_FALSE(store->AddProfile(*profile("name=ALPHA\x0B")));
    EXPECT_EQ(store->GetProfile("alpha", false), a);

    // One file for every letter case of a name.
    a->Set("name", "ALPHA");
    a->Set("port", "2121");
    ASSERT_TRUE(store->SaveProfile(*a));
    EXPECT_EQ(files(), (std::vector<std::string>{"alpha.profile", "system.profile"}));
    EXPECT_EQ(open()->GetProfile("Alpha", false)->Get("port"), "2121");

    auto temporary = profile("name=Quick\x0B");
    temporary->setTemporary(true);
    EXPECT_TRUE(store->AddProfile(*temporary));
    EXPECT_TRUE(store->SaveProfile(*temporary));
    EXPECT_FALSE(fs::exists(profiles() / "quick.profile")) << "temporary profiles stay in memory";

    EXPECT_FALSE(store->RemoveProfile(*profile("name=Alpha\x0B"))) << "another object";
    EXPECT_FALSE(store->RemoveProfile(*store->GetProfile("system", false)));
    EXPECT_TRUE(store->RemoveProfile(*a));
    EXPECT_FALSE(store->GetProfile("Alpha", false));
    EXPECT_TRUE(fs::exists(profiles() / "alpha.profile")) << "removing keeps the file";

    EXPECT_FALSE(store->DeleteProfile("System"));
    EXPECT_FALSE(store->DeleteProfile("Alpha")) << "no longer filed";
    ASSERT_TRUE(store->AddProfile(*a));
    EXPECT_TRUE(store->DeleteProfile("alpha"));
    EXPECT_FALSE(fs::exists(profiles() / "alpha.profile"));
    EXPECT_TRUE(fs::exists(profiles() / "system.profile"));

    // The directory comes back when it was deleted while running.
    fs::remove_all(profiles());
    ASSERT_TRUE(store->AddProfile(*profile("name=Beta\x0B")));
    EXPECT_TRUE(fs::exists(profiles() / "beta.profile"));
}

TEST_F(ConfigurationTest, AConnectionProfileNeverOverwritesTheSystemFile) {
    auto store = open();
    auto a = profile("name=Alpha\x0B");
    ASSERT_TRUE(store->AddProfile(*a));
    a->Set("name", "System");
    EXPECT_FALSE(store->SaveProfile(*a)) << "refused, and the caller is told";
    EXPECT_EQ(open()->GetProfile("system", false)->Get("mode.txt"), "2")
        << "the system profile was replaced by a connection profile";
}

TEST_F(ConfigurationTest, GetValueAndHasKeyFallBackToTheSystemProfile) {
    auto store = open();
    store->GetProfile("system", false)->Set("port", "990");
    store->GetProfile("system", false)->Set("hide_system", "1");
    ASSERT_TRUE(store->AddProfile(*profile("name=Proxy\x0B"
                                           "connect.proxy_port=8080\x0B")));
    ASSERT_TRUE(store->AddProfile(*profile("name=Own\x0Bport=21\x0B")));

    const struct {
        const char* profile;
        const char* key;
        const char* expected;
    } cases[] = {
        // "port" as a pattern matches connect.proxy_port, so the profile's own
        // Get answers with the default and the system is not consulted.
        {"Proxy", "port", "21"},    {"Own", "port", "21"},      {"Proxy", "hide_system", "1"},
        {"Unknown", "port", "990"}, {"Own", "missing", "dflt"}, {"system", "missing", "dflt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.key);
        EXPECT_EQ(
            store->GetValue(c.profile, c.key, c.key == std::string("missing") ? "dflt" : "21"),
            c.expected);
    }
    EXPECT_TRUE(store->HasKey("proxy", "PORT"));
    EXPECT_FALSE(store->HasKey("Unknown", "port"));
    KeyMap out;
    store->CopyKeys("Unknown", "port", out);
    store->CopyKeys("Proxy", "connect\\..", out);
    EXPECT_EQ(out, (KeyMap{{"connect.proxy_port", "8080"}}));
}

TEST_F(ConfigurationTest, ConnectionKeysComeFromTheSystemWhenTheProfileSaysSo) {
    auto store = open();
    auto own = profile("name=A\x0B"
                       "connect.passive=0\x0B");
    EXPECT_EQ(readConnectionSetting(*store, *own, keys::kConnectPassive), "0");
    own->Set("connect_use_system", "1");
    EXPECT_EQ(readConnectionSetting(*store, *own, keys::kConnectPassive), "1")
        << "the system lacks the key: its absent value";
    store->GetProfile("system", false)->Set("connect.passive", "0");
    store->GetProfile("system", false)->Set("connect.method", "2");
    EXPECT_EQ(readConnectionSetting(*store, *own, keys::kConnectMethod), "2");
    own->Set("connect_use_system", "0");
    EXPECT_EQ(readConnectionSetting(*store, *own, keys::kConnectMethod), "0")
        << "no fallback to the system profile";
}

TEST_F(ConfigurationTest, NewAndTemporaryProfilesTakeTheSystemDefaults) {
    auto store = open();
    auto system = store->GetProfile("system", false);
    system->Set("connect.passive", "0");
    system->Set("connect.retries_count", "7");

    auto fresh = store->CreateNewProfile();
    EXPECT_FALSE(fresh->temporary());
    EXPECT_EQ(fresh->Get("name"), "New profile");
    EXPECT_EQ(fresh->Get("user"), "anonymous");
    EXPECT_EQ(fresh->Get("port"), "21");
    EXPECT_EQ(fresh->Get("connect.passive"), "0") << "the system's setting wins";
    EXPECT_EQ(fresh->Get("connect.retries_count"), "7");
    EXPECT_EQ(fresh->Get("mode.html"), "2");

    auto quick =
        store->CreateTemporaryProfile("ftp.example.org", 2121, "bob", "p=w\x0Bport=1", 3, "/pub");
    EXPECT_TRUE(quick->temporary());
    EXPECT_EQ(quick->Get("name"), "Temporary");
    EXPECT_EQ(quick->Get("server"), "ftp.example.org");
    EXPECT_EQ(quick->Get("port"), "2121") << "a typed password cannot set other keys";
    EXPECT_EQ(quick->Get("password"), "p=w\x0Bport=1");
    EXPECT_EQ(quick->Get("connect_type"), "3");
    EXPECT_EQ(quick->Get("initdir"), "/pub");
    EXPECT_EQ(quick->Get("mode.zip"), "1");
    EXPECT_FALSE(
        store->CreateTemporaryProfile("h", 21, "u", "p", 1, "")->HasKeyMatching("initdir"));

    for (const char* expected :
         {"New profile", "New profile- new version", "New profile- new version- new version"}) {
        auto p = store->CreateNewProfile();
        store->MakeNameUnique(*p);
        EXPECT_EQ(p->Get("name"), expected);
        ASSERT_TRUE(store->AddProfile(*p));
    }
}

TEST_F(ConfigurationTest, EntriesTheFileCannotKeepAreRefusedWithAReason) {
    // Without the check a password "abc\vport=2222" came back as password
    // "abc" and a new key port=2222, and a NUL lost the whole profile.
    auto store = open();
    const struct {
        const char* what;
        std::string key;
        std::string value;
    } cases[] = {
        {"vertical tab in a value", "password", "abc\x0Bport=2222"},
        {"NUL in a value", "password", std::string("ab\0c", 4)},
        {"equals sign in a key", "a=b", "1"},
        {"vertical tab in a key", "a\x0B", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = profile("name=Fresh\x0B");
        fresh->Set(c.key, c.value);
        const auto added = store->AddProfile(*fresh);
        EXPECT_FALSE(added);
        EXPECT_NE(added.error.find("cannot keep"), std::string::npos) << added.error;
        EXPECT_FALSE(store->GetProfile("Fresh", false)) << "a refused profile is not filed";

        auto kept = profile("name=Kept\x0Bpassword=old\x0B");
        ASSERT_TRUE(store->AddProfile(*kept));
        kept->Set(c.key, c.value);
        EXPECT_FALSE(store->SaveProfile(*kept));
        const auto reread = open()->GetProfile("Kept", false);
        ASSERT_TRUE(reread) << "the old file is kept";
        EXPECT_EQ(reread->Get("password"), "old");
        EXPECT_FALSE(reread->HasKeyMatching("port"));
        ASSERT_TRUE(store->DeleteProfile("Kept"));
    }
    auto fine = profile("name=Fine\x0B");
    fine->Set("password", "a=b\tc\x01\xFF");
    ASSERT_TRUE(store->AddProfile(*fine));
    EXPECT_EQ(open()->GetProfile("Fine", false)->Get("password"), "a=b\tc\x01\xFF");
}

TEST_F(ConfigurationTest, RenamingOntoAnotherProfilesNameIsRefused) {
    // Without the check the save overwrote the other profile's file.
    auto store = open();
    ASSERT_TRUE(store->AddProfile(*profile("name=Alpha\x0Bport=1\x0B")));
    auto beta = profile("name=Beta\x0Bport=2\x0B");
    ASSERT_TRUE(store->AddProfile(*beta));
    beta->Set("name", "ALPHA");
    const auto saved = store->SaveProfile(*beta);
    EXPECT_FALSE(saved);
    EXPECT_NE(saved.error.find("already exists"), std::string::npos) << saved.error;
    EXPECT_EQ(open()->GetProfile("alpha", false)->Get("port"), "1");
}

TEST_F(ConfigurationTest, FailedSavesAreReportedWithTheReason) {
    // Without the fix each of these returned success and wrote nothing.
    auto store = open();
    auto longName = profile(("name=" + std::string(300, 'n') + "\x0B").c_str());
    const auto tooLong = store->AddProfile(*longName);
    EXPECT_FALSE(tooLong);
    EXPECT_NE(tooLong.error.find("could not be saved"), std::string::npos) << tooLong.error;
    EXPECT_FALSE(store->GetProfile(std::string(300, 'n'), false));

    auto a = profile("name=A\x0B");
    ASSERT_TRUE(store->AddProfile(*a));
    fs::remove_all(profiles());
    std::ofstream(profiles()) << "a file where the directory belongs";
    const auto blocked = store->SaveProfile(*a);
    EXPECT_FALSE(blocked);
    EXPECT_FALSE(blocked.error.empty());
    fs::remove(profiles());

    std::ofstream(base() / "badkeys") << "not keys";
    Configuration noKeys(base() / "other", base() / "badkeys");
    EXPECT_FALSE(noKeys.Warnings().empty());
    EXPECT_FALSE(noKeys.AddProfile(*profile("name=B\x0B")));
    EXPECT_FALSE(fs::exists(base() / "other" / "profiles" / "system.profile"));
}

TEST_F(ConfigurationTest, AnUnreadableSystemProfileIsKeptAsideAndTheUserTold) {
    // Without the fix the defaults overwrote the damaged file and nobody knew.
    open();
    fs::remove(profiles() / "system.profile");
    std::ofstream(profiles() / "system.profile") << "written by something else";
    auto store = open();
    ASSERT_EQ(store->Warnings().size(), 1u);
    EXPECT_NE(store->Warnings()[0].find("system.profile.damaged-"), std::string::npos)
        << store->Warnings()[0];
    const auto names = files();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "system.profile");
    EXPECT_EQ(names[1].rfind("system.profile.damaged-", 0), 0u) << names[1];
    std::ifstream aside(profiles() / names[1]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "written by something else");
    EXPECT_TRUE(open()->Warnings().empty()) << "the new file reads";
}

TEST_F(ConfigurationTest, AFifoNamedLikeAProfileNeverBlocksLoading) {
    open();
    ASSERT_EQ(::mkfifo((profiles() / "pipe.profile").c_str(), 0600), 0);
    // Without the fix opening the FIFO waited for a writer for ever; the
    // child is killed after a deadline instead of hanging the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Configuration store(base(), base() / "keys");
        ::_exit(store.GetProfile("system", false) ? 0 : 1);
    }
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        ::usleep(10'000);
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "loading hung on the FIFO";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ConfigurationTest, TwoProcessesSavingOneProfileKeepEachOthersChanges) {
    // Without the re-read the second save put back the first one's old port.
    auto first = open();
    ASSERT_TRUE(first->AddProfile(*profile("name=Shared\x0Bport=21\x0Buser=u\x0Bold=1\x0B")));
    auto second = open();
    const auto mine = first->GetProfile("Shared", false);
    const auto theirs = second->GetProfile("Shared", false);

    mine->Set("port", "2121");
    mine->RemoveKeys("^old$");
    ASSERT_TRUE(first->SaveProfile(*mine));
    theirs->Set("user", "v");
    ASSERT_TRUE(second->SaveProfile(*theirs));

    const auto merged = open()->GetProfile("Shared", false);
    EXPECT_EQ(merged->Get("port"), "2121");
    EXPECT_EQ(merged->Get("user"), "v");
    EXPECT_FALSE(merged->HasKeyMatching("^old$")) << "a removal counts as a change";
    EXPECT_EQ(theirs->Get("port"), "2121") << "the saving process sees the other's change";
}

TEST_F(ConfigurationTest, DeletingWaitsForAnotherProcessesSaveToEnd) {
    // Without the lock the file went while another process was saving it.
    auto store = open();
    ASSERT_TRUE(store->AddProfile(*profile("name=Busy\x0B")));
    auto held = FileLock::acquire(profiles() / ".lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    std::atomic<bool> deleted{false};
    std::thread deleter([&] { deleted.store(store->DeleteProfile("Busy")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(deleted.load());
    EXPECT_TRUE(fs::exists(profiles() / "busy.profile")) << "not while the lock is held";
    EXPECT_TRUE(store->GetProfile("Busy", false)) << "the store answers meanwhile";
    held.reset();
    deleter.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_FALSE(fs::exists(profiles() / "busy.profile"));
    EXPECT_FALSE(store->GetProfile("Busy", false));
}

TEST(FileLock, IsExclusiveAcrossProcessesAndFreedWhenTheHolderDies) {
    QTemporaryDir tmp;
    const fs::path lockFile = fs::path(tmp.path().toStdString()) / ".lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = FileLock::acquire(lockFile, std::chrono::milliseconds(0));
        const char byte = held ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, '1');
    const auto refused = FileLock::acquire(lockFile, std::chrono::milliseconds(50));
    EXPECT_FALSE(refused);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(FileLock::acquire(lockFile, std::chrono::milliseconds(1000)));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(Keys, EveryKeyIsNamedOnce) {
    std::set<std::string, CaseInsensitiveLess> seen;
    for (const auto& key : keys::kAllKeys)
        EXPECT_TRUE(seen.insert(std::string(key.name)).second) << key.name;
}

} // namespace
} // namespace tarn
