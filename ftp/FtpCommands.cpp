// The single-command operations of CFTPConnection, and the current
// directory, which is kept on the client side: every command carries a
// full path built from it.

#include "ftp/FtpCommandOperation.h"
#include "ftp/FtpConnection.h"
#include "ftp/FtpHelpers.h"
#include "ftp/FtpRenameOperation.h"
#include "platform/PathUtil.h"

#include <algorithm>
#include <ctime>

namespace tarn {

namespace {

// "/" is the only separator: "\\" is a character of UNIX names.
bool isSeparator(char c) {
    return c == '/';
}

} // namespace

std::string CFTPConnection::joinedPath(const std::string& name) const {
    std::string path = current_directory;
    // One separator between directory and name, also at the root: "//a"
    // would be another path for some servers.
    if (path.empty() || !isSeparator(path.back()))
        path += '/';
    return path + name;
}

std::string CFTPConnection::canonicalPath(const std::string& name) const {
    std::string path = current_directory;
    if (path.empty() || !isSeparator(path.back()))
        path += '/';
    return canonicalizePath(path + name);
}

bool CFTPConnection::simpleCommand(OperationCode op, const std::string& verb,
                                   const std::string& arg, bool dropCache) {
    return simpleCommand(
        op, verb, [&arg] { return arg; }, dropCache);
}

bool CFTPConnection::simpleCommand(OperationCode op, const std::string& verb,
                                   const std::function<std::string()>& arg, bool dropCache) {
    if (!enterOperation(op))
        return false;
    LockGuard lock(*this);
    if (dropCache)
        cache.Remove(current_directory);
    NotifyBegin(op);
    // Built past the gate: a directory change that ran while this call
    // waited must count.
    return run(std::make_shared<FtpCommandOperation>(*this, verb, arg()));
}

bool CFTPConnection::KeepAlive() {
    return simpleCommand(OperationCode::KeepAlive, "NOOP", {});
}

bool CFTPConnection::CustomCommand(const std::string& command) {
    const std::size_t blank = command.find(' ');
    if (blank == std::string::npos)
        return simpleCommand(OperationCode::CustomCommand, command, {});
    return simpleCommand(OperationCode::CustomCommand, command.substr(0, blank),
                         command.substr(blank + 1));
}

bool CFTPConnection::DeleteFile(const std::string& name) {
    return simpleCommand(
        OperationCode::DeleteFile, "DELE", [&] { return joinedPath(name); }, true);
}

bool CFTPConnection::Chmod(const std::string& mode, const std::string& name) {
    return simpleCommand(
        OperationCode::Chmod, "SITE", [&] { return "CHMOD " + mode + " " + joinedPath(name); },
        true);
}

namespace {
bool isDirectoryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name != "/";
}
} // namespace

bool CFTPConnection::MakeDirectory(const std::string& name) {
    if (!isDirectoryName(name))
        return false;
    return simpleCommand(
        OperationCode::MakeDirectory, "MKD", [&] { return canonicalPath(name); }, true);
}

bool CFTPConnection::RemoveDirectory(const std::string& name) {
    if (!isDirectoryName(name))
        return false;
    return simpleCommand(
        OperationCode::RemoveDirectory, "RMD", [&] { return canonicalPath(name); }, true);
}

bool CFTPConnection::Rename(const std::string& oldName, const std::string& newName) {
    if (!enterOperation(OperationCode::Rename))
        return false;
    LockGuard lock(*this);
    // The cached listing still shows the old name.
    cache.Remove(current_directory);
    NotifyBegin(OperationCode::Rename);
    return run(
        std::make_shared<FtpRenameOperation>(*this, joinedPath(oldName), joinedPath(newName)));
}

bool CFTPConnection::SetFileTime(const std::string& path, std::int64_t time) {
    if (!enterOperation(OperationCode::SetFileTime))
        return false;
    LockGuard lock(*this);
    NotifyBegin(OperationCode::SetFileTime);
    // MFMT (draft-somers-ftp-mfxx), else MDTM with a time argument, which
    // some servers accept; both take UTC.
    const char* verb = control_state.features.mfmt   ? "MFMT"
                       : control_state.features.mdtm ? "MDTM"
                                                     : nullptr;
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm utc{};
    char stamp[32] = "";
    if (!verb || time < 0 || !gmtime_r(&t, &utc) || utc.tm_year + 1900 > 9999 ||
        std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &utc) != 14) {
        fail(500, ftptext::kNotSupported);
        return false;
    }
    const std::string target = !path.empty() && isSeparator(path[0]) ? path : joinedPath(path);
    return run(
        std::make_shared<FtpCommandOperation>(*this, verb, std::string(stamp) + " " + target));
}

bool CFTPConnection::ChangeDirectory(const std::string& path) {
    if (!enterOperation(OperationCode::ChangeDirectory))
        return false;
    LockGuard lock(*this);
    std::string dir = current_directory;
    if (!dir.empty() && !isSeparator(dir.back()))
        dir += '/';
    if (path != "..") {
        const bool absolute =
            (path.size() > 1 && path[1] == ':') || (!path.empty() && isSeparator(path[0]));
        dir = absolute ? path : dir + path;
    } else if (current_directory.empty()) {
        resetOperation();
        return false;
    } else if (current_directory.size() == 3 && current_directory[1] == ':' &&
               isSeparator(current_directory[2])) {
        dir.clear(); // a drive root: up to the list of places
    } else {
        dir += "..";
    }
    NotifyBegin(OperationCode::ChangeDirectory);
    if (!dir.empty())
        dir = canonicalizePath(dir);
    current_directory = dir;
    complete();
    return true;
}

} // namespace tarn
