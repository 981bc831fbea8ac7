#pragma once

// Icons come from the desktop's icon theme by their freedesktop names. A
// name the desktop's theme lacks comes from the Breeze theme (installed with
// the program), and failing that from the widget style's own pictures.

#include "ui/FileTypes.h"

#include <QIcon>

namespace tarn::ui {

// Makes the Breeze theme (its dark form under a dark palette) the one asked
// for names the desktop's theme lacks. Must run once the application object
// exists and before anything asks for a themed icon: a theme looked at
// before keeps the fallback it had then.
void chooseFallbackIconTheme();

// The picture of a menu command or toolbar button (cmd::); none for a
// command without one.
QIcon commandIcon(int id);
// A profile's picture by its "connect_type": a disk for the local kind, a
// server for the others.
QIcon connectionKindIcon(int connectType);
QIcon systemProfileIcon();
QIcon folderIcon();
QIcon parentFolderIcon();
QIcon fileIcon(IconGroup group);
// The program's own icon (window, tray and desktop entry).
QIcon applicationIcon();

} // namespace tarn::ui
