/*
 * Puts the question of an existing destination file to the user and hands back the answer as the
 * dialog's result code. The facts are turned into label text once, during construction. Each reply
 * button, the countdown and reject() end in done(), whose finished signal stops the timer. Showing
 * the dialog starts that timer, and each tick lowers secondsLeft until the configured default is
 * taken. The store is held by reference and read only at that moment, so it must outlive the
 * dialog.
 */
#include "ui/dialogs/FileExistsDialog.h"

#include "config/Keys.h"
#include "config/Settings.h"
#include "core/FileDetails.h"
#include "operations/UserRequest.h"
#include "ui/Icons.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace tarn::ui {

// The initialisers read the member facts, not the parameter facts_, which has already been moved
// from. This relies on facts being declared before the labels, since members are built in
// declaration order.
CFileExistsDialog::CFileExistsDialog(FileExistsFacts facts_, const Configuration& store,
                                     QWidget* parent)
    : QDialog(parent), facts(std::move(facts_)), store_(store),
      question_(new QLabel(questionText(facts), this)),
      existing_(new QLabel(fileLine("Existing file", facts.destinationSize, facts.destinationTime),
                           this)),
      new_(new QLabel(fileLine("New file", facts.sourceSize, facts.sourceTime), this)),
      countdown_(new QLabel(this)), remember_box_(new QCheckBox(kRemember, this)),
      append_(new QPushButton("&Append", this)), overwrite_(new QPushButton("&Overwrite", this)),
      skip_(new QPushButton("&Skip", this)),
      if_newer_(new QPushButton("Overwrite if ne&wer", this)),
      if_size_differs_(new QPushButton("Overwrite if si&ze differs", this)),
      rename_(new QPushButton("Re&name", this)), timer_(new QTimer(this)) {
    setWindowTitle(kCaption);
    auto* icon = new QLabel(this);
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(applicationIcon().pixmap(size, size));
    question_->setWordWrap(true);
    question_->setAlignment(Qt::AlignCenter);
    question_->setMinimumWidth(380);
    for (QLabel* line : {existing_, new_})
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    countdown_->setAlignment(Qt::AlignCenter);
    remember_box_->setStyleSheet("QCheckBox { border: none; }");
    if_newer_->setToolTip("Overwrite when the new file's time is later than the existing "
                          "file's; skip it when it is not or when a time is unknown");
    if_size_differs_->setToolTip(
        "Overwrite when the two sizes differ; skip it when they are equal");
    rename_->setToolTip("Keep the existing file and write the new one as \"name (1).ext\"");

    auto* files = new QVBoxLayout;
    files->addWidget(existing_);
    files->addWidget(new_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(remember_box_, 1);
    for (QPushButton* b : {append_, overwrite_, skip_}) {
        // Otherwise a button that gains focus would take over Enter. Enter therefore means Skip
        // even while Overwrite is focused; Space still presses the focused button.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    auto* more = new QHBoxLayout;
    more->addStretch(1);
    for (QPushButton* b : {if_newer_, if_size_differs_, rename_}) {
        b->setAutoDefault(false);
        more->addWidget(b);
    }
    skip_->setDefault(true);

    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, Qt::AlignTop);
    layout->addWidget(question_, 0, 1);
    layout->addLayout(files, 1, 1);
    layout->addLayout(buttons, 2, 0, 1, 2);
    layout->addLayout(more, 3, 0, 1, 2);
    layout->addWidget(countdown_, 4, 0, 1, 2);
    layout->setColumnStretch(1, 1);

    const std::pair<QPushButton*, int> replies[] = {
        {append_, kReplyAppend},
        {overwrite_, kReplyOverwrite},
        {skip_, kReplySkip},
        {if_newer_, kReplyOverwriteIfNewer},
        {if_size_differs_, kReplyOverwriteIfSizeDiffers},
        {rename_, kReplyRename}};
    for (const auto& choice : replies)
        connect(choice.first, &QPushButton::clicked, this,
                [this, reply = choice.second] { done(reply); });
    // clicked fires for the user's clicks but not for setChecked(), so ticking the box from code
    // leaves remember as it was.
    connect(remember_box_, &QCheckBox::clicked, this, [this](bool on) { remember = on; });
    timer_->setInterval(kTickMs);
    connect(timer_, &QTimer::timeout, this, &CFileExistsDialog::tick);
    // Without the stop, the timer would go on ticking after an answer and could call done() a
    // second time.
    connect(this, &QDialog::finished, timer_, &QTimer::stop);
}

CFileExistsDialog::CFileExistsDialog(std::string path_, const Configuration& store, QWidget* parent)
    : CFileExistsDialog(
          [&] {
              FileExistsFacts facts;
              facts.path = std::move(path_);
              return facts;
          }(),
          store, parent) {}

QString CFileExistsDialog::questionText(const std::string& path) {
    return QString("File %1 you requested already exists on the server. Would you like to "
                   "overwrite the file, append the file or cancel operation?")
        .arg(QString::fromStdString(path));
}

// Once an upload has gone to the simpler overload, a local destination and a destination on
// another server remain, the latter with or without a known host name.
QString CFileExistsDialog::questionText(const FileExistsFacts& f) {
    if (f.destinationRemote && !f.sourceRemote)
        return questionText(f.path);
    const QString where = !f.destinationRemote ? QString("on the local disk")
                          : f.destinationHost.empty()
                              ? QString("on the destination server")
                              : QString("on the destination server %1")
                                    .arg(QString::fromStdString(f.destinationHost));
    // Both values go in through one arg() call, which replaces in a single pass: a path containing
    // "%2" is not mistaken for the second marker, as it would be with chained calls.
    return QString("File %1 you requested already exists %2. Would you like to overwrite the "
                   "file, append the file or cancel operation?")
        .arg(QString::fromStdString(f.path), where);
}

// A size of 0 is a real size and reads "0 bytes"; only negative sizes are unknown. The FileDetails
// object serves just to format the time through dateText().
QString CFileExistsDialog::fileLine(const char* label, std::int64_t size, std::int64_t time) {
    FileDetails dated;
    dated.modified = time;
    const QString sizeText =
        size < 0 ? QString("size unknown") : QString("%1 bytes").arg(static_cast<qlonglong>(size));
    const QString timeText =
        time == 0 ? QString("unknown") : QString::fromStdString(dated.dateText());
    return QString("%1: %2, modified %3").arg(QString::fromLatin1(label), sizeText, timeText);
}

int CFileExistsDialog::defaultReply(const Configuration& store) {
    static constexpr SettingKey kCountdownDefault{keys::kDefaultAction.name,
                                                  keys::kDefaultActionCountdown};
    return static_cast<int>(settingInteger(readSystemSetting(store, kCountdownDefault)));
}

void CFileExistsDialog::showEvent(QShowEvent* event) {
    skip_->setFocus();
    // start() on a running timer would begin the current second again, so a repeated show event
    // leaves it alone.
    if (!timer_->isActive())
        timer_->start();
    QDialog::showEvent(event);
}

// Shows the count before lowering it: the first tick, one second after showing, says 60; the
// sixtieth says 1, brings the count to 0 and ends the dialog.
void CFileExistsDialog::tick() {
    countdown_->setText(QString("In %1 seconds the default action will be taken").arg(secondsLeft));
    if (--secondsLeft <= 0)
        done(defaultReply(store_));
}

} // namespace tarn::ui
