#pragma once

// Drop zones: named upload targets (a connection profile in text form, a
// directory on it and the reply for a destination file that exists), kept
// in "dropzones.info" in the enciphered container (magic "PORD", the
// installation's drop-zone key).
//
// The plain stream (integers little-endian):
//   int32 zone count
//   per zone: name, profile text, drop directory, each a length and that
//             many bytes; then the zone's action as an int32
// A length below 255 is one byte; 255 to 65533 is the byte 0xFF and a
// 16-bit length; a longer one is 0xFF, the 16-bit 0xFFFF and a 32-bit length.

#include "config/EncipheredFile.h"
#include "config/StoreResult.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

inline constexpr char kDropZoneFileName[] = "dropzones.info";

struct DropZone {
    std::string zoneName;
    std::string zoneProfile; // Serialize of the profile, a copy of its own
    std::string dropDirectory;
    int zoneAction = 32774; // kReplyAppend

    bool operator==(const DropZone&) const = default;
};

// The plain stream for zones.
[[nodiscard]] std::string serializeDropZones(const std::vector<DropZone>& zones);
// The zones of a plain stream; nothing when it is cut short, a count or a
// length runs past its end, a length is not in the form the writer makes,
// or bytes follow the last zone.
[[nodiscard]] std::optional<std::vector<DropZone>> parseDropZones(std::string_view stream);

// The zones of the file at path; nothing when it is missing, unreadable,
// carries another magic or key, fails its digest or does not parse.
// BLOCKING: file input.
[[nodiscard]] std::optional<std::vector<DropZone>> loadDropZones(const std::filesystem::path& path,
                                                                 const FileKey& key);
// Writes the zones to path whole or not at all. BLOCKING: file output.
StoreResult saveDropZones(const std::filesystem::path& path, const FileKey& key,
                          const std::vector<DropZone>& zones);

} // namespace tarn
