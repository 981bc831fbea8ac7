// Takes the README's screenshots: the application's main window under a
// real X server (scripts/screenshots starts Xvfb), with connection windows
// quick-connected to a vsftpd (plain and with TLS) and an OpenSSH sshd on
// 127.0.0.1, started here in throwaway directories, the scheduler window
// with a copy running from a throttled vsftpd, and the tray menu. The local
// panes show a sample directory made here, not the caller's files.
//
//   tarn-screenshots OUTPUT_DIRECTORY

#include "config/Configuration.h"
#include "config/Keys.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "local/SmbLogon.h"
#include "scheduler/EngineScheduleRunner.h"
#include "sftp/SftpConnection.h"
#include "tests/support/SmbdServer.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/ConnectionHost.h"
#include "ui/DropZoneDialogs.h"
#include "ui/DropZoneWnd.h"
#include "ui/DropZones.h"
#include "ui/Icons.h"
#include "ui/MainFrame.h"
#include "ui/ProfileSaver.h"
#include "ui/QueueModel.h"
#include "ui/QueuePane.h"
#include "ui/ResultPanels.h"
#include "ui/ScheduleFrame.h"
#include "ui/WindowOperations.h"
#include "ui/controls/MessageBar.h"
#include "ui/dialogs/FileExistsDialog.h"
#include "ui/dialogs/RecurrenceDialog.h"
#include "ui/dialogs/ServerConfigDlg.h"
#include "ui/dialogs/SyncPlanDialog.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace tarn;
using namespace tarn::ui;

