/*
 * Builds, parses and cuts length-prefixed binary packets whose integers are big-endian. A writer
 * collects fields behind a four-byte gap, which finish fills with the length. In the other
 * direction the framer gathers stream bytes and hands out one packet per next call once it is
 * whole, and a reader then walks that packet's payload. The reader's field methods go through
 * take, directly or by way of u32, so one short field makes the rest fail as well.
 */
#include "sftp/SftpPacket.h"

namespace tarn::sftp {

namespace {

void putU32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// The bytes are read as unsigned because plain char may be signed: 0xFF would then widen to
// 0xFFFFFFFF and spoil the higher bits.
std::uint32_t getU32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
           std::uint32_t{u[3]};
}

} // namespace

PacketWriter::PacketWriter(std::uint8_t type) {
    buffer_.assign(4, '\0'); // the length, filled in by finish()
    buffer_.push_back(static_cast<char>(type));
}

PacketWriter& PacketWriter::byte(std::uint8_t v) {
    buffer_.push_back(static_cast<char>(v));
    return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
    putU32(buffer_, v);
    return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
    putU32(buffer_, static_cast<std::uint32_t>(v >> 32));
    putU32(buffer_, static_cast<std::uint32_t>(v));
    return *this;
}

PacketWriter& PacketWriter::string(std::string_view v) {
    putU32(buffer_, static_cast<std::uint32_t>(v.size()));
    buffer_.append(v);
    return *this;
}

// The flags go first and decide which fields follow, in the order in which
// PacketReader::attributes reads them.
PacketWriter& PacketWriter::attributes(const Attributes& a) {
    u32(a.flags);
    if (a.flags & kAttrSize)
        u64(a.size);
    if (a.flags & kAttrUidGid)
        u32(a.uid).u32(a.gid);
    if (a.flags & kAttrPermissions)
        u32(a.permissions);
    if (a.flags & kAttrTimes)
        u32(a.atime).u32(a.mtime);
    return *this;
}

// The length leaves out its own four bytes but counts the tail: 13 bytes in the buffer and a tail
// of 100 give 13 - 4 + 100 = 109. The buffer is moved out, so a writer serves for one packet.
std::string PacketWriter::finish(std::size_t tail) {
    const auto length = static_cast<std::uint32_t>(buffer_.size() - 4 + tail);
    std::string head;
    putU32(head, length);
    buffer_.replace(0, 4, head);
    return std::move(buffer_);
}

// Leaves pos_ alone; the caller moves it after reading the bytes.
bool PacketReader::take(std::size_t n) {
    if (!ok_ || remaining() < n) {
        ok_ = false;
        return false;
    }
    return true;
}

std::optional<std::uint32_t> PacketReader::u32() {
    if (!take(4))
        return std::nullopt;
    const std::uint32_t v = getU32(data_.data() + pos_);
    pos_ += 4;
    return v;
}

std::optional<std::uint64_t> PacketReader::u64() {
    const auto high = u32();
    const auto low = u32();
    if (!high || !low)
        return std::nullopt;
    return (std::uint64_t{*high} << 32) | *low;
}

// The view points into the payload given to the reader and must not outlive it.
std::optional<std::string_view> PacketReader::string() {
    const auto length = u32();
    if (!length || !take(*length))
        return std::nullopt;
    const std::string_view v = data_.substr(pos_, *length);
    pos_ += *length;
    return v;
}

// A field that does not fit counts as 0 for the moment; the ok_ check at the end then discards the
// whole result, so half-read attributes never get out.
std::optional<Attributes> PacketReader::attributes() {
    Attributes a;
    const auto flags = u32();
    if (!flags)
        return std::nullopt;
    a.flags = *flags;
    if (a.flags & kAttrSize)
        a.size = u64().value_or(0);
    if (a.flags & kAttrUidGid) {
        a.uid = u32().value_or(0);
        a.gid = u32().value_or(0);
    }
    if (a.flags & kAttrPermissions)
        a.permissions = u32().value_or(0);
    if (a.flags & kAttrTimes) {
        a.atime = u32().value_or(0);
        a.mtime = u32().value_or(0);
    }
    if (a.flags & kAttrExtended) {
        // Each pair takes at least 8 bytes, so a count beyond what is left
        // ends the loop at the first pair that does not fit.
        const std::uint32_t count = u32().value_or(0);
        for (std::uint32_t i = 0; i < count && ok_; ++i) {
            (void)string();
            (void)string();
        }
    }
    if (!ok_)
        return std::nullopt;
    return a;
}

void PacketFramer::append(std::string_view bytes) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.append(bytes);
}

PacketFramer::Result PacketFramer::next(Packet& out) {
    if (buffered() < 4)
        return Result::Incomplete;
    const std::uint32_t length = getU32(buffer_.data() + start_);
    if (length == 0 || length >= kMaxPacketLength)
        return Result::Broken;
    if (buffered() - 4 < length)
        return Result::Incomplete;
    // With a length of 5, the type is at start_ + 4, four payload bytes follow from start_ + 5,
    // and start_ moves on by 9.
    out.type = static_cast<std::uint8_t>(buffer_[start_ + 4]);
    out.payload.assign(buffer_, start_ + 5, length - 1);
    start_ += 4 + length;
    // Keep the consumed front from growing without bound.
    if (start_ >= 1024 * 1024 && start_ * 2 >= buffer_.size()) {
        // At least half of the buffer is consumed here, so the erase never moves more bytes than
        // it drops.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return Result::Complete;
}

void PacketFramer::clear() {
    buffer_.clear();
    start_ = 0;
}

} // namespace tarn::sftp
