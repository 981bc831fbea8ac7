#pragma once

// The seams where the commands of the windows meet the parts that carry them
// out: the operation engine (copy, delete, rename, chmod, create directory,
// synchronize, search, custom command), the scheduler (Schedule commands and
// its window) and the profile, drop-zone and file dialogs. The windows call
// only these; a part that is not there yet answers in words that it is not
// available, never silently.

#include "core/FileDetails.h"
#include "operations/OperationDescription.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QSettings;
class QWidget;

namespace tarn {
class Configuration;
struct FailedEntry;
} // namespace tarn

namespace tarn::ui {

class CChildFrame;
class CRemoteView;
struct DropState;

// Operations a connection window starts on one side.
enum class SideCommand {
    Copy,
    Delete,
    Rename,
    Search,
    Chmod,
    CustomCommand,
    CreateDirectory,
    Synchronize,
};

// Main-window commands that open dialogs of their own.
enum class FrameDialog {
    NewProfile,
    OpenProfile,
    OrganizeProfiles,
    SystemConfiguration,
    ConnectionConfiguration,
    SaveCurrentProfile,
    Scheduler,
};

// What the quick-connect dialog hands back.
struct QuickConnectRequest {
    std::string host;
    int port = 21;
    std::string user;
    std::string password;
    int connectType = 1; // 0 Local, 1 FTP, 2 FTPoverSSL, 3 SFTP, 4 FTP over implicit TLS
    std::string initialDirectory;
};

class CommandHandlers {
public:
    virtual ~CommandHandlers() = default;

    // A command on the selection (or directory) of view, in window.
    virtual void sideCommand(CChildFrame& window, CRemoteView& view, SideCommand command) = 0;
    // Copies entries of view to the window's other view (a double click on
    // a remote file downloads it this way).
    virtual void copyEntries(CChildFrame& window, CRemoteView& from,
                             std::vector<FileDetails> entries) = 0;
    virtual void scheduleSelection(CChildFrame& window, CRemoteView& view, OperationKind kind) = 0;
    // A dialog command; window is the active connection window or null.
    virtual void dialog(QWidget* parent, CChildFrame* window, FrameDialog which) = 0;
    // Stops the operation of that identifier (the scheduler's job).
    virtual void stopOperation(std::uint32_t id) = 0;
    // The quick-connect dialog; none when cancelled.
    virtual std::optional<QuickConnectRequest> quickConnect(QWidget* parent) = 0;
    // The profile list in selection mode; the chosen name, none on Cancel.
    virtual std::optional<std::string> selectProfile(QWidget* parent) = 0;
    // Copies or synchronizes (kind) what was dropped on target at once.
    virtual void executeDrop(CRemoteView& target, const DropState& drop, OperationKind kind) = 0;
    // The scheduling dialog for what was dropped on target.
    virtual void scheduleDrop(CRemoteView& target, const DropState& drop, OperationKind kind) = 0;
    // Runs an operation of kind (an OperationKind number) on entries of
    // from's side that lie in folders of their own: what an earlier run did
    // not finish, what a search found. A copy goes to the other view.
    // started (when set) is called once the operation runs.
    virtual void runPlaced(CChildFrame& window, CRemoteView& from, OperationKind kind,
                           std::vector<FailedEntry> entries, std::function<void()> started) = 0;
};

// The handlers of this build: the quick-connect, profile-list and profile
// dialogs on the profile store, and a message in words for every part that
// is not there yet.
class DefaultCommandHandlers : public CommandHandlers {
public:
    // store: the profiles the dialogs edit (the process's when null);
    // settings: where the quick-connect history lives (the application's
    // when null). Both must outlive the handlers.
    explicit DefaultCommandHandlers(Configuration* store = nullptr, QSettings* settings = nullptr);

    void sideCommand(CChildFrame& window, CRemoteView& view, SideCommand command) override;
    void copyEntries(CChildFrame& window, CRemoteView& from,
                     std::vector<FileDetails> entries) override;
    void scheduleSelection(CChildFrame& window, CRemoteView& view, OperationKind kind) override;
    void dialog(QWidget* parent, CChildFrame* window, FrameDialog which) override;
    void stopOperation(std::uint32_t id) override;
    std::optional<QuickConnectRequest> quickConnect(QWidget* parent) override;
    std::optional<std::string> selectProfile(QWidget* parent) override;
    void executeDrop(CRemoteView& target, const DropState& drop, OperationKind kind) override;
    void scheduleDrop(CRemoteView& target, const DropState& drop, OperationKind kind) override;
    void runPlaced(CChildFrame& window, CRemoteView& from, OperationKind kind,
                   std::vector<FailedEntry> entries, std::function<void()> started) override;

    // The text shown for a command that is not available yet.
    static std::string notAvailableText(const std::string& what);

protected:
    // Shows text to the user without waiting (a status line and a box that
    // does not block the event loop); tests override it to record.
    virtual void tell(QWidget* parent, const std::string& text);
    // Runs a modal dialog and gives its result; tests override it to fill
    // in and answer the dialog instead of waiting for a user.
    virtual int runDialog(QDialog& dialog);

    Configuration& store() const;

private:
    // OrganizeProfiles and OpenProfile's list.
    std::optional<std::string> profileList(QWidget* parent, bool organizing);
    void newProfile(QWidget* parent);
    void systemConfiguration(QWidget* parent, CChildFrame* window);
    void connectionConfiguration(QWidget* parent, CChildFrame* window, bool keepTemporary);

    Configuration* store_ = nullptr;
    QSettings* settings_ = nullptr;
};

const char* sideCommandName(SideCommand command);

} // namespace tarn::ui
