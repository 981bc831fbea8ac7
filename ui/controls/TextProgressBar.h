#pragma once

#include <QProgressBar>
#include <string>

namespace tarn::ui {

// A progress bar, 0 to 100, that draws a text of the owner's over itself.
// The text stays on one line inside the bar: what does not fit is elided
// (the whole text is the tooltip), so it never runs over the bar's edges or
// onto a second line.
class TextProgressBar : public QProgressBar {
public:
    explicit TextProgressBar(QWidget* parent = nullptr);

    void setText(const std::string& text);
    std::string textShown() const { return text_; }
    // The text as drawn at the bar's present width.
    QString displayedText() const;
    // Where the text is drawn.
    QRect textArea() const;
    // Wide enough for a transfer text of a large file at full length.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string text_;
};

} // namespace tarn::ui
