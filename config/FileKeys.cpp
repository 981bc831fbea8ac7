/*
 * Turns a set of three keys into a small text file of "label=value" lines and back. Loading parses
 * the file when there is one; otherwise it draws random keys, creates the file and, if the
 * creation fails, reads whatever is at the path by then. Saving rewrites the whole file. format
 * and parse must agree on the labels and on the keyring marker, because a file that parse refuses
 * yields no keys at all.
 */
#include "config/FileKeys.h"

#include "config/SafeFile.h"

#include <cstdlib>
#include <openssl/rand.h>
#include <sstream>

namespace tarn {
namespace {

// A larger file is refused by readWholeFile and so counts as unreadable, not as missing: no new
// keys are made for it.
constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr const char* kProfileLabel = "profile";
constexpr const char* kScheduleLabel = "schedule";
constexpr const char* kDropZoneLabel = "dropzone";
// The profile key's value when the key is kept in the desktop's keyring.
constexpr std::string_view kInKeyring = "keyring";

// The digit's value, so 'c' and 'C' both give 12; -1 for a character that is no hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// With profileInKeyring set, the marker is written whatever keys.profile holds, so a key fetched
// from the keyring does not slip into the file.
std::string format(const FileKeys& keys) {
    const std::string profile =
        keys.profileInKeyring ? std::string(kInKeyring) : keyToHex(keys.profile);
    return std::string(kProfileLabel) + "=" + profile + "\n" + kScheduleLabel + "=" +
           keyToHex(keys.schedule) + "\n" + kDropZoneLabel + "=" + keyToHex(keys.dropZone) + "\n";
}

// Lines "label=hex"; every one of the three labels exactly once.
std::optional<FileKeys> parse(const std::string& text) {
    FileKeys keys;
    // One flag for each label, indexed by slot: they catch a repeated label inside the loop and a
    // missing one after it.
    bool seen[3] = {false, false, false};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        const std::string label = line.substr(0, eq);
        const std::string_view value = std::string_view(line).substr(eq + 1);
        int slot = -1;
        FileKey* key = nullptr;
        if (label == kProfileLabel) {
            slot = 0;
            key = &keys.profile;
        } else if (label == kScheduleLabel) {
            slot = 1;
            key = &keys.schedule;
        } else if (label == kDropZoneLabel) {
            slot = 2;
            key = &keys.dropZone;
        }
        // Only the profile line may carry the marker; under another label the word goes to
        // keyFromHex and fails there. The comparison of key comes first because an unknown label
        // leaves slot at -1, which must not index seen.
        if (key == &keys.profile && value == kInKeyring && !seen[slot]) {
            keys.profileInKeyring = true;
            seen[slot] = true;
            continue;
        }
        if (!key || seen[slot])
            return std::nullopt;
        const std::optional<FileKey> read = keyFromHex(value);
        if (!read)
            return std::nullopt;
        *key = *read;
        seen[slot] = true;
    }
    if (!seen[0] || !seen[1] || !seen[2])
        return std::nullopt;
    return keys;
}

// RAND_bytes returns 1 on success only. One failure discards the whole set, so a key left at zeros
// is not handed out as a random one.
std::optional<FileKeys> makeRandomKeys() {
    FileKeys keys;
    for (FileKey* key : {&keys.profile, &keys.schedule, &keys.dropZone})
        if (RAND_bytes(key->data(), static_cast<int>(key->size())) != 1)
            return std::nullopt;
    return keys;
}

std::optional<FileKeys> readKeys(const std::filesystem::path& path) {
    const auto text = readWholeFile(path, kMaxKeyFileBytes);
    return text ? parse(*text) : std::nullopt;
}

} // namespace

// High half first: the byte 0xA7 becomes "a7".
std::string keyToHex(const FileKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : key) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

std::optional<FileKey> keyFromHex(std::string_view text) {
    FileKey key{};
    // The exact length is checked before the loop, which keeps the index 2 * i + 1 inside text.
    if (text.size() != key.size() * 2)
        return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For "7f", hi is 7 and lo is 15, giving 7 * 16 + 15 = 127.
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return key;
}

// A variable set to an empty string counts as unset, and a relative XDG_CONFIG_HOME is passed over
// in favour of HOME. Without either, the path is relative to the working directory.
std::filesystem::path defaultKeyFilePath() {
    if (const char* file = std::getenv(kKeyFileVariable); file && *file)
        return file;
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        config = std::filesystem::path(home) / ".config";
    else
        config = ".config";
    return config / "tarn" / "keys";
}

std::optional<FileKeys> loadOrCreateFileKeys(const std::filesystem::path& path) {
    std::error_code ec;
    // An error from exists reads as "not there". That still overwrites nothing, because
    // createFilePrivately refuses an existing path.
    if (std::filesystem::exists(path, ec))
        return readKeys(path);
    const auto keys = makeRandomKeys();
    if (!keys)
        return std::nullopt;
    // The result is not looked at: if the directory is missing, createFilePrivately fails, and so
    // does the read after it.
    if (path.has_parent_path())
        makeDirectories(path.parent_path(), true);
    if (createFilePrivately(path, format(*keys)))
        return keys;
    // Another process may have made the file first; its keys win.
    return readKeys(path);
}

StoreResult saveFileKeys(const std::filesystem::path& path, const FileKeys& keys) {
    if (replaceFilePrivately(path, format(keys)))
        return StoreResult::success();
    return StoreResult::failure("The key file " + path.string() + " could not be written.");
}

} // namespace tarn
