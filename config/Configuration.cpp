/*
 * Keeps the named connection profiles and the system profile in memory and stores each
 * non-temporary one as an enciphered file in the profile directory. The constructor obtains the
 * keys first, then loads the files, and falls back to built-in system defaults if no system
 * profile was read. Lookups go to the in-memory map, with the system profile as fallback where a
 * caller asks for it. Saves pass through WriteProfile, which uses a lock file between processes
 * and merges with what another process has written. The store's own lock guards the maps between
 * threads, and on_disk remembers the entries last read or written, as the base of that merge.
 */
#include "config/Configuration.h"

#include "config/Keyring.h"
#include "config/Keys.h"
#include "config/SafeFile.h"
#include "platform/SystemError.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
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
constexpr std::string_view kTemporaryProfileName = "Temporary";
constexpr std::string_view kUniqueNameSuffix = "- new version";
constexpr std::string_view kBinaryMode = "1";
constexpr std::string_view kAsciiMode = "2";
// Taken by every process that writes into the profile directory; a hidden
// name no "*.profile" scan picks up.
constexpr std::string_view kLockFileName = ".lock";
// How long a save waits for another process to finish writing.
constexpr std::chrono::milliseconds kLockTimeout{5000};
// Goes after the full file name, so a file set aside no longer ends in the profile extension and
// LoadProfiles passes over it.
constexpr std::string_view kDamagedSuffix = ".damaged-";

// The transfer modes of a new system profile, by extension.
constexpr std::string_view kAsciiExtensions[] = {"asp", "bat", "txt", "c",   "cpp",  "cfm",
                                                 "cc",  "cgi", "css", "htm", "html", "h",
                                                 "mak", "php", "pl",  "me"};
constexpr std::string_view kBinaryExtensions[] = {"arj", "exe",  "com", "jpg", "gif",
                                                  "bmp", "jpeg", "zip", "dll", "sys"};

// A function-local static, so the slot is made on first use and does not depend on the
// initialisation order of other globals. It owns the store, and replacing its content ends every
// reference handed out before.
std::unique_ptr<Configuration>& instanceSlot() {
    static std::unique_ptr<Configuration> instance;
    return instance;
}

// The size is compared first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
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
    // These repeat the default mode set above as entries of their own, so a later change of the
    // default leaves the values stored for these extensions as they are.
    for (auto ext : kBinaryExtensions)
        profile->Set(std::string(keys::kModePrefix) + std::string(ext), kBinaryMode);
    return profile;
}

std::string inQuotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Runs the text through a throwaway profile, so that a file read again during a save is split by
// the same Parse as in LoadProfiles and the key maps can be compared.
KeyMap parseEntries(std::string_view text) {
    auto profile = makeRef<ServerConfiguration>();
    profile->Parse(text);
    return profile->Entries();
}

// Three-way merge of a save: the file as it is now (disk), as this process
// last saw it (base) and as this process wants it (mine). Keys this process
// set or removed win; every other key keeps the file's value.
KeyMap mergeEntries(const KeyMap& disk, const KeyMap& base, const KeyMap& mine) {
    // For example, with base a=1 b=2, mine a=1 b=3 and disk a=5 b=2 c=7, the result is a=5 b=3
    // c=7: b was changed here, while a and c were changed only in the file.
    KeyMap merged = disk;
    for (const auto& [key, value] : mine) {
        const auto was = base.find(key);
        // A value equal to the base was not touched by this process, so the file's value stands,
        // even if another process has changed or removed the key there.
        if (was == base.end() || was->second != value)
            merged.insert_or_assign(key, value);
    }
    // Only a key this process once saw can count as removed by it. A key that is on disk but in
    // neither base nor mine was added by another process and stays.
    for (const auto& [key, value] : base)
        if (!mine.contains(key))
            merged.erase(key);
    return merged;
}

