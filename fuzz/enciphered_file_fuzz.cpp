// The enciphered container reader on arbitrary file bytes, and the writer and
// reader together on arbitrary text.

#include "config/EncipheredFile.h"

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

    // Whatever a file holds, the text read from it is no longer than it, and
    // a file that reads is exactly the file the writer makes for that text
    // (no extra block, no other padding).
    const std::string read = decipherText(bytes, kProfileFileMagic, kKey);
    check(read.size() <= size);
    if (!read.empty())
        check(encipherText(read, kProfileFileMagic, kKey) == std::string(bytes));

    // Text written reads back whole, zero bytes included.
    const auto file = encipherText(bytes, kScheduleFileMagic, kKey);
    check(file.has_value());
    check(decipherText(*file, kScheduleFileMagic, kKey) == bytes);
    check(decipherText(*file, kProfileFileMagic, kKey).empty());
    return 0;
}
