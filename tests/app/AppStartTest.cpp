// Starts the real application the way the launcher does and checks that it
// comes up, stays up and keeps its files in the user's data directory, not in
// the directory it was started in.

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Starts the application in dir/work with XDG_DATA_HOME at dir/data, checks
// it is still running after a moment, and ends it.
void runOnce(const QTemporaryDir& dir) {
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("XDG_DATA_HOME", dir.filePath("data"));
    env.remove("TARN_DATA_DIR");
    env.remove("TARN_KEY_FILE");
    QDir(dir.path()).mkpath("work");
    app.setProcessEnvironment(env);
    app.setWorkingDirectory(dir.filePath("work"));
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(TARN_APP_PATH, {});
    ASSERT_TRUE(app.waitForStarted(10000));
    EXPECT_FALSE(app.waitForFinished(2000)) << "the application quit on its own";
    EXPECT_EQ(app.state(), QProcess::Running);
    app.terminate();
    if (!app.waitForFinished(10000))
        app.kill();
}

TEST(Application, FirstStartWritesThePrivateSystemProfileAndTheNextOnlyReadsIt) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const std::string profile = data.filePath("data/tarn/profiles/system.profile").toStdString();

    runOnce(data);
    struct stat first {};
    ASSERT_EQ(stat(profile.c_str(), &first), 0) << "no system profile after the first start";
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    // A start from a terminal used to write profiles/ into its directory.
    EXPECT_TRUE(QDir(data.filePath("work")).isEmpty()) << "files in the start-up directory";

    runOnce(data);
    struct stat second {};
    ASSERT_EQ(stat(profile.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino) << "the second start rewrote the system profile";
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
}

} // namespace
