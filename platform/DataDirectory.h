#pragma once

#include <filesystem>

namespace tarn {

// Where the program keeps its profiles, schedules and drop-zone file,
// whatever directory it was started in: $TARN_DATA_DIR when set, else
// $XDG_DATA_HOME/tarn, else ~/.local/share/tarn. The directory is created
// (readable by the user only) when missing; an empty path when no home
// directory is known or it cannot be made.
std::filesystem::path dataDirectory();

} // namespace tarn
