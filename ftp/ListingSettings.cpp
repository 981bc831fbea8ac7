/*
 * Gathers what the listing parser needs besides the text itself, reading the setting and the clock
 * anew on each call.
 */
#include "ftp/ListingSettings.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "core/ServerConfiguration.h"

#include <ctime>
#include <utility>

namespace tarn {

ListingOptions currentListingOptions(const Configuration& store, std::string current_directory) {
    ListingOptions options;
    options.current_directory = std::move(current_directory);
    const std::string links = store.GetValue(keys::kSystem, keys::kLinksAsDirectories.name,
                                             keys::kLinksAsDirectories.absent);
    // The setting is stored as text; any integer other than 0 turns it on.
    options.links_as_directories = parseSettingInteger(links) != 0;
    options.now = static_cast<std::int64_t>(std::time(nullptr));
    return options;
}

} // namespace tarn
