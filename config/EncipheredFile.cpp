// The low-level Blowfish interface is deprecated in OpenSSL 3 in favour of
// EVP, but EVP serves Blowfish only through the legacy provider; the
// low-level functions need no provider at all. The macro must come before any
// OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "config/EncipheredFile.h"

#include "config/SafeFile.h"

#include <algorithm>
#include <cstring>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

namespace tarn {
namespace {

constexpr std::size_t kBlockSize = 8;
constexpr std::size_t kDigestSize = 16;
// A profile, schedule or drop-zone file is small; anything larger is not one.
constexpr std::size_t kMaxFileBytes = 64u * 1024u * 1024u;

void putLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t getLittleEndian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

bool md5(std::string_view data, unsigned char (&digest)[kDigestSize]) {
    unsigned int size = 0;
    return EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) == 1 &&
           size == kDigestSize;
}

// Blowfish reads each 8-byte block as two big-endian 32-bit halves, left
// first, and writes them back the same way.
void cipherBlock(const BF_KEY& schedule, const unsigned char* in, unsigned char* out, int mode) {
    BF_ecb_encrypt(in, out, &schedule, mode);
}

BF_KEY keySchedule(const FileKey& key) {
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()), key.data());
    return schedule;
}

} // namespace

std::optional<std::string> encipherText(std::string_view text, std::uint32_t magic,
                                        const FileKey& key) {
    if (text.size() > kMaxFileBytes)
        return std::nullopt;
    unsigned char digest[kDigestSize];
    if (!md5(text, digest))
        return std::nullopt;

    std::string out;
    const std::size_t blocks = text.size() / kBlockSize + 1;
    out.reserve(kEncipheredHeaderSize + blocks * kBlockSize);
    putLittleEndian(out, magic);
    putLittleEndian(out, static_cast<std::uint32_t>(kEncipheredHeaderSize));
    putLittleEndian(out, static_cast<std::uint32_t>(text.size()));
    out.append(reinterpret_cast<const char*>(digest), kDigestSize);

    const BF_KEY schedule = keySchedule(key);
    for (std::size_t b = 0; b < blocks; ++b) {
        unsigned char plain[kBlockSize] = {};
        const std::size_t start = b * kBlockSize;
        const std::size_t take = std::min(kBlockSize, text.size() - std::min(start, text.size()));
        if (take > 0)
            std::memcpy(plain, text.data() + start, take);
        unsigned char cipher[kBlockSize];
        cipherBlock(schedule, plain, cipher, BF_ENCRYPT);
        out.append(reinterpret_cast<const char*>(cipher), kBlockSize);
    }
    return out;
}

std::string decipherText(std::string_view file, std::uint32_t magic, const FileKey& key) {
    if (file.size() < kEncipheredHeaderSize || getLittleEndian(file.substr(0, 4)) != magic)
        return {};
    // The size and length fields are not needed to decipher, but a file whose
    // fields disagree with its text has been altered all the same.
    if (getLittleEndian(file.substr(4, 4)) != kEncipheredHeaderSize)
        return {};
    const std::uint32_t length = getLittleEndian(file.substr(8, 4));
    const std::string_view expected = file.substr(12, kDigestSize);
    const std::string_view body = file.substr(kEncipheredHeaderSize);
    // The text may hold zero bytes (schedule and drop-zone streams do), so the
    // length field says where it ends; the blocks must be exactly those the
    // writer makes for that length, no more and no fewer.
    const std::size_t blocks = std::size_t{length} / kBlockSize + 1;
    if (length > kMaxFileBytes || body.size() != blocks * kBlockSize)
        return {};

    const BF_KEY schedule = keySchedule(key);
    std::string plain(blocks * kBlockSize, '\0');
    for (std::size_t b = 0; b < blocks; ++b)
        cipherBlock(schedule, reinterpret_cast<const unsigned char*>(body.data() + b * kBlockSize),
                    reinterpret_cast<unsigned char*>(plain.data() + b * kBlockSize), BF_DECRYPT);
    // The padding after the text is zero bytes; anything else is damage.
    if (plain.find_first_not_of('\0', length) != std::string::npos)
        return {};
    plain.resize(length);

    unsigned char digest[kDigestSize];
    if (!md5(plain, digest) || std::memcmp(digest, expected.data(), kDigestSize) != 0)
        return {};
    return plain;
}

bool writeEncipheredFile(const std::filesystem::path& path, std::string_view text,
                         std::uint32_t magic, const FileKey& key) {
    const auto bytes = encipherText(text, magic, key);
    return bytes && replaceFilePrivately(path, *bytes);
}

std::string readEncipheredFile(const std::filesystem::path& path, std::uint32_t magic,
                               const FileKey& key) {
    const auto bytes = readWholeFile(path, kMaxFileBytes);
    return bytes ? decipherText(*bytes, magic, key) : std::string();
}

} // namespace tarn
