#pragma once

namespace tarn::cli {

// Answers the SMB logon questions of this process: with $TARN_PASSWORD when
// it is set, else by asking for the password on the terminal (not echoed);
// in batch mode or without a terminal the question is cancelled.
void installTerminalSmbLogonPrompter(bool batch);
void removeTerminalSmbLogonPrompter();

} // namespace tarn::cli
