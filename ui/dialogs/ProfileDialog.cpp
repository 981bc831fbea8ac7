/*
 * Builds the tabbed editor for one profile and decides when its values reach the profile and the
 * store. The pages share profile_, and tabs_, pages_ and current_ must agree on which page is
 * showing. Leaving a tab validates that page alone, while OK validates them in turn, applies them
 * to the profile and then stores it according to storing_. When the store refuses, the profile
 * gets its earlier entries back and the dialog stays open.
 */
#include "ui/dialogs/ProfileDialog.h"

#include "config/Configuration.h"
#include "ui/dialogs/ConfigPages.h"

#include <QDialogButtonBox>
#include <QMessageBox>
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
    // A null profile is replaced by a fresh one, so the pages and store() can dereference profile_
    // without a check.
    if (!profile_)
        profile_ = makeRef<ServerConfiguration>();
    system_ = store_.IsSystem(*profile_);
    setWindowTitle(QStringLiteral("System configuration parameters"));

    tabs_ = new QTabWidget;
    // The tab strip sits below the pages.
    tabs_->setTabPosition(QTabWidget::South);
    if (system_)
        pages_.push_back(new CSystemWideDialog(profile_, tabs_));
    else
        pages_.push_back(new CServerConfigDialog(profile_, false, tabs_));
    pages_.push_back(new CExtEditDialog(profile_, system_, tabs_));
    pages_.push_back(new CProxyConfigDialog(profile_, system_, tabs_));
    const QString titles[] = {system_ ? QStringLiteral("System properties")
                                      : QStringLiteral("Server properties"),
                              QStringLiteral("Extensions"), QStringLiteral("Connection")};
    // titles runs parallel to pages_: a page added above needs a title at the same position.
    for (size_t i = 0; i < pages_.size(); ++i)
        tabs_->addTab(pages_[i], titles[i]);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &CServerConfigDlg::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &CServerConfigDlg::reject);
    // Connected only after the tabs are in place, because adding the first tab already emits
    // currentChanged.
    connect(tabs_, &QTabWidget::currentChanged, this, &CServerConfigDlg::tabChosen);

    tabs_->setCurrentIndex(0);
    pages_.front()->firstField()->setFocus();
}

bool CServerConfigDlg::validatePage(int index) {
    const auto problem = pages_.at(static_cast<size_t>(index))->validate();
    if (!problem)
        return true;
    {
        // Without the blocker, a jump made by accept() would run tabChosen(), which validates the
        // page being left and could pull the tabs back to it.
        const QSignalBlocker block(tabs_);
        tabs_->setCurrentIndex(index);
    }
    // tabChosen() did not run for the blocked switch, so current_ is brought into line by hand.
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
    for (CConfigDialog* page : pages_)
        page->apply();
    if (!store()) {
        // The entries are cleared before the old ones are assigned, so that keys first added by
        // apply() or store() do not survive the undo.
        LockGuard lock(*profile_);
        profile_->RemoveKeys("");
        profile_->Assign(before);
        return;
    }
    QDialog::accept();
}

bool CServerConfigDlg::store() {
    StoreResult result = StoreResult::success();
    switch (storing_) {
    case Storing::InMemory:
        return true;
    case Storing::AddProfile:
        // May change the name in the profile, so it comes before the add; accept() undoes it if
        // the add fails.
        store_.MakeNameUnique(*profile_);
        result = store_.AddProfile(*profile_);
        break;
    case Storing::SaveProfile:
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

} // namespace tarn::ui
