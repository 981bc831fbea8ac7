/*
 * Checks how a recurrence pattern turns into dates, both as lists (GenerateCount, GenerateUntil,
 * GenerateByEndCondition) and one run at a time through NextRun, and how it survives its binary
 * form. The fixture fixes the locale and the clock, because texts are read and defaults are made
 * from them. Walks begin after the pattern's position, so startingOn sets that to the day before
 * the start, and NextRun moves it. The return value and the result are separate answers: a
 * generator can succeed with an empty list, while a text it cannot read makes it fail.
 */
#include "scheduler/FpsRecurringDates.h"

#include "dates/Clock.h"
#include "scheduler/ArchiveDates.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

// The printer sits in QDate's own namespace, where googletest finds it by argument-dependent
// lookup; the macros keep that true for a Qt built inside a namespace. Failures then show ISO
// dates.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QDate& value, std::ostream* out) {
    *out << value.toString(Qt::ISODate).toStdString();
}
QT_END_NAMESPACE

namespace tarn {
namespace {

using Pattern = CFPSRecurringDates;

// Weekdays count from Sunday as 1 to Saturday as 7, unlike QDate::dayOfWeek(), where Monday is 1.
constexpr int kSunday = 1;
constexpr int kMonday = 2;
constexpr int kWednesday = 4;
constexpr int kFriday = 6;

// Drops the time of day, so a list can be compared with plain dates.
std::vector<QDate> datesOf(const Pattern::DateList& list) {
    std::vector<QDate> dates;
    for (const COleDateTimeEx& entry : list) {
        dates.push_back(entry.date());
    }
    return dates;
}

// Patterns are read and written in the locale of a US user, on a fixed day.
class RecurringDates : public testing::Test {
protected:
    // The default locale belongs to the whole process, so TearDown puts the system's back for
    // later tests.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }

    // A pattern starting on the given day (written as the program writes it)
    // at 8:00 AM, wanting occurrences from that day on.
    static Pattern startingOn(const QDate& start) {
        Pattern p;
        p.setStartDateText(formatDateText(start).toStdString());
        p.setStartTimeText("8:00 AM");
        // Occurrences are sought after the position, so the day before lets the start date itself
        // be the first one.
        p.setPosition(COleDateTimeEx(start.addDays(-1)));
        // A new pattern has the flag of the current weekday set, here Wednesday, which would add
        // unwanted days to the weekly cases.
        for (int day = 1; day <= 7; ++day) {
            p.setWeekdayFlag(day, false);
        }
        return p;
    }

