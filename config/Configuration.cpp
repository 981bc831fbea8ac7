#include "config/Configuration.h"

#include "config/Keys.h"
#include "config/SafeFile.h"

#include <memory>
#include <system_error>

namespace tarn {
namespace {

constexpr std::string_view kProfileDirectoryName = "profiles";
constexpr std::string_view kProfileExtension = ".profile";
constexpr std::string_view kKeyFileNameForTests = "keys";
constexpr std::string_view kNewProfileName = "New profile";
constexpr std::string_view kNewProfileServer = "localhost";
constexpr std::string_view kAnonymousUser = "anonymous";
constexpr std::string_view kPlaceholderEmail = "guest@example.com";
constexpr std::string_view kTemporaryProfileName = "Temporary";
constexpr std::string_view kUniqueNameSuffix = "- new version";
constexpr std::string_view kBinaryMode = "1";
constexpr std::string_view kAsciiMode = "2";

// The transfer modes of a new system profile, by extension.
constexpr std::string_view kAsciiExtensions[] = {"asp", "bat", "txt", "c",   "cpp",  "cfm",
                                                 "cc",  "cgi", "css", "htm", "html", "h",
                                                 "mak", "php", "pl",  "me"};
constexpr std::string_view kBinaryExtensions[] = {"arj", "exe",  "com", "jpg", "gif",
                                                  "bmp", "jpeg", "zip", "dll", "sys"};

std::unique_ptr<Configuration>& instanceSlot() {
    static std::unique_ptr<Configuration> instance;
    return instance;
}

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           equalsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

Ref<ServerConfiguration> makeDefaultSystemProfile() {
    auto profile = makeRef<ServerConfiguration>();
    profile->Set(keys::kName.name, keys::kSystemProfileName);
    profile->Set(keys::kDefaultMode.name, kBinaryMode);
    for (auto ext : kAsciiExtensions)
        profile->Set(std::string(keys::kModePrefix) + std::string(ext), kAsciiMode);
    for (auto ext : kBinaryExtensions)
        profile->Set(std::string(keys::kModePrefix) + std::string(ext), kBinaryMode);
    return profile;
}

} // namespace

std::string profileFileName(std::string_view name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool encode = c == '%' || c == '/' || c == '\\' || c == '\0' || (i == 0 && c == '.');
        if (encode) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        }
    }
    out += kProfileExtension;
    return out;
}

Configuration::Configuration(std::filesystem::path baseDirectory, std::filesystem::path keyFile)
    : base_directory(std::move(baseDirectory)),
      profile_directory(base_directory / kProfileDirectoryName),
      keys_(loadOrCreateFileKeys(keyFile)) {
    LoadProfiles();
    LockGuard lock(*this);
    if (system_profile)
        return;
    system_profile = makeDefaultSystemProfile();
    profiles[std::string(keys::kSystemProfileName)] = system_profile;
    makeDirectories(profile_directory, false);
    WriteProfile(*system_profile);
}

Configuration::~Configuration() {
    LockGuard lock(*this);
    profiles.clear();
    system_profile.reset();
}

Configuration& Configuration::Instance() {
    auto& slot = instanceSlot();
    if (!slot) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        slot = std::make_unique<Configuration>(ec ? std::filesystem::path(".") : cwd,
                                               defaultKeyFilePath());
    }
    return *slot;
}

Configuration& Configuration::OpenInstance(const std::filesystem::path& baseDirectory,
                                           const std::filesystem::path& keyFile) {
    auto& slot = instanceSlot();
    slot.reset();
    slot = std::make_unique<Configuration>(baseDirectory, keyFile);
    return *slot;
}

Configuration& Configuration::ResetInstanceForTests(const std::filesystem::path& baseDirectory) {
    return OpenInstance(baseDirectory, baseDirectory / kKeyFileNameForTests);
}

void Configuration::LoadProfiles() {
    makeDirectories(profile_directory, false);
    std::error_code ec;
    std::filesystem::directory_iterator it(profile_directory, ec);
    if (ec)
        return;
    LockGuard lock(*this);
    for (const auto& entry : it) {
        std::error_code typeError;
        if (entry.is_directory(typeError))
            continue;
        const std::string fileName = entry.path().filename().string();
        if (!endsWithIgnoreCase(fileName, kProfileExtension))
            continue;
        const std::string text = ReadProfileFile(entry.path());
        if (text.empty())
            continue;
        auto profile = makeRef<ServerConfiguration>();
        profile->Parse(text);
        const std::string name = profile->Get(keys::kName.name, keys::kName.absent);
        if (equalsIgnoreCase(name, keys::kSystemProfileName)) {
            // Of several files naming the system profile, the last read wins.
            system_profile = profile;
            profiles[std::string(keys::kSystemProfileName)] = profile;
        } else {
            // Of several files with one name, the first read keeps it.
            profiles.try_emplace(name, profile);
        }
    }
}

Ref<ServerConfiguration> Configuration::GetProfile(std::string_view name,
                                                   bool fallbackToSystem) const {
    LockGuard lock(*this);
    auto it = profiles.find(name);
    if (it != profiles.end())
        return it->second;
    return fallbackToSystem ? system_profile : nullptr;
}

void Configuration::ListProfiles(std::vector<Ref<ServerConfiguration>>& out) const {
    LockGuard lock(*this);
    for (const auto& [name, profile] : profiles)
        out.push_back(profile);
}

