/*
 * Starts, follows and ends the file operations of connection windows, and holds the commands that
 * ask for them. A command collects entries, often through a dialog, into a Schedule; start() ties
 * it to a window's connections, while runDetached() works from a profile. Both enter it in
 * running_ and watches_ and then launch() it on the executor's host thread. FrontEnd carries
 * progress, questions and the end from the worker to the views, the activity window and ended(),
 * which drops the record. Windows can close while a dialog is open, so commands hold QPointers and
 * test them afterwards.
 */
#include "ui/WindowOperations.h"

#include "config/Keys.h"
#include "core/ServerConfiguration.h"
#include "operations/SyncState.h"
#include "platform/DataDirectory.h"
#include "scheduler/Scheduler.h"
#include "ui/ChildFrame.h"
#include "ui/DesktopNotifier.h"
#include "ui/RemoteView.h"
#include "ui/ResultPanels.h"
#include "ui/dialogs/FileOperationDialogs.h"
#include "ui/dialogs/RecurrenceDialog.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tarn::ui {

// Both targets change under the mutex that postLog() takes too, so once this returns no log line
// is still on its way through the earlier target.
void ActivitySink::set(ActivityViewTarget view, SchedulerLogTarget log) {
    std::lock_guard lock(mutex_);
    view_ = std::move(view);
    log_ = std::move(log);
}

void ActivitySink::postLog(RecordLogLine line) {
    std::lock_guard lock(mutex_);
    log_.post(std::move(line));
}

// Called by the worker and the connections' threads: everything is posted.
class WindowOperations::FrontEnd : public OperationFrontEnd {
public:
    // The fallback uses the member source_, which is declared first and so already set; the
    // parameter source has been moved from by then. A detached run passes only results, leaving
    // source_ and destination_ empty.
    FrontEnd(ViewHandle source, ViewHandle destination, ViewHandle results, CallTarget& owner,
             std::shared_ptr<ActivitySink> activity, WindowOperations& operations)
        : source_(std::move(source)), destination_(std::move(destination)),
          results_(results ? std::move(results) : source_), owner_(owner),
          activity_(std::move(activity)), operations_(operations) {}

    void lockViews(Schedule& r, bool locked) override {
        for (const ViewHandle* v : views())
            v->post(ViewsLocked{locked, r.id});
    }
    void currentFile(Schedule& r, const std::string& path) override {
        activity_->postView(CurrentFileChanged{r.id, path});
    }
    void totalSize(Schedule& r, std::int64_t size) override {
        activity_->postView(TotalSizeKnown{r.id, size});
    }
    void bytesDone(Schedule& r, std::int64_t done) override {
        activity_->postView(BytesDoneChanged{r.id, done});
    }
    void logLine(Schedule& r, CConnection&, Direction d, const std::string& text) override {
        // The window's own log gets the line from its view's notifier.
        activity_->postLog(RecordLogLine{r.id, d, text});
    }
    void engineLine(Schedule& r, const std::string& text) override {
        // The text is captured by value because the call runs later on the view's thread, when the
        // caller's string may be gone.
        source_.call([text](CRemoteView& v) { v.showEngineLine(text); });
        activity_->postLog(RecordLogLine{r.id, Direction::Received, text});
    }
    // Sorts the request by its dynamic type: a synchronization plan goes to the source view with
    // both labels, a file-exists question to the destination. Any other type is cancelled rather
    // than left without an answer.
    void ask(Schedule& r, const Ref<UserRequest>& request) override {
        if (Ref<SyncPlanRequest> plan{dynamic_cast<SyncPlanRequest*>(request.get())}) {
            auto pending = std::make_shared<PendingSyncPlan>(std::move(plan));
            pending->sourceLabel = r.sourceLabel;
            pending->destinationLabel = r.destinationLabel;
            source_.post(SyncPlanAsked{std::move(pending)});
            return;
        }
        Ref<FileExistsRequest> question(dynamic_cast<FileExistsRequest*>(request.get()));
        if (!question) {
            request->cancel();
            return;
        }
        // The question goes to the view of the destination file.
        const ViewHandle& to = destination_ ? destination_ : source_;
        to.post(FileExistsAsked{std::make_shared<PendingQuestion>(std::move(question))});
    }
    void found(Schedule&, const std::string& directory, const FileDetails& entry) override {
        // Hits go to results_ and not to source_, since a detached search has no source view.
        results_.call(
            [directory, entry](CRemoteView& v) { v.owner().searchFound(v, directory, entry); });
    }
    // Also called by launch() for a run that never began. Views get their messages first; dropping
    // the record comes last, through ended().
    void ended(Schedule& r) override {
        // How it ended, in the window's log too: "Failed: 2 entries left
        // out" must not read as a success there.
        if (const std::string status = r.lastStatus(); status != statustext::kFinishedOk)
            source_.call([status](CRemoteView& v) { v.showEngineLine(status); });
        for (const ViewHandle* v : views())
            v->post(RunEnded{r.id, r.kind});
        // And in the window itself, with what it did not finish.
        results_.call([outcome = OperationOutcome{r.id, r.kind, r.lastStatus(), r.failedEntries(),
                                                  destination_}](CRemoteView& v) {
            v.owner().operationEnded(v, outcome);
        });
        // ended() changes running_ and watches_ without a lock, so it is posted to the owner's
        // thread instead of being called from here.
        postCall(&owner_, [ops = &operations_, id = r.id, status = r.lastStatus()] {
            ops->ended(id, status);
        });
    }

private:
    // Lists each view once: when both handles name the same view, a lock or an end message must
    // not reach it twice.
    std::vector<const ViewHandle*> views() const {
        std::vector<const ViewHandle*> out{&source_};
        if (destination_ && !(destination_ == source_))
            out.push_back(&destination_);
        return out;
    }

