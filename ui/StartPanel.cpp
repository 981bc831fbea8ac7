/*
 * Lays out a page with an address field, a profile list and a pointer to drop zones, and turns
 * what the user does there into calls of the three callbacks in Actions. Connect and Enter in
 * either field go through connectToAddress(), which has readStartAddress() parse the text before
 * connectTo is called. The other buttons and the link send command ids, and a list row hands over
 * its profile name. The constructor leaves both lists empty, so refresh() has to run to fill them.
 * The address history lives in QSettings: refresh() reads it and connectToAddress() writes it from
 * the combo box's items.
 */
#include "ui/StartPanel.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "core/ServerUrl.h"
#include "ui/CommandIds.h"
#include "ui/Icons.h"
#include "ui/controls/HistoryBox.h"
#include "ui/dialogs/QuickConnect.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

namespace tarn::ui {
namespace {

constexpr int kFtpKind = 1;
constexpr int kPanelWidth = 640;
constexpr int kAddressCharacters = 40;
constexpr int kListHeight = 260;
constexpr int kListIcon = 22;

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont f = label->font();
    f.setBold(true);
    // Scaled from the widget's own font, so the heading follows the user's font size: 10 pt
    // becomes 11.5 pt.
    f.setPointSizeF(f.pointSizeF() * 1.15);
    label->setFont(f);
    return label;
}

QString kindName(int connectType) {
    switch (connectType) {
    case 0:
        return QStringLiteral("Local");
    case 2:
        return QStringLiteral("FTP over TLS");
    case 3:
        return QStringLiteral("SFTP");
    case 4:
        return QStringLiteral("FTP over implicit TLS");
    // Type 1, which is kFtpKind, lands here, and so does any number without a case of its own.
    default:
        return QStringLiteral("FTP");
    }
}

} // namespace

std::variant<QuickConnectRequest, QString> readStartAddress(const QString& text,
                                                            const QString& password) {
    const QString typed = text.trimmed();
    if (typed.isEmpty())
        return QStringLiteral("Type a server's address, such as ftp.example.org or "
                              "sftp://user@example.org.");
    const QString url =
        hasServerUrlScheme(typed.toStdString()) ? typed : QStringLiteral("ftp://") + typed;
    return readQuickConnect(kFtpKind, url, QString(), QString(), password);
}

