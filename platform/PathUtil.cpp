/*
 * Splits a path at its slashes, keeps the components on a stack that ".." pops, and joins what is
 * left.
 */
#include "platform/PathUtil.h"

#include <vector>

namespace tarn {

std::string canonicalizePath(std::string_view path) {
    if (path.empty())
        return {};
    const bool absolute = path.front() == '/';
    const bool trailingSlash = path.size() > 1 && path.back() == '/';

    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // "a/../../b" gives "../b": the first ".." pops "a", the second finds nothing and is
            // kept. In "/../b" it is dropped, giving "/b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }

    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    // Components that cancel out, as in "a/..", leave the current directory.
    if (out.empty())
        return ".";
    if (trailingSlash && out.back() != '/')
        out += '/';
    return out;
}

} // namespace tarn
