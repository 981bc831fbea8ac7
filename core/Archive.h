#pragma once

// The binary encodings shared by the schedule files and the drop-zone file:
// little-endian DWORD and WORD, length-prefixed byte strings and date-times
// (a status and an automation date). The writer appends to a memory buffer;
// the reader walks a buffer it does not own and never reads past its end.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// A date-time as stored: status 0 valid, 1 invalid, 2 null, and the date as
// days since 30 December 1899 with the time of day as the fraction.
struct ArchiveDateTime {
    std::uint32_t status = 0;
    double value = 0.0;
};

class ArchiveWriter {
public:
    void writeDword(std::uint32_t value);
    void writeWord(std::uint16_t value);
    // One length byte below 255; 0xFF and a WORD up to 65533; 0xFF, the WORD
    // 0xFFFF and a DWORD beyond. Text longer than a DWORD can count is cut.
    void writeString(std::string_view text);
    void writeDateTime(const ArchiveDateTime& value);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Every read returns false when the data is short or malformed and leaves its
// output untouched; after the first failure the reader stays failed, so a
// caller may read a whole record and check once at the end.
class ArchiveReader {
public:
    explicit ArchiveReader(std::span<const std::uint8_t> data) : data_(data) {}

    [[nodiscard]] bool readDword(std::uint32_t& value);
    [[nodiscard]] bool readWord(std::uint16_t& value);
    [[nodiscard]] bool readString(std::string& text);
    [[nodiscard]] bool readDateTime(ArchiveDateTime& value);

    bool failed() const { return failed_; }
    std::size_t remaining() const { return data_.size() - position_; }

private:
    bool take(std::size_t count, const std::uint8_t*& from);

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

} // namespace tarn
