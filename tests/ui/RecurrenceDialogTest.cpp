// The scheduling dialog: each recurrence form makes the pattern it shows and
// the dates that pattern yields; refused values keep the record unchanged;
// the record it writes survives the schedule store; "&Edit" in the
// scheduler window edits and saves a schedule.

#include "ui/dialogs/RecurrenceDialog.h"

#include "config/Configuration.h"
#include "dates/Clock.h"
#include "operations/Schedule.h"
#include "scheduler/Scheduler.h"
#include "tests/support/EventLoop.h"
#include "tests/support/VsftpdServer.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/DragDrop.h"
#include "ui/MainFrame.h"
#include "ui/RemoteView.h"
#include "ui/ScheduleFrame.h"
#include "ui/ScheduleSelection.h"
#include "ui/WindowOperations.h"
#include "ui/dialogs/FileOperationDialogs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <type_traits>

namespace tarn::ui {
namespace {

using Dialog = CRecurrenceDialog;

// Types text into an edit as a user would (so that it selects its variant).
void type(QLineEdit* edit, const char* text) {
    // The keys go through real key events because QLineEdit emits textEdited for them and not for
    // setText. With an empty text keyClicks sends nothing, and the Delete alone leaves the field
    // empty.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// Picks the item by its stored data, not by its position. findData gives -1 for a value the box
// doesn't hold, and index -1 leaves the box with no current item.
void choose(QComboBox* box, int data) {
    box->setCurrentIndex(box->findData(data));
}

// A scoped enumeration doesn't convert to int by itself, so the value is cast here and passed to
// the overload above, which compares it with the item data. Plain integers go straight to that
// overload.
template <class Enum>
requires std::is_enum_v<Enum>
void choose(QComboBox* box, Enum data) {
    choose(box, static_cast<int>(data));
}

// Fills only the index and the name; the callers use the same number as the key in the record's
// file map.
FileDetails entry(std::uint32_t index, const std::string& name) {
    FileDetails e;
    e.index = index;
    e.name = name;
    return e;
}

// Makes a record that hasn't been scheduled yet, with three files whose keys 5, 1000000 and
// 1000001 fix their order in the dialog's list. The name stays empty, so a test can compare it
// with "" to see that nothing was written.
Ref<ScheduleRecord> newRecord(OperationKind kind) {
    StoredSchedule s;
    s.kind = kind;
    s.sourceDirectory = "/pub";
    s.destinationDirectory = "/home/me";
    s.files[5] = entry(5, "docs");
    s.files[1000000] = entry(1000000, "a.txt");
    s.files[1000001] = entry(1000001, "b.txt");
    return makeRef<ScheduleRecord>(std::move(s), true);
}

// Redirects the dialog's warnings and questions into vectors, so no message box waits for a user
// and a test can count what was said.
class RecurrenceDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both hooks are shared by every dialog and capture this fixture, which is why TearDown
        // must replace them before the fixture goes away.
        Dialog::warner() = [this](QWidget*, const QString& text) { warnings.push_back(text); };
        Dialog::questioner() = [this](QWidget*, const QString& text) {
            questions.push_back(text);
            // Read when the question is put, so a test may change its answer between two dialogs.
            return answer;
        };
    }
    void TearDown() override {
        // The replacements capture nothing. Outside a test a warning is dropped and a question is
        // answered with no.
        Dialog::warner() = [](QWidget*, const QString&) {};
        Dialog::questioner() = [](QWidget*, const QString&) { return false; };
    }

