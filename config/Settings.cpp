/*
 * Looks up setting text, handing each lookup the key's own absent value as the fallback.
 */
#include "config/Settings.h"

namespace tarn {

std::string readSetting(const ServerConfiguration& profile, const SettingKey& key) {
    return profile.Get(key.name, key.absent);
}

std::string readSystemSetting(const Configuration& store, const SettingKey& key) {
    return store.GetValue(keys::kSystem, key.name, key.absent);
}

std::string readConnectionSetting(const Configuration& store, const ServerConfiguration& profile,
                                  const SettingKey& key) {
    // The switch is read from the connection's own profile, so its absent value decides when it is
    // missing there.
    if (settingFlag(readSetting(profile, keys::kConnectUseSystem)))
        return store.GetValue(keys::kSystem, key.name, key.absent);
    return readSetting(profile, key);
}

} // namespace tarn
