#pragma once

// The quick-connect dialog: a connection kind, a host with its history, a
// port, a user and a password. The host history lives in the per-user
// settings, section "Settings".

#include "ui/CommandHandlers.h"

#include <QDialog>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QSettings;

namespace tarn::ui {

class CQuickConnect : public QDialog {
public:
    // Entries read from the settings, and kept when saving.
    static constexpr int kHistoryRead = 10;
    static constexpr int kHistoryKept = 20;

    // settings must outlive the dialog.
    CQuickConnect(QSettings& settings, QWidget* parent = nullptr);

    // What "Connect" hands back; read after accept().
    QuickConnectRequest request() const;
    void accept() override;

    QComboBox* kind = nullptr; // 0 Local, 1 FTP, 2 FTPoverSSL, 3 SFTP
    QComboBox* host = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* user = nullptr;
    QLineEdit* password = nullptr;

private:
    void kindChosen(int index);
    void saveHistory();

    QSettings& settings_;
};

// The request for a host text as typed ("ftp://host/dir" included) and the
// other fields as they stand.
QuickConnectRequest makeQuickConnectRequest(int kind, const QString& hostText,
                                            const QString& portText, const QString& user,
                                            const QString& password);
// The history after typed was used: typed, trimmed, on top unless empty,
// its equal (any letter case) further down removed, at most limit entries.
QStringList updatedQuickConnectHistory(QStringList history, const QString& typed, int limit);

} // namespace tarn::ui
