// The FTP reply framer on arbitrary control-connection bytes. The first byte
// picks where the bytes are cut into reads: the replies framed must not
// depend on how the bytes arrived.

#include "ftp/FtpReplyReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using tarn::FtpReply;
using tarn::FtpReplyReader;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Framed {
    std::vector<FtpReply> replies;
    bool ok = true;
};

Framed frame(std::string_view bytes, std::size_t step) {
    FtpReplyReader reader;
    Framed framed;
    while (!bytes.empty() && framed.ok) {
        const std::size_t take = step == 0 ? bytes.size() : std::min(step, bytes.size());
        framed.ok = reader.Feed(bytes.substr(0, take), framed.replies);
        bytes.remove_prefix(take);
    }
    return framed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t step = data[0] % 17; // 0: all at once
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const Framed whole = frame(bytes, 0);
    const Framed split = frame(bytes, step);
    check(whole.ok == split.ok);
    check(whole.replies.size() == split.replies.size());
    for (std::size_t i = 0; i < whole.replies.size(); ++i) {
        const FtpReply& reply = whole.replies[i];
        check(reply.code == split.replies[i].code && reply.text == split.replies[i].text);
        check(reply.code >= 0 && reply.code <= 999);
        check(reply.text.size() >= 5 && reply.text.size() <= FtpReplyReader::kMaxReply + 2);
        check(reply.text.ends_with("\r\n"));
        check(tarn::replyCodeOf(reply.text) == reply.code);
    }
    return 0;
}