    // A Wednesday. The start date, start time, end date and weekday flag of a new pattern follow
    // from this moment.
    FixedClock clock_{QDateTime(QDate(2006, 3, 1), QTime(9, 15))};
};

TEST_F(RecurringDates, GeneratorsAndTheirVariants) {
    using Setup = std::function<void(Pattern&)>;
    const struct {
        const char* name;
        QDate start;
        Setup setup;
        std::vector<QDate> expected; // the first three occurrences
    } cases[] = {
        {"daily every 2 days",
         {2006, 3, 1},
         [](Pattern& p) { p.setDailyInterval(2); },
         {{2006, 3, 1}, {2006, 3, 3}, {2006, 3, 5}}},
        {"daily every weekday",
         {2006, 3, 3},
         [](Pattern& p) { p.setDailyVariant(Pattern::DailyVariant::EveryWeekday); },
         {{2006, 3, 3}, {2006, 3, 6}, {2006, 3, 7}}},
        {"weekly on Monday and Wednesday",
         {2006, 3, 6},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Weekly);
             p.setWeekdayFlag(kMonday, true);
             p.setWeekdayFlag(kWednesday, true);
         },
         {{2006, 3, 6}, {2006, 3, 8}, {2006, 3, 13}}},
        {"every 2 weeks on Monday: the start's week counts though its Monday has passed",
         {2006, 3, 1},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Weekly);
             // Weeks count from the one holding the start. Its Monday, 27 February, is before 1
             // March, so the first hit comes two weeks later, on 13 March.
             p.setWeeklyInterval(2);
             p.setWeekdayFlag(kMonday, true);
         },
         {{2006, 3, 13}, {2006, 3, 27}, {2006, 4, 10}}},
        {"weekly on Sunday from a Sunday",
         {2006, 3, 5},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Weekly);
             // 5 March is a Sunday, so the start counts, and steps of 14 days give 19 March and 2
             // April.
             p.setWeeklyInterval(2);
             p.setWeekdayFlag(kSunday, true);
         },
         {{2006, 3, 5}, {2006, 3, 19}, {2006, 4, 2}}},
        {"monthly on day 31: shorter months have none",
         {2006, 1, 1},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Monthly);
             // February and April are passed over; the day is not pulled back to the month's last
             // one.
             p.setMonthlyDay(31);
         },
         {{2006, 1, 31}, {2006, 3, 31}, {2006, 5, 31}}},
        {"monthly on day 15 every 2 months, the start's month first",
         {2006, 1, 20},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Monthly);
             p.setMonthlyDay(15);
             // 15 January falls before the start on the 20th, but January still anchors the count,
             // so March comes next and not February.
             p.setMonthlyDayInterval(2);
         },
         {{2006, 3, 15}, {2006, 5, 15}, {2006, 7, 15}}},
        {"monthly last weekday",
         {2006, 4, 1},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Monthly);
             p.setMonthlyVariant(Pattern::MonthlyVariant::Ordinal);
             p.setMonthlyOrdinal(kOrdinalLast);
             // 30 April 2006 is a Sunday, so the last weekday of that month is Friday the 28th.
             p.setMonthlyDayKind(kDayKindWeekday);
         },
         {{2006, 4, 28}, {2006, 5, 31}, {2006, 6, 30}}},
        {"monthly first Monday: the start month's falls before the start",
         {2006, 4, 10},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Monthly);
             p.setMonthlyVariant(Pattern::MonthlyVariant::Ordinal);
             // Day kinds for named days follow Sunday in order, while weekday numbers start at 1,
             // hence the minus one. The ordinal keeps its default, the first. April's first Monday
             // is the 3rd, before the start, so May leads.
             p.setMonthlyDayKind(kDayKindSunday + kMonday - 1);
         },
         {{2006, 5, 1}, {2006, 6, 5}, {2006, 7, 3}}},
        {"monthly two days before the last Friday",
         {2006, 4, 1},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Monthly);
             p.setMonthlyVariant(Pattern::MonthlyVariant::OrdinalWithOffset);
             p.setOffsetOrdinal(kOrdinalLast);
             p.setOffsetDayKind(kDayKindSunday + kFriday - 1);
             // Sign 1 counts backwards: the last Friday of April 2006 is the 28th, and two days
             // before it is the 26th.
             p.setOffsetSign(1);
             p.setOffsetDays(2);
         },
         {{2006, 4, 26}, {2006, 5, 24}, {2006, 6, 28}}},
        {"yearly on 29 February: leap years only",
         {2006, 1, 1},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Yearly);
             p.setYearlyMonth(2);
             // 2006 and 2007 have no such day, and it is not replaced by 28 February or 1 March.
             p.setYearlyDay(29);
         },
         {{2008, 2, 29}, {2012, 2, 29}, {2016, 2, 29}}},
        {"yearly on the start day itself",
         {2006, 3, 6},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Yearly);
             p.setYearlyMonth(3);
             p.setYearlyDay(6);
         },
         {{2006, 3, 6}, {2007, 3, 6}, {2008, 3, 6}}},
        {"yearly fourth Thursday of November",
         {2006, 1, 1},
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Yearly);
             p.setYearlyVariant(Pattern::YearlyVariant::Ordinal);
             // Ordinals count from 0, so 3 is the fourth; Sunday plus 4 is Thursday. The Thursdays
             // of November 2006 are the 2nd, 9th, 16th and 23rd.
             p.setYearlyOrdinal(3);
             p.setYearlyDayKind(kDayKindSunday + 4);
             p.setYearlyOrdinalMonth(11);
         },
         {{2006, 11, 23}, {2007, 11, 22}, {2008, 11, 27}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pattern p = startingOn(c.start);
        c.setup(p);
        Pattern::DateList list;
        ASSERT_TRUE(p.GenerateCount(list, 3));
        EXPECT_EQ(datesOf(list), c.expected);

        // Up to the third occurrence gives the same three.
        Pattern::DateList until;
        // The same pattern is walked again without resetting its position, so GenerateCount must
        // have left that alone. The limit is inclusive: the last expected date has to appear.
        ASSERT_TRUE(p.GenerateUntil(until, COleDateTimeEx(c.expected.back())));
        EXPECT_EQ(datesOf(until), c.expected);
    }
}