    const ViewHandle source_;
    const ViewHandle destination_;
    const ViewHandle results_;
    CallTarget& owner_;
    const std::shared_ptr<ActivitySink> activity_;
    WindowOperations& operations_;
};

WindowOperations::WindowOperations() = default;

// Names the state file for a pair of folders from server, port, user and both directories; the
// result is empty when there is no data directory. Synchronizing from bob@a:21 onto server b uses
// "b from bob@a:21" as the server, with the port and user of b.
std::string WindowOperations::syncStateFile(const CRemoteView* from,
                                            const std::string& fromDirectory,
                                            const CRemoteView& to) {
    const std::filesystem::path data = dataDirectory();
    if (data.empty())
        return {};
    // The server is the remote side's; a pair of local folders has none.
    // Between two servers (a drop from one window onto another) the
    // source's server is part of the key as well.
    const auto remoteOf = [](const CRemoteView* v) -> const ServerConfiguration* {
        // Only a view that is remote and has a profile counts as a server; a null view gives null.
        return v && v->state().remote && v->profile() ? v->profile().get() : nullptr;
    };
    // The destination's server comes first, and the source's is used when the destination is
    // local.
    const ServerConfiguration* remote = remoteOf(&to) ? remoteOf(&to) : remoteOf(from);
    std::string server = "local";
    int port = 0;
    std::string user;
    if (remote) {
        server = remote->Get(keys::kServer.name);
        port = std::atoi(remote->Get(keys::kPort.name).c_str());
        user = remote->Get(keys::kUser.name);
        // When the destination is local, remote is already the source's profile, so the pointers
        // are equal and nothing is appended.
        if (const ServerConfiguration* other = remoteOf(from); other && remote != other)
            server += " from " + other->Get(keys::kUser.name) + "@" +
                      other->Get(keys::kServer.name) + ":" + other->Get(keys::kPort.name);
    }
    // Without a source view, the directory the caller passed stands in for the view's current one.
    const std::string source = from ? from->state().currentDirectory : fromDirectory;
    return SyncState::fileOfWindowPair(data, server, port, user, source,
                                       to.state().currentDirectory)
        .string();
}

// Leaves records of other kinds untouched. The file name must come out the same as the one
// sideCommand() hands to confirmFirstSynchronization(), or the first-run question would be decided
// by another pair's file.
void WindowOperations::prepareSynchronization(Schedule& record, const CRemoteView* from,
                                              const CRemoteView& to) {
    if (record.kind != OperationKind::Synch)
        return;
    record.reviewSync = true;
    record.syncStateFile = syncStateFile(from, record.sourceDirectory, to);
}

Ref<Schedule> WindowOperations::recordOf(OperationKind kind,
                                         const std::vector<FileDetails>& entries) {
    auto record = makeRef<Schedule>(kind);
    for (const FileDetails& e : entries) {
        // The parent row is no entry to work on. A selection of just ".." gives an empty record,
        // which the callers refuse by its fileCount().
        if (e.name != "..")
            record->addFile(e);
    }
    return record;
}

