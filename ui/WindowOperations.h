#pragma once

// The operations the connection windows start: copy, synchronize, delete,
// rename, chmod, search and the download of a double-clicked file, run by
// the operation engine on the window's own connections (a detached search
// on a connection of its own). The engine's worker reports through a front
// end that only posts: to the views (lock, progress lines, questions, end)
// and to the scheduler window's list of active operations. Nothing here
// waits for the worker on the user-interface thread.

#include "core/FileDetails.h"
#include "operations/OperationExecutor.h"
#include "platform/CrossThreadCall.h"
#include "platform/EventReceiver.h"
#include "scheduler/SchedulerEvents.h"
#include "ui/CommandHandlers.h"
#include "ui/RemoteView.h"

#include <QPointer>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QDialog;
class QWidget;

namespace tarn {
class CScheduler;
struct StoredSchedule;
} // namespace tarn

namespace tarn::ui {

class CChildFrame;
class CRemoteView;
class DesktopNotifier;
class SleepInhibition;
class ViewHandle;

// What the scheduler window's "Active" list shows of an operation that is
// not one of the scheduler's records; posted to the window, it adds the row.
struct ActiveOperationRow {
    std::uint32_t id = 0;
    bool persistent = false;
    std::string server;
    std::string operation;
};

// Where the active operations are shown: the scheduler window's view and
// log. Set and cleared on the user-interface thread, read by workers.
using ActivityViewTarget = EventTarget<ActiveOperationRow, RowRemoved, CurrentFileChanged,
                                       TotalSizeKnown, BytesDoneChanged>;

class ActivitySink {
public:
    void set(ActivityViewTarget view, SchedulerLogTarget log);
    template <class Event> void postView(Event event) {
        std::lock_guard lock(mutex_);
        view_.post(std::move(event));
    }
    void postLog(RecordLogLine line);

private:
    std::mutex mutex_;
    ActivityViewTarget view_; // guarded by mutex_
    SchedulerLogTarget log_;  // guarded by mutex_
};

class WindowOperations {
public:
    WindowOperations();
    // Stops every running operation and waits for its worker (at exit).
    ~WindowOperations();
    WindowOperations(const WindowOperations&) = delete;
    WindowOperations& operator=(const WindowOperations&) = delete;

    // Copies entries from view to the window's other view; false when
    // there is nothing to copy (".." alone) or no connection.
    bool copy(CChildFrame& window, CRemoteView& from, std::vector<FileDetails> entries);
    // Synchronizes entries of view with the window's other view.
    bool synchronize(CChildFrame& window, CRemoteView& from, std::vector<FileDetails> entries);
    // Removes entries on view's side.
    bool remove(CChildFrame& window, CRemoteView& view, std::vector<FileDetails> entries);
    // Runs a record that works on view's side alone (rename, chmod, a
    // search on the window's connection) with view's connection; false
    // when it holds nothing to do or there is no connection.
    bool runOnSide(CChildFrame& window, CRemoteView& view, Ref<Schedule> record);
    // Runs a record that makes its own connection from its sourceProfile
    // (a detached search): no window is locked; what it finds and how it
    // ends go to results.
    bool runDetached(Ref<Schedule> record, ViewHandle results = {});
    // Runs kind on entries of from's side that lie in folders of their own
    // (a copy goes to the window's other view).
    bool runPlaced(CChildFrame& window, CRemoteView& from, OperationKind kind,
                   const std::vector<FailedEntry>& entries);
    // Copies or synchronizes entries of from into to, two views of one
    // window or of two windows (a drop); both windows wait for it.
    // The file keeping what a synchronization from fromDirectory (of from,
    // or of this machine) to the folder to shows agreed on last time: one
    // per server, port, user and pair of folders.
    static std::string syncStateFile(const CRemoteView* from, const std::string& fromDirectory,
                                     const CRemoteView& to);
    bool copyBetween(OperationKind kind, CRemoteView& from, CRemoteView& to,
                     std::vector<FileDetails> entries);
    // Runs a copy or synchronization of files of this machine into to: the
    // record names them by its sourceProfile, sourceDirectory and entries.
    bool upload(Ref<Schedule> record, CRemoteView& to);
    // Asks a running operation to stop; returns at once.
    void stop(std::uint32_t id);
    bool isRunning(std::uint32_t id) const { return running_.count(id) != 0; }
    std::size_t runningCount() const { return running_.size(); }
    // The last status of the last operation that ended (tests, the log).
    const std::string& lastEndedStatus() const { return last_status_; }

