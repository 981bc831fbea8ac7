#pragma once

// Error codes are errno values throughout; their texts come from the C library.

#include <cerrno>
#include <string>

namespace tarn {

inline int lastSystemError() {
    return errno;
}

// The system's message for an errno value, e.g. "No such file or directory".
std::string systemErrorText(int code);

} // namespace tarn
