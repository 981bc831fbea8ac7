#pragma once

// The lists below a connection window's file lists, beside its log: the
// entries an operation did not finish, with why and a way to run them
// again, and the entries a search found, with what can be done to them.

#include "core/FileDetails.h"
#include "operations/Schedule.h"

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace tarn::ui {

// What an operation of kind (an OperationKind number) is called in a
// sentence: "copy", "deletion", ...
QString operationWords(OperationKind kind);

// A line that says what the list holds, the list, and a row of buttons.
class EntryPanel : public QWidget {
public:
    EntryPanel(const QStringList& columns, QWidget* parent);

    QLabel* heading() const { return heading_; }
    QTreeWidget* list() const { return list_; }
    // The button with this label, or null.
    QPushButton* button(const QString& label) const;

protected:
    QPushButton* addButton(const QString& label, std::function<void()> run);
    // The rows the user selected, in list order (all when none is).
    std::vector<int> chosenRows(bool allWhenNone) const;

private:
    QLabel* heading_;
    QTreeWidget* list_;
    QWidget* buttons_;
};

class FailedEntriesPanel : public EntryPanel {
public:
    static constexpr char kRunAgain[] = "&Run these again";

    explicit FailedEntriesPanel(QWidget* parent = nullptr);

    // Shows what an operation of kind did not finish; canRunAgain: it
    // ran between this window's two lists. Entries of the same kind still
    // listed (those not run again) stay, the new ones after them.
    void showEntries(OperationKind kind, std::vector<FailedEntry> entries, bool canRunAgain);
    void clearEntries();
    // Runs the selected entries again (all when none is, or with all); they
    // leave the list once their run has started (a question answered No
    // keeps them).
    void runChosen(bool all);
    OperationKind kind() const { return kind_; }
    const std::vector<FailedEntry>& entries() const { return entries_; }

    // Starts a run of entries, calling started once it runs.
    std::function<void(OperationKind kind, std::vector<FailedEntry> entries,
                       std::function<void()> started)>
        runAgain;

private:
    void fill(bool canRunAgain);

    OperationKind kind_ = OperationKind::Copy;
    std::vector<FailedEntry> entries_;
    // Counts the changes of entries_: rows chosen before a change are not
    // taken out after it.
    std::uint64_t generation_ = 0;
};

class SearchResultsPanel : public EntryPanel {
public:
    static constexpr char kOpenFolder[] = "&Open folder";
    static constexpr char kDelete[] = "&Delete";

    explicit SearchResultsPanel(QWidget* parent = nullptr);

    // A new search of expression under start on the remote or the local
    // side: the list empties.
    void begin(const std::string& expression, const std::string& start, bool remoteSide);
    void add(const std::string& directory, const FileDetails& entry);
    // The search ended with status.
    void end(const std::string& status);

    // What the rows hold: the found entry and the folder it is in.
    struct Found {
        std::string directory;
        FileDetails entry;
    };
    const std::vector<Found>& found() const { return found_; }
    // The selected rows' entries (all when none is selected).
    std::vector<Found> chosen() const;
    // "&Download" or "&Upload": what copying to the window's other side is.
    QString copyLabel() const;

    std::function<void(const Found& found)> openFolder;
    std::function<void(std::vector<Found> found)> copy;
    std::function<void(std::vector<Found> found)> remove;

private:
    void updateHeading(const std::string& status);

    std::string expression_;
    std::string start_;
    bool remote_side_ = true;
    bool running_ = false;
    std::vector<Found> found_;
    QPushButton* copy_ = nullptr;
};

} // namespace tarn::ui
