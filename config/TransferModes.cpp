#include "config/TransferModes.h"

#include "config/Keys.h"
#include "config/Settings.h"
#include "core/PartFile.h"

namespace tarn {
namespace {

constexpr std::uint32_t kStoredBinary = 1;

TransferMode fromStored(const std::string& value) {
    return settingInteger(value) == kStoredBinary ? TransferMode::Binary : TransferMode::Text;
}

// The mode of a row in table, or of the table's default when the row is
// missing. The row is looked up by its exact key: a file without extension
// (row "mode.") or whose extension only begins a listed one (cp beside cpp)
// has no row and goes in the default mode.
TransferMode modeFromTable(const ServerConfiguration& table, const std::string& row) {
    const std::string value = table.Get(row, "");
    if (!value.empty())
        return fromStored(value);
    return fromStored(readSetting(table, keys::kDefaultMode));
}

} // namespace

TransferMode transferModeForFile(const Configuration& store, TransferMode chosen,
                                 const ServerConfiguration* profile, std::string_view fileName) {
    if (chosen == TransferMode::Binary || chosen == TransferMode::Text)
        return chosen;

    // A file written under its temporary name goes in the mode of its
    // real name.
    fileName = withoutPartSuffix(fileName);
    const auto dot = fileName.rfind('.');
    const std::string extension =
        dot == std::string_view::npos ? std::string() : std::string(fileName.substr(dot + 1));
    const std::string row = std::string(keys::kModePrefix) + extension;

    const std::string useSystem = profile ? readSetting(*profile, keys::kModeUseSystem)
                                          : std::string(keys::kModeUseSystem.absent);
    // Only the value 1 selects the system's table.
    if (settingInteger(useSystem) == 1 || !profile) {
        const Ref<ServerConfiguration> system = store.GetProfile(keys::kSystem, true);
        return modeFromTable(*system, row);
    }
    return modeFromTable(*profile, row);
}

TransferMode transferModeForFile(const CConnection& connection, std::string_view fileName) {
    const Ref<ServerConfiguration> profile = connection.profile();
    return transferModeForFile(Configuration::Instance(), connection.transferMode(), profile.get(),
                               fileName);
}

} // namespace tarn