// The empty invoke() returns once the host thread has worked through what launch() posted before,
// so no start can follow the stops below.
WindowOperations::~WindowOperations() {
    // Starts still queued for the engine's thread run first.
    executor_.hostThread().invoke([] {});
    // All runs are told to stop before any is waited for, so they wind down side by side instead
    // of one after another.
    for (auto& [id, record] : running_)
        executor_.stop(*record);
    for (auto& [id, record] : running_)
        (void)executor_.waitFinished(*record, -1);
    // Front ends share the sink and can outlive this object; clearing the targets last keeps them
    // from posting to an activity window afterwards.
    activity_->set(nullptr, nullptr);
}

void WindowOperations::setActivityWindow(ActivityViewTarget view, SchedulerLogTarget log) {
    // Read before the move, since view says nothing reliable once it has been moved from.
    const bool shown = static_cast<bool>(view);
    activity_->set(std::move(view), std::move(log));
    if (!shown)
        return;
    // A window opened in the middle of a run has missed the rows posted at the start, so they are
    // posted again.
    for (auto& [id, r] : running_)
        activity_->postView(
            ActiveOperationRow{id, false, r->sourceLabel, Schedule::kindName(r->kind)});
}

bool WindowOperations::copy(CChildFrame& window, CRemoteView& from,
                            std::vector<FileDetails> entries) {
    return twoSided(OperationKind::Copy, window, from, std::move(entries));
}

bool WindowOperations::synchronize(CChildFrame& window, CRemoteView& from,
                                   std::vector<FileDetails> entries) {
    return twoSided(OperationKind::Synch, window, from, std::move(entries));
}

// Returns false, with nothing started, when the window has no other view, either side lacks a
// connection or only ".." was selected.
bool WindowOperations::twoSided(OperationKind kind, CChildFrame& window, CRemoteView& from,
                                std::vector<FileDetails> entries) {
    CRemoteView* to = window.otherView(from);
    if (!to || !to->connection() || !from.connection())
        return false;
    Ref<Schedule> record = recordOf(kind, entries);
    if (record->fileCount() == 0)
        return false;
    // start() fills in the source label only, so the destination's is set here.
    record->destinationLabel = labelOfView(*to);
    prepareSynchronization(*record, &from, *to);
    return start(std::move(record), window, from, to);
}

// Asks nothing itself: sideCommand() has put the delete question before it calls this.
bool WindowOperations::remove(CChildFrame& window, CRemoteView& view,
                              std::vector<FileDetails> entries) {
    Ref<Schedule> record = recordOf(OperationKind::Remove, entries);
    return runOnSide(window, view, std::move(record));
}

// For operations that touch a single side; the null destination makes start() attach and lock
// without a second view.
bool WindowOperations::runOnSide(CChildFrame& window, CRemoteView& view, Ref<Schedule> record) {
    if (!view.connection() || record->fileCount() == 0)
        return false;
    return start(std::move(record), window, view, nullptr);
}

bool WindowOperations::runPlaced(CChildFrame& window, CRemoteView& from, OperationKind kind,
                                 const std::vector<FailedEntry>& entries) {
    auto record = makeRef<Schedule>(kind);
    record->addPlaced(entries);
    // Only a copy needs the other view; every other kind runs on from alone.
    if (kind != OperationKind::Copy)
        return runOnSide(window, from, std::move(record));
    CRemoteView* to = window.otherView(from);
    if (!to || !to->connection() || !from.connection() || record->fileCount() == 0)
        return false;
    record->destinationLabel = labelOfView(*to);
    return start(std::move(record), window, from, to);
}

// Runs without a window's connections, so the record must bring a serialized source profile;
// without one the run is refused. The results view receives hits and the outcome but is not
// locked.
bool WindowOperations::runDetached(Ref<Schedule> record, ViewHandle results) {
    Schedule& r = *record;
    if (r.sourceProfile.empty())
        return false;
    r.id = CScheduler::NewId();
    r.interactive = false;
    r.setFrontEnd(frontEndFor(ViewHandle(), ViewHandle(), std::move(results)));
    running_[r.id] = record;
    // With no window to be in front, tellEnded() does not hold back its notification on that
    // account.
    watch(r, nullptr);
    activity_->postView(ActiveOperationRow{r.id, false, r.sourceLabel, Schedule::kindName(r.kind)});
    launch(record);
    return true;
}

