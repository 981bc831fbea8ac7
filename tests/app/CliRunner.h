#pragma once

// Runs the built tarn-cli as a script would: no terminal (a session of its
// own, standard input from /dev/null), in a directory and environment the
// test chooses.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarn::test {

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline CliResult runCli(const QStringList& args, const QString& directory,
                        const QProcessEnvironment& environment) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.setWorkingDirectory(directory);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setChildProcessModifier([] { ::setsid(); });
    p.start(TARN_CLI_PATH, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitCode(), p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

// The tests' own environment with these variables added or replaced.
inline CliResult runCli(const QStringList& args, const QString& directory,
                        const std::vector<std::pair<QString, QString>>& variables) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : variables)
        env.insert(key, value);
    return runCli(args, directory, env);
}

} // namespace tarn::test
