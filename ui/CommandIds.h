#pragma once

// Command numbers of the windows' menus, toolbars and keys. They name the
// commands in one place; where a number is stored or carried between
// components it keeps the value it was designed with.

namespace tarn::ui::cmd {

// Main window.
inline constexpr int QuickConnect = 57600;
inline constexpr int NewProfile = 32789;
inline constexpr int OpenProfile = 32790;
inline constexpr int OrganizeProfiles = 32792;
inline constexpr int EditDropZones = 32830;
inline constexpr int FirstRecent = 40000;
inline constexpr int SystemConfiguration = 32786;
inline constexpr int About = 57664;
inline constexpr int Restore = 219;
inline constexpr int Exit = 57665;
inline constexpr int ToggleToolbar = 59392;
inline constexpr int ToggleStatusBar = 59393;
inline constexpr int ArrangeIcons = 57649;
inline constexpr int Cascade = 57650;
inline constexpr int Tile = 57651;
inline constexpr int Scheduler = 32829;

// Connection window.
inline constexpr int Close = 57602;
inline constexpr int Cancel = 32771;
inline constexpr int Binary = 32775;
inline constexpr int Ascii = 32776;
inline constexpr int Auto = 32777;
inline constexpr int RemoteCopy = 32782;
inline constexpr int RemoteDelete = 32781;
inline constexpr int RemoteRename = 32780;
inline constexpr int RemoteSearch = 32794;
inline constexpr int Chmod = 32827;
inline constexpr int CustomCommand = 32828;
inline constexpr int RemoteCreateDirectory = 32800;
inline constexpr int RemoteSynchronize = 32803;
inline constexpr int RemoteScheduleFirst = 32806; // to 32810
inline constexpr int RemoteRefresh = 32796;
inline constexpr int RemoteUnsorted = 32820;
inline constexpr int RemoteSaveList = 32834;
inline constexpr int LocalCopy = 32802;
inline constexpr int LocalDelete = 32784;
inline constexpr int LocalRename = 32785;
inline constexpr int LocalSearch = 32795;
inline constexpr int LocalCreateDirectory = 32801;
inline constexpr int LocalSynchronize = 32804;
inline constexpr int LocalScheduleFirst = 32811; // to 32815
inline constexpr int LocalRefresh = 32797;
inline constexpr int LocalUnsorted = 32822;
inline constexpr int Explorer = 32833;
inline constexpr int LocalSaveList = 32835;
inline constexpr int Disconnect = 32793;
inline constexpr int Reconnect = 32791;
inline constexpr int ConnectionConfiguration = 32787;
inline constexpr int SaveCurrentProfile = 32788;
inline constexpr int ExportLog = 32826;
inline constexpr int ClearLog = 32825;
inline constexpr int NextPane = 0x7100;     // F6
inline constexpr int PreviousPane = 0x7101; // Shift+F6

// Scheduler window (its export and clear commands are ExportLog and
// ClearLog).
inline constexpr int SchedulerStop = 32816;
inline constexpr int SchedulerStart = 32817;
inline constexpr int SchedulerEdit = 32818;
inline constexpr int SchedulerSkip = 32819;

} // namespace tarn::ui::cmd
