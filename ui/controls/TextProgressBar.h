#pragma once

#include <QProgressBar>
#include <string>

namespace tarn::ui {

// A progress bar, 0 to 100, that draws a text of the owner's over itself.
class TextProgressBar : public QProgressBar {
public:
    explicit TextProgressBar(QWidget* parent = nullptr);

    void setText(const std::string& text);
    std::string textShown() const { return text_; }

private:
    std::string text_;
};

} // namespace tarn::ui
