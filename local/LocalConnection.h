#pragma once

// The connection that serves the local file system. Every operation
// completes inside the call but reports the same begin, end and error events
// as the network connections, so the operation engine treats both sides
// alike.
//
// Paths are POSIX paths. The empty path is the top level: "/", the home
// directory and the mounted volumes, each a directory entry named by its
// full path. ".." from "/" goes to the top level.
//
// Paths starting "smb://" are SMB network shares (SmbAccess.h): with
// "explore_network" set the top level also lists the servers found by
// browsing, "smb://server" lists its shares, and a share is an ordinary
// directory from there on. Their work runs on the SMB access's own thread,
// never on the caller's: called on a thread that runs an event loop (the
// window's connection host, which serves the window's other connection
// too), an SMB operation only starts, and its outcome comes as events from
// that thread, as a network connection's does; any other caller waits for
// it (BLOCKING on the network) and gets it as today. Read and Write wait in
// every case.

#include "core/Connection.h"
#include "core/ConnectionOwner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

class SmbAccess;

class CLocalConnection : public CConnection {
public:
    // Starts in the process's working directory.
    explicit CLocalConnection(ServerConfiguration* profile);
    ~CLocalConnection() override;

    bool LoadSettings() override;
    bool Connect() override;
    bool Login() override;
    bool Reset() override;
    bool Disconnect() override;
    bool KeepAlive() override;
    // Opens path for reading from offset.
    bool OpenRead(const std::string& path, std::int64_t offset) override;
    // Opens path for writing: with create, created or emptied; else it must
    // exist and is cut at offset, or written from its end when offset is -1.
    bool OpenWrite(const std::string& path, bool create, std::int64_t offset) override;
    bool DeleteFile(const std::string& name) override;
    // Never replaces an existing entry.
    bool Rename(const std::string& oldName, const std::string& newName) override;
    // Replaces a plain target file in one step (rename(2)); the file keeps
    // the target's permission bits. Anything else in the way is refused.
    bool ReplaceFile(const std::string& name, const std::string& target) override;
    // Sets the last-modification time (seconds since 1970 UTC); no events.
    bool SetFileTime(const std::string& path, std::int64_t time) override;
    bool Chmod(const std::string& mode, const std::string& name) override;
    // BLOCKING (disk I/O).
    int Read(std::span<char> buffer) override;
    // BLOCKING (disk I/O). Writes the whole buffer or fails.
    int Write(std::span<const char> data) override;
    void CloseTransfer() override;
    // Path arithmetic only; nothing is looked up on disk.
    bool ChangeDirectory(const std::string& path) override;
    // Creating a directory that already exists counts as success.
    bool MakeDirectory(const std::string& name) override;
    bool RemoveDirectory(const std::string& name) override;
    // Never fails: a directory that cannot be read lists as "..", with one
    // entry left out (listingLeftOut) saying why.
    bool List(const std::string& path) override;
    // SMB shares do not tell "A.txt" from "a.txt"; local disks do.
    bool tellsCaseApart(const std::string& directory) const override;
    Ref<CConnection> Clone(bool keepDirectory) override;
    void Abort() override;

    // Offset of the next byte of the open transfer.
    std::int64_t position() const;

protected:
    void LastReleased() override;

private:
    // current_directory with a "/" between it and name.
    std::string fullPath(const std::string& name) const;
    // Drops the cached listing of the current directory, which a change
    // made through this connection makes stale.
    void forgetCurrentListing();
    // Runs one call on the full path of name with the events of op: begin,
    // the path as a sent line, then end, or the error with errno's text.
    bool runOnPath(OperationCode op, const std::string& name, int (*call)(const char* path));
    // The local places, then servers.
    void listTopLevel(std::vector<FileDetails> servers);
    void listDirectory();
    // The error event for op with errno's code and text, and the text as a
    // sent protocol line.
    void reportFailure(OperationCode op, int code);
    // The same for the SMB access's last failure; on the access's thread.
    void reportSmbFailure(OperationCode op);
    // Made on first use; it stays until the connection goes.
    SmbAccess& smb();
    bool inSmb() const;
    // inSmb under the lock.
    bool inSmbNow() const;
    // Runs work (SMB calls, then the events) on the SMB access's thread:
    // from inside an event loop it is queued and true returned at once,
    // else the caller waits for its result. Never with the lock held.
    bool onSmb(std::function<bool()> work);
    // The end event of op, or its error from the access's last failure.
    bool smbDone(OperationCode op, bool ok);
    // Runs one SMB call on the full path of name with the events of op, as
    // runOnPath.
    bool runOnSmbPath(OperationCode op, const std::string& name,
                      bool (SmbAccess::*call)(const std::string&));
    // Takes the transfer for an SMB open; false when one is open.
    bool claimSmbTransfer(const std::string& path);
    // The outcome of an SMB open: the transfer begins at at, or is given up.
    bool smbOpened(OperationCode op, const std::string& path, bool ok, std::int64_t at);
    bool smbTransferOpen() const;
    // The listing of an SMB directory: "..", then entries.
    void listSmbDirectory(std::vector<FileDetails> entries);

    // All guarded by the connection's lock.
    OperationCode current_operation = OperationCode::Idle;
    int file = -1;
    std::int64_t start_offset = 0;
    std::int64_t position_ = 0;
    bool parent_missing = false;
    // Made under the lock, then used on its own thread without it.
    std::unique_ptr<SmbAccess> smb_;
    // The open transfer is through smb_ (or being opened or closed there).
    bool smb_transfer = false;
    ConnectionOwner owner_;
};

// Makes ConnectionFactory create a CLocalConnection for ConnectType::Local.
void registerLocalConnection();

} // namespace tarn