    std::vector<QString> warnings;
    std::vector<QString> questions;
    // The reply to each question; the dialog goes on when it is true.
    bool answer = true;
};

// The first occurrences of a pattern from its start date on.
std::vector<QDate> firstDates(CFPSRecurringDates pattern, int count) {
    // The pattern is taken by value, because setPosition below moves it and the caller's copy has
    // to stay as it was stored.
    COleDateTimeEx start = COleDateTimeEx::invalid();
    EXPECT_TRUE(start.parse(pattern.startDateText(), COleDateTimeEx::kParseDateOnly))
        << pattern.startDateText();
    // Generation goes on from the position, so it is put one day before the start to let the start
    // date itself be a result. For every 2 days from 1 March 2006 the position is 28 February and
    // the first date is 1 March.
    pattern.setPosition(COleDateTimeEx(start.date().addDays(-1)));
    CFPSRecurringDates::DateList list;
    EXPECT_TRUE(pattern.GenerateCount(list, static_cast<std::uint32_t>(count)));
    std::vector<QDate> out;
    for (const COleDateTimeEx& d : list)
        out.push_back(d.date());
    return out;
}

// One form of the dialog: set fills it in as a user would, fields checks what was stored in the
// pattern, and dates holds the first occurrences the pattern must then yield from start.
struct FormCase {
    const char* name;
    QDate start;
    std::function<void(Dialog&)> set;
    std::function<void(const CFPSRecurringDates&)> fields;
    std::vector<QDate> dates;
};

TEST_F(RecurrenceDialogTest, EachFormMakesItsPatternAndDates) {
    using P = CFPSRecurringDates;
    // The dates are worked out from the calendar, so they check the pattern's arithmetic
    // separately from the stored fields.
    const std::vector<FormCase> cases = {
        {"daily every 2 days",
         QDate(2006, 3, 1),
         [](Dialog& d) {
             d.daily->click();
             // The other variant is selected first, so the EveryNDays check below can pass only if
             // typing the number switched it back.
             d.dailyWeekday->setChecked(true);
             type(d.dailyInterval, "2"); // selects "Every"
         },
         [](const P& p) {
             EXPECT_EQ(p.patternType(), P::PatternType::Daily);
             EXPECT_EQ(p.dailyVariant(), P::DailyVariant::EveryNDays);
             EXPECT_EQ(p.dailyInterval(), 2u);
         },
         {QDate(2006, 3, 1), QDate(2006, 3, 3), QDate(2006, 3, 5)}},
        {"every weekday",
         QDate(2006, 3, 3),
         [](Dialog& d) {
             // 3 March 2006 is a Friday, so the next two dates jump over the weekend to Monday the
             // 6th and Tuesday the 7th.
             d.daily->click();
             d.dailyWeekday->click();
         },
         [](const P& p) { EXPECT_EQ(p.dailyVariant(), P::DailyVariant::EveryWeekday); },
         {QDate(2006, 3, 3), QDate(2006, 3, 6), QDate(2006, 3, 7)}},
        {"weekly on Monday and Wednesday",
         QDate(2006, 3, 6),
         [](Dialog& d) {
             d.weekly->click();
             type(d.weeklyInterval, "1");
             // All boxes are cleared first, so that a day ticked when the dialog opened can't add
             // dates of its own.
             for (QCheckBox* c : d.weekdays)
                 c->setChecked(false);
             d.weekdays[1]->setChecked(true); // Sunday first
             d.weekdays[3]->setChecked(true);
         },
         [](const P& p) {
             EXPECT_EQ(p.patternType(), P::PatternType::Weekly);
             // The boxes count from 0 and the flags from 1, both with Sunday first. Box 1, Monday,
             // is therefore flag 2, and box 3, Wednesday, is flag 4.
             EXPECT_TRUE(p.weekdayFlag(2));
             EXPECT_TRUE(p.weekdayFlag(4));
             EXPECT_FALSE(p.weekdayFlag(1));
         },
         {QDate(2006, 3, 6), QDate(2006, 3, 8), QDate(2006, 3, 13)}},
        {"monthly day 31",
         QDate(2006, 1, 1),
         [](Dialog& d) {
             d.monthly->click();
             // Starts from the other form, so that typing the day has to select "Day". A month
             // without a 31st is skipped, not shortened to its last day: after 31 January comes 31
             // March, then 31 May.
             d.monthlyOrdinalForm->setChecked(true);
             type(d.monthlyDay, "31"); // selects "Day"
             type(d.monthlyDayInterval, "1");
         },
         [](const P& p) {
             EXPECT_EQ(p.monthlyVariant(), P::MonthlyVariant::DayOfMonth);
             EXPECT_EQ(p.monthlyDay(), 31u);
         },
         {QDate(2006, 1, 31), QDate(2006, 3, 31), QDate(2006, 5, 31)}},
        {"monthly last weekday",
         QDate(2006, 4, 1),
         [](Dialog& d) {
             d.monthly->click();
             // Ordinal 4 is the last one and day kind 1 is a weekday. 30 April 2006 is a Sunday,
             // so April gives Friday the 28th, while 31 May and 30 June are weekdays themselves.
             choose(d.monthlyOrdinal, 4);
             choose(d.monthlyDayKind, 1);
             type(d.monthlyOrdinalInterval, "1"); // selects "The"
         },
         [](const P& p) {
             EXPECT_EQ(p.monthlyVariant(), P::MonthlyVariant::Ordinal);
             EXPECT_EQ(p.monthlyOrdinal(), 4u);
             EXPECT_EQ(p.monthlyDayKind(), 1u);
         },
         {QDate(2006, 4, 28), QDate(2006, 5, 31), QDate(2006, 6, 30)}},
        {"monthly first Monday plus 2 days",
         QDate(2006, 4, 1),
         [](Dialog& d) {
             d.monthly->click();
             // Ordinal 0 is the first and sign 0 adds the days. The first Mondays are 3 April, 1
             // May and 5 June 2006, and two days later are the 5th, the 3rd and the 7th.
             choose(d.offsetOrdinal, 0);
             choose(d.offsetDayKind, 4); // Monday
             choose(d.offsetSign, 0);
             choose(d.offsetDays, 2);
             type(d.offsetInterval, "1"); // selects the offset form
         },
         [](const P& p) {
             EXPECT_EQ(p.monthlyVariant(), P::MonthlyVariant::OrdinalWithOffset);
             EXPECT_EQ(p.offsetDayKind(), 4u);
             EXPECT_EQ(p.offsetDays(), 2u);
         },
         {QDate(2006, 4, 5), QDate(2006, 5, 3), QDate(2006, 6, 7)}},
        {"yearly 29 February",
         QDate(2006, 1, 1),
         [](Dialog& d) {
             d.yearly->click();
             // Again the other form is selected first, so the typed day must switch it. Years
             // without a 29 February are passed over, which makes 2008 the first date from a start
             // in 2006.
             d.yearlyOrdinalForm->setChecked(true);
             choose(d.yearlyMonth, 2);
             type(d.yearlyDay, "29"); // selects the date form
         },
         [](const P& p) {
             EXPECT_EQ(p.yearlyVariant(), P::YearlyVariant::Date);
             EXPECT_EQ(p.yearlyMonth(), 2u);
             EXPECT_EQ(p.yearlyDay(), 29u);
         },
         {QDate(2008, 2, 29), QDate(2012, 2, 29), QDate(2016, 2, 29)}},
        {"yearly second Sunday of May",
         QDate(2006, 1, 1),
         [](Dialog& d) {
             d.yearly->click();
             // The ordinals count from 0, so 1 is the second. The first Sunday of May 2006 is the
             // 7th, which puts the second on the 14th.
             choose(d.yearlyOrdinal, 1);
             choose(d.yearlyDayKind, 3); // Sunday
             choose(d.yearlyOrdinalMonth, 5);
             // This form is selected by its button, since the case types into no text field that
             // would select it.
             d.yearlyOrdinalForm->setChecked(true);
         },
         [](const P& p) {
             EXPECT_EQ(p.yearlyVariant(), P::YearlyVariant::Ordinal);
             EXPECT_EQ(p.yearlyOrdinalMonth(), 5u);
         },
         {QDate(2006, 5, 14), QDate(2007, 5, 13), QDate(2008, 5, 11)}},
    };
    for (const FormCase& c : cases) {
        // Names the case in each failure message, as all cases share the checks below.
        SCOPED_TRACE(c.name);
        // Each case gets its own record and dialog, so no setting carries over from the case
        // before.
        const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
        Dialog dialog(record, nullptr);
        // Set before the form is filled in, since the expected dates count from it.
        dialog.startDate->setDate(c.start);
        c.set(dialog);
        // The chosen type's page is the one shown.
        EXPECT_EQ(dialog.patternPages->currentIndex(),
                  static_cast<int>(dialog.daily->isChecked()     ? 0
                                   : dialog.weekly->isChecked()  ? 1
                                   : dialog.monthly->isChecked() ? 2
                                                                 : 3));
        // The dialog is never run with exec; accept() does its checks and writes the record
        // directly, and result() tells whether it went through.
        dialog.accept();
        // A refused dialog has stored nothing worth checking, so the test ends here instead of
        // reporting wrong dates as well.
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        ASSERT_TRUE(warnings.empty()) << warnings.front().toStdString();
        // The pattern is written even though no case chooses the recurring mode.
        const CFPSRecurringDates pattern = record->snapshot().recurrence;
        c.fields(pattern);
        EXPECT_EQ(firstDates(pattern, 3), c.dates);
    }
}

TEST_F(RecurrenceDialogTest, EndConditionsAndTheFirstRun) {
    {
        SCOPED_TRACE("a stored end condition shows as it is and stays");
        const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
        {
            // Direct writes to the record's data are made under its lock; the inner block releases
            // it before the dialog is opened on the record.
            LockGuard lock(*record);
            record->data.recurrence.setEndCondition(CFPSRecurringDates::EndCondition::EndsAfter);
            record->data.recurrence.setOccurrenceLimit(4);
        }
        Dialog dialog(record, nullptr);
        EXPECT_TRUE(dialog.endsAfter->isChecked());
        EXPECT_EQ(dialog.occurrences->text(), "4");
        // Accepting without touching anything must write back the condition that was loaded, not a
        // default of the form.
        dialog.accept();
        EXPECT_EQ(record->snapshot().recurrence.endCondition(),
                  CFPSRecurringDates::EndCondition::EndsAfter);
    }
    {
        SCOPED_TRACE("recurring weekly: the first run at the start time");
        // Holds the clock at a moment before the first occurrence while this block runs, so the
        // computed first run doesn't depend on the day of the test.
        const FixedClock now(QDateTime(QDate(2006, 3, 1), QTime(9, 0)));
        const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
        Dialog dialog(record, nullptr);
        dialog.startDate->setDate(QDate(2006, 3, 6));
        dialog.startTime->setTime(QTime(8, 0));
        choose(dialog.recurrenceMode, RecurrenceMode::Recurring);
        dialog.weekly->click();
        // Sets all seven boxes, so exactly Monday and Wednesday are ticked whatever the dialog
        // showed at first.
        for (int i = 0; i < 7; ++i)
            dialog.weekdays[static_cast<std::size_t>(i)]->setChecked(i == 1 || i == 3);
        type(dialog.occurrences, "3"); // selects "Ends after"
        dialog.accept();
        const StoredSchedule s = record->snapshot();
        EXPECT_EQ(s.recurrence.startTimeText(), "08:00");
        EXPECT_EQ(s.recurrence.endCondition(), CFPSRecurringDates::EndCondition::EndsAfter);
        EXPECT_EQ(s.recurrence.occurrenceLimit(), 3u);
        ASSERT_TRUE(s.nextRun.isValid());
        // 6 March 2006 is a Monday and also the start date, so the start date itself is the first
        // run, at the start time of 08:00.
        EXPECT_EQ(s.nextRun.toDateTime(), QDateTime(QDate(2006, 3, 6), QTime(8, 0)));
    }
    {
        SCOPED_TRACE("a start long past: the first run is today's, not a catch-up");
        // The clock stands more than a year after the start. 15 March 2006 is 379 days after 1
        // March 2005, an odd number, so it isn't on a pattern of every 2 days.
        const FixedClock now(QDateTime(QDate(2006, 3, 15), QTime(10, 0)));
        const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
        Dialog dialog(record, nullptr);
        dialog.startDate->setDate(QDate(2005, 3, 1));
        dialog.startTime->setTime(QTime(8, 0));
        choose(dialog.recurrenceMode, RecurrenceMode::Recurring);
        dialog.daily->click();
        type(dialog.dailyInterval, "2");
        dialog.accept();
        // Without the skip it was 1 March 2005, and every other day since
        // then came due one periodic check after another.
        const StoredSchedule s = record->snapshot();
        ASSERT_TRUE(s.nextRun.isValid());
        // The 16th is day 380 from the start, the first date on the pattern after the clock's
        // time. Skipping the past keeps the rhythm counted from the start date and doesn't begin a
        // new one today.
        EXPECT_EQ(s.nextRun.toDateTime(), QDateTime(QDate(2006, 3, 16), QTime(8, 0)));
    }
    {
        SCOPED_TRACE("ends by a date before the first occurrence: no next run");
        // No fixed clock is needed: a range that ends before it starts holds no date, whatever
        // today is.
        const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
        Dialog dialog(record, nullptr);
        dialog.startDate->setDate(QDate(2006, 3, 10));
        choose(dialog.recurrenceMode, RecurrenceMode::Recurring);
        dialog.daily->click();
        dialog.endsBy->click();
        dialog.endDate->setDate(QDate(2006, 3, 5));
        dialog.accept();
        // An empty range is not refused. The dialog closes normally and the record just has no
        // valid next run.
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        const StoredSchedule s = record->snapshot();
        EXPECT_EQ(s.recurrence.endCondition(), CFPSRecurringDates::EndCondition::EndsBy);
        EXPECT_FALSE(s.nextRun.isValid());
    }
    {
        SCOPED_TRACE("manual: no next run is computed");
        // The recurrence mode is left as a new record has it, so the pattern is stored but no run
        // time is derived from it.
        const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
        Dialog dialog(record, nullptr);
        dialog.noEnd->click();
        dialog.accept();
        EXPECT_FALSE(record->snapshot().nextRun.isValid());
        EXPECT_EQ(record->snapshot().recurrence.endCondition(),
                  CFPSRecurringDates::EndCondition::NoEndDate);
    }
}

TEST_F(RecurrenceDialogTest, RefusedValuesKeepTheDialogOpenAndTheRecordAsItWas) {
    // A refused case must give exactly one warning and leave the record alone; an accepted one
    // gives no warning and writes the record.
    struct Case {
        const char* name;
        std::function<void(Dialog&)> set;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"every 0 days",
         [](Dialog& d) {
             d.daily->click();
             type(d.dailyInterval, "0");
         },
         true},
        {"every empty days",
         [](Dialog& d) {
             d.daily->click();
             // Only the Delete key is sent here, which leaves an empty field; it is refused just
             // as 0 is.
             type(d.dailyInterval, "");
         },
         true},
        {"every weekday ignores the day count",
         [](Dialog& d) {
             // The order matters: typing the count selects "Every", so the weekday button has to
             // be clicked afterwards. The 0 then belongs to the variant not chosen and isn't
             // checked.
             d.daily->click();
             type(d.dailyInterval, "0");
             d.dailyWeekday->click();
         },
         false},
        {"weekly with no day ticked",
         [](Dialog& d) {
             // Here each number may be good, yet the weekly pattern would have no day to run on,
             // so the missing tick is refused as well.
             d.weekly->click();
             for (QCheckBox* c : d.weekdays)
                 c->setChecked(false);
         },
         true},
        {"every 0 weeks",
         [](Dialog& d) {
             d.weekly->click();
             type(d.weeklyInterval, "0");
         },
         true},
        {"day 32 of the month",
         [](Dialog& d) {
             d.monthly->click();
             type(d.monthlyDay, "32");
         },
         true},
        {"every 0 months",
         [](Dialog& d) {
             d.monthly->click();
             // Typing here also selects the form with "The", so its own interval is the one
             // checked.
             type(d.monthlyOrdinalInterval, "0");
         },
         true},
        {"yearly day 0",
         [](Dialog& d) {
             d.yearly->click();
             type(d.yearlyDay, "0");
         },
         true},
        {"ends after 0 occurences", [](Dialog& d) { type(d.occurrences, "0"); }, true},
        {"ends after 1 occurence", [](Dialog& d) { type(d.occurrences, "1"); }, false},
        {"a bad field of a type not chosen",
         [](Dialog& d) {
             // The bad value is typed before daily is clicked, which leaves daily as the final
             // type. Only the fields of the chosen type may stop the dialog.
             type(d.weeklyInterval, "0");
             d.daily->click();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vector belongs to the fixture and would otherwise keep the warnings of earlier
        // cases.
        warnings.clear();
        const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
        Dialog dialog(record, nullptr);
        // A good value next to the bad one: if accept() wrote fields before it had checked them
        // all, the new name would reach the record and the last check would fail.
        dialog.name->setText("changed");
        c.set(dialog);
        dialog.accept();
        // A refusal leaves the result at the value QDialog starts with, which is not Accepted.
        EXPECT_EQ(dialog.result() == QDialog::Accepted, !c.refused);
        EXPECT_EQ(warnings.size(), c.refused ? 1u : 0u);
        EXPECT_EQ(record->snapshot().name, c.refused ? "" : "changed");
    }
}

TEST_F(RecurrenceDialogTest, GroupsFollowTheOperation) {
    // The flags say which parts must be visible for the kind.
    struct Case {
        OperationKind kind;
        bool search, destination, tolerance, defaultAction;
    };
    const std::vector<Case> cases = {
        {OperationKind::Copy, false, true, false, true},
        {OperationKind::Synch, false, true, true, false},
        {OperationKind::Remove, false, false, false, false},
        {OperationKind::Rename, false, false, false, false},
        {OperationKind::Search, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Schedule::kindName(static_cast<int>(c.kind)));
        Dialog dialog(newRecord(c.kind), nullptr);
        // The dialog must be shown first, since isVisible() is false for each child of a hidden
        // window.
        dialog.show();
        EXPECT_EQ(dialog.searchGroup->isVisible(), c.search);
        EXPECT_EQ(dialog.filesGroup->isVisible(), !c.search);
        // A search hides the whole group with the files, so its single fields are compared just
        // for the other kinds.
        if (!c.search) {
            EXPECT_EQ(dialog.destinationDirectory->isVisible(), c.destination);
            EXPECT_EQ(dialog.tolerance->isVisible(), c.tolerance);
            EXPECT_EQ(dialog.useDefaultAction->isVisible(), c.defaultAction);
            EXPECT_EQ(dialog.defaultAction->isVisible(), c.defaultAction);
        }
        // Daily first, whatever the pattern.
        EXPECT_EQ(dialog.patternPages->currentIndex(), 0);
    }

    // A new record may change kind among the offered ones; the group follows.
    Dialog dialog(newRecord(OperationKind::Remove), nullptr);
    // The box offers the kinds in the order given here, and the record's own kind stays the
    // current one.
    dialog.setAllowedKinds({OperationKind::Copy, OperationKind::Remove, OperationKind::Synch});
    dialog.show();
    ASSERT_EQ(dialog.operation->count(), 3);
    EXPECT_EQ(dialog.operation->itemText(0), "Copy");
    EXPECT_EQ(dialog.operation->itemText(1), "Remove");
    EXPECT_EQ(dialog.operation->itemText(2), "Synchronize");
    EXPECT_EQ(dialog.operation->currentText(), "Remove");
    EXPECT_TRUE(dialog.operation->isEnabled());
    EXPECT_FALSE(dialog.tolerance->isVisible());
    // The fields follow the box at once, before anything is accepted.
    choose(dialog.operation, OperationKind::Synch);
    EXPECT_TRUE(dialog.tolerance->isVisible());
    dialog.tolerance->setValue(5);
    // This is a first synchronization, so the dialog asks before it accepts; the fixture's answer
    // is true and lets it through.
    dialog.accept();
    EXPECT_EQ(dialog.record()->snapshot().kind, OperationKind::Synch);
    EXPECT_EQ(dialog.record()->snapshot().syncTolerance, 5);
}

TEST_F(RecurrenceDialogTest, MnemonicsReachThePatternAndTheRange) {
    Dialog dialog(newRecord(OperationKind::Copy), nullptr);
    dialog.show();
    dialog.activateWindow();
    // Shortcuts are matched in the active window, so keys sent before this could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    // Focus begins in a text field away from the targets, to show that the mnemonics work from
    // there too.
    dialog.failureCommand->setFocus();
    // The key goes to the window and not to a chosen widget, so the mnemonic alone has to find the
    // target.
    QTest::keyClick(dialog.windowHandle(), Qt::Key_W, Qt::AltModifier);
    // A button's mnemonic clicks it after a short animation.
    EXPECT_TRUE(test::processEventsUntil([&] { return dialog.weekly->isChecked(); }));
    EXPECT_EQ(dialog.patternPages->currentIndex(), 1);
    QTest::keyClick(dialog.windowHandle(), Qt::Key_A, Qt::AltModifier);
    EXPECT_TRUE(test::processEventsUntil([&] { return dialog.endsAfter->isChecked(); }));
    QTest::keyClick(dialog.windowHandle(), Qt::Key_N, Qt::AltModifier);
    // This mnemonic moves the focus and clicks no button, so there is no animation to wait for.
    EXPECT_TRUE(dialog.name->hasFocus());
}

TEST_F(RecurrenceDialogTest, AScheduledRecordKeepsItsKind) {
    const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
    // An id marks the record as one the scheduler already holds, which is what locks its kind even
    // though other kinds are offered below.
    record->setId(7);
    Dialog dialog(record, nullptr);
    dialog.setAllowedKinds({OperationKind::Copy, OperationKind::Synch, OperationKind::Remove});
    EXPECT_FALSE(dialog.operation->isEnabled());
    // A disabled box still takes a change made by code. The box now shows Remove, so the last
    // check proves that accept() itself keeps the stored kind.
    choose(dialog.operation, OperationKind::Remove);
    dialog.accept();
    EXPECT_EQ(record->snapshot().kind, OperationKind::Copy);
}

TEST_F(RecurrenceDialogTest, RemoveRestoreAndTheRecordThroughTheStore) {
    const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
    Dialog dialog(record, nullptr);
    ASSERT_EQ(dialog.files->count(), 3);
    EXPECT_EQ(dialog.defaultAction->currentText(), "Skip"); // from 61222
    // The action can be chosen only after the box for using a default action is ticked, as is done
    // further down.
    EXPECT_FALSE(dialog.defaultAction->isEnabled());

    // Two removed and restored come back, in key order.
    dialog.files->item(0)->setSelected(true);
    dialog.files->item(2)->setSelected(true);
    dialog.removeButton->click();
    ASSERT_EQ(dialog.files->count(), 1);
    // Restore brings back all removed entries at their places by key instead of adding them at the
    // end: docs with key 5 is first again and b.txt with 1000001 is last.
    dialog.restoreButton->click();
    ASSERT_EQ(dialog.files->count(), 3);
    EXPECT_EQ(dialog.files->item(0)->text(), "docs");
    EXPECT_EQ(dialog.files->item(2)->text(), "b.txt");

    // The restored rows may be selected, and Remove takes the whole selection, so it is cleared
    // before a single row is chosen.
    dialog.files->clearSelection();
    // Row 1 is a.txt with key 1000000, the key that must be missing when the record is read back.
    dialog.files->item(1)->setSelected(true);
    dialog.removeButton->click();
    dialog.useDefaultAction->click();
    EXPECT_TRUE(dialog.defaultAction->isEnabled());
    choose(dialog.defaultAction, Dialog::kActionOverwrite);
    dialog.successCommand->setText("notify-send done");
    dialog.failureCommand->setText("notify-send failed");
    dialog.startDate->setDate(QDate(2006, 3, 1));
    dialog.daily->click();
    type(dialog.dailyInterval, "3");
    dialog.accept();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);

    QTemporaryDir dir;
    const ScheduleStore store(dir.path().toStdString(), FileKey{});
    // A snapshot is a copy, so saving works on it and not on the dialog's record.
    StoredSchedule written = record->snapshot();
    ASSERT_TRUE(store.save(written));
    StoredSchedule read;
    // The file name is taken after save() and is the only thing load() is given, so each value
    // checked below must come from the stored file.
    read.storeFileName = written.storeFileName;
    ASSERT_TRUE(store.load(read));
    // No name was typed in this test, and such a schedule reads back with this text instead of an
    // empty name.
    EXPECT_EQ(read.name, "<unnamed>");
    EXPECT_EQ(read.kind, OperationKind::Copy);
    ASSERT_EQ(read.files.size(), 2u);
    EXPECT_EQ(read.files.count(1000000), 0u);
    EXPECT_TRUE(read.useDefaultAction);
    // The action and the flag are stored separately, so both are checked.
    EXPECT_EQ(read.defaultAction, Dialog::kActionOverwrite);
    EXPECT_EQ(read.successCommand, "notify-send done");
    EXPECT_EQ(read.failureCommand, "notify-send failed");
    EXPECT_EQ(read.recurrence.dailyInterval(), 3u);
    // The pattern has to work after reading, not just compare equal: every 3 days from 1 March
    // gives 4 March next.
    EXPECT_EQ(firstDates(read.recurrence, 2),
              (std::vector<QDate>{QDate(2006, 3, 1), QDate(2006, 3, 4)}));
}

TEST_F(RecurrenceDialogTest, CancelLeavesTheRecordUnchanged) {
    const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
    // Taken from the record, because newRecord sets no start date of its own to compare with.
    const std::string before = record->snapshot().recurrence.startDateText();
    Dialog dialog(record, nullptr);
    dialog.name->setText("x");
    dialog.files->item(0)->setSelected(true);
    // Removing changes only the dialog's own list until it is accepted, so after reject() the
    // record must still have three files.
    dialog.removeButton->click();
    dialog.startDate->setDate(QDate(2001, 1, 1));
    dialog.reject();
    const StoredSchedule s = record->snapshot();
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.files.size(), 3u);
    EXPECT_EQ(s.recurrence.startDateText(), before);
}

