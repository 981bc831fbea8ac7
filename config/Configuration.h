#pragma once

// The profile store: one per process. It files every profile by name (the
// system profile under "SYSTEM"), reads them from "profiles/" under the
// directory the program was started in, writes them back when they are added
// or saved, and answers settings with fallback to the system profile.
//
// Lock order: the store's lock before a profile's lock; a profile never takes
// the store's lock.

#include "config/FileKeys.h"
#include "config/StoreResult.h"
#include "core/Lockable.h"
#include "core/ServerConfiguration.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// The e-mail address an anonymous login gives as its password until the
// user gives another.
inline constexpr std::string_view kAnonymousEmail = "guest@example.com";

// Whether a store reads a profile key kept in the desktop's keyring. Only
// the desktop application does (BLOCKING: at start-up, before its event
// loop); the command-line client and the scheduler never ask the keyring,
// and then read no profile file while the key is there.
enum class ProfileKeyring { Leave, Open };

class Configuration : public CLockable {
public:
    // A store rooted in baseDirectory ("profiles/" below it) using the keys
    // in keyFile, loaded at once; the system profile is made and written
    // when no file holds it. Without the profile key no file is read,
    // written or moved aside.
    Configuration(std::filesystem::path baseDirectory, std::filesystem::path keyFile,
                  ProfileKeyring keyring = ProfileKeyring::Leave);
    ~Configuration() override;

    // The process's store, made on first call from the working directory and
    // the user's key file. Not synchronised: the first call happens on the
    // user-interface thread at start-up.
    static Configuration& Instance();
    // Makes the process's store one rooted in baseDirectory with the keys of
    // keyFile, replacing any store made before; for programs that keep their
    // profiles elsewhere than in the working directory (the command-line
    // client keeps a throwaway store). References into an old store must no
    // longer be in use.
    static Configuration& OpenInstance(const std::filesystem::path& baseDirectory,
                                       const std::filesystem::path& keyFile,
                                       ProfileKeyring keyring = ProfileKeyring::Leave);
    // OpenInstance with the key file baseDirectory/"keys", for tests.
    static Configuration& ResetInstanceForTests(const std::filesystem::path& baseDirectory);

    // The profile of that name (any letter case); else the system profile
    // when fallbackToSystem is set; else none.
    Ref<ServerConfiguration> GetProfile(std::string_view name, bool fallbackToSystem) const;
    // Appends every profile, the system profile included, in name order.
    void ListProfiles(std::vector<Ref<ServerConfiguration>>& out) const;
    // Files the profile under its name and writes it unless it is temporary.
    // Refused for an empty name, the system name, a name already filed, or
    // entries the file cannot keep; when writing fails the profile is not
    // filed either. BLOCKING: file input and output.
    StoreResult AddProfile(ServerConfiguration& profile);
    // Writes the profile to the file of its current name, unless temporary.
    // Refused when another profile is filed under that name or an entry
    // cannot be kept (a key holding "=", a key or value holding 0x0B or NUL).
    // Another process may have saved the same file since it was read: under
    // the profile directory's lock the file is read again, and the keys this
    // process did not change keep the other's values. BLOCKING.
    StoreResult SaveProfile(ServerConfiguration& profile);
    // Drops the store's entry holding this very profile; the file stays.
    [[nodiscard]] bool RemoveProfile(ServerConfiguration& profile);
    // Drops the profile of that name and deletes its file, under the
    // profile directory's lock (so not in the middle of another process's
    // save). False, with the profile kept, when the lock or the deletion
    // fails. BLOCKING: up to the lock's time limit.
    [[nodiscard]] bool DeleteProfile(std::string_view name);

    // The value of key in the named profile (the system profile when there
    // is none) when a key of it matches key as a pattern; else the system
    // profile's value; else fallback.
    std::string GetValue(std::string_view profileName, std::string_view key,
                         std::string_view fallback) const;
    // False when no profile has that name, else its HasKeyMatching(pattern).
    bool HasKey(std::string_view profileName, std::string_view pattern) const;
    void CopyKeys(std::string_view profileName, std::string_view pattern, KeyMap& out) const;
    bool IsSystem(const ServerConfiguration& profile) const;

