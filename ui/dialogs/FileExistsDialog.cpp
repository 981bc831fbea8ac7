#include "ui/dialogs/FileExistsDialog.h"

#include "config/Keys.h"
#include "config/Settings.h"
#include "operations/UserRequest.h"
#include "ui/Icons.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

namespace tarn::ui {

CFileExistsDialog::CFileExistsDialog(std::string path_, const Configuration& store, QWidget* parent)
    : QDialog(parent), path(std::move(path_)), store_(store), countdown_(new QLabel(this)),
      remember_box_(new QCheckBox(kRemember, this)), append_(new QPushButton("&Append", this)),
      overwrite_(new QPushButton("&Overwrite", this)), skip_(new QPushButton("&Skip", this)),
      timer_(new QTimer(this)) {
    setWindowTitle(kCaption);
    auto* icon = new QLabel(this);
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(applicationIcon().pixmap(size, size));
    auto* question = new QLabel(questionText(path), this);
    question->setWordWrap(true);
    question->setAlignment(Qt::AlignCenter);
    question->setMinimumWidth(380);
    countdown_->setAlignment(Qt::AlignCenter);
    remember_box_->setStyleSheet("QCheckBox { border: none; }");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(remember_box_, 1);
    for (QPushButton* b : {append_, overwrite_, skip_}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    skip_->setDefault(true);

    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, Qt::AlignTop);
    layout->addWidget(question, 0, 1);
    layout->addLayout(buttons, 1, 0, 1, 2);
    layout->addWidget(countdown_, 2, 0, 1, 2);
    layout->setColumnStretch(1, 1);

    connect(append_, &QPushButton::clicked, this, [this] { done(kReplyAppend); });
    connect(overwrite_, &QPushButton::clicked, this, [this] { done(kReplyOverwrite); });
    connect(skip_, &QPushButton::clicked, this, [this] { done(kReplySkip); });
    connect(remember_box_, &QCheckBox::clicked, this, [this](bool on) { remember = on; });
    timer_->setInterval(kTickMs);
    connect(timer_, &QTimer::timeout, this, &CFileExistsDialog::tick);
    connect(this, &QDialog::finished, timer_, &QTimer::stop);
}

QString CFileExistsDialog::questionText(const std::string& path) {
    return QString("File %1 you requested already exists on the server. Would you like to "
                   "overwrite the file, append the file or cancel operation?")
        .arg(QString::fromStdString(path));
}

int CFileExistsDialog::defaultReply(const Configuration& store) {
    static constexpr SettingKey kCountdownDefault{keys::kDefaultAction.name,
                                                  keys::kDefaultActionCountdown};
    return static_cast<int>(settingInteger(readSystemSetting(store, kCountdownDefault)));
}

void CFileExistsDialog::showEvent(QShowEvent* event) {
    skip_->setFocus();
    if (!timer_->isActive())
        timer_->start();
    QDialog::showEvent(event);
}

void CFileExistsDialog::tick() {
    countdown_->setText(QString("In %1 seconds the default action will be taken").arg(secondsLeft));
    if (--secondsLeft <= 0)
        done(defaultReply(store_));
}

} // namespace tarn::ui
