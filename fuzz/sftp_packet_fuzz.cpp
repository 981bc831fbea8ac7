// Fuzzes the SFTP packet reader: framing, every reply decoder, request
// matching and the download pipeline, fed bytes as a server would send them.
// Needs no network: the layer's output goes nowhere.

#include "sftp/SftpLayer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace tarn::sftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    SftpLayer layer([](std::string) {});
    // The first byte picks the piece size, so packets also arrive split.
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Requests for the replies to meet: a download (ids 256 on) and some
    // single requests.
    Download download(layer, "handle", 0, PipelineSettings{4096, 4});
    (void)layer.sendRealpath(".");
    (void)layer.sendOpenDir("/");
    (void)layer.sendMkDir("/x");

    for (std::size_t at = 0; at < input.size(); at += piece) {
        layer.feed(input.substr(at, piece));
        Packet packet;
        for (;;) {
            const SftpLayer::Next next = layer.nextPacket(packet);
            if (next == SftpLayer::Next::Broken)
                return 0;
            if (next == SftpLayer::Next::None)
                break;
            (void)layer.takeVersion(packet);
            (void)layer.decodeStatus(packet);
            (void)layer.takeRealpath(packet);
            (void)layer.takeHandle(packet, true);
            std::vector<NameEntry> names;
            (void)layer.takeNames(packet, names);
            std::string bytes;
            (void)layer.takeData(packet, 4096, bytes);
            const auto request = layer.findRequest(packet);
            if (request && request->type == kRead) {
                (void)download.takeReply(*request, packet);
                bool end = false;
                while (download.takeNext(end) && !end) {
                }
                download.queueReads();
            }
        }
    }
    download.cleanup();
    return 0;
}