TEST_F(RecurringDates, NextRunWalksThePatternAndHonoursSkip) {
    Pattern p = startingOn({2006, 3, 6});
    p.setPatternType(Pattern::PatternType::Weekly);
    p.setWeekdayFlag(kMonday, true);
    p.setWeekdayFlag(kWednesday, true);

    COleDateTimeEx next = COleDateTimeEx::invalid();
    // The second argument is the number of runs already made. With 0 the first occurrence is
    // found; the later calls are handed the previous run in next and move it on to the following
    // one.
    ASSERT_TRUE(p.NextRun(next, 0, false));
    EXPECT_EQ(next.toDateTime(), QDateTime(QDate(2006, 3, 6), QTime(8, 0)));
    ASSERT_TRUE(p.NextRun(next, 1, false));
    EXPECT_EQ(next.toDateTime(), QDateTime(QDate(2006, 3, 8), QTime(8, 0)));
    ASSERT_TRUE(p.NextRun(next, 2, false));
    EXPECT_EQ(next.toDateTime(), QDateTime(QDate(2006, 3, 13), QTime(8, 0)));

    COleDateTimeEx skipped = COleDateTimeEx::invalid();
    ASSERT_TRUE(p.NextRun(skipped, 0, true));
    EXPECT_EQ(skipped.toDateTime(), QDateTime(QDate(2006, 3, 8), QTime(8, 0)))
        << "skipping before the first run passes over the first occurrence";

    // The 8th is a Wednesday and the 7th a Tuesday, which has no flag.
    EXPECT_TRUE(p.IsOccurrence(COleDateTimeEx(QDate(2006, 3, 8))));
    EXPECT_FALSE(p.IsOccurrence(COleDateTimeEx(QDate(2006, 3, 7))));
}

TEST_F(RecurringDates, EndConditions) {
    Pattern p = startingOn({2006, 3, 6});
    p.setEndCondition(Pattern::EndCondition::EndsAfter);
    p.setOccurrenceLimit(3);
    // The pattern is still daily with its default step of one day. After two runs, the last on 8
    // March, the third on the 9th is within the limit of 3.
    COleDateTimeEx next(QDate(2006, 3, 8), QTime(8, 0));
    ASSERT_TRUE(p.NextRun(next, 2, false));
    EXPECT_EQ(next.date(), QDate(2006, 3, 9));
    const COleDateTimeEx third = next;
    EXPECT_FALSE(p.NextRun(next, 3, false)) << "three runs made: no fourth";
    EXPECT_EQ(next, third) << "no next run leaves the old value";
    Pattern::DateList limited;
    ASSERT_TRUE(p.GenerateByEndCondition(limited));
    EXPECT_EQ(limited.size(), 3u);

    p.setEndCondition(Pattern::EndCondition::EndsBy);
    p.setEndDateText("3/7/06");
    next = COleDateTimeEx::invalid();
    ASSERT_TRUE(p.NextRun(next, 0, false));
    ASSERT_TRUE(p.NextRun(next, 1, false));
    EXPECT_EQ(next.date(), QDate(2006, 3, 7)) << "an occurrence on the end date still counts";
    EXPECT_FALSE(p.NextRun(next, 2, false));
    p.setPosition(COleDateTimeEx(QDate(2006, 3, 5))); // the next-run computation moved it
    Pattern::DateList until;
    ASSERT_TRUE(p.GenerateByEndCondition(until));
    EXPECT_EQ(datesOf(until), (std::vector<QDate>{{2006, 3, 6}, {2006, 3, 7}}));

    p.setEndDateText("3/1/06"); // before the first occurrence
    next = COleDateTimeEx::invalid();
    EXPECT_FALSE(p.NextRun(next, 0, false));
    // The value stays as it was when no run is found, here invalid.
    EXPECT_FALSE(next.isValid());
    Pattern::DateList none;
    // An end date before the start is a readable pattern without occurrences, so the call succeeds
    // with an empty list. The unreadable end date further down makes the same call fail.
    ASSERT_TRUE(p.GenerateByEndCondition(none));
    EXPECT_TRUE(none.empty()) << "nothing after the end date, even on the walk's first day";

    p.setEndDateText("whenever");
    EXPECT_FALSE(p.GenerateByEndCondition(none));
    EXPECT_FALSE(p.NextRun(next, 0, false));
}

