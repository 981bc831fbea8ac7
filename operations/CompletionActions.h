#pragma once

// What an operation does when it ends: a sound chosen in the system
// configuration and the record's completion command.

#include <string>
#include <string_view>
#include <vector>

namespace tarn {

class Schedule;

// The freedesktop sound-theme event of a system sound index (0 information,
// 1 warning, 2 error, 3 question, 4 the bell), or null for another index.
const char* systemSoundName(int index);

// Plays the sound the system configuration chooses for the outcome; does
// not wait for it. A sound that cannot be played is left out; when the sound
// library is missing, the first record to want a sound says so in its log.
void playCompletionSound(Schedule& record, bool success);

// Plays a system sound by index (as systemSoundName), or a sound file, and
// returns at once; false when the sound library cannot be loaded. The
// system configuration's test buttons use them.
bool playSystemSound(int index);
bool playSoundFile(const std::string& file);

struct CommandLine {
    std::string program;
    std::vector<std::string> arguments;
};

// The program is the text before the first blank, the rest its parameter
// string (a command that starts with a blank, or has none, is all program).
// The parameter string is split at blanks into arguments; a part in double
// or single quotes keeps its blanks. Nothing else is interpreted: no
// variables, no globbing, no redirection, no escapes.
CommandLine parseCommandLine(std::string_view command);

// Starts the record's success or failure command, detached and without a
// shell. A program that cannot be started is logged on the record's log.
void runCompletionCommand(Schedule& record, bool success);

} // namespace tarn