// Makes the profile hold exactly the entries.
void replaceEntries(ServerConfiguration& profile, const KeyMap& entries) {
    for (const auto& [key, value] : profile.Entries()) {
        if (!entries.contains(key)) {
            // RemoveKeys takes a pattern, so the key is escaped and anchored at both ends.
            // Otherwise removing "a.b" would also take "axb", and removing "mode" would also take
            // longer keys that contain it.
            const QString escaped =
                QRegularExpression::escape(QString::fromUtf8(key.data(), qsizetype(key.size())));
            profile.RemoveKeys(("^" + escaped + "$").toStdString());
        }
    }
    profile.Assign(entries);
}

} // namespace

// Returns an empty string if the entries can be written as key=value records, or else a sentence
// for the user about the first entry that cannot. A "=" is refused in a key only; in a value it is
// allowed. Callers append what was not done, such as "was not saved".
std::string textFormProblem(const KeyMap& entries) {
    for (const auto& [key, value] : entries) {
        if (key.empty())
            return "A setting has no name.";
        // The length is given explicitly because the set itself holds a NUL, at which a view made
        // from the bare literal would end.
        if (key.find_first_of(std::string_view("=\x0B\0", 3)) != std::string::npos)
            return "The setting name " + inQuotes(key) +
                   " holds \"=\", a vertical tab or a NUL byte, which a profile file cannot keep.";
        if (value.find_first_of(std::string_view("\x0B\0", 2)) != std::string::npos)
            return "The value of " + inQuotes(key) +
                   " holds a vertical tab or a NUL byte, which a profile file cannot keep.";
    }
    return {};
}

// Turns a profile name into a single file name inside the profile directory. Separators become
// percent codes, so "My/Site" gives "my%2Fsite.profile" and cannot lead into another directory.
// The percent sign is encoded too, which keeps a name that literally holds "%2F" apart from one
// with a slash. A leading dot becomes "%2E", so no profile file is hidden. ASCII capitals are
// lowered, and bytes above 127 pass unchanged.
std::string profileFileName(std::string_view name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool encode = c == '%' || c == '/' || c == '\\' || c == '\0' || (i == 0 && c == '.');
        if (encode) {
            out += '%';
            // The high half of the byte comes first: "/" is 0x2F, which gives digits 2 and F.
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        }
    }
    out += kProfileExtension;
    return out;
}

// Members are initialised in the order the class declares them, so base_directory must be declared
// before profile_directory, and keys_ before key_file_, which moves the path that
// loadOrCreateFileKeys reads.
Configuration::Configuration(std::filesystem::path baseDirectory, std::filesystem::path keyFile,
                             ProfileKeyring keyring)
    : base_directory(std::move(baseDirectory)),
      profile_directory(base_directory / kProfileDirectoryName),
      keys_(loadOrCreateFileKeys(keyFile)), key_file_(std::move(keyFile)) {
    if (!keys_) {
        Warn("The key file " + key_file_.string() +
             " cannot be used, so no profile is read or saved.");
    } else if (keys_->profileInKeyring) {
        // If the profile key lives in the keyring, it must be fetched before any profile can be
        // read. A failure does not stop construction: it is kept as a text that Warn reports now
        // and WriteProfile repeats with each refused save.
        if (keyring == ProfileKeyring::Open) {
            const KeyringRead read = readProfileKeyFromKeyring(key_file_);
            if (read.key)
                keys_->profile = *read.key;
            else
                profile_key_problem_ = keyringProblemText(read.error);
        } else {
            profile_key_problem_ = "The profile key is kept in the desktop's keyring, which is "
                                   "not opened here: the default system settings are used.";
        }
        if (!profile_key_problem_.empty())
            Warn(profile_key_problem_);
    }
    // Has to be settled before LoadProfiles, because ReadProfileFile returns nothing without it
    // and every profile would be skipped.
    profile_key_ready_ = keys_ && profile_key_problem_.empty();
    LoadProfiles();
    LockGuard lock(*this);
    if (system_profile)
        return;
    // The defaults are put in place even without a usable key, since GetValue and
    // CopySystemDefaults dereference system_profile unchecked. Only the steps that touch files are
    // left out in that case, so an existing system file that merely cannot be deciphered now stays
    // where it is.
    system_profile = makeDefaultSystemProfile();
    profiles[std::string(keys::kSystemProfileName)] = system_profile;
    if (!profile_key_ready_)
        return;
    makeDirectories(profile_directory, false);
    KeepDamagedSystemFile();
    if (const auto written = WriteProfile(*system_profile); !written)
        Warn(written.error);
}