// Callers have checked the connections and the entries. True means that the start was queued: if
// it then fails, launch() reports that through the front end, not through this result.
bool WindowOperations::start(Ref<Schedule> record, CChildFrame& window, CRemoteView& source,
                             CRemoteView* destination) {
    Schedule& r = *record;
    r.id = CScheduler::NewId();
    r.interactive = true;
    r.sourceLabel = labelOfView(source);
    r.setSourceConnection(source.connection());
    if (destination)
        r.setDestinationConnection(destination->connection());
    // One window shows both sides: its progress is reported once.
    r.sourceFrame = reinterpret_cast<std::intptr_t>(&window);
    r.destinationFrame = r.sourceFrame;
    r.setFrontEnd(frontEndFor(source.handle(), destination ? destination->handle() : ViewHandle()));
    source.setOperationAttached(true);
    if (destination)
        destination->setOperationAttached(true);
    // Locked now: no command of the window may slip in before the worker
    // locks it as well.
    window.lockViews(true, r.id);
    // Entered before launch(), because ended() ignores an id it cannot find, and a run may end
    // very soon after it is posted.
    running_[r.id] = record;
    watch(r, &window);
    activity_->postView(ActiveOperationRow{r.id, false, r.sourceLabel, Schedule::kindName(r.kind)});
    launch(record);
    return true;
}

void WindowOperations::launch(const Ref<Schedule>& record) {
    // The start reads and sets the connections' state under their locks,
    // which their threads may hold for a while: not on this thread.
    executor_.hostThread().post([this, record] {
        // When the start is refused no worker will report anything, so the lines below play out
        // the end of a run: the error line, the unlocking of what start() locked, and ended(),
        // which takes the record out of running_.
        if (executor_.start(record))
            return;
        // Set before ended() is called, which reads the status from the record.
        record->setLastStatus(statustext::kFailed);
        record->setLastError("The operation could not start");
        if (const Ref<OperationFrontEnd> f = record->frontEnd()) {
            f->engineLine(*record, record->lastError());
            f->lockViews(*record, false);
            f->ended(*record);
        }
    });
}

Ref<OperationFrontEnd> WindowOperations::frontEndFor(ViewHandle source, ViewHandle destination,
                                                     ViewHandle results) {
    return makeRef<FrontEnd>(std::move(source), std::move(destination), std::move(results), target_,
                             activity_, *this);
}

void WindowOperations::ended(std::uint32_t id, const std::string& status) {
    auto it = running_.find(id);
    // An id no longer in running_ has been dealt with already, so a second report does nothing.
    if (it == running_.end())
        return;
    // The views and the window's connection host hold the connections
    // too: the last reference goes on their thread.
    it->second->setSourceConnection(nullptr);
    it->second->setDestinationConnection(nullptr);
    // Needs the record's labels and kind, so it comes before the erase, which may drop the last
    // reference.
    tellEnded(*it->second, status);
    running_.erase(it);
    last_status_ = status;
    activity_->postView(RowRemoved{id, ScheduleList::Active});
}

namespace {

// Whether the user looks at window: the main window is the active one and
// window is its active connection window.
bool inFront(QWidget* window) {
    if (!window || !window->isActiveWindow())
        return false;
    // isActiveWindow() is true for every connection window within the active main window, so the
    // nearest enclosing sub-window decides which of them is in front.
    for (QWidget* w = window; w; w = w->parentWidget()) {
        if (auto* sub = qobject_cast<QMdiSubWindow*>(w))
            return !sub->mdiArea() || sub->mdiArea()->activeSubWindow() == sub;
    }
    // Outside an MDI area, being the active window is enough.
    return true;
}

} // namespace

void WindowOperations::watch(const Schedule& record, QWidget* window) {
    Watch& w = watches_[record.id];
    // The steady clock keeps the measured length right when the system time is changed during the
    // run.
    w.started = std::chrono::steady_clock::now();
    w.window = window;
    const auto kind = static_cast<OperationKind>(record.kind);
    // Only copies and synchronizations keep the machine awake; for other kinds, or without a
    // notifier, sleep stays empty.
    if (desktop_ && (kind == OperationKind::Copy || kind == OperationKind::Synch))
        w.sleep =
            desktop_->inhibitSleep(QString("A %1 is running").arg(operationWords(record.kind)));
}

