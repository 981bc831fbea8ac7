#pragma once

// The save dialog of the log and listing exports, and the box that says a
// file could not be written.

#include <QString>

class QWidget;

namespace tarn::ui {

// Asks for the name of a text file to write; ".txt" is added to a name
// without a suffix. Empty when the user cancelled. confirmOverwrite false
// is for files the export appends to.
QString askTextFileName(QWidget* parent, bool confirmOverwrite);

// Says in a box, without waiting for it to close, that file could not be
// written, with the system's reason (errno as the failed call left it).
void tellWriteFailed(QWidget* parent, const QString& file, int error);

} // namespace tarn::ui