void Configuration::KeepDamagedSystemFile() {
    const auto path = ProfileFilePath(keys::kSystemProfileName);
    std::error_code ec;
    // The link itself is examined rather than its target, so a dangling symbolic link also counts
    // as found. With nothing there, this is simply a first start.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        return;
    // Found but not read: damaged, written under other keys, or no regular
    // file. It may hold settings the user wants back, so it is never
    // overwritten; the defaults go into a new file beside it.
    const std::string stamp =
        QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString();
    auto aside = path;
    aside += std::string(kDamagedSuffix) + stamp;
    // rename replaces an existing target without asking, so a free name is sought first: the bare
    // time stamp, then the stamp with "-1", "-2" and so on when several files are set aside within
    // one second.
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
        aside = path;
        aside += std::string(kDamagedSuffix) + stamp + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        Warn("The system settings file " + path.string() +
             " could not be read (it is damaged or was written with other keys). It was kept as " +
             aside.string() + ", and the default settings are used.");
    } else {
        Warn("The system settings file " + path.string() + " could not be read, nor kept aside (" +
             systemErrorText(errno) + "). The default settings are used.");
    }
}

// Prints at once and also keeps the text, so that a caller can fetch it later through Warnings().
// It takes the store's lock itself.
void Configuration::Warn(std::string text) {
    std::fprintf(stderr, "tarn: %s\n", text.c_str());
    LockGuard lock(*this);
    warnings.push_back(std::move(text));
}

std::vector<std::string> Configuration::Warnings() const {
    LockGuard lock(*this);
    return warnings;
}

// Changes only the flag held in memory. Nothing is written here, and whether profiles can be read
// or saved by this store stays as the constructor determined it.
void Configuration::SetProfileKeyInKeyring(bool inKeyring) {
    if (keys_)
        keys_->profileInKeyring = inKeyring;
}

// on_disk is keyed by bare profile pointers, so it is emptied before the references that keep
// those profiles alive are dropped.
Configuration::~Configuration() {
    LockGuard lock(*this);
    on_disk.clear();
    profiles.clear();
    system_profile.reset();
}

// Opens the store in the current directory on first use, unless OpenInstance has filled the slot
// already. If the current directory cannot be determined, "." is used.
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
                                           const std::filesystem::path& keyFile,
                                           ProfileKeyring keyring) {
    auto& slot = instanceSlot();
    // The old store is destroyed before the new one is built, so the two do not exist side by
    // side. References from earlier calls to Instance() are invalid from here on.
    slot.reset();
    slot = std::make_unique<Configuration>(baseDirectory, keyFile, keyring);
    return *slot;
}

Configuration& Configuration::ResetInstanceForTests(const std::filesystem::path& baseDirectory) {
    return OpenInstance(baseDirectory, baseDirectory / kKeyFileNameForTests);
}

