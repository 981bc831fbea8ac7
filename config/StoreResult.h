#pragma once

#include <string>

namespace tarn {

// The outcome of a change a store writes to disk: on failure, the reason in
// words a front end can show as they are.
struct [[nodiscard]] StoreResult {
    bool ok = true;
    std::string error;

    explicit operator bool() const { return ok; }
    static StoreResult success() { return {}; }
    static StoreResult failure(std::string text) { return {false, std::move(text)}; }
};

} // namespace tarn
