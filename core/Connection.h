#pragma once

// The one interface through which the rest of the system reaches a file
// system: the local disks, an FTP server or an SFTP server.
//
// Network operations are asynchronous: a call starts the work and returns;
// the outcome arrives as events to the listeners: a begin event, then exactly
// one end or error event. A cancel event comes from Abort. Only one operation
// runs on a connection at a time.
//
// Every member is read and written under the connection's own lock. Listener
// events are delivered under that lock too, in the order the listeners were
// added.
//
// Lifetime, the same for every connection: the last reference may go on any
// thread, also on one of the connection's own threads during one of its
// events (a listener may drop it there). The deletion runs on the thread
// that owns the connection, the one that made it (ConnectionOwner.h): a
// reference that went on another thread queues it there, and it runs once
// the event in progress is over. Only when the owner runs no event loop (or
// has ended) does the deletion run where the reference went, or, if that is
// one of the connection's own threads, on a short-lived thread: deleting
// waits for the connection's threads to end. A connection that holds
// nothing bound to a thread (the local one, but on its SMB thread) is
// deleted where its last reference went.

#include "core/DataCache.h"
#include "core/FileDetails.h"
#include "core/Lockable.h"
#include "core/Notifier.h"
#include "core/OperationCode.h"
#include "core/RefCounter.h"
#include "core/ServerConfiguration.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarn {

enum class TransferMode : int { Automatic = 0, Binary = 1, Text = 2 };

// What the local connection's link_state holds.
enum class LinkState : int { Down = 0, Connecting = 1, Connected = 2, LoggedIn = 3 };

using ListingCache = CDataCache<std::string, Listing>;

// What the last listing could not show: entries that are in the directory
// but not in the listing, why, and the first of them as the server sent it.
struct ListingLeftOut {
    std::size_t count = 0;
    std::string why;
    std::string first;
};

inline constexpr int kDefaultCacheLimit = 10;

// The error code of a login the server refused for good: FTP's own reply
// code, which the other connections give for a refused authentication or
// host key too. Trying again gets the same answer.
inline constexpr int kLoginRefusedCode = 530;

class CConnection : public XRefCounter, public CLockable {
public:
    // Keeps a reference to profile (which may be null in tests).
    explicit CConnection(ServerConfiguration* profile);
    ~CConnection() override;

    // Copies the last listing into out; true when it is not empty.
    virtual bool GetListing(Listing& out) const;
    // The entries the last listing left out (none for a listing taken from
    // the cache, which was counted when it was read).
    ListingLeftOut listingLeftOut() const;
    virtual bool LoadSettings() = 0;
    virtual bool Connect() = 0;
    virtual bool Login() = 0;
    // Logs in again keeping the current directory (after a reconnect).
    virtual bool Relogin();
    virtual bool Reset() = 0;
    // Done when it returns: ends any operation and closes the transport.
    virtual bool Disconnect() = 0;
    virtual bool KeepAlive() = 0;
    // Prepares a download from offset; the data then comes through Read.
    virtual bool OpenRead(const std::string& path, std::int64_t offset) = 0;
    // Prepares an upload; offset is where writing starts (-1: at the end for
    // the local connection). The data then goes through Write.
    virtual bool OpenWrite(const std::string& path, bool create, std::int64_t offset) = 0;
    virtual bool DeleteFile(const std::string& name) = 0;
    // The size of a listed entry (the name compared without regard to case):
    // -1 when it is listed with size 0, 0 when it is not listed.
    virtual std::int64_t GetFileSize(const std::string& name) const;
    virtual bool Rename(const std::string& oldName, const std::string& newName) = 0;
    // Started, with the events of a rename: renames name to target (both
    // relative to current_directory), replacing target when it exists and
    // replacesOnRename() is true. The default is Rename, for endpoints whose
    // rename replaces (FTP servers' RNTO).
    virtual bool ReplaceFile(const std::string& name, const std::string& target);
    // Whether ReplaceFile replaces an existing target; when it does not, a
    // caller removes the target first.
    virtual bool replacesOnRename() const;
    virtual bool SetFileTime(const std::string& path, std::int64_t time) = 0;
    virtual bool Chmod(const std::string& mode, const std::string& name) = 0;
    // BLOCKING. The bytes read into buffer; 0 at the end or on failure.
    virtual int Read(std::span<char> buffer) = 0;
    // BLOCKING. The bytes written; 0 on failure.
    virtual int Write(std::span<const char> data) = 0;
    // Ends an open transfer; its end or error event follows.
    virtual void CloseTransfer() = 0;
    virtual bool ChangeDirectory(const std::string& path) = 0;
    virtual bool MakeDirectory(const std::string& name) = 0;
    virtual bool RemoveDirectory(const std::string& name) = 0;
    // Lists path (or current_directory when empty) into listing.
    virtual bool List(const std::string& path) = 0;
    // Sends a raw command; only endpoints that accept them override this.
    virtual bool CustomCommand(const std::string& command);
    // Whether names in directory that differ only in case name different
    // entries (false: "A.txt" and "a.txt" are one file there).
    virtual bool tellsCaseApart(const std::string& /*directory*/) const { return true; }
    // A copy of the connection, where the endpoint can make one.
    virtual Ref<CConnection> Clone(bool keepDirectory);
    // For unattended runs: a question the connection would put to the user
    // (an SSH host key it does not know) is answered Cancel at once, so that
    // the refusal and its reason end the run. The default asks none.
    virtual void refuseQuestions() {}
    virtual void Abort() = 0;

    void AddListener(Notifier* listener);
    // Removes the first occurrence of listener.
    void RemoveListener(Notifier* listener);
    // Turning the cache off empties it.
    void SetUseCache(bool on);

    // Event delivery, under the connection's lock, to every listener in
    // order. The operation engine raises progress events through these too.
    void NotifyTransferBegun(OperationCode op, const std::string& path);
    void NotifyBegin(OperationCode op, std::int64_t argument = 0);
    void NotifyProgress(OperationCode op, std::int64_t bytes, const std::string& file,
                        std::int64_t before);
    void NotifyEnd(OperationCode op, std::int64_t result = 0);
    void NotifyError(OperationCode op, int code, const std::string& text);
    void NotifyCancel(OperationCode op);
    void NotifyProtocolLine(Direction direction, const std::string& text);

    // Locked reads of the state.
    std::string hostName() const;
    bool isConnected() const;
    bool isRemote() const;
    bool isLoggedIn() const;
    LinkState linkState() const;
    std::string currentDirectory() const;
    TransferMode transferMode() const;
    void setTransferMode(TransferMode mode);
    Ref<ServerConfiguration> profile() const;
    int retryCount() const;
    bool useCache() const;
    int timeOffset() const;
    bool acceptsCustomCommands() const;
    ListingCache& listingCache() { return cache; }

protected:
    // The listeners at this moment; events go to this copy so that a
    // listener may add or remove listeners while it is called.
    std::vector<Ref<Notifier>> listenerSnapshot() const;

    std::string host_name;
    bool connected = false;
    bool remote = false;
    bool relogin = false;
    bool logged_in = false;
    LinkState link_state = LinkState::Down;
    std::string current_directory;
    std::vector<Ref<Notifier>> listeners;
    Listing listing;
    // Set by List with the listing.
    ListingLeftOut listing_left_out;
    TransferMode transfer_mode = TransferMode::Automatic;
    Ref<ServerConfiguration> profile_;
    int retries = 0;
    ListingCache cache{kDefaultCacheLimit};
    bool use_cache = false;
    int time_offset = 0;
    bool custom_commands = false;
};

} // namespace tarn
