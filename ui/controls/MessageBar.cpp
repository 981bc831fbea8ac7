/*
 * Builds the bar once, hidden, and refills it for each message. showMessage() first empties the
 * bar through clear(), then sets the owner, the text and one button per action; addField() can
 * then put widgets in front of those buttons. fields_ and buttons_ list what belongs to the
 * present message, so that clear() can remove just that and leave the icon, the text label and the
 * close box in place.
 */
#include "ui/controls/MessageBar.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

namespace tarn::ui {

MessageBar::MessageBar(QWidget* parent)
    : QFrame(parent), icon_(new QLabel(this)), text_(new QLabel(this)) {
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setAccessibleName("Problem");
    // A warning's tint that follows the theme: the highlight colour, faint.
    QPalette p = palette();
    QColor tint = p.color(QPalette::Highlight);
    // 48 of 255 is about a fifth opaque.
    tint.setAlpha(48);
    p.setColor(QPalette::Window, tint);
    setPalette(p);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 4, 4);
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
    icon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size, size));
    layout->addWidget(icon_, 0, Qt::AlignTop);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setTextFormat(Qt::PlainText);
    layout->addWidget(text_, 1);
    actions_ = new QHBoxLayout;
    layout->addLayout(actions_);
    auto* close = new QToolButton(this);
    close->setAutoRaise(true);
    close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    close->setAccessibleName("Close the message");
    close->setToolTip("Close the message");
    connect(close, &QToolButton::clicked, this, [this] { clear(); });
    layout->addWidget(close, 0, Qt::AlignTop);
    hide();
}

void MessageBar::showMessage(const QString& text, std::vector<Action> actions, int owner) {
    clear();
    owner_ = owner;
    text_->setText(text);
    for (Action& a : actions) {
        auto* b = new QPushButton(a.label, this);
        connect(b, &QPushButton::clicked, this, [this, run = std::move(a.run)] {
            // The action may show the next message: this one goes first.
            const auto action = run;
            clear();
            if (action)
                action();
        });
        actions_->addWidget(b);
        buttons_.push_back(b);
    }
    show();
}

void MessageBar::addField(QWidget* field) {
    field->setParent(this);
    // The fields take the first places of the row: with two there already, the next goes to index
    // 2, right before the first button.
    actions_->insertWidget(static_cast<int>(fields_.size()), field);
    fields_.push_back(field);
}

void MessageBar::clear() {
    hide();
    text_->clear();
    // Deleted later: clear() may run inside one of these buttons' signal.
    std::vector<QWidget*> gone(fields_.begin(), fields_.end());
    gone.insert(gone.end(), buttons_.begin(), buttons_.end());
    for (QWidget* w : gone) {
        actions_->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    fields_.clear();
    buttons_.clear();
}

void MessageBar::clearFor(int owner) {
    // A message that another owner has shown since then stays.
    if (owner == owner_)
        clear();
}

QString MessageBar::text() const {
    // isHidden() tells whether the bar itself was hidden; isVisible() would also be false while
    // the parent window is not shown yet.
    return isHidden() ? QString() : text_->text();
}

QPushButton* MessageBar::button(const QString& label) const {
    for (QPushButton* b : buttons_) {
        if (b->text() == label)
            return b;
    }
    return nullptr;
}

} // namespace tarn::ui
