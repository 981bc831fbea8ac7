/*
 * Finds the user's data directory from environment variables, with the password database as the
 * last source for the home directory, and creates it when missing. An empty path means "nothing
 * found" at each step and is passed up to the caller. Nothing is cached, so each call reads the
 * environment again.
 */
#include "platform/DataDirectory.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace tarn {
namespace {

std::filesystem::path fromVariable(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, so the next source is tried.
    if (!value || !*value)
        return {};
    return value;
}

std::filesystem::path homeDirectory() {
    std::filesystem::path home = fromVariable("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

} // namespace

std::filesystem::path dataDirectory() {
    std::filesystem::path dir = fromVariable("TARN_DATA_DIR");
    if (dir.empty()) {
        std::filesystem::path base = fromVariable("XDG_DATA_HOME");
        // A relative XDG_DATA_HOME is not used: it would depend on where we start.
        if (base.empty() || base.is_relative()) {
            const std::filesystem::path home = homeDirectory();
            if (home.empty())
                return {};
            base = home / ".local" / "share";
        }
        dir = base / "tarn";
    }
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return dir;
    if (!std::filesystem::create_directories(dir, ec))
        return {};
    // Only the last component is narrowed to its owner; parents created on the way keep their
    // default mode.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    return dir;
}

} // namespace tarn
