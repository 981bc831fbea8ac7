// The drop-zone stream reader on arbitrary bytes, as it comes out of its
// container: what reads must write back to exactly the same bytes.

#include "config/DropZones.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto zones = parseDropZones(bytes);
    if (zones && serializeDropZones(*zones) != bytes)
        std::abort();
    return 0;
}
