/*
 * Checks the enciphered file format, first in memory and then on disk. encipherText turns a text
 * into a header and blocks, decipherText takes them back, and writeEncipheredFile and
 * readEncipheredFile do the same through a path. Both readers report failure as an empty string,
 * so a refusal can be told from a good read only when the text is not empty. The tests on disk
 * share a fixture that holds a directory and a key.
 */
#include "config/EncipheredFile.h"

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Blowfish cycles the key bytes over its schedule, so an 8-byte key written
// twice schedules exactly as the 8-byte key of the published test vectors.
FileKey doubledKey(std::string_view eightBytes) {
    // Needs at least eight characters, since indexing a string_view is not bounds-checked. A key
    // given as a plain literal must hold no zero byte, or the view ends there.
    FileKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(eightBytes[i % 8]);
    return key;
}

std::string hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: where char is signed, a byte such as 0xAB would be negative and c
    // >> 4 would index before the table.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string headerHex(std::uint32_t length, std::string_view md5Hex) {
    // "FORP", 28, length, digest; integers little-endian.
    char lengthHex[9];
    // A length of 8 comes out as 08000000; the ninth char holds the terminating zero.
    std::snprintf(lengthHex, sizeof lengthHex, "%02x%02x%02x%02x", length & 0xFF,
                  (length >> 8) & 0xFF, (length >> 16) & 0xFF, length >> 24);
    return std::string("464f52501c000000") + lengthHex + std::string(md5Hex);
}

TEST(EncipheredFile, MatchesTheFormatByteForByte) {
    // Published vector: key 0000000000000000, plain 0000000000000000 gives
    // 4EF997456198DD78. An empty text is its header and one zero block.
    const auto empty = encipherText("", kProfileFileMagic, FileKey{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(hex(*empty), headerHex(0, "d41d8cd98f00b204e9800998ecf8427e") + "4ef997456198dd78");

    // Published vector: key 0123456789ABCDEF, plain 1111111111111111 gives
    // 61F9C3802281B096. Eight bytes fill one block, so a zero block follows.
    const FileKey key = doubledKey("\x01\x23\x45\x67\x89\xAB\xCD\xEF");
    const auto eight = encipherText(std::string(8, '\x11'), kProfileFileMagic, key);
    const auto none = encipherText("", kProfileFileMagic, key);
    ASSERT_TRUE(eight && none);
    ASSERT_EQ(eight->size(), 44u);
    EXPECT_EQ(hex(eight->substr(0, 36)),
              headerHex(8, "56816ee4063056f4d17e499010ed34bf") + "61f9c3802281b096");
    // Under one key ECB turns equal plain blocks into equal enciphered blocks, so the second block
    // here must match the only block of an empty text.
    EXPECT_EQ(eight->substr(36), none->substr(28)) << "the extra block is an enciphered zero block";
}

TEST(EncipheredFile, SizesAndRoundTrips) {
    const FileKey key = doubledKey("secret!!");
    // The lengths sit on both sides of the block edges: 7 gives 28 + 8 = 36 bytes, 8 already gives
    // 44, and 100 gives 28 + 8 * 13 = 132.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 100u}) {
        SCOPED_TRACE(length);
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text += static_cast<char>('a' + i % 26);
        const auto file = encipherText(text, kScheduleFileMagic, key);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->size(), 28 + 8 * (length / 8 + 1));
        EXPECT_EQ(decipherText(*file, kScheduleFileMagic, key), text);
    }
}

TEST(EncipheredFile, AnyAlteredByteAndAnyOtherKeyOrMagicReadsEmpty) {
    const FileKey key = doubledKey("12345678");
    const std::string text = "name=A\x0Bport=21\x0B";
    const auto file = encipherText(text, kProfileFileMagic, key);
    ASSERT_TRUE(file);
    ASSERT_EQ(decipherText(*file, kProfileFileMagic, key), text);

    // The text has 15 bytes, so the file has 28 + 16 = 44, and the loop flips a bit in every
    // header field as well as in both blocks.
    for (std::size_t at = 0; at < file->size(); ++at) {
        SCOPED_TRACE(at);
        std::string altered = *file;
        altered[at] = static_cast<char>(altered[at] ^ 0x01);
        EXPECT_EQ(decipherText(altered, kProfileFileMagic, key), "");
    }
    EXPECT_EQ(decipherText(*file, kProfileFileMagic, doubledKey("12345679")), "");
    EXPECT_EQ(decipherText(*file, kDropZoneFileMagic, key), "");
    EXPECT_EQ(decipherText(file->substr(0, 27), kProfileFileMagic, key), "");
    // The header still promises 15 bytes, which need two blocks, and only one is left.
    EXPECT_EQ(decipherText(file->substr(0, file->size() - 8), kProfileFileMagic, key), "")
        << "a lost block";
}