    // The enciphered profile file format under this store's key.
    bool WriteProfileFile(const std::filesystem::path& path, std::string_view text) const;
    std::string ReadProfileFile(const std::filesystem::path& path) const;

    // A new, not yet added profile: name "New profile", the loopback host,
    // anonymous FTP, passive mode, and the system's transfer modes and
    // connection settings.
    Ref<ServerConfiguration> CreateNewProfile() const;
    // A temporary (never written) profile for a quick connection.
    Ref<ServerConfiguration> CreateTemporaryProfile(std::string_view host, int port,
                                                    std::string_view user,
                                                    std::string_view password, int connectType,
                                                    std::string_view initialDirectory) const;
    // Appends "- new version" to the profile's name until no profile has it.
    void MakeNameUnique(ServerConfiguration& profile) const;

    std::filesystem::path BaseDirectory() const { return base_directory; }
    std::filesystem::path ProfileDirectory() const { return profile_directory; }
    // The file a profile of this name is kept in.
    std::filesystem::path ProfileFilePath(std::string_view name) const;
    // The installation's file keys; none when the key file is unusable, and
    // then no enciphered file is read or written.
    const std::optional<FileKeys>& Keys() const { return keys_; }
    const std::filesystem::path& KeyFile() const { return key_file_; }
    // Why the profile key is missing although the key file is usable (it
    // is kept in the keyring, which did not give it); empty when it is there.
    const std::string& ProfileKeyProblem() const { return profile_key_problem_; }
    // The key file now keeps the profile key in the keyring, or no longer
    // does; the key itself is the same (config/Keyring.h moves it).
    void SetProfileKeyInKeyring(bool inKeyring);
    // What went wrong while the store was made (an unusable key file, a
    // system profile file kept aside because it could not be read), in words
    // for the user; front ends show them once at start.
    std::vector<std::string> Warnings() const;

private:
    void LoadProfiles();
    void CopySystemDefaults(ServerConfiguration& profile) const;
    // Writes the profile's text form to the file of its name, merged with
    // what another process saved there since this one last read or wrote it.
    StoreResult WriteProfile(ServerConfiguration& profile);
    // Moves an unreadable "system.profile" aside before defaults replace it.
    void KeepDamagedSystemFile();
    void Warn(std::string text);

    // What this process last read from or wrote to a filed profile's file.
    struct OnDisk {
        std::filesystem::path file;
        KeyMap entries;
    };

    std::filesystem::path base_directory;
    std::filesystem::path profile_directory;
    std::optional<FileKeys> keys_;
    std::filesystem::path key_file_;
    std::string profile_key_problem_;
    // The profile key is known: profile files may be read and written.
    bool profile_key_ready_ = false;
    Ref<ServerConfiguration> system_profile; // guarded by the store's lock
    // Guarded by the store's lock; names compare without regard to case.
    std::map<std::string, Ref<ServerConfiguration>, CaseInsensitiveLess> profiles;
    // Guarded by the store's lock; only for profiles filed in profiles.
    std::map<const ServerConfiguration*, OnDisk> on_disk;
    std::vector<std::string> warnings; // guarded by the store's lock
};

// Words for the user when the entries cannot be kept in a profile file (the
// text form has no escape): a key that is empty or holds "=", 0x0B or NUL,
// or a value that holds 0x0B or NUL. Empty when they can.
std::string textFormProblem(const KeyMap& entries);

// The file name of a profile: the name folded to lower case, so that every
// letter case of a name shares one file, with "%", "/", "\", NUL and a
// leading "." written as "%" and two hex digits, so that no name reaches
// outside the profile directory; then ".profile". The system profile's file
// is always "system.profile".
std::string profileFileName(std::string_view name);

} // namespace tarn
