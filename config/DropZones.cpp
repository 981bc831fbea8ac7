/*
 * Converts a list of drop zones to a flat byte stream and back, and moves that stream to and from
 * an enciphered file. Saving serializes first and hands the finished text to the file layer;
 * loading deciphers first and then parses. The put helpers and Reader mirror each other, so a
 * change to one side's layout needs the same change on the other. Parsing is all or nothing: the
 * first failed read discards the zones already collected.
 */
#include "config/DropZones.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarn {
namespace {

constexpr std::uint32_t kShortLimit = 255;    // below: one byte
constexpr std::uint32_t kMediumLimit = 65533; // up to: 0xFF and 16 bits
// Doubles as the 16-bit field's escape value, so a length of 65535 cannot be stored there; 65534
// also takes the long form.
constexpr std::uint16_t kLongMarker = 0xFFFF;
// The smallest zone: three one-byte lengths and the action.
constexpr std::size_t kMinZoneBytes = 3 + 4;

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Picks the shortest form by length: 5 bytes of text get the prefix 05, 300 get FF 2C 01, and
// 70000 get FF FF FF 70 11 01 00.
void putText(std::string& out, std::string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    if (length < kShortLimit) {
        out.push_back(static_cast<char>(length));
    } else if (length <= kMediumLimit) {
        out.push_back(static_cast<char>(0xFF));
        put16(out, static_cast<std::uint16_t>(length));
    } else {
        out.push_back(static_cast<char>(0xFF));
        put16(out, kLongMarker);
        put32(out, length);
    }
    out.append(text);
}

// Reads from a stream that came from a file: every length is checked
// against what is left.
class Reader {
public:
    // Keeps only a view, so the stream must outlive the reader.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // Cannot wrap below zero, because at_ advances only after a check against this value.
    std::size_t left() const { return bytes_.size() - at_; }

    bool u8(std::uint8_t& out) {
        if (left() < 1)
            return false;
        out = static_cast<std::uint8_t>(bytes_[at_++]);
        return true;
    }
    // A failure on the second byte leaves the first consumed; callers give up on false rather than
    // retry.
    bool u16(std::uint16_t& out) {
        std::uint8_t lo = 0, hi = 0;
        if (!u8(lo) || !u8(hi))
            return false;
        out = static_cast<std::uint16_t>(lo | (hi << 8));
        return true;
    }
    bool u32(std::uint32_t& out) {
        std::uint16_t lo = 0, hi = 0;
        if (!u16(lo) || !u16(hi))
            return false;
        out = static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16);
        return true;
    }
    bool i32(int& out) {
        std::uint32_t value = 0;
        if (!u32(value))
            return false;
        std::int32_t signedValue;
        // Copies the bit pattern, so 0xFFFFFFFF comes back as -1, undoing the writer's cast to
        // unsigned.
        std::memcpy(&signedValue, &value, sizeof signedValue);
        out = signedValue;
        return true;
    }
    // A length in the one form the writer uses for it, then its bytes.
    bool text(std::string& out) {
        std::uint8_t first = 0;
        if (!u8(first))
            return false;
        std::uint32_t length = first;
        if (first == 0xFF) {
            std::uint16_t medium = 0;
            if (!u16(medium))
                return false;
            if (medium == kLongMarker) {
                // Rejects a long form used for a length that a shorter form covers, so each length
                // has one accepted encoding.
                if (!u32(length) || length <= kMediumLimit)
                    return false;
            } else if (medium < kShortLimit || medium > kMediumLimit) {
                return false;
            } else {
                length = medium;
            }
        }
        // Must precede substr, which would silently shorten the text while at_ still moved by the
        // full length.
        if (length > left())
            return false;
        out.assign(bytes_.substr(at_, length));
        at_ += length;
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

} // namespace

std::string serializeDropZones(const std::vector<DropZone>& zones) {
    std::string out;
    // An empty list still yields four zero bytes, which lets loading tell it from a failed read.
    put32(out, static_cast<std::uint32_t>(zones.size()));
    for (const DropZone& zone : zones) {
        putText(out, zone.zoneName);
        putText(out, zone.zoneProfile);
        putText(out, zone.dropDirectory);
        put32(out, static_cast<std::uint32_t>(zone.zoneAction));
    }
    return out;
}

std::optional<std::vector<DropZone>> parseDropZones(std::string_view stream) {
    Reader in(stream);
    int count = 0;
    // Bounds the count before memory is reserved for it: with 20 bytes left, at most 20 / 7 = 2
    // zones are accepted. The negative test comes before the cast, which would turn -1 into a huge
    // number.
    if (!in.i32(count) || count < 0 || static_cast<std::size_t>(count) > in.left() / kMinZoneBytes)
        return std::nullopt;
    std::vector<DropZone> zones;
    zones.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        DropZone zone;
        if (!in.text(zone.zoneName) || !in.text(zone.zoneProfile) || !in.text(zone.dropDirectory) ||
            !in.i32(zone.zoneAction))
            return std::nullopt;
        zones.push_back(std::move(zone));
    }
    if (in.left() != 0)
        return std::nullopt;
    return zones;
}

std::optional<std::vector<DropZone>> loadDropZones(const std::filesystem::path& path,
                                                   const FileKey& key) {
    // Every stream holds at least the count, so empty text is a file that
    // did not read.
    const std::string text = readEncipheredFile(path, kDropZoneFileMagic, key);
    if (text.empty())
        return std::nullopt;
    return parseDropZones(text);
}

StoreResult saveDropZones(const std::filesystem::path& path, const FileKey& key,
                          const std::vector<DropZone>& zones) {
    // Cleared so that an error left by an earlier call is not reported as this one's.
    errno = 0;
    if (!writeEncipheredFile(path, serializeDropZones(zones), kDropZoneFileMagic, key)) {
        // Saved before the message is built, since those calls may change errno. Zero means no
        // system reason is known, and the message then ends at the path.
        const int error = errno;
        return StoreResult::failure("Could not write the drop zones to " + path.string() +
                                    (error ? std::string(": ") + std::strerror(error) : ""));
    }
    return StoreResult::success();
}

} // namespace tarn