TEST_F(RecurringDates, OpenEndedListKeepsTheLatestElevenOfThirtyOne) {
    Pattern p = startingOn({2006, 3, 1});
    Pattern::DateList list;
    ASSERT_TRUE(p.GenerateByEndCondition(list));
    // The count must be of occurrences found, not of the bounded list, or the
    // walk would run on for centuries.
    ASSERT_EQ(list.size(), Pattern::kListLimit);
    // The 31 daily occurrences run from 1 to 31 March; keeping the last 11 leaves 21 March (31 -
    // 11 + 1) at the front.
    EXPECT_EQ(list.front().date(), QDate(2006, 3, 21));
    EXPECT_EQ(list.back().date(), QDate(2006, 3, 31));
}

TEST_F(RecurringDates, PatternsThatNeverOccurEndWithNone) {
    using Setup = std::function<void(Pattern&)>;
    const struct {
        const char* name;
        Setup setup;
    } cases[] = {
        {"daily every 0 days", [](Pattern& p) { p.setDailyInterval(0); }},
        {"weekly with no weekday",
         [](Pattern& p) { p.setPatternType(Pattern::PatternType::Weekly); }},
        {"monthly every 0 months",
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Monthly);
             p.setMonthlyDayInterval(0);
         }},
        {"monthly day 31 every 12 months from February",
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Monthly);
             p.setMonthlyDay(31);
             // Steps of 12 months from February land only on Februaries, none of which has a 31st.
             p.setMonthlyDayInterval(12);
         }},
        {"yearly 31 February",
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Yearly);
             p.setYearlyMonth(2);
             p.setYearlyDay(31);
         }},
        {"yearly in month 13",
         [](Pattern& p) {
             p.setPatternType(Pattern::PatternType::Yearly);
             p.setYearlyVariant(Pattern::YearlyVariant::Ordinal);
             p.setYearlyOrdinalMonth(13);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The February start is what makes the 12-month case impossible, and the cleared weekday
        // flags are what leaves the weekly case without a day.
        Pattern p = startingOn({2006, 2, 1});
        c.setup(p);
        Pattern::DateList list;
        // The call returning at all is part of the check: a search that finds nothing has to end
        // by itself. It reports success with an empty list, while NextRun, which has no date to
        // give, reports failure.
        ASSERT_TRUE(p.GenerateCount(list, 1));
        EXPECT_TRUE(list.empty());
        COleDateTimeEx next = COleDateTimeEx::invalid();
        EXPECT_FALSE(p.NextRun(next, 0, false));
    }
}

