#pragma once

// The question of a copy whose destination file exists: append, overwrite
// or skip, or for this run only overwrite if newer, overwrite if the size
// differs, or write the new file under a free name. It tells where the
// existing file is and both files' sizes and times. Nobody answering for 60
// seconds takes the configured default, so a waiting operation is never
// held longer by the dialog.

#include "operations/UserRequest.h"

#include <QDialog>
#include <cstdint>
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

    // facts: the two files and where the existing one is; store: where the
    // default reply is read when the countdown ends.
    CFileExistsDialog(FileExistsFacts facts, const Configuration& store, QWidget* parent = nullptr);
    // An upload's question about path, without sizes or times.
    CFileExistsDialog(std::string path, const Configuration& store, QWidget* parent = nullptr);

    // The question with the path filled in, for a file on the server.
    static QString questionText(const std::string& path);
    // The question that names where the existing file is: the server for
    // an upload, the local disk for a download or a local copy, the
    // destination server by name between two servers.
    static QString questionText(const FileExistsFacts& facts);
    // One file's line: "Existing file: 12 bytes, modified <date>", with
    // "unknown" for a size below 0 or a time of 0.
    static QString fileLine(const char* label, std::int64_t size, std::int64_t time);
    // The reply the countdown ends with: the system's "default_action",
    // Skip when the key is absent.
    static int defaultReply(const Configuration& store);

    const FileExistsFacts facts;
    const std::string& path = facts.path;
    int secondsLeft = kCountdownSeconds;
    // The box's state after the user's last click on it.
    bool remember = false;

    // One tick of the countdown (the timer's; tests call it directly).
    void tick();
    void reject() override { done(kCancelled); }
    QPushButton* appendButton() const { return append_; }
    QPushButton* overwriteButton() const { return overwrite_; }
    QPushButton* skipButton() const { return skip_; }
    QPushButton* ifNewerButton() const { return if_newer_; }
    QPushButton* ifSizeDiffersButton() const { return if_size_differs_; }
    QPushButton* renameButton() const { return rename_; }
    QLabel* questionLabel() const { return question_; }
    QLabel* existingLine() const { return existing_; }
    QLabel* newLine() const { return new_; }
    QCheckBox* rememberBox() const { return remember_box_; }
    QLabel* countdownLine() const { return countdown_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    const Configuration& store_;
    QLabel* question_;
    QLabel* existing_;
    QLabel* new_;
    QLabel* countdown_;
    QCheckBox* remember_box_;
    QPushButton* append_;
    QPushButton* overwrite_;
    QPushButton* skip_;
    QPushButton* if_newer_;
    QPushButton* if_size_differs_;
    QPushButton* rename_;
    QTimer* timer_;
};

} // namespace tarn::ui
