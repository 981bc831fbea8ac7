// The profile key moved into the desktop's keyring and back, against GNOME
// Keyring on a session bus of the test's own: every profile saved before
// opens after, and a keyring that cannot give the key ends in words, with
// no file read, written or moved aside.

#include "config/Keyring.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/SafeFile.h"
#include "tests/support/DBusSession.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace tarn {
namespace {

namespace fs = std::filesystem;

std::map<fs::path, std::string> filesIn(const fs::path& dir) {
    std::map<fs::path, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            out[e.path()] = readWholeFile(e.path(), 1 << 20).value_or("?");
    }
    return out;
}

class KeyringTest : public ::testing::Test {
protected:
    // One keyring for the whole process: libsecret keeps its first
    // connection to the session bus.
    static void SetUpTestSuite() {
        if (test::findProgram("gnome-keyring-daemon").empty()) {
            skip_ = "gnome-keyring-daemon is not installed (Debian package gnome-keyring)";
            return;
        }
        home_ = std::make_unique<QTemporaryDir>();
        const std::string home = home_->path().toStdString();
        bus_ = std::make_unique<test::DBusSession>(
            "export HOME='" + home + "' XDG_DATA_HOME='" + home + "/data' XDG_RUNTIME_DIR='" +
            home +
            "/run'; mkdir -m 700 -p \"$XDG_RUNTIME_DIR\"; printf test | "
            "gnome-keyring-daemon --unlock --components=secrets");
        skip_ = bus_->unavailable();
        if (skip_.empty())
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().toUtf8().constData(), 1);
    }
    static void TearDownTestSuite() {
        bus_.reset();
        home_.reset();
    }
    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
    }

    fs::path base() const { return tmp.path().toStdString(); }
    fs::path keyFile() const { return base() / "config" / "keys"; }
    std::string keyFileText() const { return readWholeFile(keyFile(), 4096).value_or(""); }

    // A store with one saved profile holding a password.
    void saveProfile() {
        Configuration store(base() / "data", keyFile());
        auto profile = store.CreateNewProfile();
        profile->Set(keys::kName.name, "work");
        profile->Set(keys::kPassword.name, "s3cret");
        ASSERT_TRUE(store.AddProfile(*profile));
    }

    QTemporaryDir tmp;
    static inline std::string skip_;
    static inline std::unique_ptr<QTemporaryDir> home_;
    static inline std::unique_ptr<test::DBusSession> bus_;
};

TEST_F(KeyringTest, AProfileSavedBeforeOpensAfterTheKeyMovesToTheKeyringAndBack) {
    ASSERT_NO_FATAL_FAILURE(saveProfile());
    const std::string before = keyFileText();

    ASSERT_TRUE(moveProfileKey(keyFile(), true)) << moveProfileKey(keyFile(), true).error;
    const std::string moved = keyFileText();
    EXPECT_NE(moved.find("profile=keyring\n"), std::string::npos) << moved;
    EXPECT_EQ(moved.find(before.substr(0, before.find('\n'))), std::string::npos)
        << "the profile key left the file";
    EXPECT_NE(moved.find(before.substr(before.find('\n') + 1)), std::string::npos)
        << "the schedule and drop-zone keys stay in the file";
    {
        Configuration store(base() / "data", keyFile(), ProfileKeyring::Open);
        EXPECT_TRUE(store.ProfileKeyProblem().empty()) << store.ProfileKeyProblem();
        const auto work = store.GetProfile("work", false);
        ASSERT_TRUE(work) << "the profile saved before opens";
        EXPECT_EQ(work->Get(keys::kPassword.name, ""), "s3cret");
        // Saved again under the key from the keyring, it opens again.
        work->Set(keys::kComment.name, "saved with the keyring's key");
        ASSERT_TRUE(store.SaveProfile(*work));
    }

    ASSERT_TRUE(moveProfileKey(keyFile(), false));
    EXPECT_EQ(keyFileText(), before) << "the same key is back in the file";
    Configuration store(base() / "data", keyFile());
    const auto work = store.GetProfile("work", false);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->Get(keys::kComment.name, ""), "saved with the keyring's key");
}

// A keyring without the key (locked, not running, or holding another
// installation's) gives a reason; no profile file is read, written or moved
// aside.
TEST_F(KeyringTest, WithoutTheKeyNoProfileFileIsTouched) {
    ASSERT_NO_FATAL_FAILURE(saveProfile());
    ASSERT_TRUE(moveProfileKey(keyFile(), true));
    // The same file in another place names no item of the keyring.
    const fs::path copy = base() / "elsewhere" / "keys";
    fs::create_directories(copy.parent_path());
    fs::copy_file(keyFile(), copy);
    const auto files = filesIn(base() / "data");

    Configuration store(base() / "data", copy, ProfileKeyring::Open);
    EXPECT_NE(store.ProfileKeyProblem().find("no profile key for"), std::string::npos)
        << store.ProfileKeyProblem();
    EXPECT_FALSE(store.GetProfile("work", false)) << "not an empty list: a reason";
    ASSERT_TRUE(store.Keys()) << "the schedule key is still there";
    auto profile = store.CreateNewProfile();
    profile->Set(keys::kName.name, "other");
    const StoreResult added = store.AddProfile(*profile);
    EXPECT_FALSE(added);
    EXPECT_NE(added.error.find("keyring"), std::string::npos) << added.error;
    EXPECT_EQ(filesIn(base() / "data"), files);
    EXPECT_FALSE(moveProfileKey(copy, false)) << "nothing to move back from";
    EXPECT_EQ(readWholeFile(copy, 4096), readWholeFile(keyFile(), 4096));
}

// Without a desktop the keyring is never asked: a key file that keeps the
// profile key there leaves every profile file as it is, and the schedule
// key works.
TEST(ProfileKeyInKeyring, AStoreThatLeavesTheKeyringTouchesNoProfileFile) {
    QTemporaryDir tmp;
    const fs::path base = tmp.path().toStdString();
    const fs::path keys = base / "keys";
    {
        Configuration store(base, keys);
        auto profile = store.CreateNewProfile();
        profile->Set(keys::kName.name, "work");
        ASSERT_TRUE(store.AddProfile(*profile));
    }
    auto fileKeys = loadOrCreateFileKeys(keys);
    ASSERT_TRUE(fileKeys);
    const FileKey schedule = fileKeys->schedule;
    fileKeys->profileInKeyring = true;
    ASSERT_TRUE(saveFileKeys(keys, *fileKeys));
    const auto again = loadOrCreateFileKeys(keys);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->profileInKeyring);
    EXPECT_EQ(again->schedule, schedule);

    const auto files = filesIn(base / "profiles");
    Configuration store(base, keys);
    EXPECT_FALSE(store.ProfileKeyProblem().empty());
    EXPECT_FALSE(store.GetProfile("work", false));
    ASSERT_TRUE(store.Keys());
    EXPECT_EQ(store.Keys()->schedule, schedule);
    const auto system = store.GetProfile(keys::kSystem, false);
    ASSERT_TRUE(system) << "the default system settings are used";
    EXPECT_FALSE(store.SaveProfile(*system));
    EXPECT_EQ(filesIn(base / "profiles"), files) << "the system file is not moved aside";
}

} // namespace
} // namespace tarn