bool Configuration::AddProfile(ServerConfiguration& profile) {
    const std::string name = profile.Get(keys::kName.name, keys::kName.absent);
    if (name.empty() || equalsIgnoreCase(name, keys::kSystemProfileName))
        return false;
    LockGuard lock(*this);
    if (profiles.contains(name))
        return false;
    profiles.emplace(name, share(&profile));
    if (!profile.temporary()) {
        makeDirectories(profile_directory, false);
        WriteProfile(profile);
    }
    return true;
}

void Configuration::SaveProfile(ServerConfiguration& profile) {
    if (profile.temporary())
        return;
    makeDirectories(profile_directory, false);
    WriteProfile(profile);
}

void Configuration::WriteProfile(const ServerConfiguration& profile) const {
    const std::string name = profile.Get(keys::kName.name, keys::kName.absent);
    const bool system = IsSystem(profile);
    // A connection profile renamed to the system's name would otherwise
    // overwrite the system profile's file, and one without a name would
    // land in a hidden file no one reads back.
    if (!system && (name.empty() || equalsIgnoreCase(name, keys::kSystemProfileName)))
        return;
    WriteProfileFile(ProfileFilePath(system ? keys::kSystemProfileName : std::string_view(name)),
                     profile.Serialize());
}

bool Configuration::RemoveProfile(ServerConfiguration& profile) {
    if (IsSystem(profile))
        return false;
    LockGuard lock(*this);
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (it->second.get() == &profile) {
            profiles.erase(it);
            return true;
        }
    }
    return false;
}

bool Configuration::DeleteProfile(std::string_view name) {
    if (equalsIgnoreCase(name, keys::kSystem))
        return false;
    LockGuard lock(*this);
    auto it = profiles.find(name);
    if (it == profiles.end())
        return false;
    profiles.erase(it);
    std::error_code ec;
    std::filesystem::remove(ProfileFilePath(name), ec);
    return true;
}

std::string Configuration::GetValue(std::string_view profileName, std::string_view key,
                                    std::string_view fallback) const {
    LockGuard lock(*this);
    Ref<ServerConfiguration> profile = GetProfile(profileName, false);
    if (!profile)
        profile = system_profile;
    if (profile->HasKeyMatching(key))
        return profile->Get(key, fallback);
    if (profile != system_profile)
        return system_profile->Get(key, fallback);
    return std::string(fallback);
}

bool Configuration::HasKey(std::string_view profileName, std::string_view pattern) const {
    LockGuard lock(*this);
    const Ref<ServerConfiguration> profile = GetProfile(profileName, false);
    return profile && profile->HasKeyMatching(pattern);
}

void Configuration::CopyKeys(std::string_view profileName, std::string_view pattern,
                             KeyMap& out) const {
    LockGuard lock(*this);
    if (const Ref<ServerConfiguration> profile = GetProfile(profileName, false))
        profile->CopyKeys(pattern, out);
}

bool Configuration::IsSystem(const ServerConfiguration& profile) const {
    // Set while the store is made and never changed afterwards.
    return system_profile.get() == &profile;
}

bool Configuration::WriteProfileFile(const std::filesystem::path& path,
                                     std::string_view text) const {
    return keys_ && writeEncipheredFile(path, text, kProfileFileMagic, keys_->profile);
}

std::string Configuration::ReadProfileFile(const std::filesystem::path& path) const {
    return keys_ ? readEncipheredFile(path, kProfileFileMagic, keys_->profile) : std::string();
}

std::filesystem::path Configuration::ProfileFilePath(std::string_view name) const {
    return profile_directory / profileFileName(name);
}

void Configuration::CopySystemDefaults(ServerConfiguration& profile) const {
    KeyMap defaults;
    {
        LockGuard lock(*this);
        system_profile->CopyKeys(keys::kModePattern, defaults);
        system_profile->CopyKeys(keys::kConnectPattern, defaults);
    }
    profile.Assign(defaults);
}

Ref<ServerConfiguration> Configuration::CreateNewProfile() const {
    auto profile = makeRef<ServerConfiguration>();
    profile->Set(keys::kName.name, kNewProfileName);
    profile->Set(keys::kServer.name, kNewProfileServer);
    profile->Set(keys::kPort.name, "21");
    profile->Set(keys::kUser.name, kAnonymousUser);
    profile->Set(keys::kPassword.name, kPlaceholderEmail);
    profile->Set(keys::kConnectPassive.name, "1");
    CopySystemDefaults(*profile);
    return profile;
}

Ref<ServerConfiguration>
Configuration::CreateTemporaryProfile(std::string_view host, int port, std::string_view user,
                                      std::string_view password, int connectType,
                                      std::string_view initialDirectory) const {
    auto profile = makeRef<ServerConfiguration>();
    profile->setTemporary(true);
    // Set field by field rather than parsed from a text form, so that a typed
    // value holding "=" or the record separator cannot add keys of its own.
    profile->Set(keys::kName.name, kTemporaryProfileName);
    profile->Set(keys::kServer.name, host);
    profile->Set(keys::kPort.name, std::to_string(port));
    profile->Set(keys::kUser.name, user);
    profile->Set(keys::kPassword.name, password);
    profile->Set(keys::kConnectType.name, std::to_string(connectType));
    if (!initialDirectory.empty())
        profile->Set(keys::kInitDir.name, initialDirectory);
    CopySystemDefaults(*profile);
    return profile;
}

void Configuration::MakeNameUnique(ServerConfiguration& profile) const {
    std::string name = profile.Get(keys::kName.name, keys::kName.absent);
    while (GetProfile(name, false))
        name += kUniqueNameSuffix;
    profile.Set(keys::kName.name, name);
}

} // namespace tarn