TEST_F(RecurrenceDialogTest, SearchRecordsKeepTheirTextsInKeysZeroToTwo) {
    // A search has no files to list. It uses the same map for its texts: key 0 is the pattern, key
    // 1 the directory to start in and key 2 the file for the results.
    StoredSchedule s;
    s.kind = OperationKind::Search;
    s.files[0] = entry(0, ".");
    s.files[1] = entry(1, "/pub");
    s.files[2] = entry(2, "");
    const auto record = makeRef<ScheduleRecord>(std::move(s), true);
    Dialog dialog(record, nullptr);
    EXPECT_EQ(dialog.searchPattern->text(), ".");
    EXPECT_EQ(dialog.searchDirectory->text(), "/pub");
    EXPECT_EQ(dialog.searchDepth->maximum(), Dialog::kMaxSearchDepth);
    // In the field this is the regular expression \.iso$, with one backslash.
    dialog.searchPattern->setText("\\.iso$");
    dialog.searchResultFile->setText("/tmp/found.txt");
    dialog.searchDepth->setValue(3);
    dialog.accept();
    const StoredSchedule out = record->snapshot();
    // Accepting must fill the same three keys again and add no others; the directory, which wasn't
    // touched, has to come back unchanged.
    ASSERT_EQ(out.files.size(), 3u);
    EXPECT_EQ(out.files.at(0).name, "\\.iso$");
    EXPECT_EQ(out.files.at(1).name, "/pub");
    EXPECT_EQ(out.files.at(2).name, "/tmp/found.txt");
    EXPECT_EQ(out.searchDepth, 3);
}

