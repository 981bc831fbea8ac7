#pragma once

// Runs the built tarn-cli as a script would: no terminal (a session of its
// own, standard input from /dev/null), in a directory and environment the
// test chooses.

#include "tests/support/ChildProcess.h"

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
    std::vector<std::string> arguments;
    for (const QString& a : args)
        arguments.push_back(a.toStdString());
    ChildOptions options;
    options.directory = directory.toStdString();
    options.ownSession = true;
    for (const QString& entry : environment.toStringList())
        options.environment.push_back(entry.toStdString());
    if (options.environment.empty())
        options.environment.push_back("TARN_TEST=1"); // empty would mean this process's
    const ProgramResult r = runProgram(TARN_CLI_PATH, arguments, options, 60000);
    return {r.exitCode, r.out, r.err};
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
