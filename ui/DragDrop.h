#pragma once

// Drag and drop of file list rows: between the views of one window or of two
// windows, from the desktop's file manager onto a view (text/uri-list of
// file:// URLs), and out of a local view to the file manager (the same
// list of the local files' paths). A drag between views carries only which
// view it came from; the rows are that view's selection when they are
// dropped. The drop menu offers the copy and the synchronization at once or
// as a schedule.

#include "core/FileDetails.h"

#include <QPointer>
#include <functional>
#include <string>
#include <vector>

class QMenu;
class QMimeData;
class QWidget;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class CRemoteView;

namespace dropcmd {
// Commands of the drop menu.
inline constexpr int ExecuteCopy = 1287;
inline constexpr int ExecuteSynchronize = 1288;
inline constexpr int ScheduleCopy = 1289;
inline constexpr int ScheduleSynchronize = 1290;
} // namespace dropcmd

// The MIME type of a drag between views: "<process id> <view serial>".
inline constexpr char kViewDragMime[] = "application/x-tarn-view-rows";

// What a drop offered as a menu hands to the menu's commands.
struct DropState {
    // The view the rows came from; null when the files came from outside
    // the application (or the view has gone since).
    QPointer<CRemoteView> source;
    bool fromOutside = false;
    std::vector<FileDetails> entries; // ".." left out
    std::string sourceProfile;        // the profile in text form
    std::string destinationProfile;
    std::string sourceDirectory;
    std::string destinationDirectory;
    std::string sourceLabel;
    std::string destinationLabel;
};

// The drag data of a view's rows: which view they come from and, for a
// local view, the rows' paths as file URLs for the file manager.
QMimeData* makeViewDragData(std::uint64_t viewSerial, bool local, const std::string& directory,
                            const std::vector<FileDetails>& entries);
// The serial of the view of this process a drag came from; 0 when the drag
// is not one of this process's views.
std::uint64_t viewSerialOf(const QMimeData& data);
// The local paths of the file URLs in data, in drop order.
std::vector<std::string> droppedPaths(const QMimeData& data);

// Dropped files as entries of one directory.
struct DroppedFiles {
    std::string directory; // the directory of the first path
    std::vector<FileDetails> entries;
    // Paths outside that directory: a copy works in one source directory
    // and would read another file of the same name there.
    std::vector<std::string> elsewhere;
};
// Reads the files' status: directories are numbered from 1 and files from
// 1000000 in drop order; "." and "..", and paths that cannot be read, are
// left out. BLOCKING: reads the file system.
DroppedFiles readDroppedFiles(const std::vector<std::string>& paths);

// Whether every drop offers the menu (the system key "always_menu").
bool dropMenuAlways(const Configuration& store);

// The drop menu: "E&xecute" and "Schedu&le", each with "&Copy" and
// "&Synchronize"; command gets the chosen command's number. The menu
// deletes itself when closed.
QMenu* makeDropMenu(QWidget* parent, std::function<void(int)> command);

} // namespace tarn::ui
