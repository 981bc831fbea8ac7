/*
 * Checks that loadOrCreateFileKeys makes a private key file on first use, reads the same keys from
 * it later and leaves a broken one alone, and that defaultKeyFilePath takes its path from the
 * environment. The path test sets its variables through ScopedEnv objects, whose nesting decides
 * what each check sees.
 */
#include "config/FileKeys.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // A null value unsets the variable. The name is kept as a pointer, so it must outlive the
    // object. The old value is copied before the change, because setenv may invalidate what getenv
    // returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An old_ without a value means the variable was not set, which is not the same as set to an
    // empty string.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FileKeys, MadeOnFirstUsePrivateAndStable) {
    QTemporaryDir tmp;
    // Neither "config" nor "tarn" exists yet, so the call has to create both.
    const fs::path file = fs::path(tmp.path().toStdString()) / "config" / "tarn" / "keys";
    const auto made = loadOrCreateFileKeys(file);
    ASSERT_TRUE(made);
    EXPECT_NE(made->profile, made->schedule);
    EXPECT_NE(made->schedule, made->dropZone);
    EXPECT_NE(made->profile, FileKey{});

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto again = loadOrCreateFileKeys(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->profile, made->profile);
    EXPECT_EQ(again->schedule, made->schedule);
    EXPECT_EQ(again->dropZone, made->dropZone);
}

TEST(FileKeys, ABrokenKeyFileIsNeverReplaced) {
    QTemporaryDir tmp;
    const fs::path file = fs::path(tmp.path().toStdString()) / "keys";
    for (const char* text :
         {"", "profile=00\n", "profile=zz000000000000000000000000000000\n", "junk\n"}) {
        SCOPED_TRACE(text);
        // Opening truncates, so nothing from the previous round remains. The empty text still
        // leaves a file in place, which counts as broken and not as a first use.
        std::ofstream(file) << text;
        EXPECT_FALSE(loadOrCreateFileKeys(file));
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text)
            << "replacing it would lose every file written under the old keys";
    }
}

TEST(FileKeys, LocationFollowsTheEnvironment) {
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv file(kKeyFileVariable, "/elsewhere/k");
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(defaultKeyFilePath(), fs::path("/elsewhere/k"));
    }
    // Unset for the rest of the test, so a value from the environment the tests run in cannot win
    // over the paths below.
    ScopedEnv noFile(kKeyFileVariable, nullptr);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(defaultKeyFilePath(), fs::path("/xdg/tarn/keys"));
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
        EXPECT_EQ(defaultKeyFilePath(), fs::path("/home/u/.config/tarn/keys"))
            << "a relative XDG_CONFIG_HOME is ignored";
    }
    ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(defaultKeyFilePath(), fs::path("/home/u/.config/tarn/keys"));
}

} // namespace
} // namespace tarn
