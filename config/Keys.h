#pragma once

// Every key the system keeps in profiles, with the value its readers take
// when the key is absent. Code names keys only through these constants, so a
// key's spelling lives in one place.
//
// A reader never writes an absent value back: an absent key stays absent
// until a dialog saves the page that edits it. Where readers disagree on the
// absent value, each reader's value has a name of its own below the key.
//
// Types: text (any bytes but 0x0B), integer (read with parseSettingInteger:
// base detection, text that is no number reads 0), flag (an integer, set when
// not 0; written "0" or "1"), path (a local file or directory), remote path.

#include <array>
#include <string_view>

namespace tarn {

struct SettingKey {
    std::string_view name;
    // What readers take when the key is absent.
    std::string_view absent;
};

namespace keys {

// The system profile's "name", and the name under which it is looked up.
inline constexpr std::string_view kSystemProfileName = "SYSTEM";
// The profile name readers pass to GetValue for system keys (any letter case
// finds the system profile).
inline constexpr std::string_view kSystem = "system";

// Patterns that select groups of keys (Perl syntax, unanchored).
inline constexpr std::string_view kModePattern = "mode\\..";
inline constexpr std::string_view kConnectPattern = "connect\\..";
// A transfer-mode row is kModePrefix followed by the extension without its dot.
inline constexpr std::string_view kModePrefix = "mode.";

// ---- Connection-profile keys ----

// The profile's name and identity; "SYSTEM" only for the system profile.
inline constexpr SettingKey kName{"name", ""};
// Host name or address; for the local kind a local path.
inline constexpr SettingKey kServer{"server", ""};
// TCP port of the server (also "21" for SFTP).
inline constexpr SettingKey kPort{"port", "21"};
// 0 local, 1 FTP, 2 FTP over TLS, 3 SFTP. Creating a connection takes "0";
// the FTP and SFTP connections, the profile list icon and the profile page
// take kConnectTypeAbsentForClients.
inline constexpr SettingKey kConnectType{"connect_type", "0"};
inline constexpr std::string_view kConnectTypeAbsentForClients = "1";
inline constexpr SettingKey kUser{"user", ""};
inline constexpr SettingKey kPassword{"password", ""};
// FTP account for the ACCT command.
inline constexpr SettingKey kAccount{"account", ""};
// Private-key file for SSH public-key authentication.
inline constexpr SettingKey kKeyFile{"keyfile", ""};
// Remote directory to change to after connecting; empty for the server's default.
inline constexpr SettingKey kInitDir{"initdir", ""};
// Local directory the local panel changes to after connecting; empty for none.
inline constexpr SettingKey kLocalDir{"localdir", ""};
// Minutes the server's clock differs from the local one (-20000 to 20000 in the dialog).
inline constexpr SettingKey kTimeDiff{"timediff", "0"};
inline constexpr SettingKey kComment{"comment", ""};
// Directory history of the remote panel: entries joined by CR LF.
inline constexpr SettingKey kHistory{"history", ""};
inline constexpr SettingKey kSortAscending{"sort.ascending", "0"};
// Index of the sort column; -1 for none.
inline constexpr SettingKey kSortColumn{"sort.column", "-1"};
// 1 for column 4, 3 for column 5, 2 for every other column.
inline constexpr SettingKey kSortType{"sort.type", "0"};
// Allows the cached SSH host key to be stored or updated; read with fallback
// to the system profile.
inline constexpr SettingKey kStoreKey{"store_key", "1"};
// Take every "connect." key from the system profile. Connections take "0";
// the connection page shows it set when absent.
inline constexpr SettingKey kConnectUseSystem{"connect_use_system", "0"};
inline constexpr std::string_view kConnectUseSystemShown = "1";
// Take the transfer-mode keys from the system profile; only 1 counts as set.
inline constexpr SettingKey kModeUseSystem{"mode_use_system", "1"};
// A copy writes each file under a temporary name beside its target and
// gives it the real name once the whole file arrived; 0 writes under the
// real name at once (for servers that act on a file as soon as it
// appears). Read with fallback to the system profile.
inline constexpr SettingKey kTemporaryNames{"temporary_names", "1"};

// ---- Connection keys: read from the system profile when the profile's
// "connect_use_system" is set, else from the profile itself ----

// 1 passive, 0 active.
inline constexpr SettingKey kConnectPassive{"connect.passive", "1"};
// 0 direct, 1 FTP proxy, 2 SSL tunneling proxy.
inline constexpr SettingKey kConnectMethod{"connect.method", "0"};
inline constexpr SettingKey kConnectProxyAddress{"connect.proxy_address", ""};
inline constexpr SettingKey kConnectProxyPort{"connect.proxy_port", "21"};
inline constexpr SettingKey kConnectProxyNeedAuth{"connect.proxy_need_auth", "0"};
inline constexpr SettingKey kConnectProxyUser{"connect.proxy_user", ""};
inline constexpr SettingKey kConnectProxyPassword{"connect.proxy_password", ""};
// FTP proxy login form: 0 "Direct", 1 "User@Server", 2 "ProxyUser@Server
// User", 3 "ProxyUser@User@Server", 4 "OPEN command".
inline constexpr SettingKey kConnectProxyProtocol{"connect.proxy_protocol", "0"};
inline constexpr SettingKey kConnectPortRange{"connect.port_range", "0"};
inline constexpr SettingKey kConnectPortFrom{"connect.port_from", "0"};
inline constexpr SettingKey kConnectPortTo{"connect.port_to", "0"};
inline constexpr SettingKey kConnectKeepAlives{"connect.keep_alives", "0"};
// Seconds after the last command before a keep-alive; the page shows 10.
inline constexpr SettingKey kConnectKeepAliveTimeout{"connect.keep_alive_timeout", "0"};
inline constexpr std::string_view kConnectKeepAliveTimeoutShown = "10";
// Minutes during which keep-alives are sent; the page shows 10.
inline constexpr SettingKey kConnectKeepAliveDuration{"connect.keep_alive_duration", "0"};
inline constexpr std::string_view kConnectKeepAliveDurationShown = "10";
// The page shows it set when absent.
inline constexpr SettingKey kConnectEnableRetries{"connect.enable_retries", "0"};
inline constexpr std::string_view kConnectEnableRetriesShown = "1";
// The page shows 5 when absent.
inline constexpr SettingKey kConnectRetriesCount{"connect.retries_count", "0"};
inline constexpr std::string_view kConnectRetriesCountShown = "5";
// SHA-256 fingerprints ("AB:CD:...") of server certificates the user trusts
// although they do not verify, separated by blanks, commas or semicolons.
// Read from the connection's profile and from the system profile.
inline constexpr SettingKey kConnectTrustedCertificates{"connect.trusted_certificates", ""};

// ---- Transfer-mode keys (in connection profiles and the system profile) ----

// Mode of extensions without a row: 1 binary, 2 ASCII.
inline constexpr SettingKey kDefaultMode{"default_mode", "1"};

// ---- System keys, read from the system profile ----

// After an operation succeeds / fails: 0 nothing, 1 system sound, 2 sound file.
inline constexpr SettingKey kSoundOkSelect{"sound.ok_select", "0"};
inline constexpr SettingKey kSoundFailSelect{"sound.fail_select", "0"};
// System sound: 0 "Asterisk", 1 "Exclamation", 2 "Hand", 3 "Question", 4 "OK".
inline constexpr SettingKey kSoundSoundOk{"sound.sound_ok", "0"};
inline constexpr SettingKey kSoundSoundFail{"sound.sound_fail", "0"};
inline constexpr SettingKey kSoundFileOk{"sound.file_ok", ""};
inline constexpr SettingKey kSoundFileFail{"sound.file_fail", ""};
// Answer when a copied file already exists: 32774 append, 32776 overwrite,
// 32775 skip. The operation engine takes overwrite; the file-exists dialog's
// countdown takes skip; the system page shows append.
inline constexpr SettingKey kDefaultAction{"default_action", "32776"};
inline constexpr std::string_view kDefaultActionCountdown = "32775";
inline constexpr std::string_view kDefaultActionShown = "32774";
// Always show the action menu when files are dropped on a panel.
inline constexpr SettingKey kAlwaysMenu{"always_menu", "1"};
// Minimizing the main window hides it to the tray; the page shows it clear.
inline constexpr SettingKey kMinimizeTray{"minimize_tray", "1"};
inline constexpr std::string_view kMinimizeTrayShown = "0";
inline constexpr SettingKey kLinksAsDirectories{"links_as_directories", "0"};
// The top level of the local panel also lists network servers.
inline constexpr SettingKey kExploreNetwork{"explore_network", "0"};
inline constexpr SettingKey kShowDropzone{"show_dropzone", "1"};
// Leave hidden files out of local listings.
inline constexpr SettingKey kHideSystem{"hide_system", "0"};
// A synchronization stops before deleting more than this percentage of the
// entries a side held at the last synchronization (and more than 10); 100
// or more sets no bound.
inline constexpr SettingKey kSyncMaxDelete{"sync_max_delete", "50"};

// Every key above, for code that walks them all.
inline constexpr std::array kAllKeys{
    kName,
    kServer,
    kPort,
    kConnectType,
    kUser,
    kPassword,
    kAccount,
    kKeyFile,
    kInitDir,
    kLocalDir,
    kTimeDiff,
    kComment,
    kHistory,
    kSortAscending,
    kSortColumn,
    kSortType,
    kStoreKey,
    kConnectUseSystem,
    kModeUseSystem,
    kTemporaryNames,
    kConnectPassive,
    kConnectMethod,
    kConnectProxyAddress,
    kConnectProxyPort,
    kConnectProxyNeedAuth,
    kConnectProxyUser,
    kConnectProxyPassword,
    kConnectProxyProtocol,
    kConnectPortRange,
    kConnectPortFrom,
    kConnectPortTo,
    kConnectKeepAlives,
    kConnectKeepAliveTimeout,
    kConnectKeepAliveDuration,
    kConnectEnableRetries,
    kConnectRetriesCount,
    kConnectTrustedCertificates,
    kDefaultMode,
    kSoundOkSelect,
    kSoundFailSelect,
    kSoundSoundOk,
    kSoundSoundFail,
    kSoundFileOk,
    kSoundFileFail,
    kDefaultAction,
    kAlwaysMenu,
    kMinimizeTray,
    kLinksAsDirectories,
    kExploreNetwork,
    kShowDropzone,
    kHideSystem,
    kSyncMaxDelete,
};

} // namespace keys
} // namespace tarn
