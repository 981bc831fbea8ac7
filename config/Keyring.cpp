/*
 * Moves one key between the key file and the desktop's keyring, using libsecret's synchronous
 * calls. The keyring item is found by a single attribute, the text itemName makes from the key
 * file's path, so storing, looking up and clearing must all use that same text. The flag in the
 * key file decides which place counts, and moveProfileKey saves a changed flag only after the key
 * was read successfully from the keyring.
 */
#include "config/Keyring.h"

#include <libsecret/secret.h>

namespace tarn {
namespace {

constexpr const char* kKeyFileAttribute = "keyfile";

// libsecret matches items by the schema's name as well as the attribute, so changing either string
// would leave keys already stored unfindable. The entry with a null name ends the attribute list.
const SecretSchema* profileKeySchema() {
    static const SecretSchema schema = {
        "io.github.tarn_ftp.ProfileKey",
        SECRET_SCHEMA_NONE,
        {{kKeyFileAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// The key file's full path names its key in the keyring.
std::string itemName(const std::filesystem::path& keyFile) {
    // Normalising works on the text alone: "/a/./b/../keys" becomes "/a/keys", but symbolic links
    // are not resolved, so a file reached through a link has a second name here.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(keyFile, ec);
    return (ec ? keyFile : absolute).lexically_normal().string();
}

// Takes over error and frees it, so the caller's pointer must not be used afterwards. The message
// is copied first; null is accepted and gives the fallback text.
std::string takeError(GError* error) {
    std::string text = error && error->message ? error->message : "no answer";
    g_clear_error(&error);
    return text;
}

StoreResult storeInKeyring(const std::string& name, const FileKey& key) {
    GError* error = nullptr;
    const std::string hex = keyToHex(key);
    // The attributes are a variable argument list of name and value pairs that the last nullptr
    // must end. Storing under attributes already present updates that item instead of adding
    // another.
    const gboolean stored = secret_password_store_sync(
        profileKeySchema(), SECRET_COLLECTION_DEFAULT, "Tarn FTP profile key", hex.c_str(), nullptr,
        &error, kKeyFileAttribute, name.c_str(), nullptr);
    if (!stored)
        return StoreResult::failure(
            "The desktop's keyring did not take the profile key: " + takeError(error) + ".");
    return StoreResult::success();
}

KeyringRead readFromKeyring(const std::string& name) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(profileKeySchema(), nullptr, &error,
                                                kKeyFileAttribute, name.c_str(), nullptr);
    // The lookup returns null both on failure and when no item matches; only error tells the two
    // apart, so it is tested first.
    if (error)
        return {std::nullopt, takeError(error)};
    if (!secret)
        return {std::nullopt, "the keyring holds no profile key for " + name};
    std::optional<FileKey> key = keyFromHex(secret);
    // Freed before the result is tested, so the damaged case releases it too. Memory from a
    // password lookup belongs to secret_password_free, not g_free.
    secret_password_free(secret);
    if (!key)
        return {std::nullopt, "the keyring's profile key for " + name + " is damaged"};
    return {key, {}};
}

} // namespace

KeyringRead readProfileKeyFromKeyring(const std::filesystem::path& keyFile) {
    return readFromKeyring(itemName(keyFile));
}

std::string keyringProblemText(const std::string& error) {
    return "The profile key is kept in the desktop's keyring, which could not give it (" + error +
           "). Unlock the keyring (or start it) and try again; until then no profile can be "
           "opened or saved, and none is lost.";
}

StoreResult moveProfileKey(const std::filesystem::path& keyFile, bool toKeyring) {
    std::optional<FileKeys> keys = loadOrCreateFileKeys(keyFile);
    if (!keys)
        return StoreResult::failure("The key file " + keyFile.string() + " cannot be used.");
    // The key is already where it is wanted, so neither the file nor the keyring is touched.
    if (keys->profileInKeyring == toKeyring)
        return StoreResult::success();
    const std::string name = itemName(keyFile);
    if (toKeyring) {
        if (StoreResult stored = storeInKeyring(name, keys->profile); !stored)
            return stored;
        // Reading the key back proves that the keyring can return it while the file still has its
        // own copy; after the save below, the file no longer does.
        const KeyringRead back = readFromKeyring(name);
        if (!back.key || *back.key != keys->profile)
            return StoreResult::failure(
                "The desktop's keyring did not give the profile key back unchanged (" +
                (back.error.empty() ? std::string("a different key") : back.error) +
                "); it stays in the key file.");
        FileKeys moved = *keys;
        moved.profileInKeyring = true;
        // The struct's copy is cleared along with setting the flag. If the save fails, the old
        // file still holds the key and the keyring merely has a second copy.
        moved.profile = FileKey{};
        return saveFileKeys(keyFile, moved);
    }
    const KeyringRead read = readFromKeyring(name);
    if (!read.key)
        return StoreResult::failure(keyringProblemText(read.error));
    // Starting from the loaded set carries the schedule and drop-zone keys over unchanged, since
    // saving rewrites all three lines.
    FileKeys moved = *keys;
    moved.profileInKeyring = false;
    moved.profile = *read.key;
    // The save must succeed before the keyring's item is cleared: until then that item may be the
    // only copy of the key.
    if (StoreResult saved = saveFileKeys(keyFile, moved); !saved)
        return saved;
    // The file holds the key again; a copy left in the keyring is harmless.
    GError* error = nullptr;
    (void)secret_password_clear_sync(profileKeySchema(), nullptr, &error, kKeyFileAttribute,
                                     name.c_str(), nullptr);
    g_clear_error(&error);
    return StoreResult::success();
}

} // namespace tarn
