#include "ftp/FtpReplyReader.h"

namespace tarn {

namespace {
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
} // namespace

int replyCodeOf(std::string_view line) {
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]))
        return 0;
    if (line.size() > 3 && isDigit(line[3]))
        return 0; // a longer number is no reply code
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

void FtpReplyReader::Reset() {
    line_.clear();
    reply_.clear();
    pending_ = 0;
    error_.clear();
}

bool FtpReplyReader::fail(const char* why) {
    error_ = why;
    line_.clear();
    reply_.clear();
    pending_ = 0;
    return false;
}

bool FtpReplyReader::Feed(std::string_view bytes, std::vector<FtpReply>& out) {
    if (!error_.empty())
        return false;
    for (char c : bytes) {
        if (c == '\0')
            return fail("NUL byte in a reply");
        if (c != '\n') {
            if (line_.size() >= kMaxLine)
                return fail("Reply line too long");
            line_ += c;
            continue;
        }
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        const bool ok = takeLine(line_, out);
        line_.clear();
        if (!ok)
            return false;
    }
    return true;
}

bool FtpReplyReader::takeLine(std::string_view line, std::vector<FtpReply>& out) {
    if (pending_ == 0) {
        // Blanks and control bytes between replies are skipped.
        while (!line.empty() && static_cast<unsigned char>(line.front()) <= 32)
            line.remove_prefix(1);
        const int code = replyCodeOf(line);
        if (code == 0)
            return true; // text outside any reply carries nothing to act on
        const char mark = line.size() > 3 ? line[3] : ' ';
        if (mark == '-') {
            pending_ = code;
            reply_.assign(line);
            reply_ += "\r\n";
            return true;
        }
        out.push_back({code, std::string(line) + "\r\n"});
        return true;
    }
    if (reply_.size() + line.size() + 2 > kMaxReply)
        return fail("Reply too long");
    reply_.append(line);
    reply_ += "\r\n";
    // Only the opening code followed by a blank (or nothing) ends the reply;
    // lines with another code or a hyphen continue it.
    if (replyCodeOf(line) == pending_ && (line.size() == 3 || line[3] == ' ')) {
        out.push_back({pending_, std::move(reply_)});
        reply_.clear();
        pending_ = 0;
    }
    return true;
}

} // namespace tarn
