#include "ui/controls/TextProgressBar.h"

namespace tarn::ui {

TextProgressBar::TextProgressBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setValue(0);
    setTextVisible(true);
    setAlignment(Qt::AlignCenter);
    setFormat(QString());
}

void TextProgressBar::setText(const std::string& text) {
    text_ = text;
    // QProgressBar reads "%" as the start of a placeholder.
    setFormat(QString::fromStdString(text).replace('%', QStringLiteral("%%")));
}

} // namespace tarn::ui
