#pragma once

// The SFTP version 3 protocol over a channel: requests numbered and matched
// to their replies, status replies decoded into texts, and the pipelined
// reads and writes of one file transfer.
//
// The layer never waits: bytes from the channel are fed in, whole packets
// come out, and requests go to a sender that queues them on the channel.
// It is used by one thread at a time (the connection's own thread); the
// scripted tests and the fuzz harness drive it directly.
//
// Every failure leaves a text and a code (the status code, or -1 for a
// failure that is no status reply) in the layer.

#include "sftp/SftpPacket.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::sftp {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::uint32_t kFirstRequestId = 256;
// OpenSSH's rename that replaces an existing target (POSIX rename(2));
// version 3's RENAME refuses one.
inline constexpr char kPosixRename[] = "posix-rename@openssh.com";
// At most this many extensions of a VERSION packet are kept.
inline constexpr std::size_t kMaxExtensions = 64;

// Status codes.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusEof = 1;

// Error texts of the layer.
namespace text {
inline constexpr char kCouldNotConnect[] = "could not connect";
inline constexpr char kNoVersion[] = "did not receive FXP_VERSION";
inline constexpr char kTooAdvanced[] = "remote protocol is more advanced than we support";
inline constexpr char kNoValidPacket[] = "did not receive a valid SFTP packet\n";
inline constexpr char kIdMismatch[] = "request ID mismatch\n";
inline constexpr char kExpectedStatus[] = "expected FXP_STATUS packet";
inline constexpr char kRealpathCount[] = "REALPATH returned name count != 1\n";
inline constexpr char kRealpathMalformed[] = "REALPATH returned malformed FXP_NAME\n";
inline constexpr char kOpenMalformed[] = "OPEN returned malformed FXP_HANDLE\n";
inline constexpr char kOpenDirMalformed[] = "OPENDIR returned malformed FXP_HANDLE\n";
inline constexpr char kReadTooLong[] = "READ returned more bytes than requested";
inline constexpr char kShortRead[] = "received a short buffer from FXP_READ, but not at EOF";
inline constexpr char kMalformedName[] = "malformed FXP_NAME";
inline constexpr char kMalformedData[] = "malformed FXP_DATA";
inline constexpr char kMalformedAttrs[] = "malformed FXP_ATTRS";
// Followed by the size and " bytes".
inline constexpr char kReadPastSize[] = "the server sent more than the file's size of ";
} // namespace text

// The text of a status code.
const char* statusText(std::uint32_t code);

// A request sent and not yet answered.
struct Request {
    std::uint32_t id = 0;
    std::uint8_t type = 0;  // the packet type sent
    std::uint64_t user = 0; // the transfer block it belongs to
};

struct NameEntry {
    std::string name;
    std::string long_name;
    Attributes attributes;
};

// Reply decoding results.
enum class Status { Ok, Eof, Failed };

// How many bytes one READ or WRITE carries and how many may be in flight.
// OpenSSH's own client keeps 64 requests of 32 KiB outstanding.
struct PipelineSettings {
    std::uint32_t block_size = 32 * 1024;
    std::uint32_t max_requests = 64;
    std::uint64_t queueLimit() const { return std::uint64_t{block_size} * max_requests; }
};

class SftpLayer {
public:
    using Sender = std::function<void(std::string bytes)>;
    explicit SftpLayer(Sender sender);

    // ---- bytes in ----
    void feed(std::string_view bytes) { framer_.append(bytes); }
    enum class Next { None, Packet, Broken };
    // Takes the next whole packet. Broken: the stream announced an
    // impossible length (error "did not receive a valid SFTP packet").
    Next nextPacket(Packet& out);

    // ---- start ----
    void sendInit();
    // Checks the server's answer to INIT and keeps the names of the
    // extensions it offers.
    [[nodiscard]] bool takeVersion(const Packet& packet);
    std::uint32_t serverVersion() const { return server_version_; }
    bool offers(std::string_view extension) const {
        return extensions_.count(std::string(extension)) != 0;
    }

    // ---- requests: each answers the request id ----
    std::uint32_t sendRealpath(std::string_view path);
    std::uint32_t sendOpen(std::string_view path, std::uint32_t flags);
    std::uint32_t sendOpenDir(std::string_view path);
    std::uint32_t sendClose(std::string_view handle);
    std::uint32_t sendFstat(std::string_view handle);
    std::uint32_t sendReadDir(std::string_view handle);
    std::uint32_t sendRemove(std::string_view path);
    std::uint32_t sendMkDir(std::string_view path);
    std::uint32_t sendRmDir(std::string_view path);
    std::uint32_t sendRename(std::string_view from, std::string_view to);
    // posix-rename@openssh.com: replaces an existing target.
    std::uint32_t sendPosixRename(std::string_view from, std::string_view to);
    // The attributes of what path names, links followed.
    std::uint32_t sendStat(std::string_view path);
    std::uint32_t sendSetPermissions(std::string_view path, std::uint32_t permissions);
    // Sets both the access and the modification time.
    std::uint32_t sendSetTimes(std::string_view path, std::uint32_t time);
    std::uint32_t sendRead(std::string_view handle, std::uint64_t offset, std::uint32_t length,
                           std::uint64_t user);
    // The data goes to the sender as it is, after the packet's head.
    std::uint32_t sendWrite(std::string_view handle, std::uint64_t offset, std::string data,
                            std::uint64_t user);

