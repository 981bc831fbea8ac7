/*
 * Collects the values that file commands need through small modal-style forms, and converts
 * permission texts to modes and modes to octal text. The dialogs with a showEvent() copy their
 * public fields into the widgets there, so a caller sets the fields before showing. Each accept()
 * copies the widgets back into the fields and then calls QDialog::accept(), unless a check fails
 * and it returns early, which keeps the dialog open. Cancel goes straight to reject() and copies
 * nothing. Text is passed on as typed, without trimming.
 */
#include "ui/dialogs/FileOperationDialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cstdio>

namespace tarn::ui {
namespace {

constexpr std::size_t kModeTextLength = 10;
constexpr std::uint32_t kFullMode = 0777;
constexpr std::uint32_t kSpecialBits[3] = {04000, 02000, 01000};

QString fromStd(const std::string& s) {
    return QString::fromStdString(s);
}

// Buttons with the given texts, the first the default (Enter), the second
// Escape's.
QDialogButtonBox* okCancel(QDialog* dialog, const char* okText, Qt::Orientation orientation) {
    auto* buttons = new QDialogButtonBox(orientation, dialog);
    QPushButton* ok = buttons->addButton(okText, QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

} // namespace

// Skips the type character and reads three letters per class, at offsets 1, 4 and 7, shifting
// their bits left by 6, 3 and 0. For "-rwxr-sr-t" the owner gives 0700, the group 050 plus 02000,
// the others 05 plus 01000: 03755 in all. The length check keeps the last read, text[9], in
// bounds; characters after the tenth are ignored.
std::uint32_t ModeFromAttributes(const std::string& text) {
    if (text.size() < kModeTextLength)
        return kFullMode;
    std::uint32_t mode = 0;
    for (int k = 0; k < 3; ++k) {
        const std::size_t at = static_cast<std::size_t>(3 * k + 1);
        std::uint32_t bits = 0;
        if (text[at] == 'r')
            bits |= 4;
        if (text[at + 1] == 'w')
            bits |= 2;
        const char x = text[at + 2];
        if (x != '-')
            bits |= 1;
        if (x == 's' || x == 't')
            mode |= kSpecialBits[k];
        mode |= bits << (3 * (2 - k));
    }
    return mode;
}

// 0755 becomes "755" and 0 becomes "0". A 32-bit value needs at most 11 octal digits, so the
// buffer cannot cut it short.
std::string modeText(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

// ---- name prompt ----

CChangeCurrentDirectoryDialog::CChangeCurrentDirectoryDialog(QWidget* parent)
    : QDialog(parent), label_(new QLabel(this)), edit_(new QLineEdit(this)) {
    setWindowTitle(kCaption);
    label_->setBuddy(edit_);
    auto* layout = new QGridLayout(this);
    layout->addWidget(label_, 0, 0);
    layout->addWidget(edit_, 0, 1);
    layout->addWidget(okCancel(this, "Change", Qt::Horizontal), 1, 1, Qt::AlignRight);
    layout->setColumnStretch(1, 1);
    edit_->setMinimumWidth(260);
}

// The fields are read here rather than in the constructor because the caller fills them in
// between. An empty caption leaves the window title already set.
void CChangeCurrentDirectoryDialog::showEvent(QShowEvent* event) {
    label_->setText(fromStd(label));
    edit_->setText(fromStd(text));
    if (!caption.empty())
        setWindowTitle(fromStd(caption));
    edit_->setFocus();
    QDialog::showEvent(event);
}

void CChangeCurrentDirectoryDialog::accept() {
    // As typed: a name may begin or end with blanks.
    text = edit_->text().toStdString();
    QDialog::accept();
}

// ---- rename ----

CFileRenameDialog::CFileRenameDialog(QWidget* parent)
    : QDialog(parent), old_name_(new QLineEdit(this)), new_name_(new QLineEdit(this)) {
    setWindowTitle("Rename files");
    old_name_->setReadOnly(true);
    // Tab passes over the read-only name, while a click can still select its text for copying.
    old_name_->setFocusPolicy(Qt::ClickFocus);
    new_name_->setMinimumWidth(260);
    auto* form = new QGridLayout;
    auto* oldLabel = new QLabel("Original file name:", this);
    auto* newLabel = new QLabel("&New file name:", this);
    oldLabel->setBuddy(old_name_);
    newLabel->setBuddy(new_name_);
    form->addWidget(oldLabel, 0, 0);
    form->addWidget(old_name_, 0, 1);
    form->addWidget(newLabel, 1, 0);
    form->addWidget(new_name_, 1, 1);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(form, 1);
    layout->addWidget(okCancel(this, "OK", Qt::Vertical));
}

// The empty check comes first, so two empty names are reported as empty rather than as the same.
// The returned text is a static constant that the caller must not free.
const char* CFileRenameDialog::refusal(const std::string& oldName, const std::string& newName) {
    if (newName.empty())
        return kEmpty;
    if (newName == oldName)
        return kSame;
    return nullptr;
}

void CFileRenameDialog::showEvent(QShowEvent* event) {
    old_name_->setText(fromStd(oldName));
    new_name_->setText(fromStd(newName));
    new_name_->setFocus();
    QDialog::showEvent(event);
}

void CFileRenameDialog::accept() {
    // Stored before the check, so newName holds the refused text while the dialog stays open, and
    // keeps it if the user then cancels; it counts only after Accepted.
    newName = new_name_->text().toStdString();
    if (const char* why = refusal(oldName, newName)) {
        // Told without a nested event loop; the dialog stays open.
        if (refusal_box_)
            refusal_box_->close();
        auto* box = new QMessageBox(QMessageBox::Information, "Error", why, QMessageBox::Ok, this);
        // The box deletes itself when closed, and the QPointer then turns null by itself. That is
        // what lets the test above, and refusalBox(), be used after the user has dismissed it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        refusal_box_ = box;
        box->open();
        return;
    }
    QDialog::accept();
}

// ---- mode ----

CChmodDialog::CChmodDialog(QWidget* parent)
    : QDialog(parent), name_(new QLineEdit(this)), apply_(new QCheckBox(kApplyToAll, this)) {
    setWindowTitle("CHMOD dialog");
    name_->setReadOnly(true);
    name_->setFocusPolicy(Qt::ClickFocus);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Changing file mode for", this));
    top->addWidget(name_, 1);

    static constexpr const char* kClasses[3] = {"&Owner", "&Group", "Ot&hers"};
    static constexpr const char* kRights[3] = {"Read", "Write", "Execute"};
    auto* boxes = new QHBoxLayout;
    for (int k = 0; k < 3; ++k) {
        auto* group = new QGroupBox(kClasses[k], this);
        auto* column = new QVBoxLayout(group);
        for (int r = 0; r < 3; ++r) {
            auto* box = new QCheckBox(kRights[r], group);
            // The index must match the order of kBoxBits: the group's Write box has k = 1 and r =
            // 1, so it is box 4, whose bit is 020. The special boxes follow from 9.
            bits_[static_cast<std::size_t>(3 * k + r)] = box;
            column->addWidget(box);
        }
        boxes->addWidget(group);
    }
    static constexpr const char* kSpecial[3] = {"Set &user ID on execution",
                                                "Set g&roup ID on execution", "Stic&ky bit"};
    auto* special = new QVBoxLayout;
    for (int i = 0; i < 3; ++i) {
        auto* box = new QCheckBox(kSpecial[i], this);
        bits_[static_cast<std::size_t>(9 + i)] = box;
        special->addWidget(box);
    }
    special->addStretch();
    boxes->addLayout(special);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(apply_, 1);
    bottom->addWidget(okCancel(this, "&Set", Qt::Horizontal));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(boxes);
    layout->addLayout(bottom);
}

namespace {
// The bit of each box, in the order of bits_.
constexpr std::uint32_t kBoxBits[12] = {0400, 0200, 0100, 040,   020,   010,
                                        04,   02,   01,   04000, 02000, 01000};
} // namespace

void CChmodDialog::showEvent(QShowEvent* event) {
    name_->setText(fromStd(name));
    apply_->setChecked(applyToAll);
    for (std::size_t i = 0; i < bits_.size(); ++i)
        bits_[i]->setChecked((mode & kBoxBits[i]) != 0);
    bits_[0]->setFocus();
    QDialog::showEvent(event);
}

void CChmodDialog::accept() {
    applyToAll = apply_->isChecked();
    // Starts from zero so that unticked boxes clear their bits. The twelve bits are distinct, so
    // adding equals combining: owner Read and Write, group Read and others Read give 0400 + 0200 +
    // 040 + 04 = 0644. Bits of the earlier mode that have no box are dropped.
    mode = 0;
    for (std::size_t i = 0; i < bits_.size(); ++i) {
        if (bits_[i]->isChecked())
            mode += kBoxBits[i];
    }
    QDialog::accept();
}

// ---- custom command ----

CCustomCommandDialog::CCustomCommandDialog(QWidget* parent)
    : QDialog(parent), edit_(new QLineEdit(this)) {
    setWindowTitle("Custom command");
    edit_->setMinimumWidth(320);
    auto* label = new QLabel("&Command:", this);
    label->setBuddy(edit_);
    auto* row = new QHBoxLayout;
    row->addWidget(label);
    row->addWidget(edit_, 1);
    auto* note = new QLabel(kNote, this);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(note);
    layout->addWidget(okCancel(this, "E&xecute", Qt::Horizontal));
    edit_->setFocus();
}

// An empty command is accepted too, so the caller has to deal with it. There is no showEvent()
// here: a value put into command beforehand is not displayed and is overwritten.
void CCustomCommandDialog::accept() {
    command = edit_->text().toStdString();
    QDialog::accept();
}

// ---- search ----

CSearchDialog::CSearchDialog(QWidget* parent)
    : QDialog(parent), pattern_(new QLineEdit(this)), directory_(new QLineEdit(this)),
      result_(new QLineEdit(this)),
      detached_(new QCheckBox(
          "&Run as detached search (recommended) since the operation can be quite lengthy", this)),
      depth_(new QSpinBox(this)) {
    setWindowTitle("Search file");
    // Must precede setValue() in showEvent(), which clamps to the range: with the spin box's
    // standard maximum of 99, a depth of 150 would show as 99.
    depth_->setRange(0, kMaxDepth);
    pattern_->setMinimumWidth(360);
    auto* layout = new QVBoxLayout(this);
    const auto labelled = [&](const char* text, QWidget* buddy) {
        auto* label = new QLabel(text, this);
        label->setBuddy(buddy);
        layout->addWidget(label);
    };
    labelled("&File name to search for (regular expression):", pattern_);
    layout->addWidget(pattern_);
    labelled("Start &directory:", directory_);
    layout->addWidget(directory_);
    labelled("File to st&ore the results of the search:", result_);
    auto* resultRow = new QHBoxLayout;
    resultRow->addWidget(result_, 1);
    auto* browseButton = new QPushButton("...", this);
    // Keeps Enter on "Start search" even when this button has the focus.
    browseButton->setAutoDefault(false);
    browseButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    browseButton->setMaximumWidth(browseButton->fontMetrics().horizontalAdvance("...") * 4);
    connect(browseButton, &QPushButton::clicked, this, &CSearchDialog::browse);
    resultRow->addWidget(browseButton);
    layout->addLayout(resultRow);
    layout->addWidget(detached_);
    auto* depthRow = new QHBoxLayout;
    auto* depthLabel =
        new QLabel("&Maximum search depth (0 - unlimited, 1 - start directory only):", this);
    depthLabel->setBuddy(depth_);
    depthRow->addWidget(depthLabel, 1);
    depthRow->addWidget(depth_);
    layout->addLayout(depthRow);
    layout->addWidget(okCancel(this, "&Start search", Qt::Horizontal));
}

void CSearchDialog::showEvent(QShowEvent* event) {
    pattern_->setText(fromStd(pattern));
    directory_->setText(fromStd(startDirectory));
    result_->setText(fromStd(resultFile));
    detached_->setChecked(detached);
    depth_->setValue(depth);
    pattern_->setFocus();
    QDialog::showEvent(event);
}

void CSearchDialog::browse() {
    // Choosing an existing file raises no overwrite question here. An empty path means the user
    // cancelled, and the text already in the field stays; resultFile itself changes only in
    // accept().
    const QString path = QFileDialog::getSaveFileName(
        this, "File to store the results of the search", result_->text(), kFileFilter, nullptr,
        QFileDialog::DontConfirmOverwrite);
    if (!path.isEmpty())
        result_->setText(path);
}

void CSearchDialog::accept() {
    // The spin box keeps typed text within its range; a text it cannot
    // read (left half-typed) is refused rather than taken as some value.
    if (!depth_->hasAcceptableInput()) {
        depth_->setFocus();
        return;
    }
    // Written only after the depth check has passed, so a refused attempt leaves all five fields
    // as they were. The pattern is not tested as a regular expression here.
    pattern = pattern_->text().toStdString();
    startDirectory = directory_->text().toStdString();
    resultFile = result_->text().toStdString();
    detached = detached_->isChecked();
    depth = depth_->value();
    QDialog::accept();
}

} // namespace tarn::ui