TEST_F(RecurrenceDialogTest, AFirstSynchronizationIsScheduledOnlyAfterTheWarning) {
    // The user says no to the warning, which must leave the dialog open and the record without its
    // new name.
    answer = false;
    const Ref<ScheduleRecord> record = newRecord(OperationKind::Synch);
    Dialog refused(record, nullptr);
    refused.name->setText("mirror");
    refused.accept();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], Dialog::kFirstSyncWarning);
    EXPECT_NE(refused.result(), QDialog::Accepted);
    EXPECT_EQ(record->snapshot().name, "");

    answer = true;
    // The same record is used again: the refusal left it as it was, so it still counts as never
    // synchronized.
    Dialog agreed(record, nullptr);
    agreed.name->setText("mirror");
    agreed.accept();
    EXPECT_EQ(agreed.result(), QDialog::Accepted);
    EXPECT_EQ(record->snapshot().name, "mirror");

    // One that has run before deletes only what was deleted since.
    questions.clear();
    {
        LockGuard lock(*record);
        // A stored time of the last run is what tells the dialog that this is no longer the first
        // synchronization.
        record->data.lastSyncTime = 1136073600;
    }
    Dialog again(record, nullptr);
    again.accept();
    // The vector was cleared before, so an empty one means that this dialog asked nothing.
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(again.result(), QDialog::Accepted);
}