    // The scheduler window's view and log, or null to stop showing there.
    void setActivityWindow(ActivityViewTarget view, SchedulerLogTarget log);
    // Where a long operation that ends while its window is not in front is
    // told about, and transfers hold off system sleep; none for neither.
    void setDesktop(DesktopNotifier* desktop) { desktop_ = desktop; }

private:
    class FrontEnd;
    // A record of kind on entries, ".." left out.
    static Ref<Schedule> recordOf(OperationKind kind, const std::vector<FileDetails>& entries);
    bool twoSided(OperationKind kind, CChildFrame& window, CRemoteView& from,
                  std::vector<FileDetails> entries);
    bool start(Ref<Schedule> record, CChildFrame& window, CRemoteView& source,
               CRemoteView* destination);
    void launch(const Ref<Schedule>& record);
    // The front end of a record on these views; results: where what it
    // finds and how it ends are told (the source view when none).
    Ref<OperationFrontEnd> frontEndFor(ViewHandle source, ViewHandle destination,
                                       ViewHandle results = {});
    bool startDrop(Ref<Schedule> record, CRemoteView* from, CRemoteView& to);
    // A synchronization of a window is reviewed before it runs and keeps
    // its state per pair of folders.
    static void prepareSynchronization(Schedule& record, const CRemoteView* from,
                                       const CRemoteView& to);
    void ended(std::uint32_t id, const std::string& status);
    // Notes when record started and in which window (none for a detached
    // search); a transfer holds off system sleep until it ends.
    void watch(const Schedule& record, QWidget* window);
    void tellEnded(const Schedule& record, const std::string& status);

    struct Watch {
        std::chrono::steady_clock::time_point started;
        QPointer<QWidget> window;
        std::unique_ptr<SleepInhibition> sleep;
    };

    // Declared before the executor: workers may post to it until the
    // executor has joined them.
    CallTarget target_;
    std::shared_ptr<ActivitySink> activity_ = std::make_shared<ActivitySink>();
    std::map<std::uint32_t, Ref<Schedule>> running_; // user-interface thread only
    std::string last_status_;
    DesktopNotifier* desktop_ = nullptr;
    std::map<std::uint32_t, Watch> watches_; // user-interface thread only
    OperationExecutor executor_;
};

// The command handlers of the application: the commands on a side's
// selection and directory, with their dialogs, run on the engine.
class EngineCommandHandlers : public DefaultCommandHandlers {
public:
    explicit EngineCommandHandlers(WindowOperations& operations) : operations_(operations) {}

    void sideCommand(CChildFrame& window, CRemoteView& view, SideCommand command) override;
    void copyEntries(CChildFrame& window, CRemoteView& from,
                     std::vector<FileDetails> entries) override;
    void stopOperation(std::uint32_t id) override;
    void executeDrop(CRemoteView& target, const DropState& drop, OperationKind kind) override;
    void scheduleSelection(CChildFrame& window, CRemoteView& view, OperationKind kind) override;
    void scheduleDrop(CRemoteView& target, const DropState& drop, OperationKind kind) override;
    void runPlaced(CChildFrame& window, CRemoteView& from, OperationKind kind,
                   std::vector<FailedEntry> entries, std::function<void()> started) override;
    // Where the Schedule commands hand their records; none (schedules run
    // in another process) says so instead.
    void setScheduler(CScheduler* scheduler) { scheduler_ = scheduler; }

    static constexpr char kDeleteQuestion[] =
        "Do you want to remove requested files and directories?";
    static constexpr char kCreateDirectoryCaption[] = "Create directory";
    static constexpr char kCreateDirectoryLabel[] = "Name of directory to create:";

protected:
    // Asks question with Yes and No without holding up the event loop;
    // onYes runs on Yes. Tests override it to answer.
    virtual void confirm(QWidget* parent, const char* caption, const char* question,
                         std::function<void()> onYes);
    // Runs a file operation dialog modally and returns its result. Tests
    // override it to fill the dialog in and answer.
    int runDialog(QDialog& dialog) override;

private:
    void renameSelection(CChildFrame& window, CRemoteView& view);
    void chmodSelection(CChildFrame& window, CRemoteView& view);
    void sendCustomCommand(CChildFrame& window, CRemoteView& view);
    void createDirectory(CChildFrame& window, CRemoteView& view);
    void search(CChildFrame& window, CRemoteView& view);
    // Asks, No being the default, whether a first synchronization of this
    // pair of folders (no agreed state kept yet) may start; true on Yes or
    // when the pair has a state. The question runs its own event loop:
    // parent may be gone after it.
    bool confirmFirstSynchronization(QWidget& parent, const std::string& stateFile);
    // Completes s in the scheduling dialog, owned by window and offering
    // kinds, and hands it to the scheduler on OK; beeps when s holds no
    // file.
    void scheduleInDialog(CChildFrame& window, StoredSchedule s,
                          const std::vector<OperationKind>& kinds);

    WindowOperations& operations_;
    CScheduler* scheduler_ = nullptr;
};

} // namespace tarn::ui
