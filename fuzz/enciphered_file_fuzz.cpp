// The enciphered container reader on arbitrary file bytes, and the writer and
// reader together on arbitrary text.

#include "config/EncipheredFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tarn;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

constexpr FileKey kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Whatever a file holds, the text read from it is no longer than it.
    const std::string read = decipherText(bytes, kProfileFileMagic, kKey);
    check(read.size() <= size);

    // Text written reads back whole, unless it holds a NUL, which the reader
    // takes for padding: then the length check makes it read as empty.
    const auto file = encipherText(bytes, kScheduleFileMagic, kKey);
    check(file.has_value());
    const std::string back = decipherText(*file, kScheduleFileMagic, kKey);
    if (std::find(bytes.begin(), bytes.end(), '\0') == bytes.end())
        check(back == bytes);
    else
        check(back.empty());
    check(decipherText(*file, kProfileFileMagic, kKey).empty());
    return 0;
}
