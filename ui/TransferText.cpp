#include "ui/TransferText.h"

#include <algorithm>
#include <cstdio>

namespace tarn::ui {
namespace {

unsigned long kilobytes(std::uint64_t bytes) {
    return bytes <= 1024 ? 1ul : static_cast<unsigned long>(bytes / 1024);
}

} // namespace

std::string transferText(std::uint64_t done, std::uint64_t total, std::int64_t seconds,
                         std::uint64_t startedAt) {
    const auto moved = static_cast<double>(done > startedAt ? done - startedAt : 0);
    // Within the first second the bytes moved are the rate of that second,
    // not a number of kilobytes a second.
    double rate = moved / 1024.0 / static_cast<double>(std::max<std::int64_t>(seconds, 1));
    const char* unit = "Kb";
    if (rate <= 1.0) {
        rate *= 1024.0;
        unit = "B";
    }
    char text[128];
    std::snprintf(text, sizeof text, "%lu K of %lu K [%.2f %s/s]", kilobytes(done),
                  kilobytes(total), rate, unit);
    return text;
}

} // namespace tarn::ui
