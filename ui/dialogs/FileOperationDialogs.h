#pragma once

// The small dialogs through which a connection window asks for the one
// value a file command needs: a name, a new name, a mode, a raw server
// command, or what and where to search. Each only collects and checks its
// value; the caller builds the operation. The caller sets the public
// fields, runs the dialog and, on Accepted, reads them back.

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <array>
#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace tarn::ui {

// The mode a ten-character permission text ("drwxr-xr-x") stands for; a
// shorter text gives 0777. 's' or 't' as the third letter of a class also
// sets that class's special bit (owner 04000, group 02000, others 01000).
std::uint32_t ModeFromAttributes(const std::string& text);
// A mode as an operation record carries it: octal digits, no leading zero.
std::string modeText(std::uint32_t mode);

// Asks for one line of text: the name of a directory to create.
class CChangeCurrentDirectoryDialog : public QDialog {
public:
    static constexpr char kCaption[] = "Change remote directory";
    static constexpr char kLabel[] = "Change current directory to:";

    explicit CChangeCurrentDirectoryDialog(QWidget* parent = nullptr);

    std::string text;
    std::string label = kLabel;
    // Empty keeps kCaption.
    std::string caption;

    QLineEdit* edit() const { return edit_; }
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* label_;
    QLineEdit* edit_;
};

// Asks for a new name of one entry; refuses an empty or an unchanged name
// and stays open.
class CFileRenameDialog : public QDialog {
public:
    static constexpr char kEmpty[] = "New name cannot be empty";
    static constexpr char kSame[] = "Original and new names cannot be the same";

    explicit CFileRenameDialog(QWidget* parent = nullptr);

    // Why newName cannot replace oldName, or null when it can. The names
    // compare exactly: a change of letter case is a new name.
    static const char* refusal(const std::string& oldName, const std::string& newName);

    std::string oldName;
    std::string newName;

    QLineEdit* newNameEdit() const { return new_name_; }
    // The box that told the last refusal while it is open, else null.
    QMessageBox* refusalBox() const { return refusal_box_; }
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* old_name_;
    QLineEdit* new_name_;
    QPointer<QMessageBox> refusal_box_;
};

// Shows a mode as twelve boxes and reads it back from them.
class CChmodDialog : public QDialog {
public:
    static constexpr char kApplyToAll[] = "&Apply the same mode to all selected files";

    explicit CChmodDialog(QWidget* parent = nullptr);

    std::string name;
    bool applyToAll = false;
    std::uint32_t mode = 0;

    // The box of a bit: 0 to 8 the nine permission bits from 0400 down to
    // 01, 9 to 11 set-user-ID, set-group-ID and sticky.
    QCheckBox* bitBox(int i) const { return bits_[static_cast<std::size_t>(i)]; }
    QCheckBox* applyToAllBox() const { return apply_; }
    // "Set": the mode becomes the sum of the ticked boxes' bits.
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* name_;
    QCheckBox* apply_;
    std::array<QCheckBox*, 12> bits_{};
};

// Asks for a raw command to send to the server as typed.
class CCustomCommandDialog : public QDialog {
public:
    static constexpr char kNote[] =
        "Note: You have to specify the full path if a file name is used in the custom command";

    explicit CCustomCommandDialog(QWidget* parent = nullptr);

    std::string command;

    QLineEdit* edit() const { return edit_; }
    void accept() override;

private:
    QLineEdit* edit_;
};

// What to search for, where, and where the results go.
class CSearchDialog : public QDialog {
public:
    static constexpr int kMaxDepth = 10000;
    static constexpr char kFileFilter[] = "Text files (*.txt);;All files (*)";

    explicit CSearchDialog(QWidget* parent = nullptr);

    std::string pattern;
    std::string startDirectory;
    std::string resultFile;
    bool detached = true;
    // 0 unlimited, 1 the start directory's entries only.
    int depth = 0;

    QLineEdit* patternEdit() const { return pattern_; }
    QLineEdit* directoryEdit() const { return directory_; }
    QLineEdit* resultEdit() const { return result_; }
    QCheckBox* detachedBox() const { return detached_; }
    QSpinBox* depthBox() const { return depth_; }
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void browse();

    QLineEdit* pattern_;
    QLineEdit* directory_;
    QLineEdit* result_;
    QCheckBox* detached_;
    QSpinBox* depth_;
};

} // namespace tarn::ui
