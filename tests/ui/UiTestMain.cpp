// Runs the widget tests inside a QApplication, in a sandbox of their own: the
// working, config, data and home directories are throwaway directories, so
// no test reads or writes the files (profiles, settings, known hosts) of the
// person running it.

#include "config/Configuration.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "sftp/SftpConnection.h"
#include "ui/ConnectionHost.h"
#include "ui/ProfileSaver.h"

#include <QApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir sandbox;
    if (!sandbox.isValid()) {
        std::fprintf(stderr, "no temporary directory for the test sandbox\n");
        return 1;
    }
    const std::filesystem::path root = sandbox.path().toStdString();
    for (const char* d : {"work", "config", "data", "home"})
        std::filesystem::create_directories(root / d);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("TARN_DATA_DIR", (root / "data").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("TARN_KEY_FILE");
    std::filesystem::current_path(root / "work");

    QApplication app(argc, argv);
    QApplication::setApplicationName("tarn-ui-tests");
    QApplication::setOrganizationName("tarn");
    ::testing::InitGoogleTest(&argc, argv);

    tarn::Configuration& store = tarn::Configuration::ResetInstanceForTests(root / "data");
    tarn::registerLocalConnection();
    tarn::registerFtpConnections(store);
    tarn::registerSftpConnection(store);

    const int result = RUN_ALL_TESTS();
    tarn::ui::ConnectionHost::waitForRetired(30000);
    tarn::ui::ProfileSaver::instance().stop();
    return result;
}
