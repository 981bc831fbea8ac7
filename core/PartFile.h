#pragma once

// The temporary name a copy writes a file under until the whole file has
// arrived; only then does the file take its real name. The suffix is
// fixed, so that a watcher of an upload folder (and a later tree walk of
// this program) can tell a file still being written, or left by a broken
// copy, from a finished one.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

inline constexpr std::string_view kPartSuffix = ".tarn-part";
// The longest file name most file systems take (NAME_MAX).
inline constexpr std::size_t kMaxNameLength = 255;

inline std::string partName(std::string_view name) {
    std::string out(name);
    out += kPartSuffix;
    return out;
}

inline bool isPartName(std::string_view name) {
    return name.size() > kPartSuffix.size() && name.ends_with(kPartSuffix);
}

// The name a temporary name stands for; other names as they are.
inline std::string_view withoutPartSuffix(std::string_view name) {
    return isPartName(name) ? name.substr(0, name.size() - kPartSuffix.size()) : name;
}

} // namespace tarn