// The store is kept by reference and must outlive the panel. The callbacks in actions are called
// without a check, so all three have to be set. The four member widgets start without a parent;
// adding them to the layout makes column their parent, which then owns them.
StartPanel::StartPanel(Configuration& store, Actions actions, QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)), address_(new QComboBox),
      password_(new QLineEdit), problem_(new QLabel), profiles_(new QListWidget) {
    setObjectName(QStringLiteral("startPanel"));
    // Without this a child widget does not paint its own background, and the Base role set next
    // would not show.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);

    auto* column = new QWidget(this);
    column->setMaximumWidth(kPanelWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setSpacing(8);

    layout->addWidget(heading(QStringLiteral("Connect to a server"), column));
    address_->setEditable(true);
    // Keeps the combo box from adding the text itself on Enter; connectToAddress() decides what
    // enters the history.
    address_->setInsertPolicy(QComboBox::NoInsert);
    offerHistoryWithoutFillingIn(*address_);
    address_->setMinimumContentsLength(kAddressCharacters);
    address_->lineEdit()->setPlaceholderText(
        QStringLiteral("ftp.example.org or sftp://user@host/dir"));
    address_->setAccessibleName(QStringLiteral("Server address"));
    address_->lineEdit()->setAccessibleName(QStringLiteral("Server address"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(QStringLiteral("Password, if asked"));
    password_->setAccessibleName(QStringLiteral("Password"));
    auto* connectButton =
        new QPushButton(commandIcon(cmd::QuickConnect), QStringLiteral("&Connect"));
    connectButton->setDefault(true);
    auto* row = new QHBoxLayout;
    row->addWidget(address_, 3);
    row->addWidget(password_, 2);
    row->addWidget(connectButton);
    layout->addLayout(row);
    problem_->setWordWrap(true);
    problem_->setStyleSheet(QStringLiteral("color: #b3261e"));
    // Hidden until connectToAddress() has an error to show, so the empty label takes no room.
    problem_->hide();
    layout->addWidget(problem_);
    auto* moreRow = new QHBoxLayout;
    auto* quick = new QPushButton(QStringLiteral("More options..."));
    quick->setToolTip(QStringLiteral("Quick connect: choose the kind, port and user"));
    auto* newProfile =
        new QPushButton(commandIcon(cmd::NewProfile), QStringLiteral("&New profile..."));
    moreRow->addWidget(quick);
    moreRow->addWidget(newProfile);
    moreRow->addStretch(1);
    layout->addLayout(moreRow);

    layout->addSpacing(12);
    layout->addWidget(heading(QStringLiteral("Recent and saved profiles"), column));
    profiles_->setAccessibleName(QStringLiteral("Recent and saved profiles"));
    profiles_->setMaximumHeight(kListHeight);
    profiles_->setIconSize(QSize(kListIcon, kListIcon));
    layout->addWidget(profiles_);
    auto* openHint = new QLabel(QStringLiteral("Click a profile to connect with it."), column);
    openHint->setEnabled(false);
    layout->addWidget(openHint);

    layout->addSpacing(12);
    layout->addWidget(heading(QStringLiteral("Drop zones"), column));
    auto* zones = new QLabel(
        QStringLiteral("A drop zone sends the files you drop on it to a server folder in one "
                       "move, even while Tarn is minimized. <a href=\"zones\">Set up drop "
                       "zones</a>."),
        column);
    zones->setWordWrap(true);
    zones->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    layout->addWidget(zones);
    layout->addStretch(1);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(24, 32, 24, 24);
    // The stretches 1:4:1 centre the column and give it about two thirds of the width until
    // kPanelWidth stops it: 900 pixels inside the margins give 600, and from 960 on it stays at
    // 640 while the two sides share the rest.
    outer->addStretch(1);
    outer->addWidget(column, 4);
    outer->addStretch(1);

    connect(connectButton, &QPushButton::clicked, this, [this] { connectToAddress(); });
    connect(address_->lineEdit(), &QLineEdit::returnPressed, this, [this] { connectToAddress(); });
    connect(password_, &QLineEdit::returnPressed, this, [this] { connectToAddress(); });
    connect(quick, &QPushButton::clicked, this, [this] { actions_.command(cmd::QuickConnect); });
    connect(newProfile, &QPushButton::clicked, this, [this] { actions_.command(cmd::NewProfile); });
    // The label holds a single link, so the handler does not look at which one was activated.
    connect(zones, &QLabel::linkActivated, this, [this] { actions_.command(cmd::EditDropZones); });
    // One click opens, as the heading says; Enter on the list too.
    connect(profiles_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // The name is read from Qt::UserRole because the row's text also carries the kind and the
        // host.
        actions_.openProfile(item->data(Qt::UserRole).toString().toStdString());
    });
    connect(profiles_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        actions_.openProfile(item->data(Qt::UserRole).toString().toStdString());
    });
}

void StartPanel::refresh(const std::vector<std::string>& recent) {
    QSettings settings;
    // Kept aside because clear() empties the edit field as well; setEditText() below puts it back,
    // so a refresh does not lose a half-typed address.
    const QString typed = address_->currentText();
    address_->clear();
    address_->addItems(quickConnectHistory(settings, CQuickConnect::kHistoryRead));
    address_->setEditText(typed);

    profiles_->clear();
    std::vector<Ref<ServerConfiguration>> all;
    store_.ListProfiles(all);
    // Appends one row; giving the list as the item's parent is what inserts it. The name is passed
    // apart from the profile, so a recent row keeps the spelling of the recent list.
    auto add = [this](const ServerConfiguration& p, const std::string& name, bool isRecent) {
        const int type = static_cast<int>(parseSettingInteger(
            p.Get(keys::kConnectType.name, keys::kConnectTypeAbsentForClients)));
        const std::string host = p.Get(keys::kServer.name, "");
        QString detail = kindName(type);
        if (!host.empty())
            detail += QStringLiteral(", ") + QString::fromStdString(host);
        if (isRecent)
            detail += QStringLiteral(", opened lately");
        auto* item = new QListWidgetItem(
            connectionKindIcon(type),
            QString::fromStdString(name) + QStringLiteral("  —  ") + detail, profiles_);
        item->setData(Qt::UserRole, QString::fromStdString(name));
    };
    // Returns the first profile whose name matches without regard to case, or null. The pointer is
    // borrowed from all and is good only while all holds the profile.
    auto profileNamed = [&](const std::string& name) -> const ServerConfiguration* {
        for (const auto& p : all) {
            if (QString::fromStdString(p->Get(keys::kName.name, ""))
                    .compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
                return p.get();
        }
        return nullptr;
    };
    // Recent names keep the order they came in, and one without a matching profile is passed over.
    for (const std::string& name : recent) {
        if (const ServerConfiguration* p = profileNamed(name))
            add(*p, name, true);
    }
    for (const auto& p : all) {
        if (store_.IsSystem(*p))
            continue;
        const std::string name = p->Get(keys::kName.name, "");
        // Leaves out what the loop above has listed. With "Work" as recent and "work" and "Home"
        // saved, the rows are "Work", marked as opened lately, and then "Home".
        const bool listed = std::any_of(recent.begin(), recent.end(), [&](const std::string& r) {
            return QString::fromStdString(r).compare(QString::fromStdString(name),
                                                     Qt::CaseInsensitive) == 0;
        });
        // A row is opened by its name, so a profile without one is not listed.
        if (!listed && !name.empty())
            add(*p, name, false);
    }
    if (profiles_->count() == 0) {
        auto* none = new QListWidgetItem(
            QStringLiteral("No saved profiles yet: New profile keeps a server's settings."),
            profiles_);
        // The row is a message and not a profile, so it can be neither selected nor enabled.
        none->setFlags(Qt::NoItemFlags);
    }
}

// An address that cannot be read leaves the history and the password alone and returns the focus
// to the field for correction. Otherwise the history is saved and the password field emptied
// before the callback runs.
void StartPanel::connectToAddress() {
    auto read = readStartAddress(address_->currentText(), password_->text());
    if (const auto* error = std::get_if<QString>(&read)) {
        problem_->setText(*error);
        problem_->show();
        address_->setFocus();
        return;
    }
    problem_->hide();
    QSettings settings;
    QStringList history;
    // Only the stored history changes here; the combo box shows the new address after the next
    // refresh().
    for (int i = 0; i < address_->count(); ++i)
        history << address_->itemText(i);
    saveQuickConnectHistory(settings, history, address_->currentText());
    // The error case has returned above, so the variant must hold a request. It is moved into a
    // local, which clearing the password field does not touch, and no member is used once the
    // callback returns.
    const QuickConnectRequest request = std::get<QuickConnectRequest>(std::move(read));
    password_->clear();
    actions_.connectTo(request);
}

} // namespace tarn::ui
