/*
 * Checks which directory dataDirectory() picks for given environment variables, and that it
 * creates it with access for its owner alone. A table drives the test: each row sets or clears the
 * variables through scoped guards, which put the old values back before the next row. All expected
 * paths lie under one temporary directory.
 */
#include "platform/DataDirectory.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tarn {
namespace {

// Sets or unsets one environment variable for the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied before the change below, since setenv or unsetenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Not copied, so the name must outlive the guard; string literals do.
    const char* name_;
    // Empty means the variable was unset, which differs from set to "".
    std::optional<std::string> old_;
};

TEST(DataDirectory, ChosenFromTheEnvironmentAndMadePrivate) {
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    struct Row {
        const char* name;
        std::optional<std::string> tarnDataDir, xdgDataHome;
        std::string expected;
    } rows[] = {
        {"TARN_DATA_DIR wins", base + "/own", base + "/xdg", base + "/own"},
        {"XDG_DATA_HOME/tarn", std::nullopt, base + "/xdg", base + "/xdg/tarn"},
        {"a relative XDG_DATA_HOME is ignored", std::nullopt, std::string("rel"),
         base + "/home/.local/share/tarn"},
        {"else ~/.local/share/tarn", std::nullopt, std::nullopt, base + "/home/.local/share/tarn"},
    };
    ScopedVariable home("HOME", base + "/home");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScopedVariable a("TARN_DATA_DIR", r.tarnDataDir);
        ScopedVariable b("XDG_DATA_HOME", r.xdgDataHome);
        EXPECT_EQ(dataDirectory(), std::filesystem::path(r.expected));
        EXPECT_TRUE(std::filesystem::is_directory(r.expected));
    }
    const auto perms = std::filesystem::status(base + "/xdg/tarn").permissions();
    // The mask drops the setuid, setgid and sticky bits: 0700 passes, 0750 fails.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

} // namespace
} // namespace tarn
