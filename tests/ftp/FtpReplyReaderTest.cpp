/*
 * Checks how FtpReplyReader cuts the bytes of a control connection into complete replies. A table
 * of cases runs through feedAll, which gives each case's reads to a fresh reader and flattens the
 * replies for comparison. The other tests keep one reader over several calls, to check that an
 * error lasts until Reset and that a multi-line reply cannot grow without limit.
 */
#include "ftp/FtpReplyReader.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarn {
namespace {

struct ReaderCase {
    const char* name;
    std::vector<std::string> reads;   // bytes as they arrive, read by read
    std::vector<std::string> replies; // "code|text" of each complete reply
    // False when at least one read must be refused.
    bool ok = true;
};

std::vector<std::string> feedAll(FtpReplyReader& reader, const std::vector<std::string>& reads,
                                 bool& ok) {
    std::vector<FtpReply> replies;
    ok = true;
    // Feed stands before && ok so that it runs for every read; the other way round, the reads
    // after a failure would be skipped.
    for (const auto& r : reads)
        ok = reader.Feed(r, replies) && ok;
    std::vector<std::string> out;
    for (const auto& r : replies)
        out.push_back(std::to_string(r.code) + "|" + r.text);
    return out;
}

TEST(FtpReplyReaderTest, FramesRepliesAsTheyArrive) {
    // One byte over the limit and without a line end, so the reader has to refuse it before any LF
    // comes.
    const std::string longLine(FtpReplyReader::kMaxLine + 1, 'x');
    // Expected texts end in CR LF even where the wire had a bare LF. Inside a multi-line reply, "
    // 230 indented" does not end it, because the code must open the line. The NUL case passes its
    // length of 9, as the literal would otherwise stop after "220 a".
    const ReaderCase cases[] = {
        {"single line", {"220 Ready\r\n"}, {"220|220 Ready\r\n"}},
        {"bare LF ends a line too", {"220 Ready\n"}, {"220|220 Ready\r\n"}},
        {"split inside a line", {"22", "0 Rea", "dy\r", "\n"}, {"220|220 Ready\r\n"}},
        {"nothing until the line ends", {"220 Ready"}, {}},
        {"several replies in one read",
         {"331 Password\r\n230 In\r\n257 \"/\"\r\n"},
         {"331|331 Password\r\n", "230|230 In\r\n", "257|257 \"/\"\r\n"}},
        {"multi-line ends at its code and a blank",
         {"230-Welcome\r\n230-more\r\n 230 indented\r\n200 other code\r\n230 done\r\n"},
         {"230|230-Welcome\r\n230-more\r\n 230 indented\r\n200 other code\r\n230 done\r\n"}},
        {"multi-line split over reads keeps every line",
         {"220-first\r\n", "220-sec", "ond\r\n220 last\r\n"},
         {"220|220-first\r\n220-second\r\n220 last\r\n"}},
        {"blanks between replies are skipped", {"\r\n  \r\n 220 Ready\r\n"}, {"220|220 Ready\r\n"}},
        {"code without text", {"200\r\n"}, {"200|200\r\n"}},
        {"text without a code is ignored", {"hello\r\n220 Ready\r\n"}, {"220|220 Ready\r\n"}},
        {"four digits are no code", {"2200 x\r\n220 Ready\r\n"}, {"220|220 Ready\r\n"}},
        {"NUL is refused", {std::string("220 a\0b\r\n", 9)}, {}, false},
        {"an endless line is refused", {longLine}, {}, false},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        FtpReplyReader reader;
        bool ok = true;
        EXPECT_EQ(feedAll(reader, c.reads, ok), c.replies);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(FtpReplyReaderTest, StopsAfterAnErrorUntilReset) {
    FtpReplyReader reader;
    std::vector<FtpReply> replies;
    // The NUL is refused at once, although the line has not ended.
    EXPECT_FALSE(reader.Feed(std::string("2\0", 2), replies));
    // A valid reply is refused too, and adds nothing to replies, while the error stands.
    EXPECT_FALSE(reader.Feed("220 Ready\r\n", replies));
    EXPECT_TRUE(replies.empty());
    reader.Reset();
    EXPECT_TRUE(reader.Feed("220 Ready\r\n", replies));
    EXPECT_EQ(replies.size(), 1u);
}

TEST(FtpReplyReaderTest, BoundsAMultiLineReplyThatNeverEnds) {
    FtpReplyReader reader;
    std::vector<FtpReply> replies;
    bool ok = reader.Feed("220-start\r\n", replies);
    const std::string line = std::string(1000, 'y') + "\r\n";
    // The count is bounded so that a reader without a limit fails the test instead of looping for
    // ever. Were kMaxReply 10000, the 1002-byte lines would give 9 + 2 = 11 rounds, or 11022
    // bytes, enough to pass it.
    for (std::size_t i = 0; ok && i < FtpReplyReader::kMaxReply / line.size() + 2; ++i)
        ok = reader.Feed(line, replies);
    EXPECT_FALSE(ok);
    // The message shows that the limit on the whole reply was hit, not the one on a single line.
    EXPECT_EQ(reader.error(), "Reply too long");
}

} // namespace
} // namespace tarn
