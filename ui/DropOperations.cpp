// The operations a drop starts: a copy or synchronization between two
// views (of one window or of two), and one from files of this machine into
// a view.

#include "scheduler/Scheduler.h"
#include "ui/ChildFrame.h"
#include "ui/DragDrop.h"
#include "ui/RemoteView.h"
#include "ui/WindowOperations.h"

#include <QPointer>

namespace tarn::ui {
namespace {

// Null when the view's owner is not a CChildFrame; startDrop then refuses the drop.
CChildFrame* windowOf(CRemoteView& view) {
    return dynamic_cast<CChildFrame*>(&view.owner());
}

// A drop copies unless it was asked to synchronize.
OperationKind operationOf(OperationKind kind) {
    return kind == OperationKind::Synch ? OperationKind::Synch : OperationKind::Copy;
}

} // namespace

// Returns false, with nothing started, for a view dropped on itself, a source without a connection
// or a selection that leaves no files in the record.
bool WindowOperations::copyBetween(OperationKind kind, CRemoteView& from, CRemoteView& to,
                                   std::vector<FileDetails> entries) {
    if (&from == &to || !from.connection())
        return false;
    Ref<Schedule> record = recordOf(kind, entries);
    if (record->fileCount() == 0)
        return false;
    record->sourceLabel = labelOfView(from);
    record->setSourceConnection(from.connection());
    return startDrop(std::move(record), &from, to);
}

// No source connection is set on this path, so the record must already carry the source profile in
// text form; without one the drop is refused.
bool WindowOperations::upload(Ref<Schedule> record, CRemoteView& to) {
    if (record->sourceProfile.empty() || record->fileCount() == 0)
        return false;
    record->sourceLabel = "local";
    return startDrop(std::move(record), nullptr, to);
}

// Shared last step of both kinds of drop; from is null for files of this machine. The refusals
// come before any view or window is touched, so a false result leaves nothing to undo.
bool WindowOperations::startDrop(Ref<Schedule> record, CRemoteView* from, CRemoteView& to) {
    CChildFrame* toWindow = windowOf(to);
    CChildFrame* fromWindow = from ? windowOf(*from) : nullptr;
    // A missing source window is acceptable only when there is no source view. Either window being
    // busy refuses the whole drop.
    if (!toWindow || !to.connection() || toWindow->busy() ||
        (from && (!fromWindow || fromWindow->busy())))
        return false;
    Schedule& r = *record;
    // Set first because the window locks, the running_ entry and the activity row below all use
    // this number.
    r.id = CScheduler::NewId();
    r.interactive = true;
    r.destinationLabel = labelOfView(to);
    r.setDestinationConnection(to.connection());
    prepareSynchronization(r, from, to);
    // Different windows each show the progress of their side.
    r.sourceFrame = fromWindow ? reinterpret_cast<std::intptr_t>(fromWindow) : -1;
    r.destinationFrame = reinterpret_cast<std::intptr_t>(toWindow);
    // Files of this machine have no view: the engine's lines go to the
    // destination's window.
    r.setFrontEnd(frontEndFor(from ? from->handle() : to.handle(), to.handle()));
    if (from)
        from->setOperationAttached(true);
    to.setOperationAttached(true);
    if (fromWindow)
        fromWindow->lockViews(true, r.id);
    // For a drop between two views of one window, this is the same window as above, locked again
    // under the same id.
    toWindow->lockViews(true, r.id);
    // running_ takes its own reference beside the local one, which is copied and not moved so that
    // r stays valid down to the launch.
    running_[r.id] = record;
    watch(r, toWindow);
    activity_->postView(ActiveOperationRow{r.id, false, r.sourceLabel, Schedule::kindName(r.kind)});
    // Launched last, so the views are attached, the windows locked and the record registered and
    // watched before the work begins.
    launch(record);
    return true;
}

void EngineCommandHandlers::executeDrop(CRemoteView& target, const DropState& drop,
                                        OperationKind kind) {
    if (kind == OperationKind::Synch && !drop.entries.empty()) {
        // Either view may be destroyed while the confirmation is open, so the target is watched
        // through a QPointer as well.
        const QPointer<CRemoteView> to(&target);
        // Remembered beforehand: afterwards a null source could mean either files from outside or
        // a view that has gone, and only the latter must stop the drop.
        const bool fromView = drop.source;
        const std::string state = WindowOperations::syncStateFile(
            drop.source, drop.source ? drop.source->state().currentDirectory : drop.sourceDirectory,
            target);
        // The operands must keep this order, since the pointers are worth testing only once the
        // confirmation has returned.
        if (!confirmFirstSynchronization(target, state) || !to || (fromView && !drop.source))
            return;
    }
    bool started = false;
    // If the source view has gone and the files did not come from outside, neither branch runs and
    // the message below is shown.
    if (drop.source) {
        started = operations_.copyBetween(operationOf(kind), *drop.source, target, drop.entries);
    } else if (drop.fromOutside) {
        auto record = makeRef<Schedule>(operationOf(kind));
        record->sourceProfile = drop.sourceProfile;
        record->sourceDirectory = drop.sourceDirectory;
        for (const FileDetails& e : drop.entries)
            record->addFile(e);
        started = operations_.upload(std::move(record), target);
    }
    // A drop without entries, such as one of ".." alone, ends without a message.
    if (!started && !drop.entries.empty())
        tell(&target, "The dropped files could not be copied: a window they need is busy, "
                      "closed or not connected.");
}

} // namespace tarn::ui