TEST_F(RecurrenceDialogTest, ProfileButtonsEditAllButTheSystemProfile) {
    QTemporaryDir dir;
    const std::filesystem::path base = dir.path().toStdString();
    // The dialog takes the configuration as its second argument; the other tests of this fixture
    // pass null, as they use no profile button.
    Configuration store(base, base / "keys");
    auto profile = makeRef<ServerConfiguration>();
    profile->Set("name", "mirror site");
    profile->Set("host_name", "ftp.example.org");
    const Ref<ScheduleRecord> record = newRecord(OperationKind::Copy);
    {
        LockGuard lock(*record);
        // Profiles are kept in the record as serialized text, so the editor below takes text and
        // returns text.
        record->data.sourceProfile = profile->Serialize();
        auto local = makeRef<ServerConfiguration>();
        local->Set("name", "SYSTEM"); // the local side
        record->data.destinationProfile = local->Serialize();
    }
    std::vector<std::string> opened;
    // The editor is one function shared by all dialogs; the former one is put back at the end,
    // since the replacement refers to the local vector.
    const auto saved = Dialog::profileEditor();
    Dialog::profileEditor() = [&](QWidget*, Configuration&, const std::string& text) {
        opened.push_back(text);
        auto edited = makeRef<ServerConfiguration>();
        edited->Parse(text);
        edited->Set("host_name", "ftp2.example.org");
        // A returned text replaces the profile in the record; the optional leaves room for an
        // editor that was cancelled.
        return std::optional<std::string>(edited->Serialize());
    };
    Dialog dialog(record, &store);
    // The destination profile has the name SYSTEM, so its button must not open the editor.
    dialog.destinationButton->click();
    EXPECT_TRUE(opened.empty());
    dialog.sourceButton->click();
    ASSERT_EQ(opened.size(), 1u);
    // At once, whatever the dialog's own outcome.
    dialog.reject();
    // The new host is in the record although the dialog was rejected: the button writes the
    // profile itself and doesn't wait for accept().
    auto after = makeRef<ServerConfiguration>();
    after->Parse(record->snapshot().sourceProfile);
    EXPECT_EQ(after->Get("host_name"), "ftp2.example.org");
    Dialog::profileEditor() = saved;
}

