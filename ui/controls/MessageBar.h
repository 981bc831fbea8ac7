#pragma once

// A bar above a list that tells what went wrong and offers the next step:
// an icon, the text, buttons for the actions that may help, and a close
// box. It stays until closed, replaced, or cleared by its owner.

#include <QFrame>
#include <functional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace tarn::ui {

class MessageBar : public QFrame {
public:
    explicit MessageBar(QWidget* parent = nullptr);

    struct Action {
        QString label;
        std::function<void()> run;
    };

    // Shows text with these buttons (in order), replacing what was shown.
    // An action's button hides the bar before it runs. owner tells whose
    // message it is, for clearFor.
    void showMessage(const QString& text, std::vector<Action> actions = {}, int owner = 0);
    // Adds a widget (a password box, a tick box) before the buttons of the
    // message now shown; the bar owns it until the next message.
    void addField(QWidget* field);
    void clear();
    // Clears the message when owner showed it.
    void clearFor(int owner);

    QString text() const;
    // The buttons of the message now shown, in order.
    const std::vector<QPushButton*>& buttons() const { return buttons_; }
    QPushButton* button(const QString& label) const;

private:
    QLabel* icon_;
    QLabel* text_;
    QHBoxLayout* actions_;
    std::vector<QWidget*> fields_;
    std::vector<QPushButton*> buttons_;
    int owner_ = 0;
};

} // namespace tarn::ui
