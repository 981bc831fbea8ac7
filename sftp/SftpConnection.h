#pragma once

// The connection to an SFTP server (connect_type 3).
//
// Threads: each connection runs its own event-loop thread (the connection
// thread). The SSH transport, the SFTP layer and every protocol state live
// there and are touched only there; operation calls from other threads are
// handed to it as queued calls. Directory operations report through events;
// transfers are read and written by the calling thread, which waits
// (BLOCKING, with deadlines) on the hand-off buffers below while the
// connection thread keeps the pipelined requests in flight.
//
// Members are guarded by the connection's lock unless marked otherwise.
// The last reference may go on any thread (Connection.h), the connection
// thread and its events included.

#include "core/Connection.h"
#include "core/ConnectionOwner.h"
#include "core/OperationGate.h"
#include "platform/EventLoopThread.h"
#include "platform/Semaphore.h"
#include "sftp/HostKeys.h"
#include "sftp/SftpLayer.h"
#include "sftp/TransferPipe.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class QObject;
class QTimer;

namespace tarn {

class Configuration;
class SshTransport;
namespace sftp {
class DirectoryReader;
class SftpConnector;
} // namespace sftp

inline constexpr int kSftpGateTimeoutMs = 5000;
// Connecting (name lookup, TCP, handshake, authentication, channel) may
// take this long, not counting the time a host-key question waits.
inline constexpr int kSftpConnectTimeoutMs = 30000;
// A question nobody answers within this time is taken as Cancel.
inline constexpr int kHostKeyAnswerTimeoutMs = 300000;
// A blocking Read, Write or open waits this long for the server.
inline constexpr int kSftpTransferTimeoutMs = 30000;
// A listing with more bytes of names and long names than this fails.
inline constexpr std::size_t kMaxSftpListingBytes = 64 * 1024 * 1024;

namespace sftptext {
inline constexpr char kErrorConnecting[] = "Error connecting";
inline constexpr char kDisconnectRequested[] = "Disconnect requested";
inline constexpr char kHomeUnresolved[] = "Unable to resolve home directory";
inline constexpr const auto& kNotSupported = connectiontext::kNotSupported;
inline constexpr char kNotConnected[] = "Not connected";
inline constexpr const auto& kDisconnected = connectiontext::kDisconnected;
inline constexpr char kChannelClosed[] = "The server closed the SFTP channel";
inline constexpr char kTimedOut[] = "The server did not answer in time";
inline constexpr const auto& kBusy = connectiontext::kBusy;
inline constexpr char kCancelling[] = "Cancelling operation...";
inline constexpr char kListingTooLarge[] = "Listing too large";
} // namespace sftptext

class CSFTPConnection : public CConnection {
public:
    // Any thread; starts the connection thread. Settings the profile lacks
    // are read from the system profile of store, which must outlive the
    // connection.
    CSFTPConnection(ServerConfiguration* profile, Configuration& store);
    ~CSFTPConnection() override;

    bool LoadSettings() override;
    bool Connect() override;
    bool Login() override;
    bool Reset() override;
    bool Disconnect() override;
    bool KeepAlive() override;
    // BLOCKING until the server answered the open (at most
    // kSftpTransferTimeoutMs).
    bool OpenRead(const std::string& path, std::int64_t offset) override;
    bool OpenWrite(const std::string& path, bool create, std::int64_t offset) override;
    bool DeleteFile(const std::string& name) override;
    bool Rename(const std::string& oldName, const std::string& newName) override;
    // With posix-rename@openssh.com when the server offers it; else the
    // plain RENAME, which refuses an existing target.
    bool ReplaceFile(const std::string& name, const std::string& target) override;
    // Whether the server offered posix-rename@openssh.com (known once
    // connected).
    bool replacesOnRename() const override;
    // Started: SETSTAT with both times; path absolute or relative.
    bool SetFileTime(const std::string& path, std::int64_t time) override;
    bool Chmod(const std::string& mode, const std::string& name) override;
    int Read(std::span<char> buffer) override;
    int Write(std::span<const char> data) override;
    void CloseTransfer() override;
    bool ChangeDirectory(const std::string& path) override;
    bool MakeDirectory(const std::string& name) override;
    bool RemoveDirectory(const std::string& name) override;
    bool List(const std::string& path) override;
    void Abort() override;

    // The front end asked about host keys for this connection; without one
    // the process's (setHostKeyPrompter) is asked.
    void SetHostKeyPrompter(HostKeyPrompter prompter);
    // Host-key questions are answered Cancel at once.
    void refuseQuestions() override;
    // The known-hosts file; the user's ~/.ssh/known_hosts unless set.
    void SetKnownHostsFile(std::string path);
    // Takes effect at the next transfer.
    void SetPipeline(sftp::PipelineSettings settings);
    // The start offset plus every byte moved by Read or Write since.
    std::int64_t transferredBytes() const;
    OperationCode operationState() const;

protected:
    void LastReleased() override;

private:
    struct Settings {
        std::string user;
        std::string password;
        std::string server;
        std::uint16_t port = 22;
        int connect_type = 3;
        std::string key_file;
        bool store_key = true;
        bool keep_alives = false;
        int keep_alive_timeout = 0;  // seconds
        int keep_alive_duration = 0; // minutes
    };
    // The connection thread's side of one transfer: the open file and the
    // requests in flight for it. Made by its open, gone when it closed.
    struct OpenFile {
        std::string path;
        std::uint64_t offset = 0;
        bool upload_side = false;
        std::string handle;
        std::unique_ptr<sftp::Download> download;
        std::unique_ptr<sftp::Upload> upload;
        // The FSTAT of a download's file, 0 when none is owed: data is
        // delivered only once the size it must not pass is known.
        std::uint32_t size_request = 0;
        bool closing = false;
        bool cancel = false;
    };
    enum class Pending { None, Version, Home, List, Open, CloseFile, Command };

