#pragma once

// Writing whole files so that a crash never leaves a half-written one, and
// so that files holding secrets are readable by their owner only.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// Writes bytes to a new temporary file (mode 0600) in path's directory,
// flushes it and renames it over path. On failure the temporary file is
// removed, path is left as it was and the result is false.
bool replaceFilePrivately(const std::filesystem::path& path, std::string_view bytes);

// The same for a file the user shares with other programs: the new file
// takes the permission bits of the one it replaces (0600 when there is none
// yet), and when path is a symbolic link its target is replaced, so the link
// stays. On failure path is left as it was, errno tells why and the result
// is false.
bool replaceFileKeepingMode(const std::filesystem::path& path, std::string_view bytes);

// Creates path (mode 0600) holding bytes, only if nothing is there yet; the
// file appears whole or not at all, even when several processes race.
// False when path already exists or cannot be made.
bool createFilePrivately(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file, or nothing when it cannot be read, is
// no regular file (a FIFO or a device is never waited on), or is larger than
// maxBytes.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                                       std::size_t maxBytes);

// Creates directory and its missing parents. Directories made here are
// private to the user when privateMode is set. True when it exists afterwards.
bool makeDirectories(const std::filesystem::path& directory, bool privateMode);

// An exclusive advisory lock (flock) on a lock file, held by processes that
// write the same files, released when the object dies or the process ends
// (also by kill -9). The lock file is made (mode 0600) when missing and
// never removed, since removing it would let two holders lock two files.
class FileLock {
public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // BLOCKING for up to timeout (0: one try) while another holder has it.
    // Nothing, with errno set (EWOULDBLOCK when held elsewhere), on failure.
    [[nodiscard]] static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                                         std::chrono::milliseconds timeout);

    // Replaces the lock file's content, for instance with the holder's
    // process id, so that others can say who holds it.
    bool writeNote(std::string_view text);

private:
    FileLock() = default;
    int fd_ = -1;
};

} // namespace tarn
