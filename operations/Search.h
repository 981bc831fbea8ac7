#pragma once

// The search operation: walks a directory tree on the source connection,
// tests every name against a regular expression (case-insensitive,
// extended syntax, a dot matching any character, anywhere in the name) and
// appends one line per match to a result file, then a summary line.

#include "operations/Engine.h"

#include <cstdint>
#include <string>

namespace tarn::engine {

// The keys of a search record's three entries, whose names hold the
// expression, the start directory and the result file's path (empty: no
// file).
inline constexpr std::uint32_t kSearchExpressionKey = 0;
inline constexpr std::uint32_t kSearchDirectoryKey = 1;
inline constexpr std::uint32_t kSearchResultKey = 2;
// A searchDepth of 0 means no limit.
inline constexpr int kUnlimitedSearchDepth = 2147483647;

// "DIR NAME      SIZE        DATE\n": the size is "<DIR>" for a directory,
// the date the local asctime text. directory ends with "/".
std::string searchMatchLine(const std::string& directory, const FileDetails& entry);
std::string searchSummaryLine(const std::string& expression, std::uint32_t files,
                              std::uint32_t directories, std::int64_t seconds);

// The search step of the worker on the record's source connection. True
// when the start directory was listed and the summary written (when there
// is a result file). Links to directories are tested but not entered, so a
// link loop ends; kMaxTreeDepth bounds a tree a server makes up.
bool search(OperationRun& run, CConnection& connection, bool borrowed);

} // namespace tarn::engine
