/*
 * Carries out what follows the end of an operation: a sound picked from the system settings and a
 * command started as its own process. Both sound paths, the completion sound and the direct play
 * functions, end in one process-wide player, whose false result means that the sound library is
 * unusable and not that a sound failed. The command path splits the record's text into program and
 * arguments and hands them over as a list. Neither path returns a result to the operation;
 * problems that are reported go to the record's log.
 */
#include "operations/CompletionActions.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "config/Settings.h"
#include "operations/Schedule.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <atomic>
#include <canberra.h>
#include <dlfcn.h>
#include <mutex>

namespace tarn {
namespace {

constexpr int kSelectSystemSound = 1;
constexpr int kSelectSoundFile = 2;
// Index into the names of systemSoundName, here "dialog-warning".
constexpr int kWarningSound = 1;
constexpr const char* kCanberraLibrary = "libcanberra.so.0";

// One context for the process: a sound plays on after play returns, for as
// long as its context lives. libcanberra and the codecs it pulls in are
// loaded on the first sound, so a run that plays none never maps them.
class SoundPlayer {
public:
    // False when the library cannot be loaded; true otherwise, also when the
    // sound itself fails.
    bool play(const char* property, const std::string& value) {
        // Held through loading, context creation and the play call, so two threads ending
        // operations together cannot load twice or create two contexts.
        std::lock_guard lock(mutex_);
        if (!load())
            return false;
        // A failed creation leaves context_ null, so the next sound tries again, whereas a failed
        // load is final.
        if (!context_ && create_(&context_) != CA_SUCCESS) {
            context_ = nullptr;
            return true;
        }
        // The null pointer ends the variadic list of property and value pairs; without it the
        // library would read past the arguments.
        play_(context_, 0, property, value.c_str(), nullptr);
        return true;
    }

private:
    using CreateFunction = int (*)(ca_context**);
    using PlayFunction = int (*)(ca_context*, uint32_t, ...);

    // Tries once; the library stays loaded until exit.
    bool load() {
        // After a failed first try the pointers are still null, so later sounds get false without
        // another dlopen.
        if (tried_)
            return create_ && play_;
        tried_ = true;
        void* library = ::dlopen(kCanberraLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        create_ = reinterpret_cast<CreateFunction>(::dlsym(library, "ca_context_create"));
        play_ = reinterpret_cast<PlayFunction>(::dlsym(library, "ca_context_play"));
        return create_ && play_;
    }

    std::mutex mutex_;
    bool tried_ = false;              // guarded by mutex_
    CreateFunction create_ = nullptr; // guarded by mutex_
    PlayFunction play_ = nullptr;     // guarded by mutex_
    ca_context* context_ = nullptr;   // guarded by mutex_; lives until exit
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

bool playSystemSound(int index) {
    const char* name = systemSoundName(index);
    // An unknown index has nothing to play and counts as success, without loading the library.
    return !name || player().play(CA_PROP_EVENT_ID, name);
}

bool playSoundFile(const std::string& file) {
    return player().play(CA_PROP_MEDIA_FILENAME, file);
}

void playCompletionSound(Schedule& record, bool success) {
    const Configuration& store = Configuration::Instance();
    const auto select = static_cast<int>(settingInteger(
        readSystemSetting(store, success ? keys::kSoundOkSelect : keys::kSoundFailSelect)));
    // Stays true when the settings ask for no sound or name an unknown index, so neither case is
    // logged as a missing library.
    bool played = true;
    if (select == kSelectSystemSound) {
        const auto index = static_cast<int>(settingInteger(
            readSystemSetting(store, success ? keys::kSoundSoundOk : keys::kSoundSoundFail)));
        if (const char* name = systemSoundName(index))
            played = player().play(CA_PROP_EVENT_ID, name);
    } else if (select == kSelectSoundFile) {
        const std::string file =
            readSystemSetting(store, success ? keys::kSoundFileOk : keys::kSoundFileFail);
        if (file.empty())
            played = player().play(CA_PROP_EVENT_ID, systemSoundName(kWarningSound));
        else
            played = player().play(CA_PROP_MEDIA_FILENAME, file);
    }
    static std::atomic<bool> told{false};
    // The exchange runs only after a failure and returns the old value, so one thread alone gets
    // false and writes the message.
    if (!played && !told.exchange(true))
        record.log(std::string("No completion sound: ") + kCanberraLibrary +
                   " could not be loaded.");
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
    // Kept apart from current being empty: the parameters a "" b give three arguments, the middle
    // one empty, while a run of blanks adds none.
    bool inArgument = false;
    char quote = 0;
    for (const char c : parameters) {
        // Inside quotes the other quote character is plain text, so "it's" yields it's. A closing
        // quote does not end the argument: a"b c"d is the single argument ab cd.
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
            // A moved-from string has no specified content, so it is emptied before the next
            // argument.
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no blank after it to store it; text after an unclosed quote is kept
    // here too.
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
    // True only tells that the program started; its exit code is not seen here.
    if (!QProcess::startDetached(QString::fromStdString(line.program), arguments))
        record.log("The completion command could not be started: " + line.program);
}

} // namespace tarn
