#pragma once

// Frames the bytes of an FTP control connection into complete replies. The
// protocol machine sees only whole replies: a single line "ddd text", or a
// multi-line reply from "ddd-text" to the next line that starts with the
// same code and a blank. Lines may arrive split over reads, and several
// replies may arrive in one read.
//
// Bounded: a line longer than kMaxLine, a reply longer than kMaxReply or a
// NUL byte is a framing error, after which the reader takes nothing more
// until Reset.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

struct FtpReply {
    int code = 0;
    // Every line of the reply, each ended by "\r\n".
    std::string text;

    int kind() const { return code / 100; }
};

class FtpReplyReader {
public:
    static constexpr std::size_t kMaxLine = 8192;
    static constexpr std::size_t kMaxReply = 256 * 1024;

    // Appends the replies completed by bytes to out; false on a framing
    // error (see error()).
    [[nodiscard]] bool Feed(std::string_view bytes, std::vector<FtpReply>& out);
    void Reset();

    const std::string& error() const { return error_; }
    // Bytes of an incomplete line or reply held back.
    bool hasPartial() const { return !line_.empty() || pending_ != 0; }

private:
    bool takeLine(std::string_view line, std::vector<FtpReply>& out);
    bool fail(const char* why);

    std::string line_;  // the current line, without its end
    std::string reply_; // lines of a multi-line reply so far
    int pending_ = 0;   // code of the multi-line reply being read, 0 if none
    std::string error_;
};

// The three-digit code at the start of line, or 0.
int replyCodeOf(std::string_view line);

} // namespace tarn
