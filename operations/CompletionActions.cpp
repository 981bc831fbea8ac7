#include "operations/CompletionActions.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "operations/Schedule.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <canberra.h>
#include <mutex>

namespace tarn {
namespace {

constexpr int kSelectSystemSound = 1;
constexpr int kSelectSoundFile = 2;
constexpr int kWarningSound = 1;

// One context for the process: a sound plays on after play returns, for as
// long as its context lives.
class SoundPlayer {
public:
    void play(const char* property, const std::string& value) {
        std::lock_guard lock(mutex_);
        if (!context_ && ca_context_create(&context_) != CA_SUCCESS) {
            context_ = nullptr;
            return;
        }
        ca_context_play(context_, 0, property, value.c_str(), nullptr);
    }

private:
    std::mutex mutex_;
    ca_context* context_ = nullptr; // guarded by mutex_; lives until exit
};

SoundPlayer& player() {
    static SoundPlayer instance;
    return instance;
}

} // namespace

const char* systemSoundName(int index) {
    static constexpr const char* kNames[] = {"dialog-information", "dialog-warning", "dialog-error",
                                             "dialog-question", "bell"};
    if (index < 0 || index >= static_cast<int>(std::size(kNames)))
        return nullptr;
    return kNames[index];
}

void playCompletionSound(bool success) {
    const Configuration& store = Configuration::Instance();
    const auto select = static_cast<int>(settingInteger(
        readSystemSetting(store, success ? keys::kSoundOkSelect : keys::kSoundFailSelect)));
    if (select == kSelectSystemSound) {
        const auto index = static_cast<int>(settingInteger(
            readSystemSetting(store, success ? keys::kSoundSoundOk : keys::kSoundSoundFail)));
        if (const char* name = systemSoundName(index))
            player().play(CA_PROP_EVENT_ID, name);
    } else if (select == kSelectSoundFile) {
        const std::string file =
            readSystemSetting(store, success ? keys::kSoundFileOk : keys::kSoundFileFail);
        if (file.empty())
            player().play(CA_PROP_EVENT_ID, systemSoundName(kWarningSound));
        else
            player().play(CA_PROP_MEDIA_FILENAME, file);
    }
}

CommandLine parseCommandLine(std::string_view command) {
    CommandLine line;
    const std::size_t blank = command.find(' ');
    if (blank == std::string_view::npos || blank == 0) {
        line.program = std::string(command);
        return line;
    }
    line.program = std::string(command.substr(0, blank));
    const std::string_view parameters = command.substr(blank + 1);
    std::string current;
    bool inArgument = false;
    char quote = 0;
    for (const char c : parameters) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                current += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            inArgument = true;
        } else if (c == ' ' || c == '\t') {
            if (inArgument)
                line.arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        line.arguments.push_back(std::move(current));
    return line;
}

void runCompletionCommand(Schedule& record, bool success) {
    const std::string& command = success ? record.successCommand : record.failureCommand;
    if (command.empty())
        return;
    const CommandLine line = parseCommandLine(command);
    QStringList arguments;
    for (const std::string& a : line.arguments)
        arguments << QString::fromStdString(a);
    if (!QProcess::startDetached(QString::fromStdString(line.program), arguments))
        record.log("The completion command could not be started: " + line.program);
}

} // namespace tarn
