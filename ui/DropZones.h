#pragma once

// The main window's drop zones: the list (read from "dropzones.info" when
// made, written back when destroyed), the floating drop-zone window shown
// while the main window is minimized, the menu of zones offered for files
// dropped on either window, and the uploads started from it, which run on
// an operation engine of their own with connections made from the zone's
// profile.

#include "config/DropZones.h"
#include "core/FileDetails.h"
#include "core/RefCounter.h"
#include "platform/CrossThreadCall.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;

namespace tarn {
class Configuration;
class OperationExecutor;
class Schedule;
} // namespace tarn

namespace tarn::ui {

class CDropZoneListDlg;
class CDropZoneWnd;
class CMainFrame;

// Commands of the zone menu: 45000 + the zone's position.
inline constexpr int kFirstDropZoneCommand = 45000;
inline constexpr int kLastDropZoneCommand = 46000;

// What a drop left for the zone menu.
struct PendingDrop {
    Listing entries;
    std::string sourceDirectory;
    std::string sourceLabel;
    std::string sourceProfile;
    // Dropped paths that were left out, in words; empty when none was.
    std::string leftOut;
};

// The entries for dropped local files, numbered as a listing numbers them
// (directories from 1, files from 1000000, seconds of the time cut to 0),
// all from the directory of the first path. Paths that are no local files,
// cannot be read or lie in another directory are left out and named.
PendingDrop entriesOfDrop(const QList<QUrl>& urls);

class CDropZones : public QObject {
public:
    // Reads the zones from the data directory of store and places the
    // drop-zone window (hidden) where it was last left.
    CDropZones(Configuration& store, CMainFrame& mainWindow);
    // Stops the uploads still running, writes the zones and the window's
    // place. A file that was there but did not read stays as it is unless
    // the list was set since.
    ~CDropZones() override;

    const std::vector<DropZone>& zones() const { return zones_; }
    void setZones(std::vector<DropZone> zones) {
        zones_ = std::move(zones);
        keep_file_ = false;
    }
    std::filesystem::path filePath() const;
    // Writes the zones to filePath(); false (and the reason told) on failure.
    bool save();

    CDropZoneWnd& window() { return *window_; }
    const PendingDrop& pending() const { return pending_; }
    // The menu of the last drop, while it is open.
    QMenu* zoneMenu() const { return menu_; }

    // Files dropped on the main window or the drop-zone window: when a zone
    // is defined and an entry could be made, the menu of zones opens at
    // where (when showMenu). True when there is something to choose for.
    bool DropOnMainWindow(const QList<QUrl>& urls, QPoint where, bool showMenu = true);
    // The zone at position was chosen: the upload of the pending entries
    // starts; it is returned, none when nothing was started.
    Ref<Schedule> ZoneChosen(int position);
    // "Edi&t dropzone list": the list dialog on a copy; OK takes it.
    void EditList(QWidget* parent);

    // Shows text to the user (a box that does not block); tests record.
    std::function<void(QWidget*, const QString&)> tell;
    // Runs the list dialog; true on OK. The default is exec().
    std::function<bool(CDropZoneListDlg&)> runListDialog;

    OperationExecutor& executor();
    // Where the window sits when no place was stored: the top right corner
    // of the desktop's work area.
    static QPoint defaultPosition();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class FrontEnd;
    void ended(const std::string& zoneName, const std::string& status, bool ok);

    Configuration& store_;
    CMainFrame& main_;
    std::vector<DropZone> zones_;
    PendingDrop pending_;
    // A file that did not read (another key, damage) is not overwritten
    // with an empty list at the end, unless the list was set since.
    bool keep_file_ = false;
    std::unique_ptr<CDropZoneWnd> window_;
    QPointer<QMenu> menu_;
    // Where the workers' reports run, on this object's thread; it outlives
    // the executor below.
    CallTarget calls_;
    // Made on the first upload; destroyed first, so that no worker is left
    // to report to an object on its way out.
    std::unique_ptr<OperationExecutor> executor_;
};

// The drop zones of a main window; none when it has none.
CDropZones* dropZonesOf(const QObject& mainWindow);

} // namespace tarn::ui
