#pragma once

#include <string>
#include <string_view>

namespace tarn {

// Lexical canonical form of a "/" path: "." components and empty components
// are dropped and ".." removes the component before it; ".." at the root stays
// at the root. An absolute path stays absolute, a relative one relative (with
// leading ".." kept), and a trailing "/" is kept. Nothing is looked up on disk.
std::string canonicalizePath(std::string_view path);

} // namespace tarn