void WindowOperations::tellEnded(const Schedule& record, const std::string& status) {
    auto it = watches_.find(record.id);
    if (it == watches_.end())
        return;
    // Sleep is allowed again first.
    Watch w = std::move(it->second);
    // Taken out before the tests below, so their early return cannot leave an entry behind.
    watches_.erase(it);
    w.sleep.reset();
    // Silent without a notifier, for a short run, or when the user is looking at the window. If
    // longOperation() were 30 s, a 12 s copy would end without a word and a 45 s one would notify
    // unless its window is in front.
    if (!desktop_ || std::chrono::steady_clock::now() - w.started < desktop_->longOperation() ||
        inFront(w.window))
        return;
    QString what = QString::fromStdString(record.sourceLabel);
    if (!record.destinationLabel.empty())
        what += QString(" \u2192 ") + QString::fromStdString(record.destinationLabel);
    desktop_->notify(operationEndedSummary(record.kind, status), what);
}

// Only asks for the stop; the record stays in running_ until the run reports its end and ended()
// removes it.
void WindowOperations::stop(std::uint32_t id) {
    auto it = running_.find(id);
    if (it != running_.end())
        executor_.stop(*it->second);
}

// ---- commands ----

void EngineCommandHandlers::sideCommand(CChildFrame& window, CRemoteView& view,
                                        SideCommand command) {
    switch (command) {
    case SideCommand::Copy:
        copyEntries(window, view, view.selectedEntries());
        return;
    case SideCommand::Delete: {
        std::vector<FileDetails> entries = view.selectedEntries();
        if (entries.empty())
            return;
        // confirm() returns before the user answers, so the selection is moved into the callback,
        // and the window, the view and busy() are tested again on Yes.
        confirm(nullptr, "Delete", kDeleteQuestion,
                [this, w = QPointer<CChildFrame>(&window), v = QPointer<CRemoteView>(&view),
                 entries = std::move(entries)]() mutable {
                    if (w && v && !w->busy())
                        operations_.remove(*w, *v, std::move(entries));
                });
        return;
    }
    case SideCommand::Rename:
        renameSelection(window, view);
        return;
    case SideCommand::Chmod:
        chmodSelection(window, view);
        return;
    case SideCommand::CustomCommand:
        sendCustomCommand(window, view);
        return;
    case SideCommand::CreateDirectory:
        createDirectory(window, view);
        return;
    case SideCommand::Search:
        search(window, view);
        return;
    case SideCommand::Synchronize: {
        std::vector<FileDetails> entries = view.selectedEntries();
        // Removed before the test for empty, so selecting only ".." does not bring up the
        // first-run question.
        std::erase_if(entries, [](const FileDetails& e) { return e.name == ".."; });
        if (entries.empty() || window.busy())
            return;
        const QPointer<CChildFrame> w(&window);
        const QPointer<CRemoteView> v(&view);
        const CRemoteView* to = window.otherView(view);
        if (!to)
            return;
        const std::string state =
            WindowOperations::syncStateFile(&view, view.state().currentDirectory, *to);
        // window and view are plain references that may dangle once the question closes, so w and
        // v are tested before window.busy() is called.
        if (!confirmFirstSynchronization(window, state) || !w || !v || window.busy())
            return;
        operations_.synchronize(window, view, std::move(entries));
        return;
    }
    }
}

namespace {

// The main window owns the dialogs: a connection window closed while one
// is open does not take the dialog with it.
QWidget* dialogParent(CChildFrame& window) {
    return window.window();
}

} // namespace

// Asks for one new name after another and runs all the renames as a single operation. Cancelling a
// dialog skips that entry alone, while a closed window or view drops the whole batch.
void EngineCommandHandlers::renameSelection(CChildFrame& window, CRemoteView& view) {
    std::vector<FileDetails> entries = view.selectedEntries();
    // One row is renamed in place; several need the rename dialog.
    if (entries.size() == 1) {
        view.editSelectedName();
        return;
    }
    if (entries.empty() || window.busy())
        return;
    const QPointer<CChildFrame> w(&window);
    const QPointer<CRemoteView> v(&view);
    auto record = makeRef<Schedule>(OperationKind::Rename);
    for (FileDetails& entry : entries) {
        CFileRenameDialog dialog(dialogParent(window));
        dialog.oldName = entry.name;
        const int result = runDialog(dialog);
        if (!w || !v)
            return;
        if (result != QDialog::Accepted)
            continue;
        // The new name travels in link_target, and name keeps the old one.
        entry.link_target = dialog.newName;
        record->addFile(entry);
    }
    // If every dialog was cancelled the record is empty, and runOnSide() refuses it.
    if (!window.busy())
        operations_.runOnSide(window, view, std::move(record));
}

