#pragma once

// The quick-connect dialog: a connection kind, a host with its history, a
// port, a user and a password. The host history lives in the per-user
// settings, section "Settings".

#include "ui/CommandHandlers.h"

#include <QDialog>
#include <QStringList>
#include <functional>
#include <variant>

class QComboBox;
class QLineEdit;
class QSettings;

namespace tarn::ui {

class CQuickConnect : public QDialog {
public:
    // Entries read from the settings, and kept when saving.
    static constexpr int kHistoryRead = 10;
    static constexpr int kHistoryKept = 20;

    // Shows a refused address; replaceable for tests.
    static std::function<void(QWidget*, const QString&)>& warner();

    // settings must outlive the dialog.
    CQuickConnect(QSettings& settings, QWidget* parent = nullptr);

    // What "Connect" handed back; read after accept().
    QuickConnectRequest request() const { return request_; }
    // Stays open, with the reason shown, when the host box holds a URL
    // that cannot be read.
    void accept() override;

    // 0 Local, 1 FTP, 2 FTPoverSSL, 3 SFTP, 4 FTP over implicit TLS: the
    // index is the "connect_type".
    QComboBox* kind = nullptr;
    QComboBox* host = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* user = nullptr;
    QLineEdit* password = nullptr;

private:
    void kindChosen(int index);
    void saveHistory();

    QSettings& settings_;
    QuickConnectRequest request_;
};

// The request for a host text as typed ("ftp://host/dir" included) and the
// other fields as they stand.
QuickConnectRequest makeQuickConnectRequest(int kind, const QString& hostText,
                                            const QString& portText, const QString& user,
                                            const QString& password);
// The request for the fields as they stand. The local kind takes none of
// them. Otherwise a host text that begins with
// ftp://, ftpes://, ftps://, sftp:// or smb:// is read as a URL whose scheme
// decides the kind and whose port, user, password and path take the place
// of the fields' (smb:// opens the local kind in that directory); any other
// text goes through makeQuickConnectRequest. The error is in words.
std::variant<QuickConnectRequest, QString> readQuickConnect(int kind, const QString& hostText,
                                                            const QString& portText,
                                                            const QString& user,
                                                            const QString& password);
// The history after typed was used: typed, trimmed, on top unless empty,
// its equal (any letter case) further down removed, at most limit entries.
QStringList updatedQuickConnectHistory(QStringList history, const QString& typed, int limit);
// The stored history, newest first, at most limit entries; the text last
// connected to.
QStringList quickConnectHistory(QSettings& settings, int limit);
QString lastQuickConnect(QSettings& settings);
// Stores history after typed was used (any password in a typed URL left
// out) and typed as the last text.
void saveQuickConnectHistory(QSettings& settings, QStringList history, QString typed);

} // namespace tarn::ui
