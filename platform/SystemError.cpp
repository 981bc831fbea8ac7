#include "platform/SystemError.h"

#include <cstring>

namespace tarn {

std::string systemErrorText(int code) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static string instead of filling buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

} // namespace tarn