// Files a profile under the name stored inside it, not under its file name. Files that yield no
// text are passed over, which covers those that cannot be deciphered, and a directory that cannot
// be opened leaves the store empty.
void Configuration::LoadProfiles() {
    makeDirectories(profile_directory, false);
    std::error_code ec;
    std::filesystem::directory_iterator it(profile_directory, ec);
    if (ec)
        return;
    LockGuard lock(*this);
    for (const auto& entry : it) {
        // Directories, FIFOs and devices are skipped unread.
        std::error_code typeError;
        if (!entry.is_regular_file(typeError))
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
            if (system_profile)
                on_disk.erase(system_profile.get());
            system_profile = profile;
            profiles[std::string(keys::kSystemProfileName)] = profile;
        } else if (!profiles.try_emplace(name, profile).second) {
            continue; // of several files with one name, the first read keeps it
        }
        // The entries as read become the base for the merge at the next save. A profile without
        // this record is written without merging.
        on_disk[profile.get()] = OnDisk{entry.path(), profile->Entries()};
    }
}

// Returns a counted reference, so the profile outlives its removal from the store for as long as
// the caller holds it. The result is null for an unknown name without fallback.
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

// Files a new profile under its name and writes it. A temporary profile is filed in memory only.
// If writing fails, the filing is undone, so that a refused profile does not stay listed.
StoreResult Configuration::AddProfile(ServerConfiguration& profile) {
    const std::string name = profile.Get(keys::kName.name, keys::kName.absent);
    if (name.empty())
        return StoreResult::failure("A profile needs a name.");
    if (equalsIgnoreCase(name, keys::kSystemProfileName))
        return StoreResult::failure("The name " + inQuotes(name) +
                                    " is kept for the system settings.");
    if (std::string problem = textFormProblem(profile.Entries()); !problem.empty())
        return StoreResult::failure(problem + " The profile " + inQuotes(name) + " was not added.");
    {
        LockGuard lock(*this);
        if (profiles.contains(name))
            return StoreResult::failure("A profile named " + inQuotes(name) + " already exists.");
        // Filed before it is written, for two reasons: the name is taken while the lock is
        // released, and WriteProfile records the on_disk base only for a profile it finds in the
        // map.
        profiles.emplace(name, share(&profile));
    }
    if (profile.temporary())
        return StoreResult::success();
    // Written without the store's lock, which is never held while waiting
    // for another process's file lock.
    auto written = WriteProfile(profile);
    if (!written) {
        LockGuard lock(*this);
        on_disk.erase(&profile);
        // The lock was released during the write, so the name may by now be gone or belong to
        // another profile. Only this profile's own entry is taken back.
        if (const auto it = profiles.find(name);
            it != profiles.end() && it->second.get() == &profile)
            profiles.erase(it);
    }
    return written;
}

// Saves a profile under the name it holds now. If it was renamed to a name filed for a different
// profile, the save is refused, as it would overwrite that profile's file.
StoreResult Configuration::SaveProfile(ServerConfiguration& profile) {
    if (profile.temporary())
        return StoreResult::success();
    const std::string name = profile.Get(keys::kName.name, keys::kName.absent);
    {
        LockGuard lock(*this);
        const auto filed = profiles.find(name);
        if (filed != profiles.end() && filed->second.get() != &profile && !IsSystem(profile))
            return StoreResult::failure("A profile named " + inQuotes(name) +
                                        " already exists; the profile was not saved.");
    }
    return WriteProfile(profile);
}

