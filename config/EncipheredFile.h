#pragma once

// The enciphered container shared by profile, schedule and drop-zone files.
//
// Layout (integers little-endian):
//   0   4  magic
//   4   4  header size, always 28
//   8   4  length L of the plain text
//   12 16  MD5 digest of the L plain bytes
//   28 8n  Blowfish (ECB, 16 rounds) blocks of the text cut into 8-byte
//          pieces, the last zero-padded; when L is a multiple of 8 (0
//          included) one more all-zero block follows, so n = L / 8 + 1.
//
// Each kind of file has a magic and a key of its own. The digest makes any
// altered byte, and a file enciphered under another key, read as empty.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

using FileKey = std::array<unsigned char, 16>;

inline constexpr std::uint32_t kProfileFileMagic = 0x50524F46;  // bytes "FORP"
inline constexpr std::uint32_t kScheduleFileMagic = 0x53434844; // bytes "DHCS"
inline constexpr std::uint32_t kDropZoneFileMagic = 0x44524F50; // bytes "PORD"
inline constexpr std::size_t kEncipheredHeaderSize = 28;

// The whole file for text; nothing when enciphering fails.
[[nodiscard]] std::optional<std::string> encipherText(std::string_view text, std::uint32_t magic,
                                                      const FileKey& key);

// The text held in the bytes of a file, zero bytes included: empty when they
// are shorter than the header, carry another magic, a header size other than
// 28, a block count other than length / 8 + 1, padding other than zero bytes,
// or fail the digest.
[[nodiscard]] std::string decipherText(std::string_view file, std::uint32_t magic,
                                       const FileKey& key);

// Writes the enciphered text to path through a private temporary file in the
// same directory renamed over path, so a crash leaves either the old file or
// the new one. The file is readable by the user only. False when nothing was
// written.
bool writeEncipheredFile(const std::filesystem::path& path, std::string_view text,
                         std::uint32_t magic, const FileKey& key);

// The text of the file at path; empty when it cannot be read or fails the
// checks of decipherText.
[[nodiscard]] std::string readEncipheredFile(const std::filesystem::path& path, std::uint32_t magic,
                                             const FileKey& key);

} // namespace tarn
