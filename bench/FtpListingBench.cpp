// Throughput of the FTP listing parser: one million generated UNIX listing
// lines, parsed line by line and built into a listing, in lines per second.

#include "core/FtpListingParser.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kLines = 1'000'000;

// A mix of what servers print: directories, files with and without a year,
// sizes beyond 4 GiB, links, names with blanks.
const std::string& listingText() {
    static const std::string text = [] {
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::string out;
        out.reserve(kLines * 72);
        char line[160];
        for (std::size_t i = 0; i < kLines; ++i) {
            const char* month = kMonths[i % 12];
            const unsigned day = 1 + i % 28;
            int n = 0;
            switch (i % 8) {
            case 0:
                n = std::snprintf(line, sizeof line,
                                  "drwxr-xr-x    2 user     group        4096 %s %2u 12:%02zu "
                                  "dir%zu\r\n",
                                  month, day, i % 60, i);
                break;
            case 1:
                n = std::snprintf(line, sizeof line,
                                  "lrwxrwxrwx    1 root     root           7 %s %2u  2019 "
                                  "link%zu -> target/%zu\r\n",
                                  month, day, i, i);
                break;
            case 2:
                n = std::snprintf(line, sizeof line,
                                  "-rw-r--r--    1 1001     1001     %llu %s %2u  2021 "
                                  "image %zu.iso\r\n",
                                  5'000'000'000ULL + i, month, day, i);
                break;
            default:
                n = std::snprintf(line, sizeof line,
                                  "-rw-r--r--    1 user     group    %8zu %s %2u %02zu:%02zu "
                                  "file%zu.txt\r\n",
                                  i * 37 % 10'000'000, month, day, i % 24, i % 60, i);
                break;
            }
            out.append(line, static_cast<std::size_t>(n));
        }
        return out;
    }();
    return text;
}

std::vector<std::string_view> listingLines() {
    std::vector<std::string_view> lines;
    lines.reserve(kLines);
    std::string_view text = listingText();
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    }
    return lines;
}

// The parser alone: one entry per line, no listing.
void ParseLines(benchmark::State& state) {
    const std::vector<std::string_view> lines = listingLines();
    const std::int64_t now = std::time(nullptr);
    for (auto _ : state) {
        tarn::FtpListingParser parser(now, tarn::systemUtcOffset);
        std::size_t parsed = 0;
        for (std::string_view line : lines) {
            tarn::FileDetails entry;
            parsed += parser.ParseLine(line, entry) ? 1 : 0;
            benchmark::DoNotOptimize(entry);
        }
        if (parsed != lines.size())
            state.SkipWithError("a generated line was rejected");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

// What the FTP connection does with the data of a LIST transfer: split the
// text into lines, parse them and build the numbered listing.
void BuildListing(benchmark::State& state) {
    const std::string& text = listingText();
    const tarn::ListingOptions options{"/pub", false, std::time(nullptr)};
    for (auto _ : state) {
        tarn::ListingResult built = tarn::parseFtpListing(text, options);
        const tarn::Listing& listing = built.listing;
        if (!built.ok() || listing.size() != kLines + 1)
            state.SkipWithError("the listing lost entries");
        benchmark::DoNotOptimize(listing);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}

} // namespace

BENCHMARK(ParseLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BuildListing)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
