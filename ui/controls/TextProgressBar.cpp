#include "ui/controls/TextProgressBar.h"

#include <QAccessible>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <algorithm>

namespace tarn::ui {
namespace {

// Room between the text and the bar's edges.
constexpr int kTextPadding = 4;
// The longest transfer text of an everyday file, for the bar's width.
constexpr char kWidthTemplate[] = "0000000 K of 0000000 K [00000.00 Kb/s]";

} // namespace

TextProgressBar::TextProgressBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setValue(0);
    // The bar's own text would wrap and spill over its edges: this class
    // draws the text itself.
    setTextVisible(false);
}

void TextProgressBar::setText(const std::string& text) {
    text_ = text;
    const QString full = QString::fromStdString(text);
    setToolTip(displayedText() == full ? QString() : full);
    // A screen reader reads the whole text, not only the percentage.
    setAccessibleDescription(full);
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&changed);
    }
    update();
}

QRect TextProgressBar::textArea() const {
    return rect().adjusted(kTextPadding, 0, -kTextPadding, 0);
}

QString TextProgressBar::displayedText() const {
    return fontMetrics().elidedText(QString::fromStdString(text_), Qt::ElideRight,
                                    std::max(textArea().width(), 0));
}

QSize TextProgressBar::minimumSizeHint() const {
    const QSize bar = QProgressBar::minimumSizeHint();
    const int text =
        fontMetrics().horizontalAdvance(QLatin1String(kWidthTemplate)) + 2 * kTextPadding;
    return {std::max(bar.width(), text), std::max(bar.height(), fontMetrics().height())};
}

void TextProgressBar::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.textVisible = false;
    option.text.clear();
    painter.drawControl(QStyle::CE_ProgressBar, option);

    const QString shown = displayedText();
    if (shown.isEmpty())
        return;
    // Readable on both parts: the filled part in the highlighted text
    // colour, the rest in the window's text colour.
    const int span = std::max(maximum() - minimum(), 1);
    const int filled = static_cast<int>(static_cast<long long>(width()) *
                                        std::clamp(value() - minimum(), 0, span) / span);
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    painter.save();
    painter.setClipRect(QRect(0, 0, filled, height()));
    painter.setPen(palette().color(QPalette::HighlightedText));
    painter.drawText(textArea(), flags, shown);
    painter.restore();
    painter.setClipRect(QRect(filled, 0, width() - filled, height()));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(textArea(), flags, shown);
}

} // namespace tarn::ui
