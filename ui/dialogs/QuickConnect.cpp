/*
 * Turns what the user types into a QuickConnectRequest and keeps the history of host texts.
 * accept() passes the fields to readQuickConnect(), which sends a URL with a known scheme to the
 * URL parser and other text to makeQuickConnectRequest(). A parse error keeps the dialog open;
 * otherwise the request is held in request_ and the history is saved before the dialog closes. The
 * history functions work on a QSettings alone, without a dialog.
 */
#include "ui/dialogs/QuickConnect.h"

#include "core/ServerUrl.h"
#include "ui/controls/HistoryBox.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

namespace tarn::ui {

namespace {

// The numbered keys under this section hold the history, newest at 0, and the bare name without a
// number holds the text last used.
const QString kSection = QStringLiteral("Settings");
const QString kHistoryName = QStringLiteral("QuickConnectHistory");
// Stale entries beyond the last one written are deleted up to this index.
constexpr int kHistoryScanLimit = 999;

// The kind list's index is the "connect_type"; 0 is the local kind.
constexpr int kLocal = 0;
constexpr int kFtpPort = 21;
constexpr int kHostBoxCharacters = 32;
constexpr char kAnonymous[] = "anonymous";

// Index 0 gives "QuickConnectHistory0", index 12 gives "QuickConnectHistory12".
QString historyKey(int index) {
    return kHistoryName + QString::number(index);
}

} // namespace

QuickConnectRequest makeQuickConnectRequest(int kind, const QString& hostText,
                                            const QString& portText, const QString& user,
                                            const QString& password) {
    QuickConnectRequest r;
    r.connectType = kind;
    QString host = hostText;
    if (const qsizetype scheme = host.indexOf(QStringLiteral("://")); scheme >= 0)
        host = host.mid(scheme + 3);
    // The first slash of either sort splits host from directory and stays with the directory:
    // "host/dir" gives "host" and "/dir". Without one, initialDirectory stays empty.
    qsizetype slash = -1;
    for (qsizetype i = 0; i < host.size(); ++i) {
        if (host[i] == '/' || host[i] == '\\') {
            slash = i;
            break;
        }
    }
    if (slash >= 0) {
        r.initialDirectory = host.mid(slash).toStdString();
        host.truncate(slash);
    }
    r.host = host.toStdString();
    bool ok = false;
    const int port = portText.trimmed().toInt(&ok);
    // Blank text, text that is not a number, a number too large for int and 0 all give port 21.
    r.port = ok && port != 0 ? port : kFtpPort;
    r.user = user.toStdString();
    r.password = password.toStdString();
    return r;
}

std::variant<QuickConnectRequest, QString> readQuickConnect(int kind, const QString& hostText,
                                                            const QString& portText,
                                                            const QString& user,
                                                            const QString& password) {
    // The local kind leaves the (disabled) host box alone, whatever it holds.
    if (kind == kLocal) {
        QuickConnectRequest local;
        local.connectType = kLocal;
        return local;
    }
    const std::string typed = hostText.trimmed().toStdString();
    if (!hasServerUrlScheme(typed))
        return makeQuickConnectRequest(kind, hostText, portText, user, password);
    const auto parsed = parseServerUrl(typed);
    if (const auto* error = std::get_if<ServerUrlError>(&parsed))
        return QString::fromStdString(error->text);
    const ServerUrl& url = std::get<ServerUrl>(parsed);
    QuickConnectRequest r;
    r.connectType = static_cast<int>(url.kind);
    r.host = url.host;
    r.port = url.port;
    // The user field fills in when the URL names nobody, and only if that is empty too does the
    // anonymous login below apply.
    r.user = url.user.empty() ? user.toStdString() : url.user;
    // An FTP URL without a user logs in anonymously, as tarn-cli's do.
    if (r.user.empty() && url.kind != ConnectType::Sftp && !url.smb)
        r.user = kAnonymous;
    // passwordGiven decides, not the text: a password the URL gives as empty still wins over the
    // field.
    r.password = url.passwordGiven ? url.password : password.toStdString();
    // The local connection reads smb:// paths itself; the user in it is
    // asked for a password when the server wants one.
    r.initialDirectory = url.smb ? url.location : url.path;
    return r;
}

QStringList updatedQuickConnectHistory(QStringList history, const QString& typed, int limit) {
    const QString entry = typed.trimmed();
    if (!entry.isEmpty()) {
        // Equal entries go before the new one is put on top, or it would remove itself. With
        // "Beta" typed, "alpha", "beta" becomes "Beta", "alpha": the latest spelling wins.
        history.removeIf(
            [&](const QString& e) { return e.compare(entry, Qt::CaseInsensitive) == 0; });
        history.prepend(entry);
    }
    // Cuts from the oldest end, also when nothing was typed.
    while (history.size() > limit)
        history.removeLast();
    return history;
}

// Hands out a reference to one function shared by all dialogs of this class, so an assignment
// through it lasts until the next one.
std::function<void(QWidget*, const QString&)>& CQuickConnect::warner() {
    static std::function<void(QWidget*, const QString&)> warn = [](QWidget* parent,
                                                                   const QString& text) {
        QMessageBox::warning(parent, QStringLiteral("Quick connect"), text);
    };
    return warn;
}

CQuickConnect::CQuickConnect(QSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
    setWindowTitle(QStringLiteral("Quick connect"));
    auto* form = new QFormLayout(this);

    kind = new QComboBox;
    kind->addItems({"Local", "FTP", "FTPoverSSL", "SFTP", "FTP over implicit TLS"});
    auto* kindLabel = new QLabel(QStringLiteral("Connect &using"));
    kindLabel->setBuddy(kind);
    host = new QComboBox;
    host->setEditable(true);
    // Enter must not add the typed text to the list by itself, since saveHistory() takes the
    // list's items as the old history.
    host->setInsertPolicy(QComboBox::NoInsert);
    offerHistoryWithoutFillingIn(*host);
    // Wide enough for a URL beside the longest kind.
    host->setMinimumContentsLength(kHostBoxCharacters);
    host->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    auto* toLabel = new QLabel(QStringLiteral("&to"));
    toLabel->setBuddy(host);
    port = new QLineEdit(QString::number(kFtpPort));
    // Room for six digits and a little margin.
    port->setMaximumWidth(port->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 12);
    auto* kindRow = new QHBoxLayout;
    kindRow->addWidget(kind);
    kindRow->addWidget(toLabel);
    kindRow->addWidget(host, 1);
    kindRow->addWidget(port);
    form->addRow(kindLabel, kindRow);

    user = new QLineEdit;
    auto* userLabel = new QLabel(QStringLiteral("User &name:"));
    userLabel->setBuddy(user);
    form->addRow(userLabel, user);
    password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    auto* passwordLabel = new QLabel(QStringLiteral("&Password:"));
    passwordLabel->setBuddy(password);
    form->addRow(passwordLabel, password);

    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("&Connect"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &CQuickConnect::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CQuickConnect::reject);
    connect(kind, &QComboBox::currentIndexChanged, this, [this](int i) { kindChosen(i); });

    host->addItems(quickConnectHistory(settings_, kHistoryRead));
    const QString last = lastQuickConnect(settings_);
    // The last text may be missing from the items, for instance because it was stored with its
    // blanks while the entries are trimmed; it then goes into the edit as it is.
    const int found = host->findText(last, Qt::MatchFixedString); // any letter case
    if (found >= 0)
        host->setCurrentIndex(found);
    else
        host->setEditText(last);

    kind->setCurrentIndex(kLocal);
    // Called directly because the combo already stands at 0 after addItems(), so setCurrentIndex()
    // emits no signal and the remote fields would stay enabled.
    kindChosen(kLocal);
    kind->setFocus();
}

void CQuickConnect::kindChosen(int index) {
    const bool remote = index != kLocal;
    for (QWidget* w : std::initializer_list<QWidget*>{host, port, user, password})
        w->setEnabled(remote);
    // Each change to a remote kind replaces the port, a typed one included, so a different port
    // has to be entered after the kind is chosen.
    if (remote)
        port->setText(QString::number(defaultPort(static_cast<ConnectType>(index))));
}

void CQuickConnect::accept() {
    auto read = readQuickConnect(kind->currentIndex(), host->currentText(), port->text(),
                                 user->text(), password->text());
    if (const auto* error = std::get_if<QString>(&read)) {
        warner()(this, *error);
        host->setFocus();
        return;
    }
    // Set before QDialog::accept(), so that request() is complete when the caller sees the dialog
    // accepted.
    request_ = std::get<QuickConnectRequest>(std::move(read));
    saveHistory();
    QDialog::accept();
}

void CQuickConnect::saveHistory() {
    QStringList history;
    for (int i = 0; i < host->count(); ++i)
        history << host->itemText(i);
    saveQuickConnectHistory(settings_, history, host->currentText());
}

QStringList quickConnectHistory(QSettings& settings, int limit) {
    QStringList history;
    settings.beginGroup(kSection);
    for (int i = 0; i < limit; ++i) {
        const QString entry = settings.value(historyKey(i)).toString();
        // The first empty or missing key ends the list, so the entries must be stored without
        // gaps.
        if (entry.isEmpty())
            break;
        history << entry;
    }
    settings.endGroup();
    return history;
}

QString lastQuickConnect(QSettings& settings) {
    // Reads by full path the key that saveQuickConnectHistory() writes inside the group.
    return settings.value(kSection + QLatin1Char('/') + kHistoryName).toString();
}

void saveQuickConnectHistory(QSettings& settings, QStringList history, QString typed) {
    // A password typed into a URL is kept nowhere; blanks around the text
    // stay as typed.
    if (const QString core = typed.trimmed(); !core.isEmpty()) {
        // The position equals the number of leading blanks. Only the core is replaced, and the
        // result serves both as history entry and as last text, so neither holds the password.
        const qsizetype at = typed.indexOf(core);
        typed.replace(at, core.size(),
                      QString::fromStdString(withoutUrlPassword(core.toStdString())));
    }
    history = updatedQuickConnectHistory(history, typed, CQuickConnect::kHistoryKept);

    settings.beginGroup(kSection);
    for (int i = 0; i < history.size(); ++i)
        settings.setValue(historyKey(i), history[i]);
    // Removes what a longer, earlier list left behind: with 10 entries written and a key 10 still
    // there, key 10 goes and the missing key 11 ends the loop.
    for (int i = static_cast<int>(history.size()); i <= kHistoryScanLimit; ++i) {
        if (!settings.contains(historyKey(i)))
            break;
        settings.remove(historyKey(i));
    }
    settings.setValue(kHistoryName, typed);
    settings.endGroup();
}

} // namespace tarn::ui