// Does the work for AddProfile, SaveProfile and the constructor: check the name, key and text
// form, take the directory's file lock, merge with the file, write it, then bring memory and
// on_disk in line with what was written. Every refusal returns before the file is touched.
StoreResult Configuration::WriteProfile(ServerConfiguration& profile) {
    const std::string name = profile.Get(keys::kName.name, keys::kName.absent);
    const bool system = IsSystem(profile);
    // A connection profile renamed to the system's name would otherwise
    // overwrite the system profile's file, and one without a name would
    // land in a hidden file no one reads back.
    if (!system && name.empty())
        return StoreResult::failure("A profile needs a name.");
    if (!system && equalsIgnoreCase(name, keys::kSystemProfileName))
        return StoreResult::failure("The name " + inQuotes(name) +
                                    " is kept for the system settings.");
    if (!profile_key_ready_)
        return StoreResult::failure((profile_key_problem_.empty()
                                         ? std::string("The key file cannot be used")
                                         : profile_key_problem_) +
                                    " The profile " + inQuotes(name) + " was not saved.");
    const KeyMap mine = profile.Entries();
    if (std::string problem = textFormProblem(mine); !problem.empty())
        return StoreResult::failure(problem + " The profile " + inQuotes(name) + " was not saved.");

    const auto path = ProfileFilePath(system ? keys::kSystemProfileName : std::string_view(name));
    // The error number is passed as an argument so that errno is read at the point of failure,
    // before building the message can change it.
    const auto fail = [&](int error) {
        return StoreResult::failure("The profile " + inQuotes(name) + " could not be saved to " +
                                    path.string() + ": " + systemErrorText(error) + ".");
    };
    if (!makeDirectories(profile_directory, false))
        return fail(errno);
    // Held until the function returns, so that reading the file again, merging and writing count
    // as one step for other processes that use the same lock.
    const auto fileLock = FileLock::acquire(profile_directory / kLockFileName, kLockTimeout);
    if (!fileLock)
        return fail(errno);

    std::optional<KeyMap> base;
    {
        LockGuard lock(*this);
        // The base is valid only for the same file. After a rename the path differs, no base is
        // found, and the new file receives this profile's entries as they are.
        if (const auto it = on_disk.find(&profile); it != on_disk.end() && it->second.file == path)
            base = it->second.entries;
    }
    KeyMap entries = mine;
    if (base) {
        // Read again under the lock: another process may have saved since.
        const std::string current = ReadProfileFile(path);
        // An empty text means the file is gone or unreadable. Merging with that would drop every
        // key not changed here, so this process's entries are written in full.
        if (!current.empty())
            entries = mergeEntries(parseEntries(current), *base, mine);
    }
    std::string text;
    for (const auto& [key, value] : entries)
        text += key + "=" + value + kRecordSeparator;
    if (!WriteProfileFile(path, text))
        return fail(errno);
    // The merge may have brought in another process's changes. They are taken into the live
    // profile as well, or the next save would see them as removed here and erase them from the
    // file.
    if (entries != mine)
        replaceEntries(profile, entries);

    LockGuard lock(*this);
    // Looked up by identity, not by name, since the profile may have been renamed or removed
    // meanwhile. An unfiled one must leave no record: on_disk does not keep it alive, and a later
    // profile at the same address would inherit its base.
    const auto filed = std::find_if(profiles.begin(), profiles.end(),
                                    [&](const auto& e) { return e.second.get() == &profile; });
    if (filed != profiles.end())
        on_disk[&profile] = OnDisk{path, std::move(entries)};
    return StoreResult::success();
}

// Takes the profile out of memory only and leaves its file, so it is loaded again at the next
// start. DeleteProfile removes the file too. The search goes by identity because the name may have
// changed since it was filed.
bool Configuration::RemoveProfile(ServerConfiguration& profile) {
    if (IsSystem(profile))
        return false;
    LockGuard lock(*this);
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (it->second.get() == &profile) {
            on_disk.erase(&profile);
            profiles.erase(it);
            return true;
        }
    }
    return false;
}

bool Configuration::DeleteProfile(std::string_view name) {
    if (equalsIgnoreCase(name, keys::kSystem))
        return false;
    {
        LockGuard lock(*this);
        if (!profiles.contains(name))
            return false;
    }
    // Another process may be saving this very file: it goes under the
    // profile directory's lock, which is never waited for under the
    // store's lock.
    if (!makeDirectories(profile_directory, false))
        return false;
    const auto fileLock = FileLock::acquire(profile_directory / kLockFileName, kLockTimeout);
    if (!fileLock)
        return false;
    LockGuard lock(*this);
    // Looked up again because another thread may have removed the profile while this one waited
    // for the file lock.
    auto it = profiles.find(name);
    if (it == profiles.end())
        return false;
    std::error_code ec;
    std::filesystem::remove(ProfileFilePath(name), ec);
    // A file that is already missing sets no error, so the profile is still dropped from memory.
    // On a real error both the file and the profile stay.
    if (ec)
        return false;
    on_disk.erase(it->second.get());
    profiles.erase(it);
    return true;
}

