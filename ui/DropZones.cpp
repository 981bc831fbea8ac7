/*
 * Drops on the main window or on the floating one become a pending set of entries, a menu offers
 * the zones, and the chosen zone turns the pending set into a copy schedule for the executor. The
 * schedule's front end reports from the worker by posting calls to this object's thread, where the
 * window's count and the user messages are handled. An event filter on the main window catches its
 * drops and shows or hides the floating window. The zone list is loaded on construction and saved
 * on destruction, after the workers have been stopped.
 */
#include "ui/DropZones.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "operations/OperationExecutor.h"
#include "operations/Schedule.h"
#include "ui/DropZoneDialogs.h"
#include "ui/DropZoneWnd.h"
#include "ui/MainFrame.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <sys/stat.h>

namespace tarn::ui {
namespace {

constexpr char kPositionX[] = "dropzone/x";
constexpr char kPositionY[] = "dropzone/y";
constexpr char kRequestName[] = "DropZone request";
constexpr char kLocalLabel[] = "local";
constexpr int kStatusMs = 10000;

// The root is the answer both for a path directly below it and for one without a slash: "/a" gives
// "/", "/home/u/a" gives "/home/u".
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

QString joined(const std::vector<std::string>& names) {
    QStringList list;
    for (const std::string& n : names)
        list << QString::fromStdString(n);
    return list.join(QStringLiteral(", "));
}

} // namespace

PendingDrop entriesOfDrop(const QList<QUrl>& urls) {
    PendingDrop drop;
    drop.sourceLabel = kLocalLabel;
    std::vector<std::string> unreadable;
    std::vector<std::string> elsewhere;
    std::uint32_t nextDirectory = kFirstDirectoryIndex;
    std::uint32_t nextFile = kFirstFileIndex;
    bool first = true;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            unreadable.push_back(url.toDisplayString().toStdString());
            continue;
        }
        std::string path = url.toLocalFile().toStdString();
        // A folder's URL may end in a slash, and "/home/u/pics/" would then yield an empty name
        // and itself as parent. The size check keeps "/" from becoming empty.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const std::string directory = parentOf(path);
        // The entries are names in one directory: the first path's.
        if (first) {
            // The first local path sets the directory before it is checked with stat; URLs that
            // are not local were skipped above and have no say in it.
            drop.sourceDirectory = directory;
            first = false;
        } else if (directory != drop.sourceDirectory) {
            elsewhere.push_back(path);
            continue;
        }
        const std::string name = nameOf(path);
        if (name.empty() || name == "." || name == "..")
            continue;
        struct stat st {};
        // stat follows symbolic links, so a link to a file or folder is taken as its target, while
        // a broken link, a socket or a device is left out.
        if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            unreadable.push_back(path);
            continue;
        }
        FileDetails e;
        e.name = name;
        e.is_directory = S_ISDIR(st.st_mode);
        e.size = e.is_directory ? 0 : static_cast<std::int64_t>(st.st_size);
        // Integer division drops the seconds: 125 / 60 * 60 gives 120.
        e.modified = static_cast<std::int64_t>(st.st_mtime) / 60 * 60;
        e.index = e.is_directory ? nextDirectory++ : nextFile++;
        // Using e.index next to the move is fine: std::move is only a cast, and the entry is moved
        // by the assignment, after the index has been read.
        drop.entries[e.index] = std::move(e);
    }
    QString words;
    if (!unreadable.empty())
        words += QStringLiteral("Left out, since they are no files that can be read: %1.")
                     .arg(joined(unreadable));
    // The first placeholder is only the space between two sentences. All three are filled in one
    // call, so a "%1" inside a folder name is not taken for a placeholder.
    if (!elsewhere.empty())
        words += QStringLiteral("%1Left out, since they are not in the folder of the first "
                                "dropped file (%2): %3.")
                     .arg(words.isEmpty() ? QString() : QStringLiteral(" "),
                          QString::fromStdString(drop.sourceDirectory), joined(elsewhere));
    drop.leftOut = words.toStdString();
    return drop;
}

// Reports an upload to the drop-zone window: the engine's start and end
// count its uploads, the outcome becomes a message.
class CDropZones::FrontEnd : public OperationFrontEnd {
public:
    FrontEnd(CDropZones* owner, std::string zoneName) : owner_(owner), zone_(std::move(zoneName)) {}

    void lockViews(Schedule&, bool locked) override {
        // The owner outlives every worker: its executor joins them first.
        CDropZones* owner = owner_;
        // Posted because the window may only be touched on its own thread. The lambda holds the
        // owner and not this front end, so it does not need the front end to be alive when it
        // runs.
        postCall(&owner->calls_, [owner, locked] { owner->window().dropActivity(locked); });
    }
    void ended(Schedule& record) override {
        CDropZones* owner = owner_;
        // The status is read here, on the worker's side, and travels by value, so the posted call
        // does not look at the schedule again.
        const std::string status = record.lastStatus();
        const bool ok = status == statustext::kFinishedOk;
        postCall(&owner->calls_,
                 [owner, zone = zone_, status, ok] { owner->ended(zone, status, ok); });
    }

private:
    CDropZones* const owner_;
    const std::string zone_;
};

