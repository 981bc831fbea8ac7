#pragma once

// The question of a copy whose destination file exists: append, overwrite
// or skip. Nobody answering for 60 seconds takes the configured default,
// so a waiting operation is never held longer by the dialog.

#include <QDialog>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class CFileExistsDialog : public QDialog {
public:
    static constexpr char kCaption[] = "File already exists";
    static constexpr char kRemember[] = "&Remember this reply";
    static constexpr int kCountdownSeconds = 60;
    static constexpr int kTickMs = 1000;
    // The result of Escape or the close box.
    static constexpr int kCancelled = 2;

    // path: the destination file that exists; store: where the default
    // reply is read when the countdown ends.
    CFileExistsDialog(std::string path, const Configuration& store, QWidget* parent = nullptr);

    // The question with the path filled in.
    static QString questionText(const std::string& path);
    // The reply the countdown ends with: the system's "default_action",
    // Skip when the key is absent.
    static int defaultReply(const Configuration& store);

    const std::string path;
    int secondsLeft = kCountdownSeconds;
    // The box's state after the user's last click on it.
    bool remember = false;

    // One tick of the countdown (the timer's; tests call it directly).
    void tick();
    void reject() override { done(kCancelled); }
    QPushButton* appendButton() const { return append_; }
    QPushButton* overwriteButton() const { return overwrite_; }
    QPushButton* skipButton() const { return skip_; }
    QCheckBox* rememberBox() const { return remember_box_; }
    QLabel* countdownLine() const { return countdown_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    const Configuration& store_;
    QLabel* countdown_;
    QCheckBox* remember_box_;
    QPushButton* append_;
    QPushButton* overwrite_;
    QPushButton* skip_;
    QTimer* timer_;
};

} // namespace tarn::ui
