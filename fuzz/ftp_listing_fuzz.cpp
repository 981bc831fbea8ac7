// The FTP listing parser on arbitrary LIST or MLSD data, line by line and as
// a whole listing. The first byte picks the options; the rest is the data.

#include "core/FtpListingParser.h"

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

// 2024-06-15 12:00 UTC, so dates without a year are guessed the same way on
// every run.
constexpr std::int64_t kNow = 1718452800;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    ListingOptions options;
    options.current_directory = (flags & 1) ? "/" : "/pub/dir";
    options.links_as_directories = (flags & 2) != 0;
    options.now = kNow;
    // A fixed zone keeps runs repeatable; the second one changes its offset
    // at a fixed instant, as summer time does.
    options.utc_offset =
        (flags & 4) ? [](std::int64_t t) -> std::int64_t { return t < kNow ? 3600 : 7200; }
                    : [](std::int64_t) -> std::int64_t { return 0; };
    // Small bounds, so that the refusal path is reached too.
    if (flags & 8) {
        options.max_entries = 16;
        options.max_memory = 4096;
    }

    // MLSD facts instead of the LIST layouts.
    if (flags & 16)
        options.form = ListingForm::Mlsd;

    const ListingResult built = parseFtpListing(text, options);
    check(built.left_out == 0 || !built.first_left_out.empty());
    if (!built.ok()) {
        check(built.listing.empty());
        return 0;
    }
    const Listing& listing = built.listing;
    bool parentSeen = false;
    for (const auto& [index, entry] : listing) {
        check(entry.index == index);
        if (index == kParentIndex) {
            check(entry.name == ".." && !parentSeen);
            parentSeen = true;
        } else {
            check(isListableName(entry.name));
            check(isDirectoryIndex(index) == entry.is_directory);
        }
        check(entry.size >= 0);
        (void)entry.displayName();
        (void)entry.dateText();
    }
    // Any directory but "/" has its "..", sent or added.
    check(parentSeen || options.current_directory == "/");

    // Each line on its own, as the connection's line parser sees it.
    FtpListingParser parser(options.now, options.utc_offset);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        FileDetails entry;
        (void)parser.ParseLine(text.substr(start, end - start), entry);
        FileDetails facts;
        if (parseMlsdLine(text.substr(start, end - start), facts))
            check(facts.size >= 0 && (facts.attributes.empty() || facts.attributes.size() == 10));
        start = end + 1;
    }
    return 0;
}
