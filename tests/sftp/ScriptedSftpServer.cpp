// An SFTP server for tests, run by sshd as the "sftp" subsystem: requests
// come on standard input, replies go to standard output. It serves
// directory listings a real server gives only when something goes wrong,
// chosen by the path listed:
//   /fails  the second READDIR fails with "permission denied";
//   /huge   READDIR never ends, each reply carrying 4 MiB of names;
//   /odd    one reply with a good entry, one whose long name does not read
//           and one whose name is no single path component.
// Any other request is answered "operation unsupported".

#include "sftp/SftpPacket.h"

#include <cerrno>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarn::sftp;

namespace {

bool writeAll(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::string status(std::uint32_t id, std::uint32_t code) {
    return PacketWriter(kStatus).u32(id).u32(code).string("scripted").string("en").finish();
}

struct Name {
    std::string name;
    std::string long_name;
};

std::string names(std::uint32_t id, const std::vector<Name>& list) {
    PacketWriter w(kName);
    w.u32(id).u32(static_cast<std::uint32_t>(list.size()));
    for (const Name& n : list)
        w.string(n.name).string(n.long_name).attributes({});
    return w.finish();
}

std::string fileLine(const std::string& name) {
    return "-rw-r--r--    1 tarn     tarn            5 Jan  1  2020 " + name;
}

} // namespace

int main() {
    PacketFramer framer;
    std::map<std::string, int> reads; // READDIRs per open directory
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        framer.append({buffer, static_cast<std::size_t>(got)});
        Packet p;
        while (framer.next(p) == PacketFramer::Result::Complete) {
            PacketReader r(p.payload);
            const std::uint32_t id = r.u32().value_or(0);
            std::string reply;
            if (p.type == kInit) {
                reply = PacketWriter(kVersion).u32(3).finish();
            } else if (p.type == kRealPath) {
                reply = names(id, {{"/", "/"}});
            } else if (p.type == kOpenDir) {
                const std::string path(r.string().value_or(""));
                reads[path] = 0;
                reply = PacketWriter(kHandle).u32(id).string(path).finish();
            } else if (p.type == kReadDir) {
                const std::string path(r.string().value_or(""));
                const int n = ++reads[path];
                if (path == "/fails") {
                    reply = n == 1 ? names(id, {{"a.txt", fileLine("a.txt")}}) : status(id, 3);
                } else if (path == "/huge") {
                    std::vector<Name> many(64, Name{"x", std::string(65536, 'x')});
                    reply = names(id, many);
                } else if (path == "/odd" && n == 1) {
                    reply = names(id, {{"a.txt", fileLine("a.txt")},
                                       {"garbage", "garbage that reads as no entry"},
                                       {"b\\c", fileLine("b\\c")}});
                } else {
                    reply = status(id, 1);
                }
            } else if (p.type == kClose) {
                reply = status(id, 0);
            } else {
                reply = status(id, 8);
            }
            if (!writeAll(reply))
                return 1;
        }
    }
}
