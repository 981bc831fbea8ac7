/*
 * Pins down the byte layout that ArchiveWriter produces and ArchiveReader takes back. The tests
 * write values, compare the raw bytes with ones worked out by hand, then read them in the same
 * order, because the format carries no type tags: a field read out of order would be taken from
 * the wrong bytes. The later tests feed the reader cut or malformed input and check that it
 * reports failure and stays failed.
 */
#include "core/Archive.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarn {
namespace {

std::vector<std::uint8_t> prefixOf(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

TEST(Archive, IntegersAndDateTimesAreLittleEndian) {
    ArchiveWriter w;
    w.writeDword(0x53434844);
    w.writeWord(0xBEEF);
    w.writeDateTime({1, 38782.5}); // 6 March 2006, noon
    // The 18 bytes are a DWORD, a WORD, the status as four bytes and the value as an eight-byte
    // double: 38782.5 is 0x40E2EFD000000000, stored lowest byte first.
    const std::vector<std::uint8_t> expected{'D', 'H', 'C', 'S', 0xEF, 0xBE, 1,    0,    0,
                                             0,   0,   0,   0,   0,    0xD0, 0xEF, 0xE2, 0x40};
    EXPECT_EQ(w.bytes(), expected);

    ArchiveReader r(w.bytes());
    std::uint32_t dword = 0;
    std::uint16_t word = 0;
    ArchiveDateTime when;
    ASSERT_TRUE(r.readDword(dword));
    ASSERT_TRUE(r.readWord(word));
    ASSERT_TRUE(r.readDateTime(when));
    EXPECT_EQ(dword, 0x53434844u);
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(when.status, 1u);
    EXPECT_EQ(when.value, 38782.5);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Archive, StringLengthPrefixesAtTheirBoundaries) {
    struct Case {
        std::size_t length;
        std::vector<std::uint8_t> prefix;
    };
    // Each longer form is announced by a prefix of all ones. 254 still fits one byte, while 255
    // needs 0xFF and a WORD. 65533 is the last WORD length, since 0xFFFE is no length and 0xFFFF
    // announces a DWORD, so 65534 already takes seven bytes. 70000 is 0x00011170.
    const Case cases[] = {
        {0, {0x00}},
        {254, {0xFE}},
        {255, {0xFF, 0xFF, 0x00}},
        {65533, {0xFF, 0xFD, 0xFF}},
        {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'x');
        if (!text.empty()) {
            text.back() = 'y'; // the last byte must arrive too
        }
        ArchiveWriter w;
        w.writeString(text);
        w.writeDword(7);
        ASSERT_EQ(w.bytes().size(), c.prefix.size() + c.length + 4);
        EXPECT_EQ(prefixOf(w.bytes(), c.prefix.size()), c.prefix);

        ArchiveReader r(w.bytes());
        std::string read;
        std::uint32_t after = 0;
        ASSERT_TRUE(r.readString(read));
        ASSERT_TRUE(r.readDword(after));
        EXPECT_EQ(read, text);
        EXPECT_EQ(after, 7u) << "the reader must stop exactly at the string's end";
    }
}

TEST(Archive, EveryTruncationFailsAndStaysFailed) {
    ArchiveWriter w;
    w.writeWord(3);
    w.writeString(std::string(300, 'a'));
    w.writeDword(9);
    w.writeDateTime({0, 40000.25});
    const std::vector<std::uint8_t>& all = w.bytes();
    // The whole record is 2 + 303 + 4 + 12 = 321 bytes, so cuts 0 to 320 each lack at least one
    // byte.
    for (std::size_t cut = 0; cut < all.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<std::uint8_t> part = prefixOf(all, cut);
        ArchiveReader r(part);
        std::uint16_t word = 0;
        std::string text = "untouched";
        std::uint32_t dword = 0;
        ArchiveDateTime when;
        const bool ok =
            r.readWord(word) && r.readString(text) && r.readDword(dword) && r.readDateTime(when);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(r.failed());
        // At cut 307 two bytes are left when the DWORD fails. They would be enough for a WORD, so
        // this read fails only because the reader remembers the failure.
        EXPECT_FALSE(r.readWord(word)) << "a failed reader must not resume mid-record";
        // Below 305 bytes the string itself is incomplete: 2 for the WORD, 3 for the length prefix
        // and 300 of text. From 305 on it has been read in full and a later field fails.
        if (cut < 2 + 3 + 300) {
            EXPECT_EQ(text, "untouched") << "a short string must not be half-filled";
        }
    }
}

TEST(Archive, MalformedLengthsFailWithoutReading) {
    const std::vector<std::vector<std::uint8_t>> inputs{
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, // 4 GiB announced, one byte there
        {0xFF, 0xFE, 0xFF, 'a'},                         // 0xFFFE is never a WORD length
        {0x05, 'a', 'b'},
    };
    for (const auto& input : inputs) {
        ArchiveReader r(input);
        std::string text;
        EXPECT_FALSE(r.readString(text));
        EXPECT_TRUE(text.empty());
    }
}

} // namespace
} // namespace tarn
