#pragma once

#include <chrono>
#include <cstdint>

namespace tarn {

// Milliseconds on a monotonic clock; only differences mean anything.
inline std::uint64_t tickCount() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace tarn
