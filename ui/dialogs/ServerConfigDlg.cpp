#include "ui/dialogs/ServerConfigDlg.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "ui/dialogs/ConfigPages.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

namespace tarn::ui {

std::function<void(QWidget*, const QString&)>& CServerConfigDlg::warner() {
    static std::function<void(QWidget*, const QString&)> warn = [](QWidget* parent,
                                                                   const QString& text) {
        QMessageBox::warning(parent, QStringLiteral("Tarn"), text);
    };
    return warn;
}

CServerConfigDlg::CServerConfigDlg(Configuration& store, Ref<ServerConfiguration> profile,
                                   Storing storing, QWidget* parent)
    : QDialog(parent), store_(store), profile_(std::move(profile)), storing_(storing) {
    if (!profile_)
        profile_ = makeRef<ServerConfiguration>();
    system_ = store_.IsSystem(*profile_);
    setWindowTitle(QStringLiteral("System configuration parameters"));

    tabs_ = new QTabWidget;
    // The tab strip sits below the pages.
    tabs_->setTabPosition(QTabWidget::South);
    if (system_)
        pages_.push_back(new CSystemWideDialog(profile_, store_, tabs_));
    else
        pages_.push_back(new CServerConfigDialog(profile_, false, tabs_));
    pages_.push_back(new CExtEditDialog(profile_, system_, tabs_));
    pages_.push_back(new CProxyConfigDialog(profile_, system_, tabs_));
    const QString titles[] = {system_ ? QStringLiteral("System properties")
                                      : QStringLiteral("Server properties"),
                              QStringLiteral("Extensions"), QStringLiteral("Connection")};
    for (size_t i = 0; i < pages_.size(); ++i)
        tabs_->addTab(pages_[i], titles[i]);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &CServerConfigDlg::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &CServerConfigDlg::reject);
    connect(tabs_, &QTabWidget::currentChanged, this, &CServerConfigDlg::tabChosen);

    // Enter in a box on any page means OK, whatever buttons the pages hold.
    buttons_->button(QDialogButtonBox::Ok)->setDefault(true);

    tabs_->setCurrentIndex(0);
    pages_.front()->firstField()->setFocus();
}

bool CServerConfigDlg::validatePage(int index) {
    const auto problem = pages_.at(static_cast<size_t>(index))->validate();
    if (!problem)
        return true;
    {
        const QSignalBlocker block(tabs_);
        tabs_->setCurrentIndex(index);
    }
    current_ = index;
    warner()(this, problem->text);
    problem->field->setFocus();
    return false;
}

void CServerConfigDlg::tabChosen(int index) {
    if (index == current_)
        return;
    // A page with a refused value keeps the focus until it is corrected.
    if (!validatePage(current_))
        return;
    current_ = index;
    pages_.at(static_cast<size_t>(index))->firstField()->setFocus();
}

void CServerConfigDlg::accept() {
    for (int i = 0; i < pageCount(); ++i)
        if (!validatePage(i))
            return;
    // Kept to undo the pages when the store refuses the profile, so that the
    // profile in memory never differs from the one on disk without the user
    // having been told.
    const KeyMap before = profile_->Entries();
    before_ = before;
    for (CConfigDialog* page : pages_)
        page->apply();
    const auto oldName = before.find(std::string(keys::kName.name));
    if (!store(oldName == before.end() ? std::string() : oldName->second)) {
        LockGuard lock(*profile_);
        profile_->RemoveKeys("");
        profile_->Assign(before);
        return;
    }
    QDialog::accept();
}

bool CServerConfigDlg::store(const std::string& oldName) {
    StoreResult result = StoreResult::success();
    const std::string newName = profile_->Get(keys::kName.name, keys::kName.absent);
    switch (storing_) {
    case Storing::InMemory:
        return true;
    case Storing::AddProfile:
        store_.MakeNameUnique(*profile_);
        result = store_.AddProfile(*profile_);
        break;
    case Storing::SaveProfile:
        // A renamed profile is filed again under its new name: saved in
        // place it would keep its old entry and old file, and come back
        // twice at the next start.
        if (!system_ && !equalsIgnoreCase(oldName, newName) && store_.RemoveProfile(*profile_))
            return refile(oldName);
        result = store_.SaveProfile(*profile_);
        break;
    }
    if (result)
        return true;
    warner()(
        this,
        QStringLiteral("The profile was not saved: %1").arg(QString::fromStdString(result.error)));
    return false;
}

bool CServerConfigDlg::refile(const std::string& oldName) {
    if (const StoreResult added = store_.AddProfile(*profile_); !added) {
        warner()(this, QStringLiteral("The profile was not saved: %1")
                           .arg(QString::fromStdString(added.error)));
        // Back under the old name with the entries it had, as on disk.
        profile_->RemoveKeys("");
        profile_->Assign(before_);
        const bool temporary = profile_->temporary();
        profile_->setTemporary(true); // filed again without being written
        (void)store_.AddProfile(*profile_);
        profile_->setTemporary(temporary);
        return false;
    }
    // The old file goes through the store, under its directory lock: a
    // stand-in filed under the old name without being written, then deleted.
    auto standIn = makeRef<ServerConfiguration>();
    standIn->Set(keys::kName.name, oldName);
    standIn->setTemporary(true);
    if (!store_.AddProfile(*standIn) || !store_.DeleteProfile(oldName))
        warner()(this, QStringLiteral("The profile was saved as %1, but the file of its old "
                                      "name %2 could not be deleted.")
                           .arg(QString::fromStdString(profile_->Get(keys::kName.name)),
                                QString::fromStdString(oldName)));
    return true;
}

} // namespace tarn::ui
