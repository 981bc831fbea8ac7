#pragma once

// SFTP version 3 packets: framing on the channel, building and reading
// payload fields. Nothing read from the server is trusted: every field is
// checked against the bytes present, and a packet may not announce more than
// kMaxPacketLength bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::sftp {

// A length field of this value or more means the stream is not SFTP.
inline constexpr std::uint32_t kMaxPacketLength = 16 * 1024 * 1024;

enum PacketType : std::uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kFstat = 8,
    kSetStat = 9,
    kOpenDir = 11,
    kReadDir = 12,
    kRemove = 13,
    kMkDir = 14,
    kRmDir = 15,
    kRealPath = 16,
    kStat = 17,
    kRename = 18,
    kExtended = 200,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
};

// Open flags.
inline constexpr std::uint32_t kOpenRead = 1;
inline constexpr std::uint32_t kOpenWrite = 2;
inline constexpr std::uint32_t kOpenCreate = 8;
inline constexpr std::uint32_t kOpenTruncate = 16;

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;
inline constexpr std::uint32_t kAttrTimes = 0x8;
inline constexpr std::uint32_t kAttrExtended = 0x80000000u;

struct Packet {
    std::uint8_t type = 0;
    std::string payload; // the bytes after the type byte
};

struct Attributes {
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t permissions = 0;
    std::uint32_t atime = 0;
    std::uint32_t mtime = 0;
};

// Builds one packet: the type, then fields; finish() gives the bytes with
// the length in front.
class PacketWriter {
public:
    explicit PacketWriter(std::uint8_t type);
    PacketWriter& byte(std::uint8_t v);
    PacketWriter& u32(std::uint32_t v);
    PacketWriter& u64(std::uint64_t v);
    PacketWriter& string(std::string_view v);
    PacketWriter& attributes(const Attributes& a);
    // tail: bytes that the caller sends right after these, counted in the
    // length.
    std::string finish(std::size_t tail = 0);

private:
    std::string buffer_;
};

// Reads fields from a payload. After a field that did not fit every later
// read fails too; ok() tells.
class PacketReader {
public:
    explicit PacketReader(std::string_view payload) : data_(payload) {}
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::string_view> string();
    std::optional<Attributes> attributes();
    bool ok() const { return ok_; }
    std::size_t remaining() const { return data_.size() - pos_; }

private:
    bool take(std::size_t n);
    std::string_view data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Cuts packets out of the bytes of the channel.
class PacketFramer {
public:
    enum class Result { Incomplete, Complete, Broken };

    void append(std::string_view bytes);
    // Complete: out holds the next packet. Broken: a length of
    // kMaxPacketLength or more, or 0 (no type byte); the stream cannot be
    // read on.
    Result next(Packet& out);
    std::size_t buffered() const { return buffer_.size() - start_; }
    void clear();

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

} // namespace tarn::sftp
