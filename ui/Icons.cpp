/*
 * Supplies the program's icons by name. Most requests end in themed(), which asks the icon themes
 * first and the widget style last, so a missing theme changes the look of a picture but does not
 * leave a gap. Command icons are looked up anew on each call, while the folder, file and
 * application icons are made on first use and kept, since a file list asks for them again and
 * again as it draws its rows.
 */
#include "ui/Icons.h"

#include "ui/CommandIds.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QStyle>
#include <map>

// The bundled resources live in a static library: they are registered by
// hand before first use.
static void initBundledResources() {
    // Q_INIT_RESOURCE declares a function in the scope where it stands and so cannot be used
    // inside a namespace; that is why this wrapper is outside tarn::ui.
    Q_INIT_RESOURCE(tarn);
}

namespace tarn::ui {
namespace {

// The theme asked for names the desktop's own theme lacks (a bare X
// session has none but hicolor). Debian's breeze-icon-theme has every name
// used here; its dark form goes with a dark palette.
constexpr char kFallbackTheme[] = "breeze";
constexpr char kFallbackDarkTheme[] = "breeze-dark";

// The desktop's icon by its freedesktop name; where neither the desktop's
// theme nor the fallback theme has it, the style's own picture.
QIcon themed(const char* name, QStyle::StandardPixmap standard) {
    // fromTheme already tries the fallback theme, so a null icon means that neither theme has the
    // name.
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(standard);
    return icon;
}

} // namespace

void chooseFallbackIconTheme() {
    // lightness() runs from 0 to 255, so the split is in the middle: a window colour of 50 picks
    // breeze-dark, one of 240 picks breeze.
    const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    QIcon::setFallbackThemeName(QString::fromLatin1(dark ? kFallbackDarkTheme : kFallbackTheme));
}

// Searches kLooks first, then the two ranges of schedule commands; an id found in neither gets a
// null icon.
QIcon commandIcon(int id) {
    using namespace cmd;
    // standard is the style's picture, used only where no theme has name.
    struct Look {
        int id;
        const char* name;
        QStyle::StandardPixmap standard;
    };
    // The remote and local forms of a command have ids of their own, so a new picture for a
    // command such as rename has to go into both rows. The search stops at the first match: a
    // second row for the same id would have no effect.
    static constexpr Look kLooks[] = {
        {QuickConnect, "network-connect", QStyle::SP_DriveNetIcon},
        {NewProfile, "document-new", QStyle::SP_FileIcon},
        {OpenProfile, "document-open", QStyle::SP_DialogOpenButton},
        {OrganizeProfiles, "document-properties", QStyle::SP_FileDialogDetailedView},
        {EditDropZones, "folder-download", QStyle::SP_DirIcon},
        {SystemConfiguration, "configure", QStyle::SP_ComputerIcon},
        {About, "help-about", QStyle::SP_MessageBoxInformation},
        {Exit, "application-exit", QStyle::SP_DialogCloseButton},
        {Scheduler, "view-calendar", QStyle::SP_FileDialogListView},
        {Cascade, "window-duplicate", QStyle::SP_TitleBarNormalButton},
        {Tile, "view-grid", QStyle::SP_TitleBarMaxButton},
        {ArrangeIcons, "view-sort", QStyle::SP_TitleBarMinButton},
        {Close, "window-close", QStyle::SP_DialogCloseButton},
        {Cancel, "process-stop", QStyle::SP_BrowserStop},
        {Binary, "application-octet-stream", QStyle::SP_FileIcon},
        {Ascii, "text-plain", QStyle::SP_FileDialogContentsView},
        {Auto, "document-properties", QStyle::SP_FileDialogInfoView},
        {RemoteCopy, "go-down", QStyle::SP_ArrowDown},
        {LocalCopy, "go-up", QStyle::SP_ArrowUp},
        {RemoteDelete, "edit-delete", QStyle::SP_TrashIcon},
        {LocalDelete, "edit-delete", QStyle::SP_TrashIcon},
        {RemoteRename, "edit-rename", QStyle::SP_FileDialogDetailedView},
        {LocalRename, "edit-rename", QStyle::SP_FileDialogDetailedView},
        {RemoteSearch, "edit-find", QStyle::SP_FileDialogContentsView},
        {LocalSearch, "edit-find", QStyle::SP_FileDialogContentsView},
        {Chmod, "object-locked", QStyle::SP_FileDialogInfoView},
        {CustomCommand, "utilities-terminal", QStyle::SP_CommandLink},
        {RemoteCreateDirectory, "folder-new", QStyle::SP_FileDialogNewFolder},
        {LocalCreateDirectory, "folder-new", QStyle::SP_FileDialogNewFolder},
        {RemoteSynchronize, "folder-sync", QStyle::SP_BrowserReload},
        {LocalSynchronize, "folder-sync", QStyle::SP_BrowserReload},
        {RemoteRefresh, "view-refresh", QStyle::SP_BrowserReload},
        {LocalRefresh, "view-refresh", QStyle::SP_BrowserReload},
        {RemoteUnsorted, "view-sort-ascending", QStyle::SP_ArrowDown},
        {LocalUnsorted, "view-sort-ascending", QStyle::SP_ArrowDown},
        {RemoteSaveList, "document-save", QStyle::SP_DialogSaveButton},
        {LocalSaveList, "document-save", QStyle::SP_DialogSaveButton},
        {Explorer, "system-file-manager", QStyle::SP_DirOpenIcon},
        {Disconnect, "network-disconnect", QStyle::SP_DialogCloseButton},
        {Reconnect, "view-refresh", QStyle::SP_BrowserReload},
        {ConnectionConfiguration, "configure", QStyle::SP_FileDialogInfoView},
        {SaveCurrentProfile, "document-save", QStyle::SP_DialogSaveButton},
        {ExportLog, "document-export", QStyle::SP_DialogSaveButton},
        {ClearLog, "edit-clear-history", QStyle::SP_DialogResetButton},
        {SchedulerStart, "media-playback-start", QStyle::SP_MediaPlay},
        {SchedulerStop, "media-playback-stop", QStyle::SP_MediaStop},
        {SchedulerEdit, "document-edit", QStyle::SP_FileDialogDetailedView},
        {SchedulerSkip, "media-skip-forward", QStyle::SP_MediaSkipForward},
    };
    for (const Look& look : kLooks) {
        if (look.id == id)
            return themed(look.name, look.standard);
    }
    // Schedule commands have consecutive ids, five on each side, and share one picture:
    // RemoteScheduleFirst up to RemoteScheduleFirst + 4 here, the local ones below.
    if (id >= RemoteScheduleFirst && id < RemoteScheduleFirst + 5)
        return themed("view-calendar-day", QStyle::SP_FileDialogListView);
    if (id >= LocalScheduleFirst && id < LocalScheduleFirst + 5)
        return themed("view-calendar-day", QStyle::SP_FileDialogListView);
    return {};
}

QIcon connectionKindIcon(int connectType) {
    // Any value other than 0 gets the server, so a further remote kind needs no change here.
    return connectType == 0 ? themed("drive-harddisk", QStyle::SP_DriveHDIcon)
                            : themed("network-server", QStyle::SP_DriveNetIcon);
}

QIcon systemProfileIcon() {
    return themed("computer", QStyle::SP_ComputerIcon);
}

QIcon folderIcon() {
    // A static inside the function is built on the first call and not at program start, when there
    // is no application object yet to give a theme or style. Later calls only copy the QIcon,
    // which is cheap because copies share their data.
    static const QIcon icon = themed("folder", QStyle::SP_DirIcon);
    return icon;
}

QIcon parentFolderIcon() {
    static const QIcon icon = themed("go-up", QStyle::SP_FileDialogToParent);
    return icon;
}

// Looks a group up in the themes once and answers from cache after that. The map has no lock, so
// this is for the user-interface thread only.
QIcon fileIcon(IconGroup group) {
    static std::map<IconGroup, QIcon> cache;
    auto it = cache.find(group);
    if (it != cache.end())
        return it->second;
    // The switch has no default, so a compiler can warn about a value added to IconGroup but not
    // handled here; until it is handled, that value gets this name.
    const char* name = "text-x-generic";
    switch (group) {
    case IconGroup::Generic:
        name = "application-octet-stream";
        break;
    case IconGroup::Pdf:
        name = "application-pdf";
        break;
    // Groups that share a picture still get a cache entry each, because the key is the group and
    // not the name.
    case IconGroup::Setup:
    case IconGroup::Uninstall:
    case IconGroup::Program:
        name = "application-x-executable";
        break;
    case IconGroup::Text:
        name = "text-plain";
        break;
    case IconGroup::Archive:
        name = "package-x-generic";
        break;
    case IconGroup::Sound:
        name = "audio-x-generic";
        break;
    case IconGroup::Html:
    case IconGroup::CompiledHelp:
        name = "text-html";
        break;
    case IconGroup::WordProcessor:
        name = "x-office-document";
        break;
    case IconGroup::Video:
        name = "video-x-generic";
        break;
    case IconGroup::Help:
        name = "help-contents";
        break;
    case IconGroup::Picture:
        name = "image-x-generic";
        break;
    case IconGroup::Database:
    case IconGroup::AccessDatabase:
        name = "x-office-database";
        break;
    case IconGroup::Driver:
    case IconGroup::System:
    case IconGroup::Registry:
        name = "application-x-sharedlib";
        break;
    case IconGroup::Cursor:
    case IconGroup::Font:
        name = "font-x-generic";
        break;
    case IconGroup::Backup:
        name = "text-x-generic";
        break;
    case IconGroup::JavaSource:
    case IconGroup::JavaClass:
    case IconGroup::JavaBean:
        name = "text-x-java";
        break;
    case IconGroup::Spreadsheet:
        name = "x-office-spreadsheet";
        break;
    }
    // The result is kept even when it is the style's picture, so a name that the themes lack is
    // not searched for on every draw.
    QIcon icon = themed(name, QStyle::SP_FileIcon);
    cache.emplace(group, icon);
    return icon;
}

QIcon applicationIcon() {
    // The lambda runs once, on the first call, and tries three sources in turn: the theme's "tarn"
    // icon, the bundled SVG and the style.
    static const QIcon icon = [] {
        QIcon themedIcon = QIcon::fromTheme(QStringLiteral("tarn"));
        if (!themedIcon.isNull())
            return themedIcon;
        // The ":/tarn" path below cannot be found until the resources are registered.
        initBundledResources();
        QIcon bundled(QStringLiteral(":/tarn/tarn.svg"));
        // A QIcon made from a file name is not null even when the file cannot be drawn, so a
        // pixmap is rendered to find out.
        if (!bundled.pixmap(32, 32).isNull())
            return bundled;
        // No SVG support installed: the style's picture of a network.
        return QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon);
    }();
    return icon;
}

} // namespace tarn::ui
