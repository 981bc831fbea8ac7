#pragma once

#include "core/FtpListingParser.h"

#include <string>

namespace tarn {

class Configuration;

// The options for parsing a listing of current_directory now: the current
// time, the local time zone, the listing bounds, and the system profile's
// links_as_directories as it stands at this moment.
ListingOptions currentListingOptions(const Configuration& store, std::string current_directory);

} // namespace tarn
