#pragma once

#include <cstdint>
#include <string>

namespace tarn::ui {

// The progress text of a transfer: "%lu K of %lu K [%.2f %s/s]". seconds is
// the whole seconds since the transfer began; with none passed yet the rate
// is the bytes done, labelled like any rate.
std::string transferText(std::uint64_t done, std::uint64_t total, std::int64_t seconds);

} // namespace tarn::ui
