#pragma once

// The keys of the enciphered files: settings of the installation, never
// constants of the program. Three random keys are made on first use and kept
// in one file readable by the user only:
//   $TARN_KEY_FILE when set, else
//   $XDG_CONFIG_HOME/tarn/keys, with XDG_CONFIG_HOME defaulting to ~/.config.
// Files written under one set of keys read as empty under another.
//
// The profile key may live in the desktop's keyring instead (config/Keyring.h):
// the file then says "profile=keyring" in its place. The schedule and drop-zone
// keys always stay in the file, since the scheduler runs without a desktop.

#include "config/EncipheredFile.h"
#include "config/StoreResult.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

struct FileKeys {
    FileKey profile{};
    FileKey schedule{};
    FileKey dropZone{};
    // The profile key is kept in the desktop's keyring: profile above is
    // not set until it was read from there.
    bool profileInKeyring = false;
};

inline constexpr const char* kKeyFileVariable = "TARN_KEY_FILE";

// Where the keys of this user live, from the environment.
std::filesystem::path defaultKeyFilePath();

// The keys in the file at path, making the file with new random keys when
// there is none. Nothing when the file cannot be made or read, or does not
// hold three keys; an unreadable file is never replaced, since the files
// written under its keys would be lost with it.
[[nodiscard]] std::optional<FileKeys> loadOrCreateFileKeys(const std::filesystem::path& path);

// Replaces the key file at path with keys (mode 0600; the old file stays
// whole until the new one is complete).
StoreResult saveFileKeys(const std::filesystem::path& path, const FileKeys& keys);

// A key as the key file and the keyring keep it: lowercase hex digits; and
// back (either case), nothing for any other text.
std::string keyToHex(const FileKey& key);
std::optional<FileKey> keyFromHex(std::string_view text);

} // namespace tarn