TEST_F(RecurringDates, UnreadableTextsGiveNoRun) {
    Pattern p = startingOn({2006, 3, 1});
    p.setStartDateText("the day after the revolution");
    Pattern::DateList list;
    EXPECT_FALSE(p.GenerateCount(list, 1));
    COleDateTimeEx next = COleDateTimeEx::invalid();
    EXPECT_FALSE(p.NextRun(next, 0, false));

    // A fresh pattern, so the start time is the only text that cannot be read.
    p = startingOn({2006, 3, 1});
    p.setStartTimeText("teatime");
    EXPECT_FALSE(p.NextRun(next, 0, false));

    p = startingOn({2006, 3, 1});
    // A value outside the pattern types used here, as damaged stored data might hold; it must be
    // refused and not treated as one of them.
    p.setPatternType(static_cast<Pattern::PatternType>(7));
    EXPECT_FALSE(p.GenerateCount(list, 1));
}

TEST_F(RecurringDates, StartDatePhrasesAreRead) {
    Pattern p = startingOn({2006, 3, 1});
    p.setStartDateText("next friday");
    // 1 March is a Wednesday, and "next friday" is taken as the Friday of that same week, the 3rd,
    // not the 10th.
    p.setPosition(COleDateTimeEx(QDate(2006, 3, 1)));
    Pattern::DateList list;
    ASSERT_TRUE(p.GenerateCount(list, 1));
    EXPECT_EQ(datesOf(list), std::vector<QDate>{QDate(2006, 3, 3)});
}

TEST_F(RecurringDates, DefaultsReadBackInEveryLocale) {
    for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale::c(),
                                  QLocale(QLocale::German, QLocale::Germany)}) {
        SCOPED_TRACE(locale.name().toStdString());
        // Set before the pattern is built, because its default texts are written in the current
        // locale and must be readable in it again.
        QLocale::setDefault(locale);
        const Pattern p;
        EXPECT_TRUE(p.weekdayFlag(kWednesday)) << "1 March 2006 is a Wednesday";
        EXPECT_FALSE(p.weekdayFlag(kMonday));
        EXPECT_EQ(p.yearlyMonth(), 3u);
        EXPECT_EQ(p.position(), COleDateTimeEx(QDate(2006, 3, 1)));

        COleDateTimeEx start;
        ASSERT_TRUE(start.parse(p.startDateText(), COleDateTimeEx::kParseDateOnly))
            << p.startDateText();
        EXPECT_EQ(start.date(), QDate(2006, 3, 1));
        COleDateTimeEx end;
        ASSERT_TRUE(end.parseWithLocale(QString::fromStdString(p.endDateText())));
        // The default end lies 14 days after the start: 1 March gives 15 March.
        EXPECT_EQ(end.date(), QDate(2006, 3, 15));
        COleDateTimeEx time;
        ASSERT_TRUE(time.parseWithLocale(QString::fromStdString(p.startTimeText()),
                                         COleDateTimeEx::kParseTimeOnly))
            << p.startTimeText();
        EXPECT_EQ(time.time(), QTime(9, 15));
    }
}

// Fills in the daily, weekly, monthly and yearly forms although only the monthly one is selected,
// because the stored block carries them all.
Pattern storedPattern() {
    Pattern p;
    p.setPatternType(Pattern::PatternType::Monthly);
    p.setStartTimeText(std::string(300, 't'));
    p.setEndCondition(Pattern::EndCondition::EndsBy);
    p.setStartDateText("06 Mar 2006");
    p.setEndDateText("3/7/06");
    p.setOccurrenceLimit(12);
    p.setDailyVariant(Pattern::DailyVariant::EveryWeekday);
    p.setDailyInterval(3);
    p.setWeeklyInterval(4);
    p.setWeekdayFlag(kFriday, true);
    p.setMonthlyVariant(Pattern::MonthlyVariant::OrdinalWithOffset);
    p.setMonthlyDay(5);
    p.setMonthlyDayInterval(6);
    p.setMonthlyOrdinal(2);
    p.setMonthlyDayKind(8);
    p.setMonthlyOrdinalInterval(9);
    // The offset values are set to 3, 1 and 7 so that their return to 0, 0 and 1 after loading can
    // be seen.
    p.setOffsetOrdinal(3);
    p.setOffsetSign(1);
    p.setOffsetDays(7);
    p.setYearlyVariant(Pattern::YearlyVariant::Ordinal);
    p.setYearlyMonth(10);
    p.setYearlyDay(11);
    p.setYearlyOrdinal(4);
    p.setYearlyDayKind(2);
    p.setYearlyOrdinalMonth(12);
    return p;
}

