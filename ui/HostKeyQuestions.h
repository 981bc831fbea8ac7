#pragma once

class QWidget;

namespace tarn::ui {

// Makes the windows answer the SSH host-key questions of the connections:
// the question arrives on a connection's thread and is shown on the
// user-interface thread without holding that thread up; the answer goes
// back through the reply. parent owns the question boxes.
void installHostKeyPrompter(QWidget* parent);
void removeHostKeyPrompter();

} // namespace tarn::ui
