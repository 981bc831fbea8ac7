// Starts the real application the way the launcher does and checks that it
// comes up and stays up.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(Application, StartsInItsDataDirectoryAndKeepsRunning) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", data.filePath("config"));
    app.setProcessEnvironment(env);
    app.setWorkingDirectory(data.path());
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(TARN_APP_PATH, {});
    ASSERT_TRUE(app.waitForStarted(10000));
    EXPECT_FALSE(app.waitForFinished(2000)) << "the application quit on its own";
    EXPECT_EQ(app.state(), QProcess::Running);
    app.terminate();
    if (!app.waitForFinished(10000))
        app.kill();
}

} // namespace
