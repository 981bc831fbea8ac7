// Line ends of text-mode downloads: CR LF on the wire becomes LF, whatever
// way the bytes are split into reads.

#include "ftp/FtpHelpers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarn {
namespace {

// Feeds wire to the decoder in reads of the given sizes, as Read does:
// each read lands after the room the decoder asks for.
std::string decodeInReads(const std::string& wire, const std::vector<std::size_t>& reads) {
    NetworkTextDecoder decoder;
    std::string out;
    std::size_t at = 0;
    for (const std::size_t n : reads) {
        std::string buffer(decoder.room() + n, '?');
        wire.copy(buffer.data() + decoder.room(), n, at);
        at += n;
        out.append(buffer.data(), decoder.decode(buffer.data(), buffer.size()));
    }
    char last = 0;
    if (decoder.finish(&last) == 1)
        out += last;
    return out;
}

TEST(NetworkTextDecoder, CrLfBecomesLfAtEverySplit) {
    struct Case {
        std::string wire;
        std::string file;
    };
    const Case cases[] = {
        {"one\r\ntwo\r\n", "one\ntwo\n"},     {"\r\n\r\n", "\n\n"},
        {"a\rb\r\r\nc", "a\rb\r\nc"}, // a CR without its LF is the file's
        {"ends with cr\r", "ends with cr\r"}, {"\r", "\r"},
        {"lf only\n", "lf only\n"},           {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(decodeInReads(c.wire, {c.wire.size()}), c.file);
        // Split once at every place, and byte by byte.
        for (std::size_t cut = 0; cut <= c.wire.size(); ++cut)
            EXPECT_EQ(decodeInReads(c.wire, {cut, c.wire.size() - cut}), c.file) << "cut " << cut;
        EXPECT_EQ(decodeInReads(c.wire, std::vector<std::size_t>(c.wire.size(), 1)), c.file);
    }
}

} // namespace
} // namespace tarn
