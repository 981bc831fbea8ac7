#include "config/Configuration.h"

#include "config/Keys.h"
#include "config/Settings.h"

#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/stat.h>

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
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(profiles()))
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
        f.seekp(30);
        f.put('\x55');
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
    store->SaveProfile(*a);
    EXPECT_EQ(files(), (std::vector<std::string>{"alpha.profile", "system.profile"}));
    EXPECT_EQ(open()->GetProfile("Alpha", false)->Get("port"), "2121");

    auto temporary = profile("name=Quick\x0B");
    temporary->setTemporary(true);
    EXPECT_TRUE(store->AddProfile(*temporary));
    store->SaveProfile(*temporary);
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
    store->SaveProfile(*a);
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

TEST(Keys, EveryKeyIsNamedOnce) {
    std::set<std::string, CaseInsensitiveLess> seen;
    for (const auto& key : keys::kAllKeys)
        EXPECT_TRUE(seen.insert(std::string(key.name)).second) << key.name;
}

} // namespace
} // namespace tarn