    // ---- the gate, on any thread ----
    // BLOCKING up to kSftpGateTimeoutMs on a thread without an event loop;
    // on one that runs a loop a closed gate refuses at once with an error
    // event saying the connection is busy.
    [[nodiscard]] bool enterOperation(OperationCode op);
    void complete();
    void failOperation(int code, const std::string& text);
    void cancelOperation();
    bool operationRunning() const { return gate_.running(); }

    // ---- hand-over to the connection thread ----
    // Queues fn on the connection thread; false when the thread is gone.
    bool post(std::function<void()> fn);
    // The same for a step of the running operation: dropped when that
    // operation has ended by the time it runs.
    bool postForOperation(std::function<void()> fn);

    // ---- the connection thread only ----
    void connectHere(Settings settings, std::string knownHosts);
    void onTcpConnected(int fd, int error, const std::string& text);
    void onTransportReady();
    void onTransportData(std::string_view bytes);
    void onTransportFatal(const std::string& text);
    void onTransportClosed();
    void askHostKey(const HostKeyQuestion& question);
    void onConnectTimeout();
    // Keep-alives: while keep-alives are on and the session is idle, an
    // SSH keep-alive goes out when nothing happened for keep_alive_timeout
    // seconds, until keep_alive_duration minutes have passed since the last
    // operation.
    void armKeepAlive();
    void onKeepAliveTimer();
    void disconnectHere();
    void markDisconnected();
    void dropSession();
    void processPackets();
    void dispatch(const sftp::Request& request, const sftp::Packet& packet);
    void onHomeReply(const sftp::Packet& packet);
    void startList(std::string directory, bool linksAsDirectories);
    // A reply to the directory reader; at its end the listing is published
    // and the operation ends.
    void onListReply(const sftp::Packet& packet);
    // Opens path on the connection's thread and waits for the answer
    // (BLOCKING up to kSftpTransferTimeoutMs, on the operation's thread).
    [[nodiscard]] bool openTransfer(const std::string& path, std::uint32_t flags,
                                    std::int64_t offset, bool upload);
    void startOpen(std::string path, std::uint32_t flags, std::uint64_t offset, bool upload);
    void onOpenReply(const sftp::Packet& packet);
    void onTransferReply(const sftp::Request& request, const sftp::Packet& packet);
    void onSizeReply(const sftp::Request& request, const sftp::Packet& packet);
    void deliverDownload();
    void pumpUpload();
    sftp::PipelineSettings pipeline();
    void closeTransferHere(bool cancel);
    void maybeSendFileClose();
    void onFileCloseReply(const sftp::Packet& packet);
    void startCommand(OperationCode op, std::function<std::uint32_t(sftp::SftpLayer&)> send,
                      std::string failureLine);
    void onCommandReply(const sftp::Packet& packet);
    void abortHere();
    void failTransfer(const std::string& text);
    void teardown();

    std::string joinedPath(const std::string& name) const;

    Configuration& store_;
    // The thread that made the connection; constant.
    ConnectionOwner owner_;
    Settings settings_;
    std::string known_hosts_override_;
    HostKeyPrompter prompter_;
    bool posix_rename_ = false;
    // The operation running, its owed parts, its kept failure and serial.
    OperationGate gate_;

    // ---- connection thread only ----
    std::unique_ptr<EventLoopThread> thread_; // set in the constructor, then constant
    // The receiver of queued calls, shared with whoever may post after the
    // connection is gone (a front end answering a question late): once the
    // receiver is gone, posts are dropped.
    struct Mailbox {
        std::mutex mutex;
        QObject* context = nullptr; // guarded by mutex; lives on the thread
        bool post(std::function<void()> fn);
    };
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    QObject* context_ = nullptr; // the mailbox's receiver; connection thread only
    QTimer* keep_alive_timer_ = nullptr;
    std::chrono::steady_clock::time_point last_keep_alive_;
    // The TCP connect, its deadline and the host-key question; made on the
    // connection thread, its timers gone with context_.
    std::unique_ptr<sftp::SftpConnector> connector_;
    SshTransport* transport_ = nullptr;
    std::unique_ptr<sftp::SftpLayer> layer_;
    Pending pending_ = Pending::None;
    std::uint32_t pending_id_ = 0;
    // The listing being read; none between listings.
    std::unique_ptr<sftp::DirectoryReader> reader_;
    // The file of the transfer running; none between transfers.
    std::unique_ptr<OpenFile> file_;
    std::string command_failure_;
    // The hand-off between the connection thread and the caller of Read
    // and Write; thread-safe on its own.
    sftp::TransferPipe pipe_;
};

// Registers ConnectType::Sftp with the factory; its connections read store.
void registerSftpConnection(Configuration& store);

} // namespace tarn
