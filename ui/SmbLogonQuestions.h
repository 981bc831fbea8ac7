#pragma once

class QWidget;

namespace tarn::ui {

// Makes the windows answer the SMB logon questions of the local
// connections: "Connecting to a network resource" with the user name and a
// hidden password, shown on the user-interface thread; the answer goes back
// through the reply and is kept nowhere else. parent owns the dialogs.
void installSmbLogonPrompter(QWidget* parent);
void removeSmbLogonPrompter();

} // namespace tarn::ui
