/*
 * Serves the connection interface from the local file system and, for SMB paths, through an
 * SmbAccess that works on a thread of its own. Each operation first decides which side the path
 * belongs to. Local calls run at once under the connection's lock; SMB work goes through onSmb()
 * or run() and takes the lock again only to record and announce its result. An open file
 * descriptor or smb_transfer marks the one transfer that may be open, and Read, Write,
 * CloseTransfer and Abort follow whichever is set. An empty current directory stands for a top
 * level of root, home, volumes and servers.
 */
#include "local/LocalConnection.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "core/ConnectionFactory.h"
#include "core/OperationGate.h"
#include "local/SmbAccess.h"
#include "platform/EventLoopThread.h"
#include "platform/PathUtil.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarn {
namespace {

constexpr const char* kHostName = "LocalHost";
// The local side never gives up on a transfer for want of retries.
constexpr int kLocalRetries = 100000;
// Shows the mounts as this process sees them, in its own mount namespace.
constexpr const char* kMountTable = "/proc/self/mounts";
// Mount points under these are the user's volumes (removable media, extra disks).
constexpr std::string_view kVolumeRoots[] = {"/media/", "/run/media/", "/mnt/"};

std::string workingDirectory() {
    std::vector<char> buffer(PATH_MAX + 1);
    // A working directory that was deleted or cannot be read makes getcwd() fail; the connection
    // then starts at the root.
    if (::getcwd(buffer.data(), buffer.size()) == nullptr)
        return "/";
    return buffer.data();
}

std::string homeDirectory() {
    // HOME counts only as an absolute path; otherwise the user database is asked. An empty result
    // means no home is known, and listTopLevel() leaves it out.
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

std::vector<std::string> mountedVolumes() {
    std::vector<std::string> volumes;
    FILE* table = ::setmntent(kMountTable, "r");
    if (!table)
        return volumes;
    mntent entry{};
    char buffer[4096];
    while (::getmntent_r(table, &entry, buffer, sizeof buffer)) {
        // This view points into buffer, which the next getmntent_r() overwrites, so a match is
        // copied into the vector. The closing slash of each root matters: "/mnt/data" matches,
        // while "/mnt" itself and "/mnt2/data" do not.
        const std::string_view dir = entry.mnt_dir;
        const bool volume =
            std::any_of(std::begin(kVolumeRoots), std::end(kVolumeRoots),
                        [&](std::string_view root) { return dir.starts_with(root); });
        if (volume)
            volumes.emplace_back(dir);
    }
    ::endmntent(table);
    std::sort(volumes.begin(), volumes.end());
    // The table names a mount point twice when one mount covers another. unique() drops only
    // neighbours, so the sort has to come first.
    volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());
    return volumes;
}

// The mode text "ls -l" prints, such as "-rw-r--r--".
std::string modeText(mode_t mode) {
    // A plain file keeps the '-' in the first place. Permission bit i lands at i + 1, so 0644
    // gives "-rw-r--r--".
    std::string text(10, '-');
    if (S_ISDIR(mode))
        text[0] = 'd';
    else if (S_ISLNK(mode))
        text[0] = 'l';
    else if (S_ISFIFO(mode))
        text[0] = 'p';
    else if (S_ISSOCK(mode))
        text[0] = 's';
    else if (S_ISCHR(mode))
        text[0] = 'c';
    else if (S_ISBLK(mode))
        text[0] = 'b';
    static constexpr mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                       S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    static constexpr char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & bits[i])
            text[static_cast<std::size_t>(i + 1)] = letters[i];
    // Set-id and sticky bits show in the execute column, upper case when
    // the execute bit itself is clear.
    auto special = [&](std::size_t at, mode_t flag, char lower) {
        // Runs after the nine permission letters are set, because it looks at the 'x' they left.
        // With set-user-id, 04755 gives "-rwsr-xr-x" and 04644 gives "-rwSr--r--".
        if (mode & flag)
            text[at] = text[at] == 'x' ? lower : static_cast<char>(lower - 'a' + 'A');
    };
    special(3, S_ISUID, 's');
    special(6, S_ISGID, 's');
    special(9, S_ISVTX, 't');
    return text;
}

