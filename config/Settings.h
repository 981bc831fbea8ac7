#pragma once

// Reading settings the way every reader does: integers with base detection,
// flags set when not 0, system keys from the system profile, and connection
// keys from the system profile or the connection's own profile as its
// "connect_use_system" says.

#include "config/Configuration.h"
#include "config/Keys.h"

#include <cstdint>
#include <string>

namespace tarn {

// The profile's own value of key, or the key's absent value.
std::string readSetting(const ServerConfiguration& profile, const SettingKey& key);

// A system key: the system profile's value, or the key's absent value.
std::string readSystemSetting(const Configuration& store, const SettingKey& key);

// A "connect." key for a connection made from profile: from the system
// profile when the profile's "connect_use_system" is set, else from the
// profile alone, with no fallback to the system profile.
std::string readConnectionSetting(const Configuration& store, const ServerConfiguration& profile,
                                  const SettingKey& key);

inline std::uint32_t settingInteger(const std::string& value) {
    return parseSettingInteger(value);
}
inline bool settingFlag(const std::string& value) {
    return parseSettingInteger(value) != 0;
}

} // namespace tarn
