/*
 * Two dialogs edit drop zones: a list dialog that owns a vector of zones, and a configuration
 * dialog that holds a reference to one zone. The list opens the configuration through runConfig,
 * and the configuration opens the profile list and the profile dialog through its hooks, so a
 * plain function can stand in for a nested dialog. Row i of the list widget belongs to element i
 * of the vector, so both must change together. Name, directory and action reach the zone on OK,
 * while a profile is written to it as soon as its nested dialog is accepted.
 */
#include "ui/DropZoneDialogs.h"

#include "config/Configuration.h"
#include "operations/UserRequest.h"
#include "ui/dialogs/ProfileListDialog.h"
#include "ui/dialogs/ServerConfigDlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

namespace tarn::ui {
namespace {

constexpr char kNewZoneName[] = "New drop zone";

// The reply travels as the combo box's item data and is read back from there, so a stored zone
// does not depend on the order of the table. Only the first entry has a role by its place: it is
// the fallback for an unknown reply.
struct ActionChoice {
    const char* text;
    int reply;
};
constexpr ActionChoice kActions[] = {
    {"Skip", kReplySkip},
    {"Append", kReplyAppend},
    {"Overwrite", kReplyOverwrite},
};

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// ---- configuration of one zone ----

CDropZoneConfigDlg::CDropZoneConfigDlg(Configuration& store, DropZone& zone, QWidget* parent)
    : QDialog(parent), store_(store), zone_(zone), name_(new QLineEdit(text(zone.zoneName))),
      profile_(new QLineEdit), directory_(new QLineEdit(text(zone.dropDirectory))),
      action_(new QComboBox) {
    setWindowTitle(QStringLiteral("Drop zone configuration"));
    // accept() does not read this field, so text typed here would be lost; the profile changes
    // through the two buttons alone.
    profile_->setReadOnly(true);
    profile_->setText(profileName(zone.zoneProfile));
    for (const ActionChoice& a : kActions)
        action_->addItem(QString::fromLatin1(a.text), a.reply);
    // findData gives -1 for a reply that is not in the table. Passing that on would leave nothing
    // selected, and accept() would then store 0 from an empty item; max turns -1 into row 0,
    // "Skip".
    action_->setCurrentIndex(std::max(0, action_->findData(zone.zoneAction)));

    auto* choose = new QPushButton(QStringLiteral("..."));
    choose->setToolTip(QStringLiteral("Choose a stored profile"));
    choose->setAccessibleName(QStringLiteral("Choose a stored profile"));
    auto* edit = new QPushButton(QStringLiteral("&Edit"));
    connect(choose, &QPushButton::clicked, this, [this] { chooseProfile(); });
    connect(edit, &QPushButton::clicked, this, [this] { editProfile(); });
    auto* profileRow = new QHBoxLayout;
    profileRow->addWidget(profile_, 1);
    profileRow->addWidget(choose);
    profileRow->addWidget(edit);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Name:"), name_);
    form->addRow(QStringLiteral("Profile:"), profileRow);
    form->addRow(QStringLiteral("Drop directory:"), directory_);
    form->addRow(QStringLiteral("Default action:"), action_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // accept is virtual, so this pointer to the base method still runs the override that stores
    // the fields.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // The tab order can only link widgets of one window, so it is set after the layouts have given
    // the fields and buttons their parent.
    setTabOrder(name_, profile_);
    setTabOrder(profile_, choose);
    setTabOrder(choose, edit);
    setTabOrder(edit, directory_);
    setTabOrder(directory_, action_);
    name_->setFocus();

    hooks_.chooseProfile = [this](QWidget* parent) -> std::optional<std::string> {
        CProfileListDialog list(store_, false, parent);
        if (list.exec() != QDialog::Accepted || list.selectedName().empty())
            return std::nullopt;
        return list.selectedName();
    };
    hooks_.runProfileDialog = [](CServerConfigDlg& dialog) {
        return dialog.exec() == QDialog::Accepted;
    };
}

// Parses the whole text into a throwaway configuration just to read one key, so the label follows
// the profile text itself and no separate name has to be kept in step.
QString CDropZoneConfigDlg::profileName(const std::string& profileText) {
    const auto profile = makeRef<ServerConfiguration>();
    profile->Parse(profileText);
    const std::string name = profile->Get("name", "");
    return name.empty() ? QStringLiteral("No name") : text(name);
}

void CDropZoneConfigDlg::chooseProfile() {
    // Taken only on OK, as everywhere else the profile list is used.
    const std::optional<std::string> name = hooks_.chooseProfile(this);
    if (!name)
        return;
    // The name may no longer lead to a profile; the zone then keeps the one it has.
    const Ref<ServerConfiguration> profile = store_.GetProfile(*name, false);
    if (!profile)
        return;
    // The zone takes the profile as text, so later changes to the stored profile do not reach it.
    zone_.zoneProfile = profile->Serialize();
    profile_->setText(profileName(zone_.zoneProfile));
}

void CDropZoneConfigDlg::editProfile() {
    // The dialog gets a configuration parsed afresh from the zone's text. On Cancel it is simply
    // dropped, and zoneProfile is still the old text.
    auto profile = makeRef<ServerConfiguration>();
    profile->Parse(zone_.zoneProfile);
    // A profile named "system", in whatever case, is not opened for editing; the button then does
    // nothing.
    if (QString::fromStdString(profile->Get("name", ""))
            .compare(QStringLiteral("system"), Qt::CaseInsensitive) == 0)
        return;
    // The zone keeps a copy of its own: the stored profiles stay as they are.
    CServerConfigDlg dialog(store_, profile, CServerConfigDlg::Storing::InMemory, this);
    if (!hooks_.runProfileDialog(dialog))
        return;
    zone_.zoneProfile = dialog.profile()->Serialize();
    profile_->setText(profileName(zone_.zoneProfile));
}

void CDropZoneConfigDlg::accept() {
    zone_.zoneName = name_->text().toStdString();
    zone_.dropDirectory = directory_->text().toStdString();
    zone_.zoneAction = action_->currentData().toInt();
    QDialog::accept();
}

// ---- the list ----

CDropZoneListDlg::CDropZoneListDlg(Configuration& store, std::vector<DropZone> zones,
                                   QWidget* parent)
    : QDialog(parent), store_(store), zones_(std::move(zones)), list_(new QListWidget) {
    setWindowTitle(QStringLiteral("Drop zones registered"));
    // Items go in by vector order, which sets up the match of row and index that editing and
    // removing rely on.
    for (const DropZone& z : zones_)
        list_->addItem(text(z.zoneName));
    if (list_->count() > 0)
        list_->setCurrentRow(0);
    auto* label = new QLabel(QStringLiteral("List of registered dropzones:"));
    label->setBuddy(list_);

    auto* add = new QPushButton(QStringLiteral("&Add zone"));
    auto* edit = new QPushButton(QStringLiteral("&Edit zone"));
    auto* remove = new QPushButton(QStringLiteral("&Remove zone"));
    connect(add, &QPushButton::clicked, this, [this] { addZone(); });
    connect(edit, &QPushButton::clicked, this, [this] { editZone(); });
    connect(remove, &QPushButton::clicked, this, [this] { removeZone(); });
    connect(list_, &QListWidget::itemActivated, this, [this] { editZone(); });
    auto* side = new QVBoxLayout;
    side->addWidget(add);
    side->addWidget(edit);
    side->addWidget(remove);
    side->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addWidget(list_, 1);
    row->addLayout(side);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(row);
    layout->addWidget(buttons);
    list_->setFocus();

    runConfig = [](CDropZoneConfigDlg& dialog) { return dialog.exec() == QDialog::Accepted; };
}

// The new zone is a local until OK, so Cancel leaves no trace in the list. It is declared before
// the dialog because the dialog keeps a reference to it.
void CDropZoneListDlg::addZone() {
    DropZone zone{kNewZoneName, "", "", kReplyAppend};
    CDropZoneConfigDlg dialog(store_, zone, this);
    if (!runConfig(dialog))
        return;
    zones_.push_back(std::move(zone));
    // The local zone has been moved from by now, so the name is read from the stored element.
    list_->addItem(text(zones_.back().zoneName));
    list_->setCurrentRow(list_->count() - 1);
}

void CDropZoneListDlg::editZone() {
    const int row = list_->currentRow();
    // With no current item the row is -1, and the method ends before it is used as an index.
    if (row < 0 || row >= static_cast<int>(zones_.size()))
        return;
    // The profile buttons change the zone at once, Cancel included, as
    // they change the copy the dialog works on.
    DropZone& zone = zones_[static_cast<std::size_t>(row)];
    // The dialog writes straight into the vector's element, so zones_ must not grow or shrink
    // while it is open.
    CDropZoneConfigDlg dialog(store_, zone, this);
    if (!runConfig(dialog))
        return;
    list_->item(row)->setText(text(zone.zoneName));
}

void CDropZoneListDlg::removeZone() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(zones_.size()))
        return;
    // The row was read before either removal, since taking the item can move the current row.
    // Removing row 1 of 3 shifts both the third zone and the third item to 1.
    zones_.erase(zones_.begin() + row);
    // takeItem hands the item over to the caller, so it has to be deleted here.
    std::unique_ptr<QListWidgetItem>(list_->takeItem(row)).reset();
}

} // namespace tarn::ui
