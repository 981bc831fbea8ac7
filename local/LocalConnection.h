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
// directory from there on. Those calls are BLOCKING on the network.

#include "core/Connection.h"

#include <cstdint>
#include <memory>
#include <string>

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

private:
    // current_directory with a "/" between it and name.
    std::string fullPath(const std::string& name) const;
    // Drops the cached listing of the current directory, which a change
    // made through this connection makes stale.
    void forgetCurrentListing();
    // Runs one call on the full path of name with the events of op: begin,
    // the path as a sent line, then end, or the error with errno's text.
    bool runOnPath(OperationCode op, const std::string& name, int (*call)(const char* path));
    void listTopLevel();
    void listDirectory();
    // The error event for op with errno's code and text, and the text as a
    // sent protocol line.
    void reportFailure(OperationCode op, int code);
    // The same for the SMB access's last failure.
    void reportSmbFailure(OperationCode op);
    SmbAccess& smb();
    bool inSmb() const;
    // Runs one SMB call on a path with the events of op, as runOnPath.
    bool runOnSmbPath(OperationCode op, const std::string& path,
                      bool (SmbAccess::*call)(const std::string&));
    // false when the SMB directory cannot be listed; the listing is "..".
    bool listSmbDirectory();

    // All guarded by the connection's lock.
    OperationCode current_operation = OperationCode::Idle;
    int file = -1;
    std::int64_t start_offset = 0;
    std::int64_t position_ = 0;
    bool parent_missing = false;
    std::unique_ptr<SmbAccess> smb_;
    // The open transfer is through smb_.
    bool smb_transfer = false;
};

// Makes ConnectionFactory create a CLocalConnection for ConnectType::Local.
void registerLocalConnection();

} // namespace tarn