    // The outstanding request the packet answers, removed from the set.
    // None for a reply to an abandoned request (dropped silently) and for an
    // id no request holds (error "request ID mismatch").
    std::optional<Request> findRequest(const Packet& packet);
    // Forgets a request whose reply will still come: that reply is dropped,
    // and the id is not handed out again before it came.
    void abandon(std::uint32_t id);
    // Forgets every outstanding request the same way.
    void abandonAll();
    std::size_t outstanding() const { return requests_.size(); }
    bool isOutstanding(std::uint32_t id) const { return requests_.count(id) != 0; }

    // ---- replies ----
    Status decodeStatus(const Packet& packet);
    std::optional<std::string> takeRealpath(const Packet& packet);
    std::optional<std::string> takeHandle(const Packet& packet, bool directory);
    // The attributes of an ATTRS reply; none for a status or a malformed one.
    std::optional<Attributes> takeAttributes(const Packet& packet);
    // Ok with names, Eof at the end of the directory, Failed.
    Status takeNames(const Packet& packet, std::vector<NameEntry>& out);
    // Ok with data (which may be empty), Eof, Failed.
    Status takeData(const Packet& packet, std::uint32_t requested, std::string& out);

    // ---- the current error ----
    const std::string& errorText() const { return error_text_; }
    int errorCode() const { return error_code_; }
    void setError(std::string text, int code);

private:
    std::uint32_t allocateId() const;
    std::uint32_t send(PacketWriter& writer, std::uint32_t id, std::uint8_t type,
                       std::uint64_t user = 0);

    Sender sender_;
    PacketFramer framer_;
    std::map<std::uint32_t, Request> requests_; // ordered by id
    std::set<std::uint32_t> abandoned_;
    std::uint32_t server_version_ = 0;
    std::set<std::string> extensions_;
    std::string error_text_;
    int error_code_ = 0;
};

// The reads of one download, oldest block first. Blocks are delivered in
// offset order, whatever order their replies come in.
class Download {
public:
    Download(SftpLayer& layer, std::string handle, std::uint64_t offset, PipelineSettings settings);

    // Sends READs until the queue limit or the known end is reached.
    void queueReads();
    // Takes the reply to one of this download's requests. False on failure
    // (the layer holds the error; a short block in mid-file also sets the
    // error flag).
    [[nodiscard]] bool takeReply(const Request& request, const Packet& packet);
    // The data of the oldest finished block, in order; an empty optional
    // while it is pending. A returned length of 0 marks the end.
    std::optional<std::string> takeNext(bool& end);
    bool done() const { return (eof_ || error_) && blocks_.empty(); }
    bool eof() const { return eof_; }
    bool failed() const { return error_; }
    void setFailed() { error_ = true; }
    // The file's size when it was opened: data past it is never delivered
    // and fails the download (a server that keeps sending would fill the
    // disk). False when data already taken lies past it.
    [[nodiscard]] bool setSize(std::uint64_t size);
    std::uint64_t queuedBytes() const { return queued_; }
    // Abandons the reads still in flight and drops every block.
    void cleanup();

private:
    struct Block {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::uint64_t serial = 0;
        std::uint32_t request = 0;
        std::string data;
        std::int64_t returned = 0;
        bool done = false;
    };
    Block* findBlock(std::uint64_t serial);
    // Cuts a finished block's data at the size; false when it had more.
    bool clip(Block& b);

    SftpLayer& layer_;
    std::string handle_;
    PipelineSettings settings_;
    std::uint64_t next_offset_;
    std::uint64_t furthest_ = 0;
    std::uint64_t known_eof_ = std::numeric_limits<std::uint64_t>::max();
    std::optional<std::uint64_t> size_;
    std::uint64_t queued_ = 0;
    std::uint64_t next_serial_ = 1;
    bool eof_ = false;
    bool error_ = false;
    std::deque<Block> blocks_;
};

// The writes of one upload.
class Upload {
public:
    Upload(SftpLayer& layer, std::string handle, std::uint64_t offset, PipelineSettings settings);

    bool ready() const { return queued_ < settings_.queueLimit(); }
    // Sends one WRITE with data (at most the block size) at the next offset.
    void queueWrite(std::string data);
    // False when the server refused the write.
    [[nodiscard]] bool takeReply(const Request& request, const Packet& packet);
    bool done() const { return blocks_.empty(); }
    std::uint64_t queuedBytes() const { return queued_; }
    std::uint64_t nextOffset() const { return next_offset_; }
    void cleanup();

private:
    struct Block {
        std::uint64_t serial = 0;
        std::uint32_t request = 0;
        std::uint32_t length = 0;
    };

    SftpLayer& layer_;
    std::string handle_;
    PipelineSettings settings_;
    std::uint64_t next_offset_;
    std::uint64_t queued_ = 0;
    std::uint64_t next_serial_ = 1;
    std::deque<Block> blocks_;
};

} // namespace tarn::sftp