namespace {

// Handles pending events in slices of up to 20 ms until done() holds. done() is asked before the
// deadline is looked at, so a condition that is already true returns at once, and one met in the
// last slice still counts. main never enters app.exec(), so windows paint and connections progress
// through these calls.
bool waitFor(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Waits on a condition that never holds, so events are handled for the whole time. A plain sleep
// would leave timers and repaints standing still.
void settle(int ms) {
    waitFor([] { return false; }, ms);
}

// Builds the contents as one string in memory, then replaces whatever was at path. Size 0 gives an
// empty file. The directory must exist already, since ofstream does not create it.
void file(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

// A directory worth looking at.
void fill(const std::string& root) {
    // create_directories accepts what is there already, so the root of a running server and a
    // fresh directory both work.
    for (const char* d : {"docs", "images", "releases", "src"})
        std::filesystem::create_directories(root + "/" + d);
    // With the four directories these twelve files make 16 entries, which clears the row counts
    // main waits for: more than 3 on a remote side and more than 10 on the share.
    const std::pair<const char*, std::size_t> files[] = {
        {"README", 2400},       {"CHANGES.txt", 18000}, {"tarn-0.1.tar.gz", 812345},
        {"setup.exe", 1203456}, {"manual.pdf", 340112}, {"photo.jpg", 90211},
        {"notes.log", 5120},    {"index.html", 7788},   {"budget.xls", 40960},
        {"song.mp3", 4100000},  {"backup.bak", 1024},   {"empty.dat", 0},
    };
    for (const auto& [name, size] : files)
        file(root + "/" + name, size);
}

// Puts messages on stderr and opens no window, since a message box would wait for a click and
// could cover the pictures.
class Answers : public EngineCommandHandlers {
public:
    using EngineCommandHandlers::EngineCommandHandlers;

protected:
    void tell(QWidget*, const std::string& text) override {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
};

// Takes a window that is shown and painted, which is why callers settle first. The result goes
// into main's status, so a picture that could not be saved makes the run fail without ending it.
bool shot(QWidget& w, const QString& path) {
    // The X server's own picture of the window, as a person sees it.
    QPixmap picture = w.screen()->grabWindow(w.winId());
    // Where the screen gives nothing, the widget is rendered into a pixmap instead, without what
    // the window manager draws around it.
    if (picture.isNull())
        picture = w.grab();
    const bool ok = picture.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

// The transfer queue's pane with a few items in each list, the running
// ones moving, its running list shown.
bool shootQueuePane(const std::filesystem::path& root, const QString& path) {
    TransferQueue queue;
    // The queue's file lies below the sandbox and goes away with it. Without an open queue there
    // is nothing to show, so this failure ends the function early.
    if (const StoreResult r = queue.open(TransferQueue::fileIn(root / "queue"), FileKey{}); !r) {
        std::fprintf(stderr, "%s\n", r.error.c_str());
        return false;
    }
    // up swaps the two sides: item("market.jpg", 4100000, true) goes from the local directory to
    // backup.example.org, and item("map.png", 1800000, false) comes from there. The name is the
    // same on both sides.
    const auto item = [](const char* name, std::int64_t size, bool up) {
        QueueItem i;
        const QueueSide here{"", "", "local", "/home/ann/Pictures/Holiday 2026/", name};
        const QueueSide there{"Backups", "", "backup.example.org", "/srv/photos/2026/", name};
        i.source = up ? here : there;
        i.destination = up ? there : here;
        i.direction = up ? TransferDirection::Upload : TransferDirection::Download;
        i.size = size;
        return i;
    };
    // The order matters, because the steps below pick their items by position in this vector.
    std::vector<QueueItem> items = {
        item("beach-sunset.jpg", 6'400'000, true),
        item("harbour-panorama.tif", 182'000'000, true),
        item("family-dinner.mp4", 920'000'000, true),
        item("market.jpg", 4'100'000, true),
        item("lighthouse.jpg", 5'300'000, true),
        item("notes.txt", 2'400, true),
        item("itinerary.pdf", 310'000, false),
        item("tickets.pdf", 120'000, false),
        item("hotel-receipt.pdf", 98'000, false),
        item("map.png", 1'800'000, false),
        item("ferry-times.html", 44'000, false),
        item("old-phone-backup.zip", 2'100'000'000, true),
    };
    // The calls below address the items by the ids found in this vector, so add has to come first.
    if (!queue.add(items))
        return false;
    bool ok = true;
    // Starts at 1, so item 0 stays waiting. Of the eleven started, 6 and 11 fail, 5 and 7 to 10
    // finish and 4 is stopped, which leaves 1, 2 and 3 running. Failures are gathered in ok rather
    // than returned, so the pane is pictured in any case.
    for (std::size_t i = 1; i < items.size(); ++i)
        ok &= bool(queue.start(items[i].id));
    ok &= bool(queue.fail(items[6].id, "550 itinerary.pdf: Permission denied"));
    ok &= bool(queue.fail(items[11].id, "452 Insufficient storage space on the server"));
    for (const std::size_t i : {5, 7, 8, 9, 10})
        ok &= bool(queue.finish(items[i].id));
    ok &= bool(queue.stop(items[4].id));
    // Three move: their rates come from two readings a second apart.
    const std::int64_t moving[] = {items[1].id, items[2].id, items[3].id};
    // The second readings lie 12,500,000, 11,000,000 and 900,000 bytes above the first. Over the
    // 1.1 s between them that is roughly 11.4, 10 and 0.8 million bytes a second. Each reading
    // stays below its item's size.
    const std::int64_t first[] = {61'000'000, 240'000'000, 3'000'000};
    const std::int64_t second[] = {73'500'000, 251'000'000, 3'900'000};
    // The pane is built on the queue by reference, so the queue is declared first and destroyed
    // last.
    QueuePane pane(queue);
    pane.resize(1180, 300);
    pane.setWindowTitle("Transfer queue");
    for (int i = 0; i < 3; ++i)
        ok &= bool(queue.setProgress(moving[i], first[i]));
    pane.showState(QueueState::Running);
    pane.show();
    settle(1100);
    for (int i = 0; i < 3; ++i)
        ok &= bool(queue.setProgress(moving[i], second[i]));
    settle(1200);
    pane.list()->selectionModel()->select(pane.model().index(0, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    settle(200);
    std::printf("queue pane: %s\n", ok ? "filled" : "NOT FILLED");
    // shot comes first in the expression, so the picture is written even when a queue step failed
    // and ok is false.
    return shot(pane, path) && ok;
}

} // namespace

// Returns 2 without an argument, 1 when something needed from the start is missing or a picture or
// step failed, and 0 otherwise. Past the setup, a failure only sets status and the remaining
// pictures are still taken.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarn-screenshots OUTPUT_DIRECTORY\n");
        return 2;
    }
    // The directory has to exist, because QPixmap::save does not create one.
    const QString out = argv[1];
    // Into a pipe or file stdout would be fully buffered. By lines, each report comes out as it
    // happens and keeps its place among the messages on stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Declared before the application, the servers and the windows, so it is destroyed after them
    // and their files are removed last.
    QTemporaryDir sandbox;
    const std::filesystem::path root = sandbox.path().toStdString();
    // Both variables are set before QApplication and the store exist, so that settings and ~/.ssh
    // are looked for in the sandbox and not in the caller's home.
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName("tarn");
    chooseFallbackIconTheme();
    Configuration& store = Configuration::ResetInstanceForTests(root / "data");
    // The connection kinds are registered before a window or a schedule asks for a connection.
    registerLocalConnection();
    registerFtpConnections(store);
    registerSftpConnection(store);

    test::TestCertificates certs;
    // OpenSSL takes its default CA file from this variable. It is set before the first TLS
    // connection, so that the certificate made here can be checked against the test CA.
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    test::VsftpdServer ftp;
    test::VsftpdOptions tlsOptions;
    tlsOptions.tls = true;
    tlsOptions.certificateFile = certs.serverCert;
    tlsOptions.keyFile = certs.serverKey;
    test::VsftpdServer ftps(tlsOptions);
    test::SshdServer sshd;
    // Slow enough that a copy from it is half-way when it is pictured.
    test::VsftpdOptions slowOptions;
    // vsftpd counts this in bytes per second for anonymous logins, which are what the schedule,
    // the drop zone and the broken-off copy use.
    slowOptions.extra = "anon_max_rate=3000000\n";
    test::VsftpdServer slow(slowOptions);
    // The checks come before fill, which writes into the directories these servers serve.
    if (!ftp.started() || !ftps.started() || !sshd.started() || !slow.started()) {
        std::fprintf(stderr, "a test server did not start\n");
        return 1;
    }
    fill(ftp.root);
    fill(ftps.root);
    fill(sshd.root);
    std::filesystem::create_directories(slow.root + "/releases");
    // 90 << 20 is 94,371,840 bytes. The schedule below states the same size for this file, so the
    // two have to be changed together.
    file(slow.root + "/releases/tarn-0.1-full.iso", std::size_t{90} << 20);
    // The local panes show this sample directory.
    const std::string sample = (root / "Documents").string();
    std::filesystem::create_directories(sample);
    fill(sample);
    const std::string downloads = (root / "Downloads").string();
    std::filesystem::create_directories(downloads);
    file(downloads + "/holiday.jpg", 2'400'000);
    file(downloads + "/report.pdf", 180'000);
    std::filesystem::create_directories(root / ".ssh");
    // The temporary stream is closed at the end of this statement, so the host key is on disk
    // before the SFTP window connects.
    std::ofstream(root / ".ssh" / "known_hosts") << sshd.knownHostsLine();

    // From here on the order of declaration counts: answers refers to operations and the frame
    // takes answers, and destruction runs the other way round, so the users go first.
    WindowOperations operations;
    Answers answers(operations);
    int status = 0;
    CMainFrame frame(store, answers);
    frame.resize(1280, 800);
    OperationExecutor executor;
    EngineScheduleRunner runner(executor);
    CScheduler scheduler(ScheduleStore(root / "data" / "schedules", FileKey{}), runner);
    // The runner and the scheduler need each other. The runner is made first, handed to the
    // scheduler, and told about it here, before Start.
    runner.setScheduler(&scheduler);
    CScheduleFrame* scheduling = frame.CreateSchedulerWindow(
        &scheduler, [&operations](std::uint32_t id) { operations.stop(id); }, {});
    // The window's receivers are in place before Start, so that the scheduler's first reports have
    // somewhere to go.
    scheduler.setWindow(scheduling->view().viewReceiver(), scheduling->view().logReceiver());
    if (!scheduler.Start()) {
        std::fprintf(stderr, "the scheduler did not start\n");
        return 1;
    }
    // Operations started from the connection windows report to the same window. This is undone
    // before main returns.
    operations.setActivityWindow(scheduling->view().viewReceiver(),
                                 scheduling->view().logReceiver());
    // The first start, with a few saved profiles and one opened lately.
    struct Saved {
        const char* name;
        const char* type;
        const char* server;
    };
    // The kinds used in this function are 0 for local, 1 for plain FTP, 2 for FTP with TLS and 3
    // for SFTP.
    for (const Saved& saved :
         {Saved{"Web site", "2", "ftp.example.org"}, Saved{"Backups", "3", "backup.example.org"},
          Saved{"Office share", "0", ""}}) {
        Ref<ServerConfiguration> p = store.CreateNewProfile();
        p->Set(keys::kName.name, saved.name);
        p->Set(keys::kConnectType.name, saved.type);
        p->Set(keys::kServer.name, saved.server);
        status |= store.AddProfile(*p) ? 0 : 1;
    }
    // The name is that of one of the profiles just stored. It is added before the window is shown,
    // so the start panel has it in the picture.
    frame.AddRecent("Backups");
    frame.show();
    settle(300);
    status |= shot(frame, out + "/start-panel.png") ? 0 : 1;
    status |= shootQueuePane(root, out + "/queue-pane.png") ? 0 : 1;
    // Each local pane goes to the sample directory once it is up.
    auto toSample = [&](CChildFrame* w, const std::string& directory) {
        // A window that did not open is passed over, so callers need not check for null
        // themselves.
        if (!w)
            return;
        CLocalView& local = w->localView();
        // The pane has to be logged in and enabled before it is told to move. The results of these
        // waits are not used: when one runs out, the run goes on with the directory the pane has.
        waitFor([&] { return local.isEnabled() && local.state().loggedIn; }, 30000);
        local.ChangeDirectoryTo(directory);
        // Waits for the new directory as well as for the enabled pane, since the pane may still be
        // enabled for a moment with the old one.
        waitFor([&] { return local.isEnabled() && local.state().currentDirectory == directory; },
                30000);
        // Matters when the directory did not match in time: the pane must still be idle before the
        // caller starts something else in it.
        waitFor([&] { return local.isEnabled(); }, 30000);
    };

    // Accepts a null window and reports it as not listed. The status text, row count and log count
    // are printed in both cases, so a failed run shows how far the connection got.
    auto report = [&](CChildFrame* w, const char* what) {
        const bool listed =
            w && waitFor([&] { return w->remoteView().model().rowCount() > 3; }, 30000);
        std::printf("%s: %s, remote status \"%s\", %d rows, %d log lines\n", what,
                    listed ? "listed" : "NOT LISTED", w ? w->sideStatus(kRemoteSide).c_str() : "-",
                    w ? w->remoteView().model().rowCount() : 0,
                    w ? w->log().model().rowCount() : 0);
        status |= listed ? 0 : 1;
    };

    // Host, user and password are shared by the quick connections. Each one sets its own port and
    // kind, and the later failures work on copies.
    QuickConnectRequest request;
    request.host = "127.0.0.1";
    request.user = "anonymous";
    request.password = "screenshots@example.org";

    request.port = ftps.port;
    request.connectType = 2;
    CChildFrame* tls = frame.NewQuickConnection(request);
    report(tls, "FTPS quick connect");
    toSample(tls, sample);

    // This login uses a key file, which goes into a profile. The window is opened by the profile's
    // name, so the profile has to be in the store first.
    Ref<ServerConfiguration> profile = store.CreateNewProfile();
    profile->Set(keys::kName.name, "sshd on 127.0.0.1");
    profile->Set(keys::kConnectType.name, "3");
    profile->Set(keys::kServer.name, "127.0.0.1");
    profile->Set(keys::kPort.name, std::to_string(sshd.port));
    profile->Set(keys::kUser.name, sshd.user);
    profile->Set(keys::kKeyFile.name, sshd.clientKey);
    if (store.AddProfile(*profile)) {
        CChildFrame* sftp = frame.NewConnectionWindow(false, "sshd on 127.0.0.1");
        report(sftp, "SFTP profile");
        toSample(sftp, sample);
    }

    request.port = ftp.port;
    request.connectType = 1;
    CChildFrame* plain = frame.NewQuickConnection(request);
    report(plain, "FTP quick connect");
    toSample(plain, sample);
    // The remaining plain FTP steps go through this window, and each block checks it for null
    // again.
    if (plain) {
        frame.mdiArea()->activeSubWindow()->showMaximized();
        plain->remoteView().SortByColumn(ColumnSize);
        plain->remoteView().SortByColumn(ColumnSize);
        plain->localView().list()->setFocus();
    }
    settle(500);
    status |= shot(frame, out + "/connection-window.png") ? 0 : 1;

    // Back to normal size first, since a maximized window would cover the tiles.
    frame.mdiArea()->activeSubWindow()->showNormal();
    frame.mdiArea()->tileSubWindows();
    settle(500);
    status |= shot(frame, out + "/tiled-windows.png") ? 0 : 1;

    // A schedule copying from the throttled server into the sample
    // downloads, pictured in the scheduler window while it runs.
    ServerConfiguration source;
    source.Set(keys::kConnectType.name, "1");
    source.Set(keys::kServer.name, "127.0.0.1");
    source.Set(keys::kPort.name, std::to_string(slow.port));
    source.Set(keys::kUser.name, "anonymous");
    source.Set(keys::kPassword.name, "screenshots@example.org");
    ServerConfiguration local;
    local.Set(keys::kConnectType.name, "0");
    StoredSchedule nightly;
    nightly.name = "Nightly ISO";
    nightly.kind = OperationKind::Copy;
    // The schedule carries both profiles as text rather than by name, so neither has to be in the
    // store.
    nightly.sourceProfile = source.Serialize();
    nightly.destinationProfile = local.Serialize();
    nightly.sourceLabel = "127.0.0.1";
    nightly.destinationLabel = "local";
    nightly.sourceDirectory = slow.root + "/releases";
    nightly.destinationDirectory = downloads;
    FileDetails iso;
    iso.name = "tarn-0.1-full.iso";
    iso.index = kFirstFileIndex;
    iso.size = std::uint32_t{90} << 20;
    // The map is keyed by the entry's own index, so key and index must agree.
    nightly.files[iso.index] = iso;
    // Moves the schedule into the record. From here on it is reached through the record, by its
    // id.
    const auto record = makeRef<ScheduleRecord>(std::move(nightly), true);
    (void)scheduler.Add(record);
    scheduler.RequestStart(record->id());
    SchedulerRowsModel& active = scheduling->view().active();
    // Asks for a row before reading row 0. At 3,000,000 bytes a second the file takes about 31 s,
    // so 25 percent is reached after some 8 s and the span up to 90 percent lasts about 20 s, long
    // enough for the picture.
    const bool midway = waitFor(
        [&] {
            return active.rowCount() > 0 && active.at(0).progress >= 25 &&
                   active.at(0).progress < 90;
        },
        60000);
    std::printf("scheduler window: %s\n", midway ? "copy running" : "NO RUNNING COPY");
    status |= midway ? 0 : 1;
    frame.ShowSchedulerWindow();
    frame.mdiArea()->activeSubWindow()->showMaximized();
    scheduling->view().activeList()->selectRow(0);
    settle(300);
    status |= shot(frame, out + "/scheduler-window.png") ? 0 : 1;
    frame.mdiArea()->activeSubWindow()->showNormal();
    scheduler.Remove(record->id(), true, true);
    // The removed schedule's copy may take a while to wind down. The next steps wait for it, so
    // that they do not share the window with it.
    waitFor([&] { return runner.RunningCount() == 0; }, 30000);

    // A copy onto a file that exists on the local side: the question it
    // asks, pictured over its window once the countdown has begun.
    if (plain) {
        // The cast gives null when the parent is not an MDI window. The active window then stays
        // as it is.
        if (auto* sub = qobject_cast<QMdiSubWindow*>(plain->parentWidget())) {
            frame.mdiArea()->setActiveSubWindow(sub);
            sub->showMaximized();
        }
        CRemoteView& remote = plain->remoteView();
        // fill made a README in the server's root and in the sample directory, so copying this one
        // meets an existing file.
        for (int r = 0; r < remote.model().rowCount(); ++r) {
            if (remote.model().entry(r).name == "README")
                remote.list()->selectRow(r);
        }
        // A disabled QAction ignores trigger(), so the command states are brought up to the new
        // selection first.
        plain->updateCommandStates();
        plain->commandAction(cmd::RemoteCopy)->trigger();
        const bool asked =
            waitFor([&] { return plain->localView().questionBox() != nullptr; }, 30000);
        std::printf("file-exists question: %s\n", asked ? "asked" : "NOT ASKED");
        status |= asked ? 0 : 1;
        if (asked) {
            settle(2300);
            // Window 0 is the whole screen. Cutting out the frame's rectangle, borders included,
            // also takes in a question box lying above the main window.
            QPixmap picture = frame.screen()->grabWindow(
                0, frame.frameGeometry().x(), frame.frameGeometry().y(),
                frame.frameGeometry().width(), frame.frameGeometry().height());
            status |= picture.save(out + "/file-exists.png") ? 0 : 1;
            std::printf("wrote %s/file-exists.png\n", qPrintable(out));
            // Skipping ends the copy and leaves the sample's README as it was. The next step
            // starts once no operation runs.
            plain->localView().questionBox()->skipButton()->click();
            waitFor([&] { return operations.runningCount() == 0; }, 30000);
        }
        frame.mdiArea()->activeSubWindow()->showNormal();
    }

    // The drop zones: an upload to the slow server running (the window
    // blinks), next to the list dialog, the window drawn four times larger.
    if (CDropZones* zones = dropZonesOf(frame)) {
        ServerConfiguration target;
        // Copies the schedule's source through its text form, so the zones point at the same slow
        // server under a name of their own.
        target.Parse(source.Serialize());
        target.Set(keys::kName.name, "Releases server");
        // Each zone has its own answer for files that exist. Zone 0, chosen below, uploads to the
        // server's root and overwrites.
        zones->setZones(
            {{"Releases (127.0.0.1)", target.Serialize(), slow.root, kReplyOverwrite},
             {"Web site uploads", target.Serialize(), slow.root + "/releases", kReplySkip},
             {"Photo archive", target.Serialize(), slow.root, kReplyAppend}});
        // 60 << 20 is 62,914,560 bytes, about 21 s at the slow server's rate, so the upload
        // outlasts the 10 s wait below.
        file(sample + "/dvd-image.iso", std::size_t{60} << 20);
        // A drop takes two steps: the main window offers the zones, then one is chosen. If nothing
        // was offered, upload stays null and the stop at the end is left out.
        const bool offered = zones->DropOnMainWindow(
            {QUrl::fromLocalFile(QString::fromStdString(sample + "/dvd-image.iso"))}, {}, false);
        const Ref<Schedule> upload = offered ? zones->ZoneChosen(0) : nullptr;
        CDropZoneWnd& zoneWindow = zones->window();
        const bool blinking = upload && waitFor([&] { return zoneWindow.picture() == 1; }, 10000);
        std::printf("drop zone: %s\n", blinking ? "upload running" : "NO RUNNING UPLOAD");
        status |= blinking ? 0 : 1;
        CDropZoneListDlg list(store, zones->zones(), &frame);
        list.list()->setCurrentRow(0);
        list.resize(460, 240);
        list.show();
        settle(300);
        const QPixmap dialog = list.grab();
        const int scale = 4;
        const int side = CDropZoneWnd::kSide * scale;
        // The dialog starts at side + 40 and is dialog.width() wide, which leaves 20 pixels at the
        // right edge. The caption ends at side + 54, inside the least height of side + 80.
        QPixmap canvas(dialog.width() + side + 60, std::max(dialog.height(), side + 60) + 20);
        canvas.fill(list.palette().color(QPalette::Dark));
        QPainter p(&canvas);
        const QPixmap small = zoneWindow.grab();
        p.drawPixmap(QRect(20, 20, side, side), small);
        p.setPen(Qt::white);
        p.drawText(QRect(0, side + 24, side + 40, 30), Qt::AlignHCenter, zoneWindow.toolTip());
        p.drawPixmap(side + 40, 10, dialog);
        // The painter has to let go of the canvas before it is saved.
        p.end();
        const bool saved = canvas.save(out + "/drop-zone.png");
        std::printf("%s %s/drop-zone.png\n", saved ? "wrote" : "could not write", qPrintable(out));
        status |= saved ? 0 : 1;
        list.hide();
        if (upload)
            zones->executor().stop(*upload);
    }

    QMenu* tray = frame.trayMenu();
    // popup returns at once, unlike exec, so the code can go on to wait for the menu and grab it.
    tray->popup(frame.geometry().center());
    settle(300);
    status |= tray->grab().save(out + "/tray-menu.png") ? 0 : 1;
    std::printf("wrote %s/tray-menu.png\n", qPrintable(out));
    tray->hide();

    // The scheduling dialog on a weekly copy of two files.
    StoredSchedule weekly;
    weekly.name = "Weekly backup";
    weekly.kind = OperationKind::Copy;
    weekly.recurrenceMode = RecurrenceMode::Recurring;
    weekly.sourceProfile = source.Serialize();
    weekly.destinationProfile = local.Serialize();
    weekly.sourceDirectory = "/releases";
    weekly.destinationDirectory = downloads;
    weekly.useDefaultAction = true;
    weekly.defaultAction = CRecurrenceDialog::kActionOverwrite;
    weekly.successCommand = "notify-send 'Backup done'";
    for (const char* name : {"tarn-0.1-full.iso", "tarn-0.1.tar.gz"}) {
        FileDetails f;
        f.name = name;
        // The size is read before the entry is stored, so the two files get kFirstFileIndex and
        // the index after it.
        f.index = kFirstFileIndex + static_cast<std::uint32_t>(weekly.files.size());
        weekly.files[f.index] = f;
    }
    weekly.recurrence.setPatternType(CFPSRecurringDates::PatternType::Weekly);
    // Sets each of the seven flags, on for 2 and 4 and off for the rest, so no default day
    // remains.
    for (int day = 1; day <= 7; ++day)
        weekly.recurrence.setWeekdayFlag(day, day == 2 || day == 4);
    weekly.recurrence.setEndCondition(CFPSRecurringDates::EndCondition::EndsAfter);
    {
        // Inside this block the name stands for the dialog and hides the scheduler window's
        // pointer of the same name.
        CRecurrenceDialog scheduling(makeRef<ScheduleRecord>(std::move(weekly), true), &store,
                                     &frame);
        scheduling.setAllowedKinds(
            {OperationKind::Copy, OperationKind::Remove, OperationKind::Synch});
        scheduling.show();
        scheduling.weekly->click();
        settle(300);
        status |= shot(scheduling, out + "/scheduling-dialog.png") ? 0 : 1;
        // The record was given to this dialog alone and never to the scheduler, so nothing is
        // scheduled by it.
        scheduling.reject();
    }
    {
        // The profile dialog on a stored-looking FTP-over-TLS profile.
        Ref<ServerConfiguration> site = store.CreateNewProfile();
        site->Set(keys::kName.name, "Company web site");
        site->Set(keys::kServer.name, "ftp.example.org");
        site->Set(keys::kConnectType.name, "2");
        site->Set(keys::kPort.name, "21");
        site->Set(keys::kUser.name, "webmaster");
        site->Set(keys::kPassword.name, "not-a-real-password");
        site->Set(keys::kInitDir.name, "/var/www/html");
        site->Set(keys::kLocalDir.name, "/home/me/Sites/company");
        site->Set(keys::kComment.name, "Production site: uploads are live at once.\n"
                                       "Staging is on the second profile.");
        // The profile is not added to the store here, and the dialog works on it in memory.
        CServerConfigDlg dialog(store, site, CServerConfigDlg::Storing::InMemory, &frame);
        dialog.show();
        settle(300);
        status |= shot(dialog, out + "/profile-dialog.png") ? 0 : 1;
        dialog.reject();
    }

    // A synchronization's plan, before it runs: the sample's "src" against
    // the server's, each with files the other lacks.
    if (plain) {
        // Other windows have been active since, so the plain connection's window is looked up
        // again. Its widget may be the child frame itself or something that contains it.
        for (QMdiSubWindow* sub : frame.mdiArea()->subWindowList())
            if (sub->widget() == plain || sub->isAncestorOf(plain))
                frame.mdiArea()->setActiveSubWindow(sub);
        // The sizes follow from the name lengths so that they differ: main.cpp gets 4800 bytes,
        // transfer.h 5000 and transfer.cpp 5200. On the server CHANGELOG gets 990 and
        // server-notes.txt 1060.
        for (const char* name : {"main.cpp", "transfer.cpp", "transfer.h"})
            file(sample + "/src/" + name, 4000 + std::strlen(name) * 100);
        for (const char* name : {"CHANGELOG", "server-notes.txt"})
            file(ftp.root + "/src/" + name, 900 + std::strlen(name) * 10);
        std::filesystem::create_directories(sample + "/src/tests");
        file(sample + "/src/tests/sync_test.cpp", 2300);
        plain->localView().RefreshListing();
        waitFor([&] { return plain->localView().isEnabled(); }, 30000);
        // Keeps the questioner in a copy, puts in one that says yes, and restores it right after
        // trigger(). This works for a question asked while trigger() runs, not for one asked
        // later.
        const auto saved = CRecurrenceDialog::questioner();
        CRecurrenceDialog::questioner() = [](QWidget*, const QString&) { return true; };
        QTableView* list = plain->localView().list();
        // ClearAndSelect leaves "src" as the only selected row, whatever earlier steps had
        // selected.
        for (int r = 0; r < plain->localView().model().rowCount(); ++r)
            if (plain->localView().model().entry(r).name == "src")
                list->selectionModel()->select(plain->localView().model().index(r, 0),
                                               QItemSelectionModel::ClearAndSelect |
                                                   QItemSelectionModel::Rows);
        plain->updateCommandStates();
        plain->commandAction(cmd::LocalSynchronize)->trigger();
        CRecurrenceDialog::questioner() = saved;
        const bool shown =
            waitFor([&] { return plain->localView().syncPlanBox() != nullptr; }, 30000);
        std::printf("synchronization plan: %s\n", shown ? "shown" : "NOT SHOWN");
        status |= shown ? 0 : 1;
        if (CSyncPlanDialog* plan = plain->localView().syncPlanBox()) {
            settle(500);
            status |= shot(*plan, out + "/sync-plan.png") ? 0 : 1;
            // Turning the plan down ends the synchronization before it changes either side. The
            // window is then waited for, since it is used again for the share.
            plan->reject();
        }
        waitFor([&] { return !plain->busy(); }, 30000);
    }

    // A login the server refuses: the bar above the lists says so and
    // takes the password again.
    {
        QuickConnectRequest refused = request;
        refused.port = ftp.port;
        refused.connectType = 1;
        refused.password = test::VsftpdServer::kBannedPassword;
        CChildFrame* failed = frame.NewQuickConnection(refused);
        // isHidden() tells whether the bar itself was hidden, without regard to whether its window
        // is on the screen yet.
        const bool told =
            failed && waitFor([&] { return !failed->problemBar()->isHidden(); }, 30000);
        std::printf("refused login: %s\n", told ? "told in the bar" : "NOT TOLD");
        status |= told ? 0 : 1;
        if (failed) {
            // Only the remote login was refused. The local pane logs in on its own and can still
            // show the sample.
            toSample(failed, sample);
            // An earlier picture's message (the drop zone's cancelled
            // upload) stays out of this one.
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible())
                    box->close();
            frame.mdiArea()->activeSubWindow()->showMaximized();
            settle(500);
            status |= shot(frame, out + "/connection-failure.png") ? 0 : 1;
            // The window is closed again so that it does not appear in the pictures that follow.
            frame.mdiArea()->activeSubWindow()->close();
            settle(300);
        }
    }

    // A copy broken off by a server that stopped: the bar says so, and the
    // list below the files names what was not finished.
    {
        // A server of its own, since it is killed below and the other windows need theirs.
        test::VsftpdServer cut(slowOptions);
        const std::string photos = cut.root + "/photos";
        std::filesystem::create_directories(photos);
        // The sizes run from 1,437,000 to 1,918,000 bytes, 23,485,000 together, or close to 8 s at
        // the slow rate. Stopping after 2.5 s therefore leaves some files copied and most of them
        // not.
        for (int i = 1; i <= 14; ++i)
            file(photos + "/IMG_" + std::to_string(4100 + i) + ".jpg",
                 1'400'000 + static_cast<std::size_t>(i) * 37'000);
        QuickConnectRequest stopped = request;
        stopped.port = cut.port;
        stopped.connectType = 1;
        // Without a server there is no window. row, told and the closing steps each check w for
        // that.
        CChildFrame* w = cut.started() ? frame.NewQuickConnection(stopped) : nullptr;
        const auto row = [&](const char* name) {
            for (int r = 0; w && r < w->remoteView().model().rowCount(); ++r)
                if (w->remoteView().model().entry(r).name == name)
                    return r;
            return -1;
        };
        // Waits for the row by name, as the listing arrives after the window is opened. row gives
        // -1 while it is not there.
        bool told = w && waitFor([&] { return row("photos") >= 0; }, 30000);
        if (told) {
            toSample(w, downloads);
            frame.mdiArea()->activeSubWindow()->showMaximized();
            w->remoteView().list()->selectionModel()->select(
                w->remoteView().model().index(row("photos"), 0),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            w->updateCommandStates();
            w->commandAction(cmd::RemoteCopy)->trigger();
            // A few pictures arrive, then the server goes away.
            settle(2500);
            cut.kill();
            // Three things must hold: the window is idle again, the bar shows, and the list of
            // unfinished entries has something in it. The last is checked once, after the wait.
            told = waitFor([&] { return !w->busy() && !w->problemBar()->isHidden(); }, 60000) &&
                   !w->failedEntries()->entries().empty();
        }
        std::printf("copy cut off: %s\n", told ? "told, with what was not finished" : "NOT TOLD");
        status |= told ? 0 : 1;
        if (w) {
            w->bottomTabs()->setCurrentWidget(w->failedEntries());
            settle(500);
            if (told)
                status |= shot(frame, out + "/failed-files.png") ? 0 : 1;
            frame.mdiArea()->activeSubWindow()->close();
            settle(300);
        }
    }

    // The plain connection's local pane on a share of an smbd started here
    // (as root only); the password question is answered as a person would.
    test::SmbdServer smbd;
    if (smbd.started() && plain) {
        fill(smbd.root);
        // Answers each logon question at once with the test server's password. It is set before
        // the pane goes to the share and removed at the end of the block, so later questions do
        // not get it.
        setSmbLogonPrompter([](const SmbLogonQuestion&, SmbLogonReply reply) {
            SmbLogonAnswer answer;
            answer.accepted = true;
            answer.password = test::SmbdServer::kPassword;
            reply(std::move(answer));
        });
        for (QMdiSubWindow* sub : frame.mdiArea()->subWindowList())
            if (sub->widget() == plain || sub->isAncestorOf(plain))
                frame.mdiArea()->setActiveSubWindow(sub);
        frame.mdiArea()->activeSubWindow()->showMaximized();
        const std::string share = smbd.url(std::string("/") + test::SmbdServer::kShare);
        toSample(plain, share);
        // More than 10 rows tells the share's 16 entries from a short list such as one of shares.
        const bool listed =
            waitFor([&] { return plain->localView().model().rowCount() > 10; }, 30000);
        std::printf("smb listing: %s, %d rows\n", listed ? "listed" : "NOT LISTED",
                    plain->localView().model().rowCount());
        status |= listed ? 0 : 1;
        plain->localView().list()->setFocus();
        settle(500);
        status |= shot(frame, out + "/smb-listing.png") ? 0 : 1;
        frame.mdiArea()->activeSubWindow()->showNormal();
        setSmbLogonPrompter({});
    } else {
        std::printf("smb listing: smbd needs root; not pictured\n");
    }

    // The windows go first, then the places that report to them: operations lose their receivers
    // before the scheduler stops.
    frame.close();
    operations.setActivityWindow(nullptr, nullptr);
    scheduler.Stop();
    // No event loop is entered after this, so objects waiting for deleteLater() are deleted here,
    // before the connections they used are waited for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ConnectionHost::waitForRetired(20000);
    ProfileSaver::instance().stop();
    return status;
}
