#pragma once

// tarn-cli's answer to host-key questions: asked on the controlling
// terminal, on a thread of its own so that no event loop waits for the user.

namespace tarn::cli {

// Installs the terminal as the process's host-key front end when there is a
// terminal to ask; otherwise (or in batch mode) installs nothing, and
// unknown or changed keys are refused.
void installTerminalHostKeyPrompter(bool batch);
// Stops a question still waiting and joins its thread.
void removeTerminalHostKeyPrompter();

} // namespace tarn::cli
