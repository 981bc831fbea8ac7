// How long the user-interface thread's event loop stalls while a connection
// window lists a directory of 100,000 entries and while a 1 GiB FTPS download,
// started by a double click, runs on the operation engine through the
// window's connection into a local directory, both against a local vsftpd. The figure is
// the longest gap between two ticks of a 1 ms timer on that thread; the goal
// is under 50 ms.
//
// TARN_BENCH_ENTRIES (default 100000) and TARN_BENCH_MIB (default 1024) set
// the sizes.

#include "config/Configuration.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"
#include "ui/ChildFrame.h"
#include "ui/ConnectionHost.h"
#include "ui/MainFrame.h"
#include "ui/ProfileSaver.h"
#include "ui/WindowOperations.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace tarn;
using namespace tarn::ui;

namespace {

long envNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// CPU time of the calling thread, in nanoseconds.
qint64 threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<qint64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Stall {
    double wallMs = 0; // the longest gap between two ticks, less the tick
    double busyMs = 0; // the most CPU time this thread spent between two ticks
};

// Runs the event loop until done() holds (or timeoutMs) and measures the
// stalls between two ticks of a 1 ms timer. On a loaded machine a gap can
// also be time the thread waited for a core: the CPU time it spent in the
// gap tells work on this thread from waiting for the scheduler.
Stall runMeasured(const std::function<bool()>& done, int timeoutMs, bool& finished) {
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 last = -1;
    qint64 lastCpu = 0;
    qint64 worst = 0;
    qint64 worstCpu = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    finished = false;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        if (last >= 0) {
            worst = std::max(worst, now - last);
            worstCpu = std::max(worstCpu, cpu - lastCpu);
        }
        last = now;
        lastCpu = cpu;
        if (done()) {
            finished = true;
            loop.quit();
        } else if (clock.elapsed() > timeoutMs) {
            loop.quit();
        }
    });
    tick.start();
    loop.exec();
    return {std::max(0.0, static_cast<double>(worst) / 1e6 - 1.0),
            static_cast<double>(worstCpu) / 1e6};
}

class NoDialogs : public EngineCommandHandlers {
public:
    using EngineCommandHandlers::EngineCommandHandlers;

protected:
    void tell(QWidget*, const std::string& text) override {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
};

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir sandbox;
    const std::filesystem::path root = sandbox.path().toStdString();
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    QApplication app(argc, argv);
    Configuration& store = Configuration::ResetInstanceForTests(root / "data");
    registerLocalConnection();
    registerFtpConnections(store);

    const long entries = envNumber("TARN_BENCH_ENTRIES", 100000);
    const long mib = envNumber("TARN_BENCH_MIB", 1024);

    test::TestCertificates certs;
    if (!certs.ok()) {
        std::fprintf(stderr, "openssl could not make the test certificates\n");
        return 1;
    }
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    test::VsftpdOptions options;
    options.tls = true;
    options.certificateFile = certs.serverCert;
    options.keyFile = certs.serverKey;
    test::VsftpdServer server(options);
    if (!server.started()) {
        std::fprintf(stderr, "vsftpd did not start: %s\n", server.output().c_str());
        return 1;
    }
    const std::string big = server.root + "/big.bin";
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib) << 20) != 0)
            return 1;
        ::close(fd);
    }
    const std::string many = server.root + "/many";
    std::filesystem::create_directories(many);
    for (long i = 0; i < entries; ++i)
        std::ofstream(many + "/file-" + std::to_string(i) + ".txt") << i;

    WindowOperations operations;
    NoDialogs handlers(operations);
    CMainFrame frame(store, handlers);
    frame.resize(1200, 800);
    frame.show();
    QuickConnectRequest request;
    request.host = "127.0.0.1";
    request.port = server.port;
    request.user = "anonymous";
    request.password = "bench@example.org";
    request.connectType = 2; // FTP with explicit TLS
    request.initialDirectory = many;

    std::printf("ui-responsiveness: %ld entries, %ld MiB over FTPS, vsftpd on 127.0.0.1\n", entries,
                mib);
    int status = 0;

    // 1. Listing the large directory, from the window's opening to its rows.
    QElapsedTimer listing;
    listing.start();
    CChildFrame* window = frame.NewQuickConnection(request);
    if (!window)
        return 1;
    CRemoteSideView& remote = window->remoteView();
    bool ok = false;
    const Stall listStall = runMeasured(
        [&] { return remote.model().rowCount() >= entries && remote.isEnabled(); }, 300000, ok);
    std::printf("listing %ld entries: %s in %.1f s, longest stall %.1f ms (%.1f ms of it "
                "working on this thread)\n",
                entries, ok ? "shown" : "NOT SHOWN", listing.elapsed() / 1000.0, listStall.wallMs,
                listStall.busyMs);
    status |= ok ? 0 : 1;

    // A header click sorts the rows on this thread: its time is a stall.
    for (int column : {ColumnName, ColumnSize, ColumnDate}) {
        QElapsedTimer click;
        click.start();
        remote.SortByColumn(column);
        std::printf("header click, column %d: %.1f ms\n", column, click.nsecsElapsed() / 1e6);
    }

    // 2. The download as a user starts it: a double click on the file runs
    // a copy on the operation engine into the local list's directory.
    const std::string local = (root / "downloads").string();
    std::filesystem::create_directories(local);
    CLocalView& localView = window->localView();
    runMeasured([&] { return localView.isEnabled() && localView.state().loggedIn; }, 30000, ok);
    localView.ChangeDirectoryTo(local);
    runMeasured(
        [&] { return localView.isEnabled() && localView.state().currentDirectory == local; }, 30000,
        ok);
    remote.ChangeDirectoryTo(server.root);
    runMeasured(
        [&] {
            if (!remote.isEnabled())
                return false;
            for (int r = 0; r < remote.model().rowCount(); ++r) {
                if (remote.model().entry(r).name == "big.bin")
                    return true;
            }
            return false;
        },
        60000, ok);
    QElapsedTimer transfer;
    transfer.start();
    for (int r = 0; r < remote.model().rowCount(); ++r) {
        if (remote.model().entry(r).name == "big.bin")
            remote.ActivateRow(r);
    }
    const Stall downloadStall =
        runMeasured([&] { return operations.runningCount() == 0 && !window->busy(); }, 600000, ok);
    std::error_code error;
    const auto received =
        static_cast<std::int64_t>(std::filesystem::file_size(local + "/big.bin", error));
    const double seconds = transfer.elapsed() / 1000.0;
    const bool whole = !error && received == (static_cast<std::int64_t>(mib) << 20) &&
                       operations.lastEndedStatus() == "Finished OK";
    std::printf("FTPS download %ld MiB: %s in %.1f s (%.0f MiB/s), longest stall %.1f ms "
                "(%.1f ms of it working on this thread)\n",
                mib, whole ? "complete" : "INCOMPLETE", seconds, received / 1048576.0 / seconds,
                downloadStall.wallMs, downloadStall.busyMs);
    status |= whole ? 0 : 1;
    std::printf("goal: every stall under 50 ms: %s\n",
                listStall.wallMs < 50 && downloadStall.wallMs < 50 ? "met" : "NOT MET");

    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ConnectionHost::waitForRetired(30000);
    ProfileSaver::instance().stop();
    return status;
}