// Reports each start as successful and does nothing, so the schedules can be added and edited
// without any file operation being run.
class DrivenRunner : public ScheduleRunner {
public:
    bool Start(ScheduleRecord&) override { return true; }
    void Stop(ScheduleRecord&) override {}
};

TEST_F(RecurrenceDialogTest, EditFromTheSchedulerWindowSavesTheSchedule) {
    QTemporaryDir dir;
    // Declared before the scheduler that uses it, so it is destroyed after it.
    DrivenRunner runner;
    CScheduler scheduler(ScheduleStore(dir.path().toStdString(), FileKey{}), runner);
    ASSERT_TRUE(scheduler.Start());
    CScheduleFrame window(&scheduler, [](std::uint32_t) {});
    CSchedulerView& view = window.view();
    // Connects the scheduler to the window's two receivers, which must happen before Add for the
    // new row to reach the view.
    scheduler.setWindow(view.viewReceiver(), view.logReceiver());
    window.show();

    StoredSchedule s;
    s.kind = OperationKind::Copy;
    s.name = "nightly";
    const auto record = makeRef<ScheduleRecord>(std::move(s), true);
    ASSERT_TRUE(scheduler.Add(record));
    // Read only after Add, which gives the record its id.
    const std::uint32_t id = record->id();
    // The view hears of the new record through the event loop, so the row has to be waited for;
    // find() is negative until it is there.
    ASSERT_TRUE(test::processEventsUntil([&] { return view.scheduled().find(id) >= 0; }));
    view.tabs()->setCurrentIndex(1);
    // Edit works on the selected row of the scheduled list and is enabled only with such a
    // selection.
    view.scheduledList()->selectRow(view.scheduled().find(id));
    ASSERT_TRUE(view.command(cmd::SchedulerEdit)->isEnabled());

    bool seen = false;
    // trigger() below doesn't return while the dialog is open. The timer fires inside the dialog's
    // own event loop, and this is where the dialog is worked.
    QTimer::singleShot(0, [&] {
        auto* dialog = dynamic_cast<Dialog*>(QApplication::activeModalWidget());
        // When no dialog is active, seen stays false and the test fails after trigger() instead of
        // using a null pointer.
        if (!dialog)
            return;
        seen = true;
        EXPECT_EQ(dialog->name->text(), "nightly");
        EXPECT_FALSE(dialog->operation->isEnabled());
        dialog->name->setText("weekly");
        choose(dialog->recurrenceMode, RecurrenceMode::Recurring);
        // Tomorrow is always ahead of the clock, so a next run exists whatever day the test is run
        // on.
        dialog->startDate->setDate(QDate::currentDate().addDays(1));
        dialog->daily->click();
        // Closes the dialog, which lets trigger() return.
        dialog->accept();
    });
    view.command(cmd::SchedulerEdit)->trigger();
    ASSERT_TRUE(seen);

    // The changed name comes back to the view through the event loop too, so the test waits for
    // the cell and not just for the row.
    ASSERT_TRUE(test::processEventsUntil([&] {
        const int row = view.scheduled().find(id);
        return row >= 0 && view.scheduled().at(row).cells[ScheduledName] == "weekly";
    }));
    // The pattern column shows the computed next run, not "Recurring".
    const int row = view.scheduled().find(id);
    EXPECT_NE(view.scheduled().at(row).cells[ScheduledPattern], "Recurring");
    // Reading the file shows that the edit was saved and didn't only change the record in memory.
    StoredSchedule read;
    read.storeFileName = record->snapshot().storeFileName;
    ASSERT_TRUE(scheduler.store().load(read));
    EXPECT_EQ(read.name, "weekly");
    EXPECT_EQ(read.recurrenceMode, RecurrenceMode::Recurring);
    EXPECT_TRUE(read.nextRun.isValid());
    // The scheduler is stopped while the window it reports to still exists.
    scheduler.Stop();
}

// The Schedule commands of a window connected to vsftpd: the record built
// from the selection, the dialog's offer, and the hand-over.
class ScheduleCommandTest : public ::testing::Test {
protected:
    // Stands in for the parts that would ask the user: the connection data comes from a field and
    // messages are dropped, so no dialog holds up the tests.
    class Handlers : public EngineCommandHandlers {
    public:
        using EngineCommandHandlers::EngineCommandHandlers;
        // Empty until SetUp fills it, which must be done before a window is opened.
        std::optional<QuickConnectRequest> quickConnect(QWidget*) override { return quick; }
        std::optional<QuickConnectRequest> quick;

    protected:
        void tell(QWidget*, const std::string&) override {}
    };