// Works like renameSelection(), but one answer can serve the remaining entries. With three files
// and "apply to all" set on the second, two dialogs open and the third file gets the second's
// mode.
void EngineCommandHandlers::chmodSelection(CChildFrame& window, CRemoteView& view) {
    std::vector<FileDetails> entries = view.selectedEntries();
    if (entries.empty() || window.busy())
        return;
    const QPointer<CChildFrame> w(&window);
    const QPointer<CRemoteView> v(&view);
    auto record = makeRef<Schedule>(OperationKind::Chmod);
    std::optional<std::uint32_t> forAll;
    for (FileDetails& entry : entries) {
        std::uint32_t mode = 0;
        if (forAll) {
            mode = *forAll;
        } else {
            CChmodDialog dialog(dialogParent(window));
            dialog.name = entry.name;
            // The dialog opens with the entry's present mode, so the user changes bits instead of
            // typing a mode from nothing.
            dialog.mode = ModeFromAttributes(entry.attributes);
            const int result = runDialog(dialog);
            if (!w || !v)
                return;
            if (result != QDialog::Accepted)
                continue;
            mode = dialog.mode;
            if (dialog.applyToAll)
                forAll = mode;
        }
        // The mode goes to the operation as text in link_target, the field a rename uses for the
        // new name.
        entry.link_target = modeText(mode);
        record->addFile(entry);
    }
    if (!window.busy())
        operations_.runOnSide(window, view, std::move(record));
}

void EngineCommandHandlers::sendCustomCommand(CChildFrame& window, CRemoteView& view) {
    if (window.busy())
        return;
    CCustomCommandDialog dialog(dialogParent(window));
    const QPointer<CChildFrame> w(&window);
    const QPointer<CRemoteView> v(&view);
    // The tests run from left to right: w has to be known alive before window.busy() is reached.
    if (runDialog(dialog) != QDialog::Accepted || !w || !v || dialog.command.empty() ||
        window.busy())
        return;
    // Copied out of the dialog, which is gone by the time the lambdas run. They hold v as a
    // QPointer, so a failure is told only while the view exists.
    const std::string command = dialog.command;
    // The reply reaches the window's log through the view's notifier.
    view.runOnConnection([command](CConnection& c) { return c.CustomCommand(command); },
                         [this, v, command](bool started) {
                             if (!started && v)
                                 tell(v, "The command " + command + " could not be sent.");
                         });
}

void EngineCommandHandlers::createDirectory(CChildFrame& window, CRemoteView& view) {
    if (window.busy())
        return;
    CChangeCurrentDirectoryDialog dialog(dialogParent(window));
    // The dialog for changing the directory serves here under another caption and label.
    dialog.caption = kCreateDirectoryCaption;
    dialog.label = kCreateDirectoryLabel;
    const QPointer<CChildFrame> w(&window);
    const QPointer<CRemoteView> v(&view);
    if (runDialog(dialog) != QDialog::Accepted || !w || !v || window.busy())
        return;
    const std::string name = dialog.text;
    // The view lists its directory again when the end event comes.
    view.runOnConnection([name](CConnection& c) { return c.MakeDirectory(name); },
                         [this, v, name](bool started) {
                             if (!started && v)
                                 tell(v, "The directory " + name + " could not be created.");
                         });
}

