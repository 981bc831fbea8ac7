#pragma once

// What the parts of tarn-cli share: the targets its arguments name, its
// options, and the helpers that print server text safely.

#include "core/Connection.h"
#include "core/ConnectionFactory.h"
#include "core/ServerConfiguration.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::cli {

struct Target {
    bool remote = false;
    ConnectType connectType = ConnectType::Local;
    std::string host;
    int port = 21;
    std::string user;
    std::string path;
    // An smb:// path, served by the local connection (path is the URL).
    bool smb = false;
};

// What to do with an existing destination file.
enum class OnExists { Unset, Overwrite, Skip, Append, Ask };

struct Options {
    bool active = false;
    bool log = false;
    bool batch = false;
    bool recursive = false;
    int retries = 0;
    OnExists onExists = OnExists::Unset;
    std::string keyFile;
    TransferMode mode = TransferMode::Automatic;
    // schedule add: --every, --at, --start, --until, --times and their values.
    std::vector<std::pair<std::string, std::string>> scheduleOptions;
    // sync
    int tolerance = 0; // minutes
    std::string stateFile;
    // sync --max-delete, a percentage; -1: the system key.
    int maxDelete = -1;
    bool dryRun = false;
    bool yes = false;
    // find
    int depth = 0;
    std::string outputFile;
};

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // the operation failed
inline constexpr int kExitUsage = 2;    // the command line is wrong
inline constexpr int kExitConnect = 3;  // no connection or login
inline constexpr int kExitNotFound = 4; // the source does not exist
inline constexpr int kExitConfirm = 5;  // not done without --yes

class Failure {
public:
    explicit Failure(std::string text, int code = kExitFailed)
        : text(std::move(text)), exitCode(code) {}
    std::string text;
    int exitCode;
};

extern const char kUsage[];

// The value of a numeric option (or of a number inside one, named by what):
// a whole decimal number from low to high, with no sign, space or other
// character around it. Anything else, a negative number and one too large
// for any type included, is refused with exit code 2.
inline std::int64_t parseNumber(std::string_view what, std::string_view text, std::int64_t low,
                                std::int64_t high) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (!digits || error != std::errc() || stop != end || value < low || value > high)
        throw Failure(std::string(what) + " takes a whole number from " + std::to_string(low) +
                          " to " + std::to_string(high) + ", not \"" + std::string(text) + "\"",
                      kExitUsage);
    return value;
}

std::optional<Target> parseTarget(const std::string& text);
// smb://[user@]server[:port]/share/path; no password in it (CliCommands.cpp).
std::optional<Target> parseSmbTarget(const std::string& text);
// Server text made safe for a terminal.
std::string printable(std::string_view text);
void printLines(std::FILE* to, std::string_view first, std::string_view rest,
                std::string_view text);
// BLOCKING: prints prompt on the terminal and reads one line with the echo
// off; none when there is no terminal or nothing was read.
std::optional<std::string> readHiddenLine(const std::string& prompt);
std::string readPassword(const Target& t, const std::string& keyFile, bool batch);
void printListing(const Listing& listing);
// The throw-away profile of a target: a temporary one for a server (asking
// for its password), the local kind otherwise, with the options' settings.
Ref<ServerConfiguration> commandLineProfile(const Target& target, const Options& options);
// Where the throw-away store of a command goes, as a template for a
// temporary directory: the per-user runtime directory, else /dev/shm (in
// memory, so that the store's writes and syncs never wait for a disk), else
// the usual temporary directory.
std::string throwAwayStoreTemplate();

// The listings of directories on the side a profile text describes,
// through one connection made and logged in for them, as the commands make
// theirs; none for a directory that does not exist. Throws Failure (exit 3
// when there is no connection). BLOCKING.
std::vector<std::optional<Listing>> listDirectories(const std::string& profileText,
                                                    const std::vector<std::string>& directories);

// Runs the command args[0] with its arguments; throws Failure.
int runCommand(const Options& options, const std::vector<std::string>& args);
// sync and find (SyncCommands.cpp).
bool isSyncCommand(const std::string& command);
int runSyncCommand(const Options& options, const std::vector<std::string>& args);

// The options of "schedule add" that take a value.
bool isScheduleOption(const std::string& option);
// "schedule ..." and "scheduler" (ScheduleCommands.cpp): open the data
// directory's stores themselves; print their failure and return its code.
int runScheduleCommand(const Options& options, const std::vector<std::string>& args);

} // namespace tarn::cli
