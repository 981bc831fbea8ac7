#pragma once

// The profile key in the desktop's keyring (the Secret Service: GNOME
// Keyring, KWallet), through libsecret. Only the profile key goes there;
// the schedule and drop-zone keys stay in the key file, because the
// scheduler runs without a desktop (tarn-cli scheduler, its systemd unit, a
// login over SSH), where no keyring is unlocked.
//
// The key is moved, never changed: every profile written under it opens
// as before, whichever place holds it. The keyring item is named by the key
// file's full path, so that two key files (TARN_KEY_FILE) keep two keys.
//
// Every function here may wait, for the D-Bus service or for the user to
// unlock the keyring: BLOCKING, never on a thread that runs an event loop.
// The desktop application calls them at start-up before its event loop and
// on a worker thread of its own afterwards.

#include "config/FileKeys.h"
#include "config/StoreResult.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tarn {

struct KeyringRead {
    std::optional<FileKey> key;
    // Why there is none, in words for the user.
    std::string error;
};

// The profile key kept for keyFile in the keyring.
KeyringRead readProfileKeyFromKeyring(const std::filesystem::path& keyFile);

// Moves the profile key of keyFile into the keyring (the file then says so
// in its place) or back into the file. The keyring holds the key and has
// given it back unchanged before the file gives it up; the file holds it
// again before the keyring's copy is removed. Nothing changes on failure.
StoreResult moveProfileKey(const std::filesystem::path& keyFile, bool toKeyring);

// What the user reads when the profile key is in the keyring and could not
// be read from there.
std::string keyringProblemText(const std::string& error);

} // namespace tarn
