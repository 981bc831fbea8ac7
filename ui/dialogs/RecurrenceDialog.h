#pragma once

// The scheduling dialog, "Scheduling operation": one operation record's
// name, operation kind, sides, files or search texts, options, completion
// commands and recurrence pattern. The record changes only when the user
// presses "&Schedule" (the Source and Destination buttons excepted: they
// rewrite the record's profile texts at once). The caller then hands a new
// record to the scheduler or saves an edited one.

#include "core/RefCounter.h"
#include "scheduler/Scheduler.h"

#include <QDialog>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;

namespace tarn {
class Configuration;
}

namespace tarn::ui {

class CRecurrenceDialog : public QDialog {
public:
    // The reply codes of the default-action combo.
    static constexpr int kActionAppend = 32774;
    static constexpr int kActionSkip = 32775;
    static constexpr int kActionOverwrite = 32776;
    static constexpr int kMaxSearchDepth = 10000;
    static constexpr int kMaxTolerance = 10000;

    // Holds a reference on record while open. store is where the Source and
    // Destination buttons' profile dialog keeps its settings; null leaves
    // the buttons without effect.
    CRecurrenceDialog(Ref<ScheduleRecord> record, Configuration* store, QWidget* parent = nullptr);
    ~CRecurrenceDialog() override;

    // The operation kinds offered, in any order (listed as "Copy",
    // "Remove", "Rename", "Search", "Synchronize"); by default the record's
    // own kind. Call before showing.
    void setAllowedKinds(const std::vector<OperationKind>& kinds);

    const Ref<ScheduleRecord>& record() const { return record_; }

    // Writes the controls into the record and computes its first run.
    void accept() override;

    // Asks the user a Yes/No question in a warning box; true on Yes.
    // Replaced by tests.
    static std::function<bool(QWidget*, const QString&)>& questioner();
    // Opens the profile dialog on a profile text; the new text on OK, none
    // on Cancel. Replaced by tests.
    using ProfileEditor =
        std::function<std::optional<std::string>(QWidget*, Configuration&, const std::string&)>;
    static ProfileEditor& profileEditor();
    // Says why a value is refused; a message box unless replaced.
    static std::function<void(QWidget*, const QString&)>& warner();

    static constexpr char kCaption[] = "Scheduling operation";
    static constexpr char kFirstSyncWarning[] =
        "This synchronization has never run: its first run deletes every file and directory "
        "that exists only on the destination, and copies what exists only on the source. "
        "Schedule it anyway?";
    // The same warning before a synchronization starts at once; the
    // connection windows ask it with questioner().
    static constexpr char kFirstSyncStartWarning[] =
        "This synchronization has never run: its first run deletes every file and directory "
        "that exists only on the destination, and copies what exists only on the source. "
        "Start it anyway?";

    // The controls, for the tests and the screenshots.
    QLineEdit* name = nullptr;
    QComboBox* operation = nullptr;
    QPushButton* sourceButton = nullptr;
    QPushButton* destinationButton = nullptr;
    QDateEdit* startDate = nullptr;
    QTimeEdit* startTime = nullptr;
    QComboBox* recurrenceMode = nullptr;

    QWidget* searchGroup = nullptr;
    QLineEdit* searchPattern = nullptr;
    QLineEdit* searchDirectory = nullptr;
    QLineEdit* searchResultFile = nullptr;
    QPushButton* searchBrowse = nullptr;
    QSpinBox* searchDepth = nullptr;

    QWidget* filesGroup = nullptr;
    QListWidget* files = nullptr;
    QPushButton* removeButton = nullptr;
    QPushButton* restoreButton = nullptr;
    QLineEdit* sourceDirectory = nullptr;
    QLabel* destinationDirectoryLabel = nullptr;
    QLineEdit* destinationDirectory = nullptr;
    QLabel* toleranceLabel = nullptr;
    QSpinBox* tolerance = nullptr;
    QCheckBox* useDefaultAction = nullptr;
    QComboBox* defaultAction = nullptr;

    QRadioButton* daily = nullptr;
    QRadioButton* weekly = nullptr;
    QRadioButton* monthly = nullptr;
    QRadioButton* yearly = nullptr;
    QStackedWidget* patternPages = nullptr;

    QRadioButton* dailyEvery = nullptr;
    QLineEdit* dailyInterval = nullptr;
    QRadioButton* dailyWeekday = nullptr;

    QLineEdit* weeklyInterval = nullptr;
    std::vector<QCheckBox*> weekdays; // Sunday first

    QRadioButton* monthlyDayForm = nullptr;
    QLineEdit* monthlyDay = nullptr;
    QLineEdit* monthlyDayInterval = nullptr;
    QRadioButton* monthlyOrdinalForm = nullptr;
    QComboBox* monthlyOrdinal = nullptr;
    QComboBox* monthlyDayKind = nullptr;
    QLineEdit* monthlyOrdinalInterval = nullptr;
    QRadioButton* monthlyOffsetForm = nullptr;
    QComboBox* offsetOrdinal = nullptr;
    QComboBox* offsetDayKind = nullptr;
    QLineEdit* offsetInterval = nullptr;
    QComboBox* offsetSign = nullptr;
    QComboBox* offsetDays = nullptr;

    QRadioButton* yearlyDateForm = nullptr;
    QComboBox* yearlyMonth = nullptr;
    QLineEdit* yearlyDay = nullptr;
    QRadioButton* yearlyOrdinalForm = nullptr;
    QComboBox* yearlyOrdinal = nullptr;
    QComboBox* yearlyDayKind = nullptr;
    QComboBox* yearlyOrdinalMonth = nullptr;

    QRadioButton* noEnd = nullptr;
    QRadioButton* endsAfter = nullptr;
    QLineEdit* occurrences = nullptr;
    QRadioButton* endsBy = nullptr;
    QDateEdit* endDate = nullptr;

    QLineEdit* successCommand = nullptr;
    QLineEdit* failureCommand = nullptr;
    QPushButton* scheduleButton = nullptr;

private:
    QWidget* buildTop();
    QWidget* buildOperationGroup();
    QWidget* buildPattern();
    QWidget* buildRange();
    void load();
    void showKindGroup();
    void showPatternType(int type);
    void removeSelected();
    void restoreRemoved();
    void editProfile(bool source);
    void browseResultFile();
    OperationKind selectedKind() const;
    void writePattern(CFPSRecurringDates& pattern) const;
    // The first refused value, said in words; empty when all are fine.
    QString refusal() const;

    Ref<ScheduleRecord> record_;
    Configuration* store_;
    // Entries taken out of the list while the dialog is open, by key.
    std::map<std::uint32_t, FileDetails> removed_;
    QButtonGroup* patternTypes_ = nullptr;
};

} // namespace tarn::ui