TEST_F(RecurringDates, PatternBlockRoundTrip) {
    const Pattern stored = storedPattern();
    ArchiveWriter w;
    stored.Serialize(w);
    // Five WORD selectors, three strings (one past the one-byte prefix), and
    // 1 + 2 + 7 + 5 + 5 DWORDs.
    EXPECT_EQ(w.bytes().size(), 5 * 2 + (3 + 300) + (1 + 11) + (1 + 6) + 20 * 4);
    // The low byte of the WORD comes first, so the monthly type shows as 2 in the first byte.
    EXPECT_EQ(w.bytes()[0], 2) << "the pattern type leads, as a WORD";

    // Starts from other settings, so a match afterwards must come from the block and not from
    // values already there.
    Pattern read = startingOn({2000, 1, 1});
    ArchiveReader r(w.bytes());
    ASSERT_TRUE(read.Deserialize(r));
    EXPECT_EQ(r.remaining(), 0u);
    ArchiveWriter again;
    read.Serialize(again);
    // Comparing bytes covers the stored fields without naming them; the offset values are not in
    // the block and are checked separately below.
    EXPECT_EQ(again.bytes(), w.bytes());
    EXPECT_EQ(read.monthlyVariant(), Pattern::MonthlyVariant::OrdinalWithOffset);
    EXPECT_EQ(read.offsetOrdinal(), 0u) << "the offset form's values are not stored";
    EXPECT_EQ(read.offsetSign(), 0u);
    EXPECT_EQ(read.offsetDays(), 1u);
}

TEST_F(RecurringDates, TruncatedPatternBlockLeavesThePatternAsItWas) {
    ArchiveWriter w;
    storedPattern().Serialize(w);
    const Pattern untouched = startingOn({2000, 1, 1});
    ArchiveWriter before;
    untouched.Serialize(before);
    // Tries each length from 0 up to one byte short of the whole block, so the data also ends
    // inside WORDs, string prefixes and texts.
    for (std::size_t cut = 0; cut < w.bytes().size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<std::uint8_t> part(w.bytes().begin(),
                                             w.bytes().begin() + std::ptrdiff_t(cut));
        Pattern read = untouched;
        ArchiveReader r(part);
        EXPECT_FALSE(read.Deserialize(r));
        ArchiveWriter after;
        read.Serialize(after);
        // Loading must not change the pattern until the whole block has been read. If it assigned
        // values as it went, a cut after the first WORD would already leave a monthly pattern
        // here.
        EXPECT_EQ(after.bytes(), before.bytes());
    }
}

TEST(ArchiveDates, StatusAndValueSurviveStorage) {
    const COleDateTimeEx nextRun(QDate(2006, 3, 6), QTime(8, 0));
    // Holds the same date as nextRun but is marked invalid, so the status has to be stored beside
    // the value.
    COleDateTimeEx never = nextRun;
    never.setStatus(COleDateTimeEx::Status::Invalid);
    for (const COleDateTimeEx& value : {nextRun, never}) {
        ArchiveWriter w;
        w.writeDateTime(toArchive(value));
        ArchiveReader r(w.bytes());
        ArchiveDateTime stored;
        ASSERT_TRUE(r.readDateTime(stored));
        EXPECT_EQ(fromArchive(stored), value);
    }
    // The number is a usable OLE date, 6 March 2006, so it is the unknown status 7 that makes the
    // result invalid.
    EXPECT_EQ(fromArchive({7, 38782.0}).status(), COleDateTimeEx::Status::Invalid);
    EXPECT_FALSE(fromArchive({0, 1e300}).isValid()) << "a date beyond 9999 is no valid date";
}

} // namespace
} // namespace tarn