FileDetails makeEntry(const std::string& name, const std::string& path) {
    FileDetails entry;
    entry.name = name;
    struct stat st {};
    // Links are followed so that a link to a directory lists as one; a
    // dangling link lists as itself. A link says so, so that a tree walk
    // can leave what it points to alone.
    const bool found = ::lstat(path.c_str(), &st) == 0;
    if (found && S_ISLNK(st.st_mode)) {
        entry.is_link = true;
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n > 0)
            entry.link_target.assign(target.data(), static_cast<std::size_t>(n));
        // What it points to, or the link itself when it dangles.
        if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0)
            return entry;
    } else if (!found) {
        // An entry that cannot be examined still lists by its name, with its other fields at their
        // defaults.
        return entry;
    }
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.modified = static_cast<std::int64_t>(st.st_mtime);
    // Directories carry neither a size nor a mode text.
    if (!entry.is_directory) {
        entry.size = static_cast<std::int64_t>(st.st_size);
        entry.attributes = modeText(st.st_mode);
    }
    return entry;
}

FileDetails directoryEntry(std::string name) {
    FileDetails entry;
    entry.name = std::move(name);
    entry.is_directory = true;
    return entry;
}

// rename() that refuses to replace an existing entry, as a move does.
int moveNoReplace(const char* from, const char* to) {
    // The kernel checks and renames in one step here. Failure leaves the reason in errno, which
    // Rename() reports.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL means the file system does not know the flag and ENOSYS that the kernel lacks the
    // call. Any other error, such as EEXIST, is the real answer and must not reach the plain
    // rename below.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // The file system cannot refuse by itself; check first.
    struct stat st {};
    // lstat() does not follow links, so a dangling link at the target also counts as existing.
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

} // namespace

// A new connection starts in the process's working directory. From then on it keeps a directory of
// its own and does not change the process's.
CLocalConnection::CLocalConnection(ServerConfiguration* profile) : CConnection(profile) {
    current_directory = workingDirectory();
    retries = kLocalRetries;
}

CLocalConnection::~CLocalConnection() {
    {
        // The lock covers only the closing of the file and is released before the wait on the SMB
        // thread below.
        LockGuard lock(*this);
        if (file >= 0)
            ::close(file);
    }
    // Waits for the SMB access's thread to let its servers go.
    smb_.reset();
}

void CLocalConnection::LastReleased() {
    // The last reference went with an SMB operation's work on the SMB
    // access's own thread: the deletion goes to the thread that made the
    // connection. Elsewhere (the owner, an operation's worker) nothing the
    // connection holds is bound to a thread: it goes at once, also when
    // its owner's loop will not run again.
    if (smb_ && smb_->onOwnThread() && !owner_.here() && owner_.takesCalls()) {
        owner_.post([this] { delete this; });
        return;
    }
    delete this;
}

// Made on first use, so a connection that stays on local paths starts no SMB access. It is
// replaced by nothing until the destructor, so the reference outlives the lock taken here. Callers
// such as SetFileTime() already hold that lock, which therefore must allow the same thread to take
// it again.
SmbAccess& CLocalConnection::smb() {
    LockGuard lock(*this);
    if (!smb_)
        smb_ = std::make_unique<SmbAccess>();
    return *smb_;
}

// For callers that already hold the lock; inSmbNow() takes it for the others.
bool CLocalConnection::inSmb() const {
    return SmbAccess::isSmbPath(current_directory);
}

bool CLocalConnection::inSmbNow() const {
    LockGuard lock(*this);
    return inSmb();
}

// Runs work on the SMB thread. Outside an event loop it waits and returns the work's own result.
// Inside one it only queues the work, and true then means started: success or failure arrives
// through the notifications. The caller must not hold the lock, since the work takes it and a
// waiting caller would never let it go.
bool CLocalConnection::onSmb(std::function<bool()> work) {
    SmbAccess& access = smb();
    if (!insideEventLoop()) {
        bool done = false;
        // Capturing by reference is fine because run() returns only after the work is done.
        access.run([&] { done = work(); });
        return done;
    }
    // The queued work outlives this call, so it owns the function and holds a reference that keeps
    // the connection alive. Whatever work captures must be held by value for the same reason.
    access.post([self = Ref<CLocalConnection>(this), work = std::move(work)] { (void)work(); });
    return true;
}

