/*
 * Answers the windows' commands with what exists so far: modal dialogs for quick connect and for
 * profiles, and a message in words for the rest. Profile edits go through one profile store and,
 * where a connection window is given, end with its remote connection rereading its settings.
 * Dialogs run through runDialog and messages through tell, both virtual, so a subclass can stand
 * in for the user. New connection windows are opened by the main window, which is found by walking
 * up from the dialog's parent.
 */
#include "ui/CommandHandlers.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "ui/ChildFrame.h"
#include "ui/MainFrame.h"
#include "ui/RemoteView.h"
#include "ui/dialogs/ProfileListDialog.h"
#include "ui/dialogs/QuickConnect.h"
#include "ui/dialogs/ServerConfigDlg.h"

#include <QMessageBox>
#include <QPointer>
#include <QSettings>

namespace tarn::ui {
namespace {

// The names are subjects for the sentence notAvailableText completes. There is no default label,
// so a compiler that checks enum switches can point out a missing case; a value outside the enum
// falls through to the general wording.
const char* frameDialogName(FrameDialog which) {
    switch (which) {
    case FrameDialog::NewProfile:
        return "New profile";
    case FrameDialog::OpenProfile:
        return "Open profile";
    case FrameDialog::OrganizeProfiles:
        return "Organize profiles";
    case FrameDialog::SystemConfiguration:
        return "System configuration";
    case FrameDialog::ConnectionConfiguration:
        return "Connection configuration";
    case FrameDialog::SaveCurrentProfile:
        return "Save current profile";
    case FrameDialog::Scheduler:
        return "The scheduler window";
    }
    return "This command";
}

// Chmod and Unread have no wording of their own and break out to the plain "Scheduling".
const char* scheduleKindName(OperationKind kind) {
    switch (kind) {
    case OperationKind::Copy:
        return "Scheduling a copy";
    case OperationKind::Synch:
        return "Scheduling a synchronization";
    case OperationKind::Remove:
        return "Scheduling a deletion";
    case OperationKind::Rename:
        return "Scheduling a rename";
    case OperationKind::Search:
        return "Scheduling a search";
    case OperationKind::Chmod:
    case OperationKind::Unread:
        break;
    }
    return "Scheduling";
}

// The main window a dialog's parent belongs to, if any.
CMainFrame* mainFrameOf(QWidget* widget) {
    // The walk starts at the widget itself, so a main window passed as parent finds itself; a null
    // widget gives null.
    for (; widget; widget = widget->parentWidget())
        if (auto* frame = dynamic_cast<CMainFrame*>(widget))
            return frame;
    return nullptr;
}

} // namespace

// Declared in the header, so it stays outside the unnamed namespace above.
const char* sideCommandName(SideCommand command) {
    switch (command) {
    case SideCommand::Copy:
        return "Copy";
    case SideCommand::Delete:
        return "Delete";
    case SideCommand::Rename:
        return "Rename";
    case SideCommand::Search:
        return "Search";
    case SideCommand::Chmod:
        return "Chmod";
    case SideCommand::CustomCommand:
        return "Custom command";
    case SideCommand::CreateDirectory:
        return "Create directory";
    case SideCommand::Synchronize:
        return "Synchronize files";
    }
    return "This command";
}

DefaultCommandHandlers::DefaultCommandHandlers(Configuration* store, QSettings* settings)
    : store_(store), settings_(settings) {}

// what must read as the subject of the sentence: "Rename" gives "Rename is not available yet in
// this version of Tarn."
std::string DefaultCommandHandlers::notAvailableText(const std::string& what) {
    return what + " is not available yet in this version of Tarn.";
}

void DefaultCommandHandlers::sideCommand(CChildFrame&, CRemoteView& view, SideCommand command) {
    tell(&view, notAvailableText(sideCommandName(command)));
}

void DefaultCommandHandlers::copyEntries(CChildFrame&, CRemoteView& from,
                                         std::vector<FileDetails>) {
    tell(&from, notAvailableText(sideCommandName(SideCommand::Copy)));
}

void DefaultCommandHandlers::scheduleSelection(CChildFrame&, CRemoteView& view,
                                               OperationKind kind) {
    tell(&view, notAvailableText(scheduleKindName(kind)));
}

void DefaultCommandHandlers::executeDrop(CRemoteView& target, const DropState&, OperationKind) {
    tell(&target, notAvailableText(sideCommandName(SideCommand::Copy)));
}

void DefaultCommandHandlers::runPlaced(CChildFrame&, CRemoteView& from, OperationKind,
                                       std::vector<FailedEntry>, std::function<void()>) {
    // started is dropped uncalled, because no operation begins here.
    tell(&from, notAvailableText("Running entries again"));
}

void DefaultCommandHandlers::scheduleDrop(CRemoteView& target, const DropState&,
                                          OperationKind kind) {
    tell(&target, notAvailableText(scheduleKindName(kind)));
}

// Each case that has a dialog returns; only Scheduler breaks out of the switch to the message at
// the end.
void DefaultCommandHandlers::dialog(QWidget* parent, CChildFrame* window, FrameDialog which) {
    switch (which) {
    case FrameDialog::NewProfile:
        newProfile(parent);
        return;
    case FrameDialog::OpenProfile:
        // No profile name is passed, so the choice is left to the new window. Without a main
        // window above parent the command does nothing.
        if (CMainFrame* frame = mainFrameOf(parent))
            frame->NewConnectionWindow(false, std::nullopt);
        return;
    case FrameDialog::OrganizeProfiles:
        (void)profileList(parent, true);
        return;
    case FrameDialog::SystemConfiguration:
        systemConfiguration(parent, window);
        return;
    case FrameDialog::ConnectionConfiguration:
        connectionConfiguration(parent, window, true);
        return;
    case FrameDialog::SaveCurrentProfile:
        connectionConfiguration(parent, window, false);
        return;
    case FrameDialog::Scheduler:
        break;
    }
    tell(parent, notAvailableText(frameDialogName(which)));
}

void DefaultCommandHandlers::stopOperation(std::uint32_t) {
    // Operations with an identifier come from the scheduler, which stops
    // them; none runs while it is not there.
}

std::optional<std::string> DefaultCommandHandlers::selectProfile(QWidget* parent) {
    return profileList(parent, false);
}

std::optional<QuickConnectRequest> DefaultCommandHandlers::quickConnect(QWidget* parent) {
    // Declared before the dialog, so it is destroyed after it: the dialog is given a reference to
    // these settings. It is filled only when the constructor got no settings.
    std::optional<QSettings> own;
    QSettings* settings = settings_;
    if (!settings)
        settings = &own.emplace();
    CQuickConnect dlg(*settings, parent);
    if (runDialog(dlg) != QDialog::Accepted)
        return std::nullopt;
    return dlg.request();
}

// Serves both modes of the list. A name comes back only in selection mode, after acceptance and
// with a non-empty choice; organizing gives none whatever the result, as its connecting is done by
// the hook.
std::optional<std::string> DefaultCommandHandlers::profileList(QWidget* parent, bool organizing) {
    CProfileListDialog dlg(store(), organizing, parent);
    // The nested profile dialog also goes through the virtual runDialog, so an override answers it
    // too.
    dlg.hooks().runProfileDialog = [this](CServerConfigDlg& profile) { return runDialog(profile); };
    if (organizing) {
        // The list closes itself after "&Connect"; the window outlives it.
        QPointer<CMainFrame> frame = mainFrameOf(parent);
        dlg.hooks().connect = [frame](const std::string& name) {
            // The pointer is null when no main window was found, and becomes null if that window
            // is destroyed before the hook runs.
            if (!frame)
                return;
            frame->AddRecent(name);
            frame->NewConnectionWindow(false, name);
        };
    }
    if (runDialog(dlg) != QDialog::Accepted || organizing || dlg.selectedName().empty())
        return std::nullopt;
    return dlg.selectedName();
}

void DefaultCommandHandlers::newProfile(QWidget* parent) {
    CServerConfigDlg dlg(store(), store().CreateNewProfile(), CServerConfigDlg::Storing::AddProfile,
                         parent);
    if (runDialog(dlg) != QDialog::Accepted)
        return;
    // The name is read from the dialog's profile only after acceptance, so it is the one the user
    // settled on.
    if (CMainFrame* frame = mainFrameOf(parent))
        frame->NewConnectionWindow(false, dlg.profile()->Get(keys::kName.name));
}

void DefaultCommandHandlers::systemConfiguration(QWidget* parent, CChildFrame* window) {
    Ref<ServerConfiguration> system = store().GetProfile(keys::kSystem, false);
    if (!system) {
        tell(parent, "The system profile could not be found.");
        return;
    }
    // Saved from a connection window as well: kept only in memory, the
    // change would be lost at exit without a word.
    CServerConfigDlg dlg(store(), system, CServerConfigDlg::Storing::SaveProfile, parent);
    (void)runDialog(dlg);
    // Reached after Cancel too, since the dialog's result is dropped.
    if (window && window->remoteView().connection())
        window->remoteView().connection()->LoadSettings();
}

// keepTemporary tells two commands apart: true edits the profile of the connection, false also
// stores a temporary one. A temporary profile with false is edited in memory, then filed and
// written; a stored one with false returns before any dialog.
void DefaultCommandHandlers::connectionConfiguration(QWidget* parent, CChildFrame* window,
                                                     bool keepTemporary) {
    if (!window || !window->remoteView().connection())
        return;
    // A Ref of its own, so that the connection reloaded at the end is the one whose profile was
    // edited, whatever the view holds after the dialog.
    const Ref<CConnection> connection = window->remoteView().connection();
    Ref<ServerConfiguration> profile = connection->profile();
    // The system profile is left to systemConfiguration.
    if (!profile || store().IsSystem(*profile))
        return;
    const bool temporary = profile->temporary();
    if (!keepTemporary && !temporary)
        return;
    // A stored profile is refiled under its possibly new name and written;
    // a quick-connect profile stays a temporary one until it is saved.
    CServerConfigDlg dlg(store(), profile,
                         temporary ? CServerConfigDlg::Storing::InMemory
                                   : CServerConfigDlg::Storing::SaveProfile,
                         parent);
    // Cancel leaves here, before anything is filed or reloaded.
    if (runDialog(dlg) != QDialog::Accepted)
        return;
    if (!keepTemporary) {
        // The name is made unique before filing, since the user may have typed one that is already
        // taken.
        store().MakeNameUnique(*profile);
        StoreResult result = store().AddProfile(*profile); // filed, not written: still temporary
        // The profile stops being temporary only once it is filed; if filing fails, it stays
        // temporary and no write is tried. result then holds the error of whichever step failed.
        if (result) {
            profile->setTemporary(false);
            result = store().SaveProfile(*profile);
        }
        if (!result)
            tell(parent, "The profile was not saved: " + result.error);
    }
    // Also runs after a failed save: the accepted edits are in the profile in memory and still
    // apply to this connection.
    connection->LoadSettings();
}

int DefaultCommandHandlers::runDialog(QDialog& dialog) {
    return dialog.exec();
}

// The fallback is looked up at each call, not in the constructor, so building the handlers does
// not touch the process-wide store.
Configuration& DefaultCommandHandlers::store() const {
    return store_ ? *store_ : Configuration::Instance();
}

void DefaultCommandHandlers::tell(QWidget* parent, const std::string& text) {
    // open() returns at once, so the box must outlive this function: it lives on the heap and
    // deletes itself when closed, or goes with its parent.
    auto* box = new QMessageBox(QMessageBox::Information, "Tarn FTP", QString::fromStdString(text),
                                QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace tarn::ui
