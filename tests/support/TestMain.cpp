// Runs the tests inside a Qt application object, as the program runs, so
// code that posts messages or starts event-loop threads works in tests.
//
// Every test program runs in a sandbox of its own: the working directory
// (where the profile store keeps "profiles/") and the user's config
// directory (where the installation's keys live) are throwaway directories,
// so no test reads or writes the files of the person running it.

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);

    QTemporaryDir sandbox;
    if (!sandbox.isValid()) {
        std::fprintf(stderr, "no temporary directory for the test sandbox\n");
        return 1;
    }
    const std::filesystem::path root = sandbox.path().toStdString();
    std::filesystem::create_directories(root / "work");
    std::filesystem::create_directories(root / "config");
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    unsetenv("TARN_KEY_FILE");
    std::filesystem::current_path(root / "work");

    return RUN_ALL_TESTS();
}