// Reads the access's last error, so it belongs directly after the failed call, before other SMB
// work can replace that error.
void CLocalConnection::reportSmbFailure(OperationCode op) {
    NotifyError(op, smb_->error(), smb_->errorText());
    NotifyProtocolLine(Direction::Sent, smb_->errorText());
}

// The common ending of an SMB operation whose NotifyBegin was already sent. It runs on the SMB
// thread and passes the result on to onSmb().
bool CLocalConnection::smbDone(OperationCode op, bool ok) {
    LockGuard lock(*this);
    if (!ok) {
        reportSmbFailure(op);
        return false;
    }
    NotifyEnd(op);
    return true;
}

// The SMB counterpart of runOnPath(). The full path is built under the lock before the work is
// queued, so a later change of directory cannot redirect the operation.
bool CLocalConnection::runOnSmbPath(OperationCode op, const std::string& name,
                                    bool (SmbAccess::*call)(const std::string&)) {
    std::string path;
    {
        LockGuard lock(*this);
        NotifyBegin(op);
        forgetCurrentListing();
        path = fullPath(name);
        NotifyProtocolLine(Direction::Sent, path);
    }
    // BLOCKING on the server, within the access's time-out.
    return onSmb([this, op, path, call] { return smbDone(op, (smb_.get()->*call)(path)); });
}

// Reserves the transfer before the file is opened. The open runs without the lock, and a second
// OpenRead or OpenWrite arriving meanwhile must find the place taken. smbOpened() gives it back
// when the open fails.
bool CLocalConnection::claimSmbTransfer(const std::string& path) {
    LockGuard lock(*this);
    if (file >= 0 || smb_transfer)
        return false;
    NotifyProtocolLine(Direction::Sent, path);
    smb_transfer = true;
    return true;
}

// at is where the data really starts. For an upload it comes from openWrite() and may differ from
// the offset asked for.
bool CLocalConnection::smbOpened(OperationCode op, const std::string& path, bool ok,
                                 std::int64_t at) {
    LockGuard lock(*this);
    if (!ok) {
        smb_transfer = false;
        reportSmbFailure(op);
        return false;
    }
    if (op == OperationCode::Upload)
        forgetCurrentListing();
    start_offset = position_ = at;
    current_operation = op;
    NotifyTransferBegun(op, path);
    return true;
}

bool CLocalConnection::LoadSettings() {
    LockGuard lock(*this);
    host_name = kHostName;
    return true;
}

// There is no server to reach, so Connect, Login and Disconnect only change the state and send the
// same begin and end events as a remote connection.
bool CLocalConnection::Connect() {
    LockGuard lock(*this);
    NotifyBegin(OperationCode::Connect);
    link_state = LinkState::Connected;
    connected = true;
    NotifyEnd(OperationCode::Connect);
    return true;
}

bool CLocalConnection::Login() {
    LockGuard lock(*this);
    NotifyBegin(OperationCode::Login);
    link_state = LinkState::LoggedIn;
    logged_in = true;
    NotifyEnd(OperationCode::Login);
    return true;
}

bool CLocalConnection::Reset() {
    LockGuard lock(*this);
    link_state = LinkState::Connected;
    return true;
}

bool CLocalConnection::Disconnect() {
    LockGuard lock(*this);
    NotifyBegin(OperationCode::Disconnect);
    link_state = LinkState::Down;
    NotifyEnd(OperationCode::Disconnect);
    return true;
}

bool CLocalConnection::KeepAlive() {
    return true;
}

// code is an errno value the caller has already read, so calls made in here cannot change what is
// reported.
void CLocalConnection::reportFailure(OperationCode op, int code) {
    const std::string text = systemErrorText(code);
    NotifyError(op, code, text);
    NotifyProtocolLine(Direction::Sent, text);
}