// Runs a search on the view's own connection, or, if the dialog says detached, on one made from
// the view's profile.
void EngineCommandHandlers::search(CChildFrame& window, CRemoteView& view) {
    if (!view.connection() || window.busy())
        return;
    CSearchDialog dialog(dialogParent(window));
    dialog.startDirectory = view.state().currentDirectory;
    const QPointer<CChildFrame> w(&window);
    const QPointer<CRemoteView> v(&view);
    if (runDialog(dialog) != QDialog::Accepted || !w || !v || window.busy())
        return;
    auto record = makeRef<Schedule>(OperationKind::Search);
    record->searchDepth = dialog.depth;
    // runDetached() does not set the source label, so it is set here; start() sets it again for a
    // search on the view's connection.
    record->sourceLabel = labelOfView(view);
    const std::string names[3] = {dialog.pattern, dialog.startDirectory, dialog.resultFile};
    // The search terms travel as three file entries told apart by index: 0 is the pattern, 1 the
    // start directory and 2 the result file. Changing the order of names would change these
    // numbers.
    for (std::uint32_t key = 0; key < 3; ++key) {
        FileDetails entry;
        entry.index = key;
        entry.name = names[key];
        record->addFile(entry);
    }
    if (dialog.detached) {
        // A detached run lives on its serialized profile, and runDetached() would refuse an empty
        // one without telling the user.
        if (!view.profile()) {
            tell(&view, "This connection has no profile to make a detached search from.");
            return;
        }
        // The connection is made now: with a password typed for this
        // session, not the stored one the server refused.
        record->sourceProfile = view.profile()->SerializeForSession();
        // Called before the run is launched, so the window has begun its search when found()
        // delivers the first hit.
        window.beginSearch(view, dialog.pattern, dialog.startDirectory);
        operations_.runDetached(std::move(record), view.handle());
        return;
    }
    view.setSearchResultFile(dialog.resultFile);
    window.beginSearch(view, dialog.pattern, dialog.startDirectory);
    operations_.runOnSide(window, view, std::move(record));
}

// started is called only when the operation was accepted, and may be empty. A delete asks first,
// so this returns before it is known whether anything will run.
void EngineCommandHandlers::runPlaced(CChildFrame& window, CRemoteView& from, OperationKind kind,
                                      std::vector<FailedEntry> entries,
                                      std::function<void()> started) {
    if (entries.empty() || window.busy())
        return;
    const auto operation = static_cast<OperationKind>(kind);
    if (operation != OperationKind::Remove) {
        if (operations_.runPlaced(window, from, operation, entries) && started)
            started();
        return;
    }
    confirm(nullptr, "Delete", kDeleteQuestion,
            [this, w = QPointer<CChildFrame>(&window), v = QPointer<CRemoteView>(&from),
             entries = std::move(entries), started = std::move(started)] {
                // The answer may come much later, so the checks made on entry are repeated, and w
                // and v are tested before they are used.
                if (w && v && !w->busy() &&
                    operations_.runPlaced(*w, *v, OperationKind::Remove, entries) && started)
                    started();
            });
}

void EngineCommandHandlers::copyEntries(CChildFrame& window, CRemoteView& from,
                                        std::vector<FileDetails> entries) {
    if (window.busy())
        return;
    operations_.copy(window, from, std::move(entries));
}

void EngineCommandHandlers::stopOperation(std::uint32_t id) {
    operations_.stop(id);
}

bool EngineCommandHandlers::confirmFirstSynchronization(QWidget& parent,
                                                        const std::string& stateFile) {
    // A pair synchronized before has its agreed state: what it deletes
    // is what the other side deleted since, shown in the plan first.
    std::error_code error;
    // Without a state file name the question is put each time. The error_code overload does not
    // throw; a failed lookup counts as absent, so the user is asked.
    if (!stateFile.empty() && std::filesystem::exists(stateFile, error))
        return true;
    // A first synchronization has no last run to go by. Owned by the main
    // window: a connection window closed meanwhile does not take the box
    // with it.
    return CRecurrenceDialog::questioner()(parent.window(),
                                           CRecurrenceDialog::kFirstSyncStartWarning);
}

// exec() runs a nested event loop in which windows can be closed, so callers must test their
// QPointers when it returns.
int EngineCommandHandlers::runDialog(QDialog& dialog) {
    return dialog.exec();
}

// Returns at once and calls onYes later, only if Yes was clicked; any other way of closing the box
// does nothing. What onYes captures must therefore stay valid by itself.
void EngineCommandHandlers::confirm(QWidget* parent, const char* caption, const char* question,
                                    std::function<void()> onYes) {
    auto* box = new QMessageBox(QMessageBox::Question, caption, question,
                                QMessageBox::Yes | QMessageBox::No, parent);
    // Nobody keeps a pointer to the box, so it has to delete itself, even when no parent is given.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, onYes = std::move(onYes)] {
        if (box->standardButton(box->clickedButton()) == QMessageBox::Yes)
            onYes();
    });
    box->open();
}

} // namespace tarn::ui