    void SetUp() override {
        // Nothing below can work without the server; its output is added to the failure to show
        // why it didn't start.
        ASSERT_TRUE(server.started()) << server.output();
        // The files are made before the connection, so the first listing already has them.
        std::filesystem::create_directories(server.root + "/pub");
        std::ofstream(server.root + "/pub/small.txt") << "small\n";
        std::ofstream(server.root + "/pub/other.txt") << "other\n";
        ASSERT_TRUE(scheduler.Start());
        handlers.setScheduler(&scheduler);
        QuickConnectRequest r;
        r.host = "127.0.0.1";
        r.port = server.port;
        r.user = "anonymous";
        r.password = "tarn@example.org";
        r.initialDirectory = "pub";
        // Set before NewConnectionWindow, which gets its connection data through this request.
        handlers.quick = r;
        frame.show();
        w = frame.NewConnectionWindow(true, std::nullopt);
        ASSERT_NE(w, nullptr);
        // Connecting and listing go on in the background, so the window is ready only when a file
        // of the server shows up, with up to 30 seconds allowed.
        ASSERT_TRUE(test::processEventsUntil([&] { return rowOf("small.txt") >= 0; }, 30000));
        // The local side becomes ready separately, and the commands take directories from both
        // sides.
        ASSERT_TRUE(test::processEventsUntil([&] { return w->localView().isEnabled(); }, 30000));
        // Agrees to every question, such as the warning before a first synchronization in the drop
        // test.
        Dialog::questioner() = [](QWidget*, const QString&) { return true; };
        // Counts the signal that there was nothing to schedule. It captures the fixture, so
        // TearDown has to replace it.
        scheduleNothingBeep() = [this] { ++beeps; };
    }
    void TearDown() override {
        scheduleNothingBeep() = [] {};
        // A test may have put in a prompt that refers to its own local variables, so the first one
        // is restored after each test.
        scheduleRenamePrompt() = defaultRenamePrompt;
        // The handlers let go of the scheduler before it is stopped, the reverse of the order in
        // SetUp.
        handlers.setScheduler(nullptr);
        scheduler.Stop();
    }

    // Gives the row of a name in the remote listing, or -1 when it isn't there; SetUp uses the -1
    // to wait for the listing.
    int rowOf(const std::string& name) {
        CRemoteView& v = w->remoteView();
        for (int r = 0; r < v.model().rowCount(); ++r) {
            if (v.model().entry(r).name == name)
                return r;
        }
        return -1;
    }
    void select(const std::vector<std::string>& names) {
        CRemoteView& v = w->remoteView();
        // Each name below is added to the selection, so the old selection is dropped first. The
        // names must be in the listing, since rowOf's -1 makes no valid row.
        v.list()->clearSelection();
        for (const std::string& name : names)
            v.list()->selectionModel()->select(v.model().index(rowOf(name), 0),
                                               QItemSelectionModel::Select |
                                                   QItemSelectionModel::Rows);
        // The command states depend on the selection, so they are brought up to date before a test
        // triggers one.
        w->updateCommandStates();
    }
    // Runs a Schedule command; onDialog (when set) works the dialog, which
    // is cancelled after it unless it accepted.
    bool run(int command, const std::function<void(Dialog&)>& onDialog) {
        return work([&] { w->commandAction(command)->trigger(); }, onDialog);
    }
    // Runs trigger and returns whether a scheduling dialog opened while it ran. The timer is
    // started first because trigger() blocks in the dialog's event loop, and only from there can
    // the dialog be worked.
    bool work(const std::function<void()>& trigger, const std::function<void(Dialog&)>& onDialog) {
        bool seen = false;
        // Owned here: when no dialog opens, it must not fire later.
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* dialog = dynamic_cast<Dialog*>(QApplication::activeModalWidget());
            // With no dialog of this type open there is nothing to work, and the result stays
            // false.
            if (!dialog)
                return;
            seen = true;
            if (onDialog)
                onDialog(*dialog);
            // An accepted dialog is hidden by now. One that is still open, because onDialog is
            // empty, a check in it ended early or accept() refused, must be closed or trigger()
            // would never return.
            if (dialog->isVisible())
                dialog->reject();
        });
        timer.start(0);
        trigger();
        return seen;
    }

    // Taken when the fixture is built, before any test can replace the prompt.
    const RenamePrompt defaultRenamePrompt = scheduleRenamePrompt();
    test::VsftpdServer server;
    QTemporaryDir dir;
    // The members from here on depend on those above them: the scheduler uses the runner, the
    // handlers use the operations and the frame uses the handlers. They are destroyed in reverse,
    // so the order must stay.
    DrivenRunner runner;
    CScheduler scheduler{ScheduleStore(dir.path().toStdString() + "/schedules", FileKey{}), runner};
    WindowOperations operations;
    Handlers handlers{operations};
    CMainFrame frame{Configuration::Instance(), handlers};
    // Made by the frame in SetUp and used by the helpers above; null until then.
    CChildFrame* w = nullptr;
    int beeps = 0;
};

TEST_F(ScheduleCommandTest, CopyIsBuiltFromTheSelectionAndHandedToTheScheduler) {
    select({"small.txt"});
    // The schedule commands have consecutive ids: from the first one, 0 is copy, 2 is rename and 3
    // is search.
    const bool seen = run(cmd::RemoteScheduleFirst + 0, [](Dialog& d) {
        // A failed ASSERT leaves only this lambda; the dialog is then cancelled by work() and the
        // test goes on to fail on the missing schedule.
        ASSERT_EQ(d.operation->count(), 3);
        EXPECT_EQ(d.operation->currentText(), "Copy");
        EXPECT_TRUE(d.operation->isEnabled());
        ASSERT_EQ(d.files->count(), 1);
        EXPECT_EQ(d.files->item(0)->text(), "small.txt");
        d.name->setText("mirror");
        d.accept();
    });
    ASSERT_TRUE(seen);
    const std::vector<Ref<ScheduleRecord>> schedules = scheduler.List(false);
    ASSERT_EQ(schedules.size(), 1u);
    const StoredSchedule s = schedules[0]->snapshot();
    EXPECT_EQ(s.name, "mirror");
    EXPECT_EQ(s.kind, OperationKind::Copy);
    EXPECT_EQ(s.sourceLabel, "127.0.0.1");
    EXPECT_EQ(s.destinationLabel, "local");
    // The directories must be those shown on the two sides when the command was run.
    EXPECT_EQ(s.sourceDirectory, w->remoteView().state().currentDirectory);
    EXPECT_EQ(s.destinationDirectory, w->localView().state().currentDirectory);
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files.begin()->second.name, "small.txt");
    auto source = makeRef<ServerConfiguration>();
    // The profile is stored as text and is parsed again to show that it belongs to the connected
    // server.
    source->Parse(s.sourceProfile);
    EXPECT_EQ(source->Get("server"), "127.0.0.1");
    EXPECT_FALSE(s.destinationProfile.empty());
    // Saved: the file reads back.
    StoredSchedule read;
    read.storeFileName = s.storeFileName;
    ASSERT_TRUE(scheduler.store().load(read));
    EXPECT_EQ(read.name, "mirror");

    // Cancelled: nothing is handed over.
    ASSERT_TRUE(run(cmd::RemoteScheduleFirst + 0, {}));
    EXPECT_EQ(scheduler.List(false).size(), 1u);
}