bool CLocalConnection::OpenRead(const std::string& path, std::int64_t offset) {
    if (SmbAccess::isSmbPath(path)) {
        if (!claimSmbTransfer(path))
            return false;
        // The open is handed over without the lock; claimSmbTransfer() released it on return.
        return onSmb([this, path, offset] {
            return smbOpened(OperationCode::Download, path, smb_->openRead(path, offset), offset);
        });
    }
    LockGuard lock(*this);
    if (file >= 0 || smb_transfer)
        return false;
    NotifyProtocolLine(Direction::Sent, path);
    // Non-blocking, so that a FIFO cannot hold the call (and the lock) until
    // some writer opens it; FIFOs and sockets are refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // From here on error holds the first failure and each later step is skipped once it is set.
    // The single exit below then closes the descriptor and reports that first cause.
    int error = fd < 0 ? errno : 0;
    struct stat st {};
    if (!error && ::fstat(fd, &st) != 0)
        error = errno;
    // Opening a directory for reading succeeds on Linux, so it has to be refused by its type.
    if (!error && S_ISDIR(st.st_mode))
        error = EISDIR;
    if (!error && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        error = EINVAL;
    // The flag was wanted only for the open; the reads that follow are ordinary blocking ones.
    if (!error && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (!error && offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        error = errno;
    if (error) {
        if (fd >= 0)
            ::close(fd);
        reportFailure(OperationCode::Download, error);
        return false;
    }
    file = fd;
    start_offset = position_ = offset;
    current_operation = OperationCode::Download;
    NotifyTransferBegun(OperationCode::Download, path);
    return true;
}

bool CLocalConnection::OpenWrite(const std::string& path, bool create, std::int64_t offset) {
    if (SmbAccess::isSmbPath(path)) {
        if (!claimSmbTransfer(path))
            return false;
        return onSmb([this, path, create, offset] {
            std::int64_t at = 0;
            const bool ok = smb_->openWrite(path, create, offset, &at);
            return smbOpened(OperationCode::Upload, path, ok, at);
        });
    }
    LockGuard lock(*this);
    if (file >= 0 || smb_transfer)
        return false;
    NotifyProtocolLine(Direction::Sent, path);
    // With create the file is made or emptied and the offset plays no part: the data starts at 0.
    // Without it the file must already exist.
    const int flags = create ? (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) : (O_WRONLY | O_CLOEXEC);
    // Non-blocking for the same reason as a read: a FIFO without a reader.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
    int error = fd < 0 ? errno : 0;
    struct stat st {};
    if (!error && ::fstat(fd, &st) != 0)
        error = errno;
    if (!error && S_ISDIR(st.st_mode))
        error = EISDIR;
    if (!error && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        error = EINVAL;
    if (!error && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    off_t at = 0;
    if (!error && !create) {
        // -1 appends: the transfer starts at the file's real length.
        at = offset == -1 ? ::lseek(fd, 0, SEEK_END)
                          : ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
        // Whatever lies past the starting point is cut off. In a file of 1000 bytes, offset 600
        // keeps the first 600 and writes from there, while -1 gives 1000 and cuts nothing.
        if (at < 0 || ::ftruncate(fd, at) != 0)
            error = errno;
    }
    if (error) {
        if (fd >= 0)
            ::close(fd);
        reportFailure(OperationCode::Upload, error);
        return false;
    }
    // The upload changes the directory's contents, so its cached listing must not be shown again.
    forgetCurrentListing();
    file = fd;
    start_offset = position_ = static_cast<std::int64_t>(at);
    current_operation = OperationCode::Upload;
    NotifyTransferBegun(OperationCode::Upload, path);
    return true;
}

bool CLocalConnection::smbTransferOpen() const {
    LockGuard lock(*this);
    return smb_transfer;
}

int CLocalConnection::Read(std::span<char> buffer) {
    // The result is an int, so a larger buffer is filled only up to INT_MAX bytes.
    const std::size_t want = std::min<std::size_t>(buffer.size(), INT_MAX);
    if (smbTransferOpen()) {
        // Stays 0 when the read fails. For SMB and local files alike, 0 means the end of the data,
        // no open file or an error, and only the error sends NotifyError.
        int got = 0;
        // BLOCKING, as Read is.
        smb().run([&] {
            const long n = smb_->read(buffer.first(want));
            // Taken after the read, so that other threads can use the connection while the server
            // answers.
            LockGuard lock(*this);
            if (n < 0) {
                NotifyError(OperationCode::Download, smb_->error(), smb_->errorText());
                return;
            }
            position_ += n;
            got = static_cast<int>(n);
        });
        return got;
    }
    LockGuard lock(*this);
    if (file < 0)
        return 0;
    ssize_t n = 0;
    do {
        n = ::read(file, buffer.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Saved at once, since later calls may overwrite errno.
        const int code = errno;
        NotifyError(OperationCode::Download, code, systemErrorText(code));
        return 0;
    }
    position_ += n;
    return static_cast<int>(n);
}

// Writes all of data, up to INT_MAX bytes, or reports an error and returns 0. It does not return a
// partial count.
int CLocalConnection::Write(std::span<const char> data) {
    const std::size_t total = std::min<std::size_t>(data.size(), INT_MAX);
    if (smbTransferOpen()) {
        int written = 0;
        // BLOCKING, as Write is.
        smb().run([&] {
            const bool ok = smb_->write(data.first(total));
            LockGuard lock(*this);
            if (!ok) {
                NotifyError(OperationCode::Upload, smb_->error(), smb_->errorText());
                return;
            }
            position_ += static_cast<std::int64_t>(total);
            written = static_cast<int>(total);
        });
        return written;
    }
    LockGuard lock(*this);
    if (file < 0)
        return 0;
    std::size_t done = 0;
    // One write() may take only part of the data, so the loop carries on from done. A signal that
    // interrupts it before anything is taken just repeats the call.
    while (done < total) {
        const ssize_t n = ::write(file, data.data() + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing without an error is a full disk.
            const int code = n < 0 ? errno : ENOSPC;
            // What did reach the file still counts in the position. If 6000 of 10000 bytes went in
            // before the disk filled, position_ grows by 6000 although the call returns 0.
            position_ += static_cast<std::int64_t>(done);
            NotifyError(OperationCode::Upload, code, systemErrorText(code));
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    position_ += static_cast<std::int64_t>(done);
    return static_cast<int>(done);
}

void CLocalConnection::CloseTransfer() {
    if (smbTransferOpen()) {
        (void)onSmb([this] {
            // Data written may first fail to reach the server at close.
            const bool ok = smb_->close();
            LockGuard lock(*this);
            // Cleared only after the close, so that no new transfer can claim the access while the
            // old file is still open.
            smb_transfer = false;
            if (!ok) {
                NotifyError(current_operation, smb_->error(), smb_->errorText());
                return false;
            }
            NotifyEnd(current_operation);
            return true;
        });
        return;
    }
    LockGuard lock(*this);
    if (file >= 0) {
        // Data written may first fail to reach the disk at close (a full
        // or network file system); that loses the upload, so it is an error.
        const int result = ::close(file);
        // The descriptor is given up whatever close() returned. Linux releases it even on EINTR,
        // and a second close could hit a file another thread has just opened under the same
        // number.
        file = -1;
        if (result != 0 && errno != EINTR) {
            const int code = errno;
            NotifyError(current_operation, code, systemErrorText(code));
            return;
        }
    }
    NotifyEnd(current_operation);
}

// Ends the transfer with a cancel event in place of an end or an error, so the result of the close
// is ignored. What an upload has written by then stays in the file.
void CLocalConnection::Abort() {
    if (smbTransferOpen()) {
        (void)onSmb([this] {
            (void)smb_->close();
            LockGuard lock(*this);
            smb_transfer = false;
            NotifyCancel(current_operation);
            return true;
        });
        return;
    }
    LockGuard lock(*this);
    if (file >= 0) {
        ::close(file);
        file = -1;
    }
    NotifyCancel(current_operation);
}

std::int64_t CLocalConnection::position() const {
    LockGuard lock(*this);
    return position_;
}

// Called with the lock held, before the change is made. The next List() of this directory then
// reads it anew, even if the operation fails.
void CLocalConnection::forgetCurrentListing() {
    cache.Remove(current_directory);
}

// Joins without resolving anything: "/home" and "a" give "/home/a", and "/" gives "/a". At the top
// level the directory is empty and the name comes back unchanged, which suits the absolute paths
// listed there.
std::string CLocalConnection::fullPath(const std::string& name) const {
    std::string path = current_directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + name;
}

// call follows the system call convention: 0 for success, anything else with the reason in errno.
// The lock is held throughout, so it suits only short local calls.
bool CLocalConnection::runOnPath(OperationCode op, const std::string& name,
                                 int (*call)(const char* path)) {
    LockGuard lock(*this);
    NotifyBegin(op);
    forgetCurrentListing();
    const std::string path = fullPath(name);
    NotifyProtocolLine(Direction::Sent, path);
    if (call(path.c_str()) != 0) {
        reportFailure(op, errno);
        return false;
    }
    NotifyEnd(op);
    return true;
}

bool CLocalConnection::DeleteFile(const std::string& name) {
    if (inSmbNow())
        return runOnSmbPath(OperationCode::DeleteFile, name, &SmbAccess::remove);
    return runOnPath(OperationCode::DeleteFile, name, ::unlink);
}

bool CLocalConnection::RemoveDirectory(const std::string& name) {
    if (inSmbNow())
        return runOnSmbPath(OperationCode::RemoveDirectory, name, &SmbAccess::removeDirectory);
    return runOnPath(OperationCode::RemoveDirectory, name, ::rmdir);
}

bool CLocalConnection::MakeDirectory(const std::string& name) {
    if (inSmbNow())
        return runOnSmbPath(OperationCode::MakeDirectory, name, &SmbAccess::makeDirectory);
    // A directory that already exists is what the caller wanted.
    return runOnPath(OperationCode::MakeDirectory, name, [](const char* path) {
        return ::mkdir(path, 0777) == 0 || errno == EEXIST ? 0 : -1;
    });
}

bool CLocalConnection::Rename(const std::string& oldName, const std::string& newName) {
    // A lock that can be released early: the SMB branch must let it go before onSmb(), while the
    // local branch keeps it to the end.
    std::unique_lock lock(*this);
    NotifyBegin(OperationCode::Rename);
    forgetCurrentListing();
    const std::string from = fullPath(oldName);
    const std::string to = fullPath(newName);
    if (inSmb()) {
        lock.unlock();
        // The begin event is already out, so only the rename itself and its ending are left for
        // smbDone().
        return onSmb(
            [this, from, to] { return smbDone(OperationCode::Rename, smb_->rename(from, to)); });
    }
    if (moveNoReplace(from.c_str(), to.c_str()) != 0) {
        reportFailure(OperationCode::Rename, errno);
        return false;
    }
    NotifyEnd(OperationCode::Rename);
    return true;
}

bool CLocalConnection::ReplaceFile(const std::string& name, const std::string& target) {
    std::unique_lock lock(*this);
    NotifyBegin(OperationCode::Rename);
    forgetCurrentListing();
    const std::string from = fullPath(name);
    const std::string to = fullPath(target);
    NotifyProtocolLine(Direction::Sent, from + " -> " + to);
    if (inSmb()) {
        lock.unlock();
        return onSmb(
            [this, from, to] { return smbDone(OperationCode::Rename, smb_->replace(from, to)); });
    }
    // Only a plain file is replaced: a directory, a link, a device or a
    // FIFO in the way is not.
    struct stat st {};
    const bool exists = ::lstat(to.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A directory in the way gets EISDIR; links, devices and the rest get EEXIST.
        reportFailure(OperationCode::Rename, S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
        return false;
    }
    // The file takes the place of the old one with its permissions; a
    // file system without them (FAT) refuses, and the file keeps its own.
    if (exists)
        (void)::chmod(from.c_str(), st.st_mode & 0777);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        reportFailure(OperationCode::Rename, errno);
        return false;
    }
    NotifyEnd(OperationCode::Rename);
    return true;
}

bool CLocalConnection::SetFileTime(const std::string& path, std::int64_t time) {
    if (path.empty())
        return false;
    std::unique_lock lock(*this);
    // A relative path is taken in the current directory, not the process's.
    const bool absolute = path.front() == '/' || SmbAccess::isSmbPath(path);
    const std::string target = absolute ? path : fullPath(path);
    // Tested on the finished path, because a relative name in an SMB directory becomes an SMB path
    // only once it is joined.
    if (SmbAccess::isSmbPath(target)) {
        SmbAccess& access = smb();
        lock.unlock();
        // BLOCKING on the server: done when it returns, as for a local file.
        return access.setModified(target, time);
    }
    timespec times[2] = {};
    // The access time stays as it is; only the modification time is set, to a whole second.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(time);
    return ::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0;
}

// Reported as an error event, with no begin event before it.
bool CLocalConnection::Chmod(const std::string&, const std::string&) {
    NotifyError(OperationCode::Chmod, 0, connectiontext::kNotSupportedHere);
    return false;
}

bool CLocalConnection::ChangeDirectory(const std::string& path) {
    LockGuard lock(*this);
    // Besides full SMB paths this takes relative ones, ".." included, while the current directory
    // is on SMB. A path starting with '/' leads back to the local file system.
    if (SmbAccess::isSmbPath(path) || (inSmb() && !path.empty() && path.front() != '/')) {
        std::string directory;
        if (path == "..")
            directory = SmbAccess::parentPath(current_directory);
        else if (SmbAccess::isSmbPath(path))
            directory = SmbAccess::normalize(path);
        else
            directory = SmbAccess::normalize(current_directory + "/" + path);
        NotifyBegin(OperationCode::ChangeDirectory);
        current_directory = directory;
        NotifyEnd(OperationCode::ChangeDirectory);
        return true;
    }
    std::string directory = current_directory;
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    if (path == "..") {
        // Nothing lies above the top level. From "/", ".." leads there by clearing the path; from
        // "/home" it becomes "/home/..", which canonicalizePath() resolves below.
        if (directory.empty())
            return false;
        if (directory == "/")
            directory.clear();
        else
            directory += "..";
    } else if (!path.empty() && path.front() == '/') {
        directory = path;
    } else {
        directory += path;
    }
    NotifyBegin(OperationCode::ChangeDirectory);
    // The empty path is kept as it is, since it is what marks the top level.
    current_directory = directory.empty() ? std::string() : canonicalizePath(directory);
    NotifyEnd(OperationCode::ChangeDirectory);
    return true;
}

void CLocalConnection::listTopLevel(std::vector<FileDetails> servers) {
    ListingBuilder builder(listing);
    builder.addDirectory(directoryEntry("/"));
    const std::string home = homeDirectory();
    // A home of "/" is already listed as the root, and a volume that is itself the home is skipped
    // below, so neither shows twice.
    if (!home.empty() && home != "/")
        builder.addDirectory(directoryEntry(home));
    for (auto& volume : mountedVolumes())
        if (volume != home)
            builder.addDirectory(directoryEntry(std::move(volume)));
    for (FileDetails& server : servers)
        builder.addDirectory(std::move(server));
}

void CLocalConnection::listSmbDirectory(std::vector<FileDetails> entries) {
    ListingBuilder builder(listing);
    // Added before the entries and also when there are none, so a failed listing still has its way
    // up.
    builder.addParent(directoryEntry(".."));
    for (FileDetails& entry : entries)
        builder.add(std::move(entry));
    parent_missing = false;
}

void CLocalConnection::listDirectory() {
    const bool hideDotFiles =
        settingFlag(readSystemSetting(Configuration::Instance(), keys::kHideSystem));
    ListingBuilder builder(listing);
    // Assumed missing until readdir() delivers "..". If it does not, one is added at the end and
    // the flag stays set.
    parent_missing = true;
    DIR* dir = ::opendir(current_directory.c_str());
    if (!dir) {
        // The view still offers a way back up. A directory that is there but
        // cannot be read lists nothing of what it holds: that is said, so
        // that nobody takes its entries for gone.
        if (errno != ENOENT && errno != ENOTDIR)
            listing_left_out = {
                1, std::string("the directory cannot be read: ") + std::strerror(errno), {}};
        builder.addDirectory(directoryEntry(".."));
        return;
    }
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == ".")
            continue;
        if (name == "..") {
            builder.addParent(makeEntry(name, fullPath(name)));
            parent_missing = false;
            continue;
        }
        // Tested after "." and "..", so hiding dot files does not take away the way up.
        if (hideDotFiles && name.front() == '.')
            continue;
        builder.add(makeEntry(name, fullPath(name)));
    }
    ::closedir(dir);
    if (parent_missing)
        builder.addDirectory(directoryEntry(".."));
}

bool CLocalConnection::List(const std::string& path) {
    NotifyBegin(OperationCode::List);
    std::unique_lock lock(*this);
    // An empty path means the current directory again, not the top level; that is reached through
    // ChangeDirectory("..") from the root.
    if (!path.empty())
        current_directory = SmbAccess::isSmbPath(path) ? SmbAccess::normalize(path) : path;
    listing.clear();
    listing_left_out = {};
    // A copy for the SMB work and the cache key, because current_directory may change once the
    // lock is released.
    const std::string directory = current_directory;
    if (directory.empty()) {
        if (settingFlag(readSystemSetting(Configuration::Instance(), keys::kExploreNetwork))) {
            // Released before waiting on the SMB thread, whose work takes the lock itself. The top
            // level is not cached on either way, so volumes and servers are looked up each time.
            lock.unlock();
            return onSmb([this] {
                // BLOCKING: browsing asks the network's browse masters.
                std::vector<FileDetails> servers = smb_->browseServers();
                LockGuard relock(*this);
                listing.clear();
                listTopLevel(std::move(servers));
                NotifyEnd(OperationCode::List);
                return true;
            });
        }
        listTopLevel({});
    } else if (inSmb()) {
        if (!(use_cache && cache.Lookup(directory, listing))) {
            lock.unlock();
            return onSmb([this, directory] {
                std::vector<FileDetails> entries;
                // BLOCKING on the server, within the access's time-out.
                const bool ok = smb_->list(directory, entries);
                LockGuard relock(*this);
                // Cleared again, because another call may have filled the listing while the lock
                // was free.
                listing.clear();
                listSmbDirectory(std::move(entries));
                if (!ok) {
                    // The view keeps its way back up; the reason is said.
                    reportSmbFailure(OperationCode::List);
                    return false;
                }
                // Reached only after success, so a failed SMB listing is not served from the cache
                // later. A cache hit skips this work and ends at the common NotifyEnd below.
                if (use_cache)
                    cache.Store(directory, listing);
                NotifyEnd(OperationCode::List);
                return true;
            });
        }
    } else if (!(use_cache && cache.Lookup(directory, listing))) {
        listDirectory();
        if (use_cache)
            cache.Store(directory, listing);
    }
    NotifyEnd(OperationCode::List);
    return true;
}

// Without keepDirectory the copy is a fresh connection in the process's working directory. With
// it, the copy takes over the directory and counts as connected and logged in without running
// those steps. An open transfer is not carried over.
Ref<CConnection> CLocalConnection::Clone(bool keepDirectory) {
    const Ref<ServerConfiguration> system =
        Configuration::Instance().GetProfile(keys::kSystem, true);
    auto copy = makeRef<CLocalConnection>(system.get());
    if (keepDirectory) {
        LockGuard lock(*this);
        LockGuard copyLock(*copy);
        copy->current_directory = current_directory;
        copy->connected = true;
        copy->logged_in = true;
        copy->parent_missing = parent_missing;
        if (smb_)
            copy->smb().copyLogonsFrom(*smb_);
    }
    return copy;
}

// Windows shares normally treat "A.txt" and "a.txt" as one name, while local Linux paths are taken
// to keep them apart.
bool CLocalConnection::tellsCaseApart(const std::string& directory) const {
    return !SmbAccess::isSmbPath(directory);
}

// Has to run before the factory is asked for a connection of type Local.
void registerLocalConnection() {
    ConnectionFactory::registerType(ConnectType::Local, [](ServerConfiguration& profile) {
        return Ref<CConnection>(makeRef<CLocalConnection>(&profile));
    });
}

} // namespace tarn