CDropZones::CDropZones(Configuration& store, CMainFrame& mainWindow)
    : QObject(&mainWindow), store_(store), main_(mainWindow),
      window_(std::make_unique<CDropZoneWnd>()) {
    setObjectName(QStringLiteral("dropZones"));
    // Without keys nothing is loaded, and save() writes nothing either.
    if (store_.Keys()) {
        if (auto zones = loadDropZones(filePath(), store_.Keys()->dropZone))
            zones_ = std::move(*zones);
        else
            keep_file_ = std::filesystem::exists(filePath());
    }
    const QSettings settings;
    const QPoint fallback = defaultPosition();
    window_->move(settings.value(kPositionX, fallback.x()).toInt(),
                  settings.value(kPositionY, fallback.y()).toInt());
    window_->onDrop = [this](const QList<QUrl>& urls, QPoint where) {
        DropOnMainWindow(urls, where);
    };
    window_->onActivate = [this] { main_.Restore(); };

    tell = [](QWidget* parent, const QString& text) {
        // open() returns at once, so the box must live on the heap and delete itself when closed.
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Drop zones"), text,
                                    QMessageBox::Ok, parent);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    runListDialog = [](CDropZoneListDlg& dialog) { return dialog.exec() == QDialog::Accepted; };
    main_.installEventFilter(this);
}

CDropZones::~CDropZones() {
    // This comes first because it joins the workers, which use this object through their front
    // ends.
    executor_.reset();
    main_.removeEventFilter(this);
    QSettings settings;
    // The position is stored before the check of keep_file_, so it is kept even when the zone file
    // is left alone.
    settings.setValue(kPositionX, window_->pos().x());
    settings.setValue(kPositionY, window_->pos().y());
    // The main window is on its way out: no box can show now.
    if (keep_file_)
        return;
    tell = [](QWidget*, const QString& text) { qWarning("%s", qPrintable(text)); };
    save();
}

std::filesystem::path CDropZones::filePath() const {
    return store_.BaseDirectory() / kDropZoneFileName;
}

bool CDropZones::save() {
    if (!store_.Keys())
        return false;
    const StoreResult result = saveDropZones(filePath(), store_.Keys()->dropZone, zones_);
    if (!result)
        tell(&main_, QString::fromStdString(result.error));
    return static_cast<bool>(result);
}

// The window's own width is taken off the right edge: a work area 1920 wide starting at 0 puts it
// at x = 1890.
QPoint CDropZones::defaultPosition() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 640, 480);
    return {area.x() + area.width() - CDropZoneWnd::kSide, area.y()};
}

// Made on first use, so a session without uploads has no engine of its own.
OperationExecutor& CDropZones::executor() {
    if (!executor_)
        executor_ = std::make_unique<OperationExecutor>();
    return *executor_;
}

// Needs a "system" profile, which describes the local side of the copy, and at least one zone. If
// either is missing the drop is refused before pending_ is touched, and an earlier drop stays
// pending.
bool CDropZones::DropOnMainWindow(const QList<QUrl>& urls, QPoint where, bool showMenu) {
    const Ref<ServerConfiguration> system = store_.GetProfile(keys::kSystem, false);
    if (!system || zones_.empty())
        return false;
    pending_ = entriesOfDrop(urls);
    pending_.sourceProfile = system->Serialize();
    // Told before the check for entries, so that a drop with nothing usable in it is explained
    // too.
    if (!pending_.leftOut.empty())
        tell(&main_, QString::fromStdString(pending_.leftOut));
    if (pending_.entries.empty())
        return false;
    // Without the menu the drop stays pending, and the caller can pass a position to ZoneChosen
    // itself.
    if (!showMenu)
        return true;

    // A menu from an earlier drop may still be open; its drop has just been replaced. The pointer
    // is a QPointer and turns null by itself once a closed menu is deleted.
    if (menu_)
        menu_->deleteLater();
    menu_ = new QMenu(&main_);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    menu_->addAction(QStringLiteral("Select dropzone"))->setEnabled(false);
    menu_->addSeparator();
    // The last command is included: position 1000 gives 46000 and is still offered, so the menu
    // holds at most 1001 zones.
    for (std::size_t i = 0;
         i < zones_.size() && kFirstDropZoneCommand + int(i) <= kLastDropZoneCommand; ++i) {
        QAction* a = menu_->addAction(QString::fromStdString(zones_[i].zoneName));
        a->setData(kFirstDropZoneCommand + static_cast<int>(i));
        // The action carries a position, not a zone, so the list may have changed by the time it
        // fires; ZoneChosen checks the range again.
        connect(a, &QAction::triggered, this, [this, i] { ZoneChosen(static_cast<int>(i)); });
    }
    // Right-aligned at the pointer.
    menu_->popup(where - QPoint(menu_->sizeHint().width(), 0));
    return true;
}

