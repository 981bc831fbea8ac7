/*
 * Turns integers, strings and date-times into little-endian bytes and back. Writing appends to one
 * growing buffer; reading moves a position through a borrowed span, and each step forward goes
 * through take, which holds the bounds check and the lasting failure flag. Fields carry no tags,
 * so a reader has to ask for them in the order they were written.
 */
#include "core/Archive.h"

#include <bit>
#include <limits>

namespace tarn {

namespace {

constexpr std::uint8_t kWordLengthFollows = 0xFF;
constexpr std::uint16_t kDwordLengthFollows = 0xFFFF;
// A WORD length of 0xFFFE is never written: 65534 already takes the DWORD form.
constexpr std::uint16_t kLongestWordLength = 0xFFFD;

// Starts at the last byte, the most significant: 2C 01 gives 0x01, then 0x012C, which is 300. More
// than 8 bytes would not fit the result.
std::uint64_t readLittleEndian(const std::uint8_t* from, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | from[i];
    }
    return value;
}

void appendLittleEndian(std::vector<std::uint8_t>& to, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

void ArchiveWriter::writeDword(std::uint32_t value) {
    appendLittleEndian(bytes_, value, 4);
}

void ArchiveWriter::writeWord(std::uint16_t value) {
    appendLittleEndian(bytes_, value, 2);
}

// 254 bytes is the longest text with a one-byte length: 255 is stored as FF FF 00, and 65534 as FF
// FF FF FE FF 00 00.
void ArchiveWriter::writeString(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        text = text.substr(0, std::numeric_limits<std::uint32_t>::max());
    }
    const auto length = static_cast<std::uint32_t>(text.size());
    if (length < kWordLengthFollows) {
        bytes_.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= kLongestWordLength) {
        bytes_.push_back(kWordLengthFollows);
        writeWord(static_cast<std::uint16_t>(length));
    } else {
        bytes_.push_back(kWordLengthFollows);
        writeWord(kDwordLengthFollows);
        writeDword(length);
    }
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void ArchiveWriter::writeDateTime(const ArchiveDateTime& value) {
    writeDword(value.status);
    appendLittleEndian(bytes_, std::bit_cast<std::uint64_t>(value.value), 8);
}

// Compares count with what is left instead of adding it to position_, so a huge count cannot wrap
// round. A refused take does not move the position, but a length prefix taken just before it stays
// consumed.
bool ArchiveReader::take(std::size_t count, const std::uint8_t*& from) {
    if (failed_ || count > remaining()) {
        failed_ = true;
        return false;
    }
    from = data_.data() + position_;
    position_ += count;
    return true;
}

bool ArchiveReader::readDword(std::uint32_t& value) {
    const std::uint8_t* from = nullptr;
    if (!take(4, from)) {
        return false;
    }
    value = static_cast<std::uint32_t>(readLittleEndian(from, 4));
    return true;
}

bool ArchiveReader::readWord(std::uint16_t& value) {
    const std::uint8_t* from = nullptr;
    if (!take(2, from)) {
        return false;
    }
    value = static_cast<std::uint16_t>(readLittleEndian(from, 2));
    return true;
}

bool ArchiveReader::readString(std::string& text) {
    const std::uint8_t* from = nullptr;
    if (!take(1, from)) {
        return false;
    }
    std::uint32_t length = *from;
    if (length == kWordLengthFollows) {
        std::uint16_t word = 0;
        if (!readWord(word)) {
            return false;
        }
        length = word;
        if (word == kDwordLengthFollows) {
            if (!readDword(length)) {
                return false;
            }
        } else if (word > kLongestWordLength) {
            // Nothing ran short here, so take has not set the flag; it is set by hand to keep
            // later reads failing.
            failed_ = true;
            return false;
        }
    }
    // The length is checked against what is left before anything is
    // allocated, so an absurd length costs nothing.
    if (!take(length, from)) {
        return false;
    }
    text.assign(reinterpret_cast<const char*>(from), length);
    return true;
}

bool ArchiveReader::readDateTime(ArchiveDateTime& value) {
    // Held in a local until the date is read too, so a record cut after its status leaves value
    // unchanged.
    std::uint32_t status = 0;
    const std::uint8_t* from = nullptr;
    if (!readDword(status) || !take(8, from)) {
        return false;
    }
    value.status = status;
    value.value = std::bit_cast<double>(readLittleEndian(from, 8));
    return true;
}

} // namespace tarn
