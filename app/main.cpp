// The Tarn desktop application.

#include "config/Configuration.h"
#include "config/FileKeys.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "platform/CrossThreadCall.h"
#include "platform/DataDirectory.h"
#include "scheduler/EngineScheduleRunner.h"
#include "scheduler/Scheduler.h"
#include "sftp/SftpConnection.h"
#include "ui/CertificateQuestions.h"
#include "ui/ConnectionHost.h"
#include "ui/DesktopNotifier.h"
#include "ui/HostKeyQuestions.h"
#include "ui/Icons.h"
#include "ui/MainFrame.h"
#include "ui/ProfileSaver.h"
#include "ui/ScheduleFrame.h"
#include "ui/SmbLogonQuestions.h"
#include "ui/WindowOperations.h"

#include <QApplication>
#include <QMessageBox>
#include <memory>

namespace {

// How long the exit waits for connection threads still ending.
constexpr int kExitWaitMs = 10000;

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("tarn");
    QApplication::setOrganizationName("tarn");
    QApplication::setApplicationDisplayName("Tarn FTP");
    QApplication::setDesktopFileName("tarn");
    tarn::ui::chooseFallbackIconTheme();
    QApplication::setWindowIcon(tarn::ui::applicationIcon());
    QApplication::setQuitOnLastWindowClosed(true);

    // Profiles, schedules and the drop-zone file live in the user's data
    // directory, whatever directory the program was started in.
    const std::filesystem::path data = tarn::dataDirectory();
    if (data.empty()) {
        QMessageBox::critical(nullptr, "Tarn FTP",
                              "No data directory: set TARN_DATA_DIR, XDG_DATA_HOME or HOME.");
        return 1;
    }
    // A profile key kept in the desktop's keyring is read here, before the
    // event loop runs (the keyring may take a while, or ask to be unlocked).
    // Without it no profile opens: the user unlocks the keyring and tries
    // again, or quits; an empty profile list is never shown in its place.
    tarn::Configuration* opened = &tarn::Configuration::OpenInstance(
        data, tarn::defaultKeyFilePath(), tarn::ProfileKeyring::Open);
    while (!opened->ProfileKeyProblem().empty()) {
        const auto answer = QMessageBox::critical(
            nullptr, "Tarn FTP", QString::fromStdString(opened->ProfileKeyProblem()),
            QMessageBox::Retry | QMessageBox::Close, QMessageBox::Retry);
        if (answer != QMessageBox::Retry)
            return 1;
        opened = &tarn::Configuration::OpenInstance(data, tarn::defaultKeyFilePath(),
                                                    tarn::ProfileKeyring::Open);
    }
    tarn::Configuration& store = *opened;
    // A profile write that fails on the writer thread is told in a box on
    // this thread.
    tarn::ui::ProfileSaver::instance().setFailureHandler([](const std::string& why) {
        const QString text = QString::fromStdString("The profile could not be saved: " + why);
        tarn::postToMainThread(
            [text] { QMessageBox::warning(QApplication::activeWindow(), "Tarn FTP", text); });
    });
    tarn::registerLocalConnection();
    tarn::registerFtpConnections(store);
    tarn::registerSftpConnection(store);

    int result = 0;
    {
        // Notifications and the sleep inhibitor, on the session and system
        // buses; the operations tell it while they run.
        const std::unique_ptr<tarn::ui::DesktopNotifier> desktop =
            tarn::ui::DesktopNotifier::forDesktop();
        // Outlives the windows: it stops and waits for their operations.
        tarn::ui::WindowOperations operations;
        operations.setDesktop(desktop.get());
        tarn::ui::EngineCommandHandlers handlers(operations);
        tarn::ui::CMainFrame frame(store, handlers);
        tarn::ui::installHostKeyPrompter(&frame);
        tarn::ui::installCertificatePrompter(&frame);
        tarn::ui::installSmbLogonPrompter(&frame);

        // Declared after the frame: the scheduler and its runs end before
        // the scheduler window goes. One process at a time runs the
        // schedules of a data directory; another one still starts, and its
        // scheduler window says where they run.
        tarn::OperationExecutor scheduleExecutor;
        tarn::EngineScheduleRunner runner(scheduleExecutor);
        runner.setSyncStateDirectory(data / "schedules");
        std::optional<tarn::FileKeys> keys = tarn::loadOrCreateFileKeys(tarn::defaultKeyFilePath());
        tarn::CScheduler scheduler(
            tarn::ScheduleStore(data / "schedules",
                                keys ? std::optional<tarn::FileKey>(keys->schedule) : std::nullopt),
            runner);
        runner.setScheduler(&scheduler);
        auto stopOperation = [&operations](std::uint32_t id) { operations.stop(id); };
        tarn::ui::CScheduleFrame* schedulerWindow =
            frame.CreateSchedulerWindow(&scheduler, stopOperation, {});
        scheduler.setWindow(schedulerWindow->view().viewReceiver(),
                            schedulerWindow->view().logReceiver());
        if (const tarn::StoreResult started = scheduler.Start()) {
            (void)scheduler.LoadAll();
            handlers.setScheduler(&scheduler);
        } else {
            scheduler.setWindow(nullptr, nullptr);
            schedulerWindow->view().setScheduler(nullptr);
            schedulerWindow->setNotice(started.error +
                                       " Schedules run in that process; this window shows only "
                                       "the operations started here.");
        }
        operations.setActivityWindow(schedulerWindow->view().viewReceiver(),
                                     schedulerWindow->view().logReceiver());
        frame.show();
        // A damaged store file kept aside, or a key file that cannot be used.
        for (const std::string& warning : store.Warnings())
            QMessageBox::warning(&frame, "Tarn FTP", QString::fromStdString(warning));
        result = QApplication::exec();
        tarn::ui::removeHostKeyPrompter();
        tarn::ui::removeCertificatePrompter();
        tarn::ui::removeSmbLogonPrompter();
        // The scheduler window goes with the frame: nothing posts to it
        // afterwards.
        operations.setActivityWindow(nullptr, nullptr);
        handlers.setScheduler(nullptr);
        scheduler.Stop();
    }
    tarn::ui::ConnectionHost::waitForRetired(kExitWaitMs);
    tarn::ui::ProfileSaver::instance().stop();
    return result;
}
