// The connection window's Schedule commands: a stored schedule built from
// one side's selection, completed in the scheduling dialog and handed to the
// scheduler.

#include "ui/ScheduleSelection.h"

#include "config/Configuration.h"
#include "operations/Schedule.h"
#include "scheduler/Scheduler.h"
#include "ui/ChildFrame.h"
#include "ui/DragDrop.h"
#include "ui/RemoteView.h"
#include "ui/WindowOperations.h"
#include "ui/dialogs/FileOperationDialogs.h"
#include "ui/dialogs/RecurrenceDialog.h"

#include <QApplication>
#include <QPointer>

namespace tarn::ui {

// Returns a reference to the stored callable, so assigning to it changes the prompt
// scheduleSelection() uses. An empty optional means that no new name was given, either because the
// dialog was not accepted or because it went away with its parent.
RenamePrompt& scheduleRenamePrompt() {
    static RenamePrompt prompt = [](QWidget* parent,
                                    const std::string& name) -> std::optional<std::string> {
        // Owned by parent, which may go while the dialog is open.
        QPointer<CFileRenameDialog> dialog = new CFileRenameDialog(parent);
        dialog->oldName = name;
        const int result = dialog->exec();
        // exec() runs an event loop in which the parent can be destroyed along with the dialog;
        // the QPointer is null then and nothing of the dialog may be read.
        if (!dialog)
            return std::nullopt;
        // Deletion waits for the event loop, so newName can still be read below.
        dialog->deleteLater();
        if (result != QDialog::Accepted)
            return std::nullopt;
        return dialog->newName;
    };
    return prompt;
}

std::function<void()>& scheduleNothingBeep() {
    static std::function<void()> beep = [] { QApplication::beep(); };
    return beep;
}

namespace {

constexpr char kSchedulesElsewhere[] =
    "Schedules are run by another Tarn FTP process; schedule this operation from its window.";

// A search has no selected files, so its parameters travel as made-up entries in the schedule's
// files map, with these keys as index and the text in the name field.
constexpr std::uint32_t kSearchPatternKey = 0;
constexpr std::uint32_t kSearchDirectoryKey = 1;
constexpr std::uint32_t kSearchResultKey = 2;

// Gives an empty string for a null view, a view without a connection or a connection without a
// profile, so the result of otherView() can be passed in unchecked.
std::string profileTextOf(const CRemoteView* view) {
    if (!view || !view->connection())
        return {};
    const Ref<ServerConfiguration> profile = view->connection()->profile();
    return profile ? profile->Serialize() : std::string();
}

FileDetails searchEntry(std::uint32_t key, std::string text) {
    FileDetails e;
    e.index = key;
    e.name = std::move(text);
    return e;
}

} // namespace

// Collects the directories, profiles, labels and entries of one side into a StoredSchedule, and
// picks the kinds the dialog may offer. The window may have no other side, in which case the
// destination fields stay empty. Entries are keyed by index, so a repeated index would overwrite
// the earlier one.
void EngineCommandHandlers::scheduleSelection(CChildFrame& window, CRemoteView& view,
                                              OperationKind kind) {
    if (!scheduler_) {
        tell(&view, kSchedulesElsewhere);
        return;
    }
    CRemoteView* far = window.otherView(view);
    StoredSchedule s;
    s.kind = kind;
    s.sourceDirectory = view.state().currentDirectory;
    if (far)
        s.destinationDirectory = far->state().currentDirectory;
    std::vector<OperationKind> kinds;
    switch (kind) {
    case OperationKind::Rename:
        kinds = {OperationKind::Rename};
        for (FileDetails e : view.selectedEntries()) {
            const QPointer<CChildFrame> owner(&window);
            const QPointer<CRemoteView> side(&view);
            const std::optional<std::string> to = scheduleRenamePrompt()(&window, e.name);
            // Each prompt runs an event loop in which the window or the view can close; both are
            // used again below, so the whole command ends here.
            if (!owner || !side)
                return;
            // Skips this entry only. If three are selected and the second prompt is cancelled, two
            // are scheduled; if all are cancelled, scheduleInDialog() finds no files and beeps.
            if (!to)
                continue;
            // The new name is carried in link_target, while name keeps the old one.
            e.link_target = *to;
            s.files[e.index] = e;
        }
        break;
    case OperationKind::Search:
        kinds = {OperationKind::Search};
        // These entries are set whatever is selected, so a search passes the check for empty files
        // in scheduleInDialog().
        s.files[kSearchPatternKey] = searchEntry(kSearchPatternKey, ".");
        s.files[kSearchDirectoryKey] = searchEntry(kSearchDirectoryKey, s.sourceDirectory);
        s.files[kSearchResultKey] = searchEntry(kSearchResultKey, {});
        s.searchDepth = 0;
        break;
    case OperationKind::Copy:
    case OperationKind::Synch:
    case OperationKind::Remove:
    case OperationKind::Chmod:
    case OperationKind::Unread:
        kinds = {OperationKind::Copy, OperationKind::Remove, OperationKind::Synch};
        // A deletion may become a copy in the dialog: it needs the far
        // side then.
        s.destinationProfile = profileTextOf(far);
        for (const FileDetails& e : view.selectedEntries())
            s.files[e.index] = e;
        break;
    }
    s.sourceProfile = profileTextOf(&view);
    s.sourceLabel = labelOfView(view);
    if (far)
        s.destinationLabel = labelOfView(*far);
    scheduleInDialog(window, std::move(s), kinds);
}

// Works from the texts stored in the drop, without asking the source view for anything. A target
// whose owner is not a CChildFrame is ignored without a message.
void EngineCommandHandlers::scheduleDrop(CRemoteView& target, const DropState& drop,
                                         OperationKind kind) {
    auto* window = dynamic_cast<CChildFrame*>(&target.owner());
    if (!window)
        return;
    if (!scheduler_) {
        tell(&target, kSchedulesElsewhere);
        return;
    }
    StoredSchedule s;
    // Any kind other than Synch is scheduled as a copy.
    s.kind = kind == OperationKind::Synch ? OperationKind::Synch : OperationKind::Copy;
    s.sourceProfile = drop.sourceProfile;
    s.destinationProfile = drop.destinationProfile;
    s.sourceDirectory = drop.sourceDirectory;
    s.destinationDirectory = drop.destinationDirectory;
    s.sourceLabel = drop.sourceLabel;
    s.destinationLabel = drop.destinationLabel;
    for (const FileDetails& e : drop.entries) {
        // The parent directory entry is not scheduled; a drop holding nothing else ends in the
        // beep.
        if (e.name != "..")
            s.files[e.index] = e;
    }
    scheduleInDialog(*window, std::move(s), {OperationKind::Copy, OperationKind::Synch});
}

// Both schedule commands end here. The dialog works on the same record that is later given to the
// scheduler, so the kind is read back from it once the dialog is accepted.
void EngineCommandHandlers::scheduleInDialog(CChildFrame& window, StoredSchedule s,
                                             const std::vector<OperationKind>& kinds) {
    if (s.files.empty()) {
        scheduleNothingBeep()();
        return;
    }
    const auto record = makeRef<ScheduleRecord>(std::move(s), true);
    // Owned by the window, which may go while the dialog is open.
    QPointer<CChildFrame> owner(&window);
    QPointer<CRecurrenceDialog> dialog =
        new CRecurrenceDialog(record, &Configuration::Instance(), &window);
    dialog->setAllowedKinds(kinds);
    const int result = dialog->exec();
    if (dialog)
        dialog->deleteLater();
    // The window is needed for the error message below, so nothing is added once it has gone.
    if (result != QDialog::Accepted || !owner)
        return;
    {
        LockGuard lock(*record);
        const OperationKind chosen = record->data.kind;
        // The far side's profile was filled in beforehand in case a deletion became a copy. Left
        // as a deletion, the record loses it here; changed to Copy or Synch, it keeps it.
        if (chosen != OperationKind::Copy && chosen != OperationKind::Synch)
            record->data.destinationProfile.clear();
    }
    // Runs after the block above has released the record's lock.
    if (const StoreResult added = scheduler_->Add(record); !added)
        tell(&window, "The schedule could not be saved: " + added.error);
}

} // namespace tarn::ui
