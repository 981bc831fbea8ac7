#pragma once

// tarn-cli's answer to host-key questions and to questions about a TLS
// certificate that fails verification: asked on the controlling terminal,
// on a thread of its own so that no event loop waits for the user.

namespace tarn::cli {

// Installs the terminal as the process's host-key and certificate front end
// when there is a terminal to ask; otherwise (or in batch mode) installs
// nothing, and unknown or changed keys and unverified certificates are
// refused.
void installTerminalHostKeyPrompter(bool batch);
// Stops a question still waiting and joins its thread.
void removeTerminalHostKeyPrompter();

} // namespace tarn::cli
