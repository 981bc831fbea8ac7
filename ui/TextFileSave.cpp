/*
 * Asks for the name of a text file and, if the caller's write then fails, reports the error in a
 * box that does not block.
 */
#include "ui/TextFileSave.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <cstring>

namespace tarn::ui {

namespace {
constexpr char kSaveFilter[] = "Text files (*.txt);;Log files (*.log);;All files (*)";
}

QString askTextFileName(QWidget* parent, bool confirmOverwrite) {
    QString selected;
    QString file = QFileDialog::getSaveFileName(
        parent, QString(), QString(), kSaveFilter, &selected,
        confirmOverwrite ? QFileDialog::Options() : QFileDialog::DontConfirmOverwrite);
    // "report" becomes "report.txt" and "report.log" stays as it is; a cancelled dialog's empty
    // name must stay empty.
    if (!file.isEmpty() && QFileInfo(file).suffix().isEmpty())
        file += ".txt";
    return file;
}

void tellWriteFailed(QWidget* parent, const QString& file, int error) {
    // The two-argument arg() fills both places in one pass, so a "%2" within the file name is left
    // alone.
    const QString text = QString("%1 could not be written: %2")
                             .arg(file, QString::fromLocal8Bit(std::strerror(error)));
    auto* box = new QMessageBox(QMessageBox::Warning, "Tarn FTP", text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace tarn::ui
