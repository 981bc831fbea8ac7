/*
 * Checks that a list of drop zones keeps its exact bytes on the way to disk and back.
 * serializeDropZones makes the plain stream, saveDropZones stores it behind a header as Blowfish
 * blocks, and loadDropZones and parseDropZones undo this. handMadeFile builds the same file
 * straight from OpenSSL calls, so the format is not checked only against itself. The define has to
 * stand above the OpenSSL headers, since it silences their deprecation warnings for the MD5 and
 * BF_ calls.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "config/DropZones.h"

#include "config/SafeFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <openssl/md5.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

constexpr FileKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<DropZone> threeZones() {
    // The second profile text is split in two because a hex escape takes every hex digit that
    // follows it: in "\x0bconnect" the c would become part of the escape. The last zone brings
    // empty strings into the round trip.
    return {
        {"Web site", "name=Web\x0bserver=example.org\x0bport=21\x0b", "/var/www/upload", 32776},
        {"Backups",
         "name=Backup\x0b"
         "connect_type=3\x0b",
         "/srv/backups", 32775},
        {"Home", "", "", 32774},
    };
}

// The file exactly as the layout describes it, made without the writer:
// "PORD", 28, length, MD5, then floor(length / 8) + 1 Blowfish ECB blocks.
std::string handMadeFile(const std::string& plain, const FileKey& key) {
    std::string file = "PORD";
    // Shifting puts the low byte first whatever the host's byte order, so 28 becomes 1C 00 00 00.
    for (std::uint32_t v : {28u, static_cast<std::uint32_t>(plain.size())})
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    unsigned char digest[16];
    MD5(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
    file.append(reinterpret_cast<const char*>(digest), 16);
    BF_KEY schedule;
    BF_set_key(&schedule, 16, key.data());
    std::string padded = plain;
    // A full last block still gains another: 15 plain bytes give 16, but 16 give (16 / 8 + 1) * 8
    // = 24.
    padded.resize((plain.size() / 8 + 1) * 8, '\0');
    for (std::size_t at = 0; at < padded.size(); at += 8) {
        unsigned char out[8];
        BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(padded.data() + at), out, &schedule,
                       BF_ENCRYPT);
        file.append(reinterpret_cast<const char*>(out), 8);
    }
    return file;
}

TEST(DropZonesTest, ThreeZonesRoundTripThroughTheFileByteForByte) {
    QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / kDropZoneFileName;
    ASSERT_TRUE(saveDropZones(path, kKey, threeZones()));
    const auto read = loadDropZones(path, kKey);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, threeZones());

    const auto bytes = readWholeFile(path, 1 << 20);
    ASSERT_TRUE(bytes);
    // A round trip alone would also pass if writer and reader shared a mistake; this comparison
    // would not.
    EXPECT_EQ(*bytes, handMadeFile(serializeDropZones(threeZones()), kKey));
}

TEST(DropZonesTest, HandMadeFileReadsBack) {
    // One zone: count 1, "Up" (one-byte length), a 300-byte profile text
    // (0xFF and a 16-bit length), "/in", then the action 32775.
    const std::string profile(300, 'p');
    // The explicit length keeps the zero bytes, which would otherwise end the string at the first
    // of them.
    std::string plain("\x01\x00\x00\x00", 4);
    plain += "\x02Up";
    plain += std::string("\xFF\x2C\x01", 3) + profile;
    plain += "\x03/in";
    plain += std::string("\x07\x80\x00\x00", 4);
    QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / kDropZoneFileName;
    ASSERT_TRUE(replaceFilePrivately(path, handMadeFile(plain, kKey)));

    const auto zones = loadDropZones(path, kKey);
    ASSERT_TRUE(zones);
    ASSERT_EQ(zones->size(), 1u);
    EXPECT_EQ((*zones)[0], (DropZone{"Up", profile, "/in", 32775}));
    EXPECT_EQ(serializeDropZones(*zones), plain);
}

TEST(DropZonesTest, LengthPrefixesTakeTheFormOfTheirSize) {
    struct Case {
        std::size_t length;
        std::string prefix;
    };
    // The forms change at 255 and at 65534: that length would fit in 16 bits, yet it takes the
    // long form of FF, FFFF and four bytes. 70000 is 0x11170, hence 70 11 01 00.
    const Case cases[] = {
        {0, std::string("\x00", 1)},
        {254, "\xFE"},
        {255, std::string("\xFF\xFF\x00", 3)},
        {300, std::string("\xFF\x2C\x01", 3)},
        {65533, std::string("\xFF\xFD\xFF", 3)},
        {65534, std::string("\xFF\xFF\xFF\xFE\xFF\x00\x00", 7)},
        {70000, std::string("\xFF\xFF\xFF\x70\x11\x01\x00", 7)},
    };
    for (const Case& c : cases) {
        const std::vector<DropZone> zones = {{std::string(c.length, 'n'), "", "", 32774}};
        const std::string stream = serializeDropZones(zones);
        EXPECT_EQ(stream.substr(4, c.prefix.size()), c.prefix) << c.length;
        const auto back = parseDropZones(stream);
        ASSERT_TRUE(back) << c.length;
        EXPECT_EQ(*back, zones) << c.length;
    }
}

TEST(DropZonesTest, AMultipleOfEightEndsWithABlockOfZeros) {
    // 16 plain bytes: the count, "ab", "", "cde" and the action.
    const std::vector<DropZone> zones = {{"ab", "", "cde", 32774}};
    const std::string plain = serializeDropZones(zones);
    ASSERT_EQ(plain.size(), 16u);
    QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / kDropZoneFileName;
    ASSERT_TRUE(saveDropZones(path, kKey, zones));
    const auto bytes = readWholeFile(path, 1 << 20);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 28u + 3 * 8);
    BF_KEY schedule;
    BF_set_key(&schedule, 16, kKey.data());
    unsigned char last[8];
    // The third block starts at 28 + 16 = 44. ECB treats each block on its own, so this one
    // deciphers without the two before it.
    BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(bytes->data() + 28 + 16), last, &schedule,
                   BF_DECRYPT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(last), 8), std::string(8, '\0'));
}

TEST(DropZonesTest, DamagedStreamsAndFilesDoNotRead) {
    const std::string good = serializeDropZones(threeZones());
    struct Case {
        const char* what;
        std::string stream;
    };
    std::string longCount = good;
    // The low byte of the count goes from 3 to 4, while the stream still ends after the third
    // zone.
    longCount[0] = 4;
    std::string hugeLength("\x01\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 11);
    std::string negative("\xFF\xFF\xFF\xFF", 4);
    // Count 1, "abcde" with its length 5 written as FF 05 00, two empty strings and a zero action.
    // Everything adds up, so the wider form of the length is the one thing to refuse.
    std::string shortInMediumForm = std::string("\x01\x00\x00\x00\xFF\x05\x00", 7) + "abcde" +
                                    std::string("\x00\x00\x00\x00\x00\x00", 6);
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() - 1)},
        {"trailing bytes", good + "x"},
        {"a count past the end", longCount},
        {"a length past the end", hugeLength},
        {"a negative count", negative},
        {"a short length in the 16-bit form", shortInMediumForm},
        {"empty", ""},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(parseDropZones(c.stream)) << c.what;

    QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / kDropZoneFileName;
    EXPECT_FALSE(loadDropZones(path, kKey)) << "missing file";
    ASSERT_TRUE(saveDropZones(path, kKey, threeZones()));
    FileKey other = kKey;
    other[0] ^= 1;
    EXPECT_FALSE(loadDropZones(path, other)) << "another key";
    auto bytes = *readWholeFile(path, 1 << 20);
    // Byte 40 lies in the second block (36 to 43), so this alters enciphered data and leaves the
    // header intact.
    bytes[40] ^= 0x01;
    ASSERT_TRUE(replaceFilePrivately(path, bytes));
    EXPECT_FALSE(loadDropZones(path, kKey)) << "an altered byte";

    // By now path is a regular file, so nothing can be created beneath it.
    EXPECT_FALSE(saveDropZones(path / "below-a-file", kKey, threeZones()));
}

} // namespace
} // namespace tarn
