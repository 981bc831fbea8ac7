#pragma once

#include <cstdint>
#include <string>

namespace tarn::ui {

// The progress text of a transfer: "%lu K of %lu K [%.2f %s/s]". seconds is
// the whole seconds since the transfer began; with none passed yet the rate
// is the bytes moved, labelled like any rate. A transfer resumed at
// startedAt moved only done - startedAt bytes in that time: the rate counts
// those, while the K figures say where in the file it is.
std::string transferText(std::uint64_t done, std::uint64_t total, std::int64_t seconds,
                         std::uint64_t startedAt = 0);

} // namespace tarn::ui
