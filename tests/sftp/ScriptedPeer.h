#pragma once

// The server side of an SFTP conversation as data: it reads the packets the
// layer sends and builds the replies a test scripts, byte for byte.

#include "sftp/SftpLayer.h"

#include <string>
#include <vector>

namespace tarn::test {

struct SentRequest {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string handle_or_path;
    std::uint64_t offset = 0;
    std::uint32_t length = 0; // READ: asked; WRITE: data size
};

class ScriptedPeer {
public:
    ScriptedPeer() : layer([this](std::string bytes) { framer.append(bytes); }) {}

    // The requests the layer sent since the last call.
    std::vector<SentRequest> sent() {
        std::vector<SentRequest> out;
        sftp::Packet p;
        while (framer.next(p) == sftp::PacketFramer::Result::Complete) {
            SentRequest r;
            r.type = p.type;
            sftp::PacketReader reader(p.payload);
            r.id = reader.u32().value_or(0);
            if (p.type != sftp::kInit)
                r.handle_or_path = std::string(reader.string().value_or(""));
            if (p.type == sftp::kRead) {
                r.offset = reader.u64().value_or(0);
                r.length = reader.u32().value_or(0);
            } else if (p.type == sftp::kWrite) {
                r.offset = reader.u64().value_or(0);
                r.length = static_cast<std::uint32_t>(reader.string().value_or("").size());
            }
            out.push_back(r);
        }
        return out;
    }

    static std::string status(std::uint32_t id, std::uint32_t code) {
        sftp::PacketWriter w(sftp::kStatus);
        w.u32(id).u32(code).string("server text").string("en");
        return w.finish();
    }
    static std::string data(std::uint32_t id, const std::string& bytes) {
        sftp::PacketWriter w(sftp::kData);
        w.u32(id).string(bytes);
        return w.finish();
    }
    static std::string handle(std::uint32_t id, const std::string& h) {
        sftp::PacketWriter w(sftp::kHandle);
        w.u32(id).string(h);
        return w.finish();
    }
    static std::string attrs(std::uint32_t id, std::uint64_t size) {
        sftp::Attributes a;
        a.flags = sftp::kAttrSize;
        a.size = size;
        sftp::PacketWriter w(sftp::kAttrs);
        w.u32(id).attributes(a);
        return w.finish();
    }
    static std::string version(std::uint32_t v) {
        sftp::PacketWriter w(sftp::kVersion);
        w.u32(v);
        return w.finish();
    }
    // A packet with an announced length and the given body bytes.
    static std::string raw(std::uint32_t length, const std::string& body) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(length >> shift));
        return out + body;
    }

    // Feeds bytes and takes the next packet.
    sftp::SftpLayer::Next deliver(const std::string& bytes, sftp::Packet& out) {
        layer.feed(bytes);
        return layer.nextPacket(out);
    }

    sftp::PacketFramer framer;
    sftp::SftpLayer layer;
};

} // namespace tarn::test
