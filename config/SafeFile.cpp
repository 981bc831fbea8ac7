/*
 * Writes whole files through a temporary file in the target's own directory, then puts it in place
 * with rename to replace or with link to create. The shared directory matters because neither call
 * works across file systems. The writing functions keep errno from the failed step across their
 * clean-up, so that callers can report the cause. The rest reads regular files up to a size limit,
 * makes chains of directories and holds flock locks through an object that owns the descriptor.
 */
#include "config/SafeFile.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn {
namespace {

// write may take fewer bytes than offered: if it takes 6 of 10, the loop goes on with the
// remaining 4. An interrupted call is repeated, and a result of 0 counts as failure so that the
// loop cannot spin forever.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A temporary file next to path, named so that no directory scan for a file
// extension picks it up. Returns the descriptor and fills name.
int makeTemporaryBeside(const std::filesystem::path& path, std::string& name) {
    // A bare file name has no parent path, so "." stands in. For "conf/keys" the template becomes
    // "conf/.keys.XXXXXX".
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::string leaf = ".";
    leaf += path.filename().string();
    leaf += ".XXXXXX";
    name = (dir / leaf).string();
    // mkstemp overwrites the six X's in place, so it needs a writable buffer ending in a null
    // byte; the final name is copied back from it.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // mkstemp creates the file with mode 0600.
    const int fd = ::mkstemp(buffer.data());
    if (fd >= 0)
        name.assign(buffer.data());
    return fd;
}

// Writes a temporary file beside path, with mode; its name when complete.
std::optional<std::string> writeTemporary(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode = 0600) {
    std::string name;
    const int fd = makeTemporaryBeside(path, name);
    if (fd < 0)
        return std::nullopt;
    // The steps stop at the first failure, which leaves its errno behind. fsync comes before the
    // caller's rename or link, so that after a crash the final name does not refer to data that
    // never reached the disk.
    const bool written =
        (mode == 0600 || ::fchmod(fd, mode) == 0) && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close may overwrite errno, so the earlier value is saved; close's own error counts only when
    // everything before it succeeded.
    int error = errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed)
        error = errno;
    if (!written || !closed) {
        ::unlink(name.c_str());
        errno = error;
        return std::nullopt;
    }
    return name;
}

} // namespace

namespace {

bool replaceWith(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto temporary = writeTemporary(path, bytes, mode);
    if (!temporary)
        return false;
    // rename swaps the name in one step: another process opening path gets either the old file or
    // the complete new one.
    if (::rename(temporary->c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary->c_str());
        errno = error;
        return false;
    }
    return true;
}

} // namespace

bool replaceFilePrivately(const std::filesystem::path& path, std::string_view bytes) {
    return replaceWith(path, bytes, 0600);
}

bool replaceFileKeepingMode(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path target = path;
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. Without resolving the link here,
    // rename would put a regular file in its place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        target = std::filesystem::weakly_canonical(path, ec);
        if (ec) {
            errno = ec.value();
            return false;
        }
    }
    // The mask drops the file type and keeps the permission bits, so 0100644 becomes 0644. Only a
    // missing file falls back to 0600; any other stat error stops the write, since the mode to
    // keep is unknown.
    mode_t mode = 0600;
    if (::stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    else if (errno != ENOENT)
        return false;
    return replaceWith(target, bytes, mode);
}

bool createFilePrivately(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = writeTemporary(path, bytes);
    if (!temporary)
        return false;
    // link() refuses to replace an existing file, so of several processes
    // making the file at once exactly one wins, and the file is never seen
    // half written.
    const bool linked = ::link(temporary->c_str(), path.c_str()) == 0;
    // The temporary name is removed whether or not link worked, because on success path is a
    // second name for the same file. The saved errno lets EEXIST survive the unlink.
    const int error = errno;
    ::unlink(temporary->c_str());
    errno = error;
    return linked;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer that may never come. Only regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    struct stat st {};
    // fstat asks about the open descriptor, so the file examined is the one read below, even if
    // path is renamed meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::size_t>(st.st_size) <= maxBytes;
    if (!ok)
        errno = EINVAL;
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        // The limit is checked again because the file may grow after fstat. out can pass maxBytes
        // by at most one buffer before the loop ends.
        ok = out.size() <= maxBytes;
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return out;
}

// Recurses until it meets a directory that exists, then creates on the way back: for "a/b/c" with
// only "a" present it makes "a/b", then "a/b/c". The root is its own parent, hence the comparison
// that ends the climb.
bool makeDirectories(const std::filesystem::path& directory, bool privateMode) {
    std::error_code ec;
    if (std::filesystem::is_directory(directory, ec))
        return true;
    if (directory.has_parent_path() && directory.parent_path() != directory &&
        !makeDirectories(directory.parent_path(), privateMode))
        return false;
    // EEXIST can mean that another process was quicker, or that a file has this name; the second
    // is_directory check tells them apart. The umask may narrow either mode.
    if (::mkdir(directory.c_str(), privateMode ? 0700 : 0777) == 0 || errno == EEXIST)
        return std::filesystem::is_directory(directory, ec);
    return false;
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_); // closing the last descriptor releases the lock
}

// The source gives up the descriptor; otherwise its destructor would close it and release the lock
// under the new owner.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

// A lock already held here is released before the other is taken over. The self-check keeps an
// object from closing the descriptor it is about to keep.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds timeout) {
    // The file is opened without O_TRUNC, so a failed attempt leaves the holder's note intact.
    // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, and the
    // lock with it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    constexpr auto kPollInterval = std::chrono::milliseconds(10);
    for (;;) {
        // flock has no timeout of its own, so a try that does not wait is repeated about every 10
        // ms. The deadline is tested after a failed try, so a timeout of 0 still gets one; with 25
        // ms the tries fall near 0, 10, 20 and 30 ms.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            FileLock lock;
            lock.fd_ = fd;
            return lock;
        }
        const int error = errno;
        if ((error != EWOULDBLOCK && error != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool FileLock::writeNote(std::string_view text) {
    // Truncating does not move the file offset. Without the seek, a second note after one of 5
    // bytes would start at offset 5, behind five zero bytes. A moved-from lock has no descriptor
    // and gives false.
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        return false;
    return writeAll(fd_, text);
}

} // namespace tarn