TEST_F(ScheduleCommandTest, RenameAsksEachNewNameAndBeepsWhenAllAreCancelled) {
    select({"small.txt", "other.txt"});
    std::vector<std::string> asked;
    scheduleRenamePrompt() = [&](QWidget*, const std::string& name) {
        asked.push_back(name);
        // An empty value means that this prompt was cancelled.
        return std::optional<std::string>();
    };
    EXPECT_FALSE(run(cmd::RemoteScheduleFirst + 2, {}));
    // Cancelling the first name doesn't end the questions: both files are asked about, and only
    // with none left is there a beep in place of the dialog.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(scheduler.List(false).empty());

    scheduleRenamePrompt() = [](QWidget*, const std::string& name) {
        // One new name and one cancel: the schedule must be built with just the file that got a
        // name.
        return name == "small.txt" ? std::optional<std::string>("tiny.txt") : std::nullopt;
    };
    ASSERT_TRUE(run(cmd::RemoteScheduleFirst + 2, [](Dialog& d) {
        // A rename can't be turned into another kind, since its entries carry new names, so it is
        // the only kind offered.
        ASSERT_EQ(d.operation->count(), 1);
        EXPECT_EQ(d.operation->currentText(), "Rename");
        EXPECT_FALSE(d.destinationDirectory->isVisible());
        d.accept();
    }));
    ASSERT_EQ(scheduler.List(false).size(), 1u);
    const StoredSchedule s = scheduler.List(false)[0]->snapshot();
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files.begin()->second.name, "small.txt");
    // The entry keeps its old name and carries the new one in link_target. A rename stays on one
    // side, so no destination profile is stored.
    EXPECT_EQ(s.files.begin()->second.link_target, "tiny.txt");
    EXPECT_TRUE(s.destinationProfile.empty());
}

TEST_F(ScheduleCommandTest, TheRenamePromptIsTheRenameDialog) {
    // Types text into the open rename dialog, presses OK, then cancels
    // whatever is still open.
    auto answer = [&](const QString& typed) {
        std::string asked;
        QTimer timer;
        // The same pattern as in work(), but for the rename dialog: the timer fires once the
        // prompt has opened its dialog and is waiting in it.
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* d = dynamic_cast<CFileRenameDialog*>(QApplication::activeModalWidget());
            if (!d)
                return;
            asked = d->oldName;
            d->newNameEdit()->setText(typed);
            d->accept();
            // Still visible means that accept() refused the name; cancelling lets the prompt
            // return an empty value.
            if (d->isVisible())
                d->reject();
        });
        timer.start(0);
        // No test function has been put in here, so this is the real prompt, which returns only
        // when its dialog is closed.
        const std::optional<std::string> to = scheduleRenamePrompt()(w, "small.txt");
        // If no dialog opened, asked would be empty, so this also proves that the timer found one.
        EXPECT_EQ(asked, "small.txt");
        return to;
    };
    EXPECT_EQ(answer("tiny.txt"), std::optional<std::string>("tiny.txt"));
    // The dialog refuses the same name; cancelled then.
    EXPECT_EQ(answer("small.txt"), std::nullopt);
}

TEST_F(ScheduleCommandTest, SearchStartsFromTheSideDirectory) {
    // The selected file plays no part in the search: it starts with the pattern "." in the
    // directory of that side.
    select({"small.txt"});
    ASSERT_TRUE(run(cmd::RemoteScheduleFirst + 3, [](Dialog& d) {
        ASSERT_EQ(d.operation->count(), 1);
        EXPECT_EQ(d.searchPattern->text(), ".");
        // The dialog and the record must agree before anything is accepted; the next check rules
        // out that both are merely empty.
        EXPECT_EQ(d.searchDirectory->text().toStdString(), d.record()->snapshot().sourceDirectory);
        EXPECT_FALSE(d.searchDirectory->text().isEmpty());
        d.searchResultFile->setText("/tmp/found.txt");
        d.accept();
    }));
    ASSERT_EQ(scheduler.List(false).size(), 1u);
    const StoredSchedule s = scheduler.List(false)[0]->snapshot();
    EXPECT_EQ(s.kind, OperationKind::Search);
    // The typed result file is stored under key 2, as in every search record.
    EXPECT_EQ(s.files.at(2).name, "/tmp/found.txt");
}

TEST_F(ScheduleCommandTest, ADropIsScheduledAsCopyOrSynchronize) {
    select({"small.txt"});
    CRemoteView& from = w->remoteView();
    CRemoteView& to = w->localView();
    DropState drop;
    drop.source = &from;
    // The entry for the parent directory can be part of a drop but is nothing to copy, so it has
    // to be left out of the schedule.
    FileDetails up;
    up.name = "..";
    up.index = 0;
    drop.entries = {up, from.selectedEntries().at(0)};
    drop.sourceProfile = from.profile()->Serialize();
    // These values differ from what the target view holds, so the checks below can pass only if
    // the schedule takes them from the drop.
    drop.destinationProfile = "server=elsewhere";
    drop.sourceDirectory = from.state().currentDirectory;
    drop.destinationDirectory = "/tmp/into";
    drop.sourceLabel = "127.0.0.1";
    drop.destinationLabel = "local";

    // The operation passed in is the one preselected in the dialog, while a drop offers just two
    // kinds to change between.
    ASSERT_TRUE(work([&] { handlers.scheduleDrop(to, drop, OperationKind::Synch); },
                     [](Dialog& d) {
                         ASSERT_EQ(d.operation->count(), 2);
                         EXPECT_EQ(d.operation->currentText(), "Synchronize");
                         ASSERT_EQ(d.files->count(), 1);
                         EXPECT_EQ(d.files->item(0)->text(), "small.txt");
                         d.name->setText("dropped");
                         d.accept();
                     }));
    ASSERT_EQ(scheduler.List(false).size(), 1u);
    const StoredSchedule s = scheduler.List(false)[0]->snapshot();
    EXPECT_EQ(s.name, "dropped");
    EXPECT_EQ(s.kind, OperationKind::Synch);
    EXPECT_EQ(s.sourceProfile, drop.sourceProfile);
    EXPECT_EQ(s.destinationProfile, "server=elsewhere");
    EXPECT_EQ(s.sourceDirectory, drop.sourceDirectory);
    EXPECT_EQ(s.destinationDirectory, "/tmp/into");
    EXPECT_EQ(s.sourceLabel, "127.0.0.1");
    EXPECT_EQ(s.destinationLabel, "local");
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files.begin()->second.name, "small.txt");

    // Only "..": no dialog, a beep, nothing scheduled.
    drop.entries = {up};
    // After ".." is taken out nothing is left, so it ends the same way as a rename with every name
    // cancelled, and the earlier schedule stays the only one.
    EXPECT_FALSE(work([&] { handlers.scheduleDrop(to, drop, OperationKind::Copy); }, {}));
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(scheduler.List(false).size(), 1u);
}

} // namespace
} // namespace tarn::ui
