#pragma once

// Icons come from the desktop's icon theme; where the theme has none, a
// small picture drawn here stands in, so the program looks complete on any
// desktop.

#include "ui/FileTypes.h"

#include <QIcon>

namespace tarn::ui {

enum class ActionIcon {
    QuickConnect,
    NewProfile,
    OpenProfile,
    OrganizeProfiles,
    SystemConfiguration,
    About,
    Cancel,
    Copy,
    Binary,
    Ascii,
    Auto,
    Reconnect,
    Disconnect,
    Refresh,
};

QIcon actionIcon(ActionIcon which);
QIcon folderIcon();
QIcon parentFolderIcon();
QIcon fileIcon(IconGroup group);
// The program's own icon (window, tray and desktop entry).
QIcon applicationIcon();

} // namespace tarn::ui
