/*
 * Shows the stored profiles as rows of type and name, and keeps the name of the current row in
 * selected_, which the delete, edit and connect actions use to find their profile. The organizing_
 * flag decides whether the system profile is listed, which buttons are visible and what a double
 * click does. Changes go through the store or the profile dialog, after which fill() rebuilds the
 * rows from the store. Questions, warnings and the profile dialog run through hooks_, so a caller
 * can replace them before use.
 */
#include "ui/dialogs/ProfileListDialog.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "ui/Icons.h"
#include "ui/dialogs/ServerConfigDlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarn::ui {

namespace {

// The system profile's row; not a "connect_type", which uses 0 to 4.
constexpr int kSystemType = -1;
// Starting widths of the two columns, in pixels.
constexpr int kTypeWidth = 100;
constexpr int kNameWidth = 200;

} // namespace

// Numbers outside -1 to 4, such as 7 from a damaged setting, show as "?" instead of failing.
QString CProfileListDialog::typeText(int connectType) {
    switch (connectType) {
    case 0:
        return QStringLiteral("LOC");
    case 1:
        return QStringLiteral("FTP");
    case 2:
        return QStringLiteral("FTPoSSL");
    case 3:
        return QStringLiteral("SFTP");
    case 4:
        return QStringLiteral("FTPS");
    case kSystemType:
        return QStringLiteral("SYS");
    default:
        return QStringLiteral("?");
    }
}

CProfileListDialog::CProfileListDialog(Configuration& store, bool organizing, QWidget* parent)
    : QDialog(parent), store_(store), organizing_(organizing) {
    setWindowTitle(QStringLiteral("Select profile"));
    // These defaults open modal windows. connect gets none, so connectSelected() tests it before
    // the call.
    hooks_.runProfileDialog = [](CServerConfigDlg& dlg) { return dlg.exec(); };
    hooks_.confirm = [](QWidget* parent, const QString& text) {
        return QMessageBox::question(parent, QStringLiteral("Delete"), text,
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    hooks_.warn = [](QWidget* parent, const QString& text) {
        QMessageBox::warning(parent, QStringLiteral("Tarn"), text);
    };

    list = new QTreeWidget;
    list->setHeaderLabels({"       Type       ", "          Name           "});
    list->headerItem()->setTextAlignment(0, Qt::AlignCenter);
    list->setColumnWidth(0, kTypeWidth);
    list->setColumnWidth(1, kNameWidth);
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);

    addButton = new QPushButton(QStringLiteral("&Add new"));
    deleteButton = new QPushButton(QStringLiteral("&Delete"));
    editButton = new QPushButton(QStringLiteral("&Edit"));
    connectButton = new QPushButton(QStringLiteral("&Connect"));
    selectButton = new QPushButton(organizing_ ? QStringLiteral("OK") : QStringLiteral("&Select"));
    selectButton->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    // In select mode these four are hidden but still created and connected, so the public pointers
    // are valid in both modes.
    for (QPushButton* b : {addButton, deleteButton, editButton, connectButton})
        b->setVisible(organizing_);

    auto* buttons = new QVBoxLayout;
    for (QPushButton* b :
         {selectButton, cancel, addButton, editButton, deleteButton, connectButton})
        buttons->addWidget(b);
    buttons->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(list, 1);
    layout->addLayout(buttons);

    // Column 1 holds the name, and its text is what the other methods pass to the store as the
    // key. The item is null when no row is current, which empties selected_.
    connect(list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        selected_ = item ? item->text(1).toStdString() : std::string();
    });
    connect(list, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (organizing_)
            editSelected();
        else
            accept();
    });
    connect(addButton, &QPushButton::clicked, this, [this] { addNew(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { deleteSelected(); });
    connect(editButton, &QPushButton::clicked, this, [this] { editSelected(); });
    connect(connectButton, &QPushButton::clicked, this, [this] { connectSelected(); });
    connect(selectButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Must follow the currentItemChanged connection: fill() makes the first row current, and that
    // signal is what sets selected_.
    fill();
    list->setFocus();
}

void CProfileListDialog::fill() {
    list->clear();
    // Emptied by hand so that a list left without rows cannot keep the name of a row that is gone.
    selected_.clear();
    std::vector<Ref<ServerConfiguration>> profiles;
    store_.ListProfiles(profiles);
    for (const auto& profile : profiles) {
        const bool system = store_.IsSystem(*profile);
        if (system && !organizing_)
            continue;
        // The system profile takes its own marker, whatever connection type it stores. For the
        // others a missing type is read as kConnectTypeAbsentForClients.
        const int type = system
                             ? kSystemType
                             : static_cast<int>(parseSettingInteger(profile->Get(
                                   keys::kConnectType.name, keys::kConnectTypeAbsentForClients)));
        // Constructing the item with the list as parent appends it and makes the list its owner.
        auto* item = new QTreeWidgetItem(list);
        item->setText(0, typeText(type));
        item->setIcon(0, system ? systemProfileIcon() : connectionKindIcon(type));
        item->setTextAlignment(0, Qt::AlignCenter);
        item->setText(1, QString::fromStdString(profile->Get(keys::kName.name, "unknown")));
    }
    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0));
}

void CProfileListDialog::addNew() {
    // The new profile reaches the store only when the dialog is accepted with AddProfile; after
    // Cancel there is nothing to remove and the rows stay as they are.
    CServerConfigDlg dlg(store_, store_.CreateNewProfile(), CServerConfigDlg::Storing::AddProfile,
                         this);
    if (hooks_.runProfileDialog(dlg) == QDialog::Accepted)
        fill();
}

void CProfileListDialog::deleteSelected() {
    if (selected_.empty())
        return;
    // Looked up again by name, as the row holds only text; a profile the store no longer returns
    // ends the action without a question.
    const auto profile = store_.GetProfile(selected_, false);
    // The system profile is never deleted; the list says nothing of it.
    if (!profile || store_.IsSystem(*profile))
        return;
    const QString name = QString::fromStdString(selected_);
    if (!hooks_.confirm(this, QStringLiteral("Do you really want to delete profile %1?").arg(name)))
        return;
    if (!store_.DeleteProfile(selected_))
        hooks_.warn(this, QStringLiteral("The profile %1 could not be deleted.").arg(name));
    // Runs after a failed deletion too, so the rows show what the store really holds.
    fill();
}

void CProfileListDialog::editSelected() {
    // The dialog edits the very object the store returned, and SaveProfile writes it back on OK.
    // The rows are rebuilt then, since the name or type may have changed.
    const auto profile = store_.GetProfile(selected_, false);
    if (!profile)
        return;
    CServerConfigDlg dlg(store_, profile, CServerConfigDlg::Storing::SaveProfile, this);
    if (hooks_.runProfileDialog(dlg) == QDialog::Accepted)
        fill();
}

void CProfileListDialog::connectSelected() {
    if (selected_.empty())
        return;
    if (hooks_.connect)
        hooks_.connect(selected_);
    // Closes the list once the name is handed over. The result is Rejected, so a caller that acts
    // on Accepted does not also treat the name as a selection.
    reject();
}

} // namespace tarn::ui