// Turns the pending drop into a schedule and uses it up. A second call without a new drop finds no
// entries and returns null.
Ref<Schedule> CDropZones::ZoneChosen(int position) {
    if (position < 0 || position >= static_cast<int>(zones_.size()) || pending_.entries.empty())
        return nullptr;
    const DropZone& zone = zones_[static_cast<std::size_t>(position)];
    auto record = makeRef<Schedule>(OperationKind::Copy);
    Schedule& r = *record;
    r.kind = OperationKind::Copy;
    // The worker makes both connections from the profile texts, so there
    // is no window to hand them back to: they are its own, and it closes
    // them at the end.
    r.interactive = false;
    // No window shows either side: progress is reported once.
    r.sourceFrame = 0;
    r.destinationFrame = 0;
    for (const auto& [key, entry] : pending_.entries) {
        if (entry.name != "..")
            r.addFile(entry);
    }
    r.name = kRequestName;
    r.sourceProfile = pending_.sourceProfile;
    r.sourceDirectory = pending_.sourceDirectory;
    r.sourceLabel = pending_.sourceLabel;
    r.destinationProfile = zone.zoneProfile;
    r.destinationDirectory = zone.dropDirectory;
    r.destinationLabel = zone.zoneName;
    // The zone's stored reply settles what happens to files that already exist.
    r.useDefaultAction = true;
    r.defaultAction = zone.zoneAction;
    // Set before the start, because the worker reports its beginning through it.
    r.setFrontEnd(makeRef<FrontEnd>(this, zone.zoneName));
    // Cleared before the checks below, so a drop is spent even when the zone has no profile or the
    // upload does not start; the user has to drop the files again.
    pending_ = {};
    if (zone.zoneProfile.empty()) {
        tell(&main_, QStringLiteral("The drop zone \"%1\" names no profile to upload to. Choose "
                                    "one with File, Edit dropzone list.")
                         .arg(QString::fromStdString(zone.zoneName)));
        return nullptr;
    }
    if (!executor().start(record)) {
        tell(&main_, QStringLiteral("The upload to the drop zone \"%1\" could not start.")
                         .arg(QString::fromStdString(zone.zoneName)));
        return nullptr;
    }
    return record;
}

// Runs on this object's thread through the posted call. Success only shows in the status bar for
// ten seconds, while a failure goes through tell with the status text.
void CDropZones::ended(const std::string& zoneName, const std::string& status, bool ok) {
    const QString zone = QString::fromStdString(zoneName);
    if (ok) {
        main_.statusBar()->showMessage(
            QStringLiteral("The upload to the drop zone \"%1\" is done.").arg(zone), kStatusMs);
        return;
    }
    tell(&main_, QStringLiteral("The upload to the drop zone \"%1\" did not succeed: %2")
                     .arg(zone, QString::fromStdString(status)));
}

// OK replaces the zones in memory and, through setZones, lifts the protection of an unreadable
// file. Nothing is written here; the destructor saves.
void CDropZones::EditList(QWidget* parent) {
    CDropZoneListDlg dialog(store_, zones_, parent);
    if (runListDialog(dialog))
        setZones(dialog.zones());
}

bool CDropZones::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &main_)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
        auto* e = static_cast<QDragMoveEvent*>(event);
        // Returning false leaves drags without URLs to the main window's own handling; true ends
        // the event here.
        if (!e->mimeData() || !e->mimeData()->hasUrls())
            return false;
        e->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        if (!e->mimeData() || !e->mimeData()->hasUrls())
            return false;
        e->acceptProposedAction();
        DropOnMainWindow(e->mimeData()->urls(), main_.mapToGlobal(e->position().toPoint()));
        return true;
    }
    case QEvent::WindowStateChange:
        if (main_.isMinimized()) {
            // The setting is read at each minimizing, so a change takes effect the next time
            // without a restart.
            const bool show =
                parseSettingInteger(store_.GetValue(keys::kSystem, keys::kShowDropzone.name,
                                                    keys::kShowDropzone.absent)) != 0;
            if (show)
                window_->show();
        } else {
            window_->hide();
        }
        // The main window still has to see its own state change, so the event is passed on.
        return false;
    default:
        return false;
    }
}

// Looks at direct children only, which is enough because the constructor makes the main window the
// parent.
CDropZones* dropZonesOf(const QObject& mainWindow) {
    // The class has no meta-object of its own, so findChild cannot tell it.
    for (QObject* child : mainWindow.children()) {
        if (auto* zones = dynamic_cast<CDropZones*>(child))
            return zones;
    }
    return nullptr;
}

} // namespace tarn::ui