// Looks in the named profile, then in the system profile, and returns the fallback last. An
// unknown profile name is answered from the system profile.
std::string Configuration::GetValue(std::string_view profileName, std::string_view key,
                                    std::string_view fallback) const {
    LockGuard lock(*this);
    // GetProfile takes the store's lock again while it is held here, so the lock must allow the
    // same thread to enter twice.
    Ref<ServerConfiguration> profile = GetProfile(profileName, false);
    if (!profile)
        profile = system_profile;
    if (profile->HasKeyMatching(key))
        return profile->Get(key, fallback);
    if (profile != system_profile)
        return system_profile->Get(key, fallback);
    return std::string(fallback);
}

// Unlike GetValue, this does not consult the system profile: an unknown profile gives false.
bool Configuration::HasKey(std::string_view profileName, std::string_view pattern) const {
    LockGuard lock(*this);
    const Ref<ServerConfiguration> profile = GetProfile(profileName, false);
    return profile && profile->HasKeyMatching(pattern);
}

void Configuration::CopyKeys(std::string_view profileName, std::string_view pattern,
                             KeyMap& out) const {
    LockGuard lock(*this);
    // An unknown profile leaves out as it was, so the caller cannot tell it from a profile without
    // matching keys.
    if (const Ref<ServerConfiguration> profile = GetProfile(profileName, false))
        profile->CopyKeys(pattern, out);
}

bool Configuration::IsSystem(const ServerConfiguration& profile) const {
    // Set while the store is made and never changed afterwards.
    return system_profile.get() == &profile;
}

bool Configuration::WriteProfileFile(const std::filesystem::path& path,
                                     std::string_view text) const {
    return profile_key_ready_ && writeEncipheredFile(path, text, kProfileFileMagic, keys_->profile);
}

std::string Configuration::ReadProfileFile(const std::filesystem::path& path) const {
    return profile_key_ready_ ? readEncipheredFile(path, kProfileFileMagic, keys_->profile)
                              : std::string();
}

std::filesystem::path Configuration::ProfileFilePath(std::string_view name) const {
    return profile_directory / profileFileName(name);
}

void Configuration::CopySystemDefaults(ServerConfiguration& profile) const {
    // The keys are gathered in a local map under the lock and assigned after it is released, so
    // the store is not locked while the target profile changes.
    KeyMap defaults;
    {
        LockGuard lock(*this);
        system_profile->CopyKeys(keys::kModePattern, defaults);
        system_profile->CopyKeys(keys::kConnectPattern, defaults);
    }
    profile.Assign(defaults);
}

// The profile is only built here. It is neither filed nor written until it is passed to
// AddProfile.
Ref<ServerConfiguration> Configuration::CreateNewProfile() const {
    auto profile = makeRef<ServerConfiguration>();
    profile->Set(keys::kName.name, kNewProfileName);
    profile->Set(keys::kServer.name, kNewProfileServer);
    profile->Set(keys::kPort.name, "21");
    profile->Set(keys::kUser.name, kAnonymousUser);
    profile->Set(keys::kPassword.name, kAnonymousEmail);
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

// Appends the suffix until no filed profile has the name: "Site" becomes "Site- new version", and
// if that is taken too, the suffix is added once more. The name is not reserved, so AddProfile can
// still refuse it if another thread files it first. A profile that is already filed finds itself
// and is renamed.
void Configuration::MakeNameUnique(ServerConfiguration& profile) const {
    std::string name = profile.Get(keys::kName.name, keys::kName.absent);
    while (GetProfile(name, false))
        name += kUniqueNameSuffix;
    profile.Set(keys::kName.name, name);
}

} // namespace tarn