TEST(EncipheredFile, TextWithZeroBytesReadsBackWhole) {
    // Without the fix each block stopped at its first zero byte, so schedule
    // streams (full of zero bytes) read back short and failed the digest.
    const FileKey key = doubledKey("binary!!");
    // The explicit lengths keep the zero bytes in the strings. Eight zero bytes make a first block
    // equal to the extra one, so the blocks alone cannot tell text from padding; the length in the
    // header does.
    for (const std::string& text :
         {std::string("\0", 1), std::string(8, '\0'), std::string("a\0b\0\0\0\0\0c\0", 10),
          std::string("\x01\0\0\0\xFF\xFF\0\0", 8) + "tail"}) {
        SCOPED_TRACE(hex(text));
        const auto file = encipherText(text, kScheduleFileMagic, key);
        ASSERT_TRUE(file);
        EXPECT_EQ(decipherText(*file, kScheduleFileMagic, key), text);
    }
}

TEST(EncipheredFile, HandMadeFilesWithExtraBlocksOrPaddingAreRefused) {
    // Hand-made from pieces the writer makes: the header of "abc", and blocks
    // enciphered under the same key. Without the checks each read as "abc".
    const FileKey key = doubledKey("handmade");
    const auto abc = encipherText("abc", kProfileFileMagic, key);
    const auto zeroBlock = encipherText("", kProfileFileMagic, key);
    // These eight bytes fill the first block exactly, so the X sits where the padding of "abc"
    // belongs. Only that block is used below; the zero block after it is dropped.
    const auto dirtyPadding = encipherText(std::string("abc\0\0\0\0X", 8), kProfileFileMagic, key);
    ASSERT_TRUE(abc && zeroBlock && dirtyPadding);
    const std::string header = abc->substr(0, 28);
    const std::string block = abc->substr(28, 8);
    // Shows that header and block read well together, so each refusal below comes from what was
    // added, swapped or left out.
    ASSERT_EQ(decipherText(header + block, kProfileFileMagic, key), "abc") << "the pieces fit";

    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"an extra zero block", header + block + zeroBlock->substr(28)},
        {"a block whose padding is not zero", header + dirtyPadding->substr(28, 8)},
        {"a trailing piece shorter than a block", header + block + "xyz"},
        {"no block at all", header},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decipherText(c.file, kProfileFileMagic, key), "");
    }
}

// Google Test builds a new fixture for each test, so each starts with an empty directory, which
// QTemporaryDir removes when the fixture is destroyed.
class EncipheredFileOnDisk : public ::testing::Test {
protected:
    fs::path dir() const { return fs::path(tmp.path().toStdString()); }
    QTemporaryDir tmp;
    FileKey key = doubledKey("abcdefgh");
};

TEST_F(EncipheredFileOnDisk, WritesPrivatelyAndReplacesWhole) {
    const fs::path file = dir() / "a.profile";
    ASSERT_TRUE(writeEncipheredFile(file, "first", kProfileFileMagic, key));
    ASSERT_TRUE(writeEncipheredFile(file, "second", kProfileFileMagic, key));
    EXPECT_EQ(readEncipheredFile(file, kProfileFileMagic, key), "second");

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir()))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"a.profile"}) << "no temporary file stays behind";
}

TEST_F(EncipheredFileOnDisk, FailuresReadEmptyAndWriteNothing) {
    EXPECT_EQ(readEncipheredFile(dir() / "missing", kProfileFileMagic, key), "");
    EXPECT_FALSE(writeEncipheredFile(dir() / "no" / "such.profile", "x", kProfileFileMagic, key));
    // A failed write must not leave the missing parent directory behind.
    EXPECT_FALSE(fs::exists(dir() / "no"));

    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. Its seven bytes are fewer than a header needs.
    std::ofstream(dir() / "plain.profile") << "name=A\x0B";
    EXPECT_EQ(readEncipheredFile(dir() / "plain.profile", kProfileFileMagic, key), "");
    EXPECT_EQ(readEncipheredFile(dir(), kProfileFileMagic, key), "") << "a directory";
}

} // namespace
} // namespace tarn
