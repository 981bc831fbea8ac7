/*
 * Feeds typed English phrases to COleDateTimeEx::parse and compares the result with a date and
 * time worked out by hand. A Row holds the text, the expected moment and the parse settings;
 * check() fixes the clock, applies the settings, parses and compares. An invalid expected moment
 * means that the text must be refused. Unless a test passes another clock or locale, phrases are
 * read in US English on Wednesday 15 March 2006 at 10:30. The last test asks only that scrambled
 * text is either read or refused properly.
 */
#include "dates/Clock.h"
#include "dates/OleDateTimeEx.h"

#include <gtest/gtest.h>
#include <random>

// The printer must be in the namespace of QDateTime, which Qt can be built to change, because
// GoogleTest finds it by argument-dependent lookup. Without it a failed comparison would not show
// a readable date.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QDateTime& value, std::ostream* out) {
    *out << value.toString(Qt::ISODate).toStdString();
}
QT_END_NAMESPACE

namespace tarn {
namespace {

// A fixed locale keeps the results independent of the machine's settings.
const QLocale kUnitedStates(QLocale::English, QLocale::UnitedStates);

// Wednesday 15 March 2006, 10:30.
const QDate kToday(2006, 3, 15);
// Not midnight, so that rows can show whether a phrase keeps the clock's time or drops it.
const QTime kNow(10, 30);

// Phrases that name a calendar date give midnight, hence the default time.
QDateTime on(int y, int m, int d, QTime t = QTime(0, 0)) {
    return QDateTime(QDate(y, m, d), t);
}
// Phrases that count days or weeks from now keep the clock's time: "yesterday" is 14 March at
// 10:30.
QDateTime today(int dayShift = 0) {
    return QDateTime(kToday.addDays(dayShift), kNow);
}
// A time of day alone sits on the automation date's day 0.
QDateTime at(int hour, int minute = 0) {
    return on(1899, 12, 30, QTime(hour, minute));
}
// A default-constructed QDateTime is invalid, which check() takes as a demand for failure.
const QDateTime kFails;

// The settings come last with defaults, so a plain row needs only its text and result. Their order
// matters, as the tables fill them by position.
struct Row {
    const char* text;
    QDateTime expected; // invalid: the text must not parse
    int flags = COleDateTimeEx::kParseDateAndTime;
    int hourMode = 0;
    // In hour mode 0, a bare hour below this is taken as afternoon: 6 becomes 18:00 while 7 stays
    // 07:00.
    int threshold = 7;
};

class DatePhrase : public testing::Test {
protected:
    // Runs one row on a fresh value, so settings and results cannot leak from one row into the
    // next.
    void check(const Row& row, const QDateTime& now = QDateTime(kToday, kNow),
               const QLocale& locale = kUnitedStates) {
        SCOPED_TRACE(testing::Message()
                     << '"' << row.text << "\" flags " << row.flags << " mode " << row.hourMode);
        // Must be in place before the parse, which measures relative phrases from the current
        // time.
        FixedClock clock(now);
        COleDateTimeEx value;
        value.setHourMode(row.hourMode);
        value.setEveningThreshold(row.threshold);
        const bool parsed = value.parse(QString::fromUtf8(row.text), row.flags, locale);
        // A refused text has to leave the value marked invalid as well as return false. There is
        // no date to compare then, so the check ends here.
        if (!row.expected.isValid()) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(value.status(), COleDateTimeEx::Status::Invalid);
            return;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(value.toDateTime(), row.expected);
    }
};

TEST_F(DatePhrase, FixedAndRelativeDays) {
    // Weekday digits count from Sunday as 1: "L2" is last Monday, two days back, and "N1" next
    // Sunday, four days ahead. A weekday that is today moves a full week. Month phrases give
    // midnight, and so does "a year from now", but "next year" keeps the time. Counts that lead
    // out of the date range are refused.
    const Row rows[] = {
        {"T", today()},
        {"today", today()},
        {"N", today()},
        {"yesterday", today(-1)},
        {"DY", today(-2)},
        {"tm", today(1)},
        {"Day After Tomorrow", today(2)},
        {"next week", today(7)},
        {"LW", today(-7)},
        {"  NeXt    FRIDAY  ", today(2)},
        {"friday", today(2)},
        {"next wednesday", today(7)}, // today is Wednesday: a week ahead
        {"last wednesday", today(-7)},
        {"this past monday", today(-2)},
        {"L2", today(-2)},
        {"N1", today(4)},
        {"next year", on(2007, 3, 15, kNow)},
        {"this last year", on(2005, 3, 15, kNow)},
        {"3 days ago", today(-3)},
        {"a day ago", today(-1)},
        {"days ago", today(-1)},
        {"one day from now", today(1)},
        {"2 weeks from now", today(14)},
        {"week ago", today(-7)},
        {"one month ago", on(2006, 2, 15)},
        {"1 month from now", on(2006, 4, 15)},
        {"5 months ago", on(2005, 10, 15)},
        {"2 years ago", on(2004, 3, 15)},
        {"a year from now", on(2007, 3, 15)},
        {"999999 years ago", kFails},
        {"99999999 days ago", kFails},
        {"NM", on(2006, 4, 15)},
        {"LM", on(2006, 2, 15)},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

TEST_F(DatePhrase, Holidays) {
    // A holiday without a year is normally the next one to come, so New Year falls in 2007. Good
    // Friday and Ash Wednesday are counted back from Easter, 2 and 46 days before 16 April.
    // Memorial Day is the last Monday, the fifth in May 2006 but the fourth in 2007. A fifth
    // Monday missing in this April is a failure, even though April 2007 has one.
    const Row rows[] = {
        {"GF", on(2006, 4, 14)},
        {"christmas", on(2006, 12, 25)},
        {"X", on(2006, 12, 25)},
        // The abbreviation X must not swallow the X of these spellings.
        {"x-mas", on(2006, 12, 25)},
        {"X Mass", on(2006, 12, 25)},
        {"x-mass eve", on(2006, 12, 24)},
        {"XE", on(2006, 12, 24)},
        {"new years", on(2007, 1, 1)},
        {"new years eve", on(2006, 12, 31)},
        {"H", on(2006, 10, 31)},
        {"fourth of july", on(2006, 7, 4)},
        {"easter sunday", on(2006, 4, 16)},
        {"ash wednesday", on(2006, 3, 1)},      // follows this year's Easter though already past
        {"MD", on(2006, 5, 29)},                // May 2006 has five Mondays
        {"memorial day 2007", on(2007, 5, 28)}, // four in May 2007
        {"labor day", on(2006, 9, 4)},
        {"columbus day", on(2006, 10, 9)},
        {"thanksgiving day", on(2006, 11, 23)},
        {"Washington's Birthday", on(2007, 2, 19)}, // this year's has passed
        {"veteran day", on(2006, 11, 11)},
        {"2nd monday in may", on(2006, 5, 8)},
        {"first friday in march", on(2007, 3, 2)}, // 3 March 2006 has passed
        {"5th monday in april", kFails},           // April 2006 has four Mondays
        {"2nd monday in the merry month of may", on(2006, 5, 8)},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

TEST_F(DatePhrase, CompositePhrases) {
    // The inner date is found first and the offset then applied to it: "2 years from easter" moves
    // 16 April 2006 to 16 April 2008, not to the Easter of 2008. A number without a unit means
    // days. Counted weekdays leave out today. The 28th Sunday back is 3 + 27 * 7 = 192 days away
    // and inside the limit of 200; the 30th is 206 and refused.
    const Row rows[] = {
        {"3 days from christmas", on(2006, 12, 28)},
        {"3 days from X", on(2006, 12, 28)},
        {"2 days before tomorrow", today(-1)},
        {"2 weeks after new years", on(2007, 1, 15)},
        {"1 months before christmas", on(2006, 11, 25)},
        {"2 years from easter", on(2008, 4, 16)},
        {"christmas + 3", on(2006, 12, 28)},
        {"2+tomorrow", today(3)},
        {"today plus 2 weeks", today(14)},
        {"christmas - 1 week", on(2006, 12, 18)},
        {"christmas minus 2 days", on(2006, 12, 23)},
        {"3 days from nowhere", kFails}, // the inner date fails: the whole phrase fails
        {"christmas + ", kFails},
        {"3 sundays ago", on(2006, 2, 26, kNow)},
        {"2 fridays from now", today(9)},
        {"1 wednesdays from today", today(7)},
        {"28 sundays ago", on(2005, 9, 4, kNow)},
        {"30 sundays ago", kFails}, // beyond the 200 days counted
        {"next christmas", on(2006, 12, 25)},
        {"this next easter", on(2006, 4, 16)},
        {"last easter", on(2005, 3, 27)},
        {"past new years", on(2006, 1, 1)},
        {"christmas 2010", on(2010, 12, 25)},
        {"in 3 days", today(3)},
        {"2 months", on(2006, 5, 15)},
        {"in 1 years", on(2007, 3, 15)},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

TEST_F(DatePhrase, LocaleFormatsAndDigitDates) {
    // Two-digit years turn at 30: 29 is 2029 and 30 is 1930. A written day-half marker overrides
    // the threshold, so "5:30 A M" stays in the morning. The flags also limit which phrases are
    // tried, so "noon" is no date and "tomorrow" no time.
    const Row rows[] = {
        {"010206", on(2006, 1, 2)},
        {"01022006", on(2006, 1, 2)},
        {"3/15/06", on(2006, 3, 15), COleDateTimeEx::kParseDateOnly},
        {"3/15/29", on(2029, 3, 15), COleDateTimeEx::kParseDateOnly},
        {"3/15/30", on(1930, 3, 15), COleDateTimeEx::kParseDateOnly},
        {"3/15/06 5:00 PM", on(2006, 3, 15, QTime(17, 0))},
        {"Sunday, March 5, 2006", on(2006, 3, 5)},
        {"06 Mar 2006", on(2006, 3, 6)},
        {"5:30 p.m.", at(17, 30), COleDateTimeEx::kParseTimeOnly},
        {"5:30 A M", at(5, 30), COleDateTimeEx::kParseTimeOnly},
        {"17:45", at(17, 45), COleDateTimeEx::kParseTimeOnly},
        {"8 p.m.", at(20), COleDateTimeEx::kParseTimeOnly},
        {"3/15/06 8 PM", on(2006, 3, 15, QTime(20, 0))},
        {"noon", kFails, COleDateTimeEx::kParseDateOnly}, // no time phrases for a date
        {"tomorrow", kFails, COleDateTimeEx::kParseTimeOnly},
        {"gibberish", kFails},
        {"", kFails},
        {"   ", kFails},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

TEST_F(DatePhrase, TimesAndHourModes) {
    constexpr int kTime = COleDateTimeEx::kParseTimeOnly;
    // Mode 2 differs from mode 0 in that a leading zero keeps the morning: "0800" is 08:00 but "8"
    // is 20:00 with threshold 9. Mode 1 moves hours before the clock's 10 to the evening. Mode 3
    // takes the hour as typed and limits 25 to 23. In "10 till 5" the 5 is first read as 17:00,
    // giving 16:50. "10 till midnight" wraps to 23:50 on the same day 0. Offsets in hours or
    // minutes from now give today's date instead of day 0.
    const Row rows[] = {
        {"7", at(7), kTime, 0},
        {"6", at(18), kTime, 0},
        {"645", at(18, 45), kTime, 0},
        {"0645", at(18, 45), kTime, 0},
        {"8", at(20), kTime, 2, 9},
        {"830", at(20, 30), kTime, 2, 9},
        {"0800", at(8), kTime, 2, 9},
        {"10", at(10), kTime, 2, 9},
        {"9", at(21), kTime, 1}, // the clock says 10:30
        {"10", at(10), kTime, 1},
        {"0900", at(21), kTime, 1},
        {"930", at(21, 30), kTime, 1},
        {"5", at(5), kTime, 3},
        {"25", at(23), kTime, 3},
        {"1275", kFails, kTime},
        {"10 till 5", at(16, 50), kTime},
        {"10 minutes until noon", at(11, 50), kTime},
        {"10 till midnight", at(23, 50), kTime},
        {"15 minutes past midnight", at(0, 15), kTime},
        {"20 after 7", at(7, 20), kTime},
        {"half past noon", at(12, 30), kTime},
        {"59 till 5", kFails, kTime},
        {"0 past 5", kFails, kTime},
        {"10 till tomorrow", kFails, kTime},
        {"5 o'clock", at(17), kTime, 3}, // afternoon below 7 whatever the mode
        {"9 oclock", at(9), kTime},
        {"2 hours ago", today().addSecs(-2 * 3600), kTime},
        {"45 minutes from now", today().addSecs(45 * 60), kTime},
        {"midnight", at(0), kTime},
        {"10 till 5", at(16, 50)}, // also after the date phrases fail
    };
    for (const Row& row : rows) {
        check(row);
    }
}

TEST_F(DatePhrase, MonthStepsAndDaysTheCalendarLacks) {
    // A step of N months lands on the same day N months away or on that
    // month's last day; stepping back used to skip the short months (31 March
    // less two months gave 31 December, 29 February 2024 less a year 29
    // January 2023).
    const struct {
        const char* text;
        QDate today;
        QDate expected;
    } steps[] = {
        {"1 month from now", {2008, 1, 31}, {2008, 2, 29}},
        {"one month ago", {2008, 3, 31}, {2008, 2, 29}},
        {"2 months ago", {2006, 3, 31}, {2006, 1, 31}},
        {"1 month ago", {2006, 5, 31}, {2006, 4, 30}},
        {"1 year ago", {2024, 2, 29}, {2023, 2, 28}},
        {"in 1 years", {2024, 2, 29}, {2025, 2, 28}},
        {"1 months before christmas", {2006, 3, 15}, {2006, 11, 25}},
        {"13 months ago", {2006, 3, 31}, {2005, 2, 28}},
    };
    for (const auto& step : steps) {
        // Each step brings its own clock, because the result depends on the day it starts from.
        // The expected time is midnight although the clock says 10:30.
        check({step.text, QDateTime(step.expected, QTime(0, 0))}, QDateTime(step.today, kNow));
    }
    // Unlike "in 1 years", this phrase does not fall back to 28 February: 29 February 2009 does
    // not exist, so it fails.
    check({"next year", kFails}, QDateTime(QDate(2008, 2, 29), kNow));
}

TEST_F(DatePhrase, AHolidayTypedOnItsOwnDayIsToday) {
    // It used to give next year's once the day had begun.
    check({"july 4th", on(2006, 7, 4)}, QDateTime(QDate(2006, 7, 4), kNow));
    // One day after the holiday the phrase moves on to next year's.
    check({"J4", on(2007, 7, 4)}, QDateTime(QDate(2006, 7, 5), kNow));
    // Only the day counts, so the holiday is still today's one minute before midnight.
    check({"memorial day", on(2006, 5, 29)}, QDateTime(QDate(2006, 5, 29), QTime(23, 59)));
    check({"easter", on(2006, 4, 16)}, QDateTime(QDate(2006, 4, 16), kNow));
    check({"2nd monday in may", on(2006, 5, 8)}, QDateTime(QDate(2006, 5, 8), kNow));
}

// The letters "a m" form a marker only where they stand as words of their own: in "5:30 a m" they
// do, in "a month ago" the m belongs to the next word. Tabs count as blanks, and an article works
// as the number one even before a plural unit.
TEST_F(DatePhrase, LeadingBlanksAndDayHalfMarkersAsWords) {
    // A leading blank let "A M" be found across "A MONTH", which became "AM".
    const Row rows[] = {
        {"  a month ago", on(2006, 2, 15)},
        {" a month ago", on(2006, 2, 15)},
        {"\ta week ago", today(-7)},
        {"  3 days ago", today(-3)},
        {" a months from now", on(2006, 4, 15)},
        {"  5:30 a m", at(5, 30), COleDateTimeEx::kParseTimeOnly},
        {"8 p m", at(20), COleDateTimeEx::kParseTimeOnly},
        {"  8 P.M.  ", at(20), COleDateTimeEx::kParseTimeOnly},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

TEST_F(DatePhrase, DigitDatesInTheLocalesOrder) {
    // "01-02-06" in en_US gave a date in 1899 (read as 1 + "02-06", whose
    // "06" was a time of day); en_GB did not read two-digit years at all.
    const Row us[] = {
        {"01-02-06", on(2006, 1, 2)},   {"01-02-2006", on(2006, 1, 2)},
        {"12-31-99", on(1999, 12, 31)}, {"1-02-006", kFails},
        {"13-45-06", kFails},
    };
    // The US locale puts the month first, and a year of three digits is refused, not padded or
    // cut.
    for (const Row& row : us) {
        check(row);
    }
    // Here the day comes first, so "010206" is 1 February where the US rows give 2 January. The
    // turn of two-digit years is unchanged: 29 is still 2029.
    const QLocale britain(QLocale::English, QLocale::UnitedKingdom);
    const Row gb[] = {
        {"010206", on(2006, 2, 1)},
        {"01/02/06", on(2006, 2, 1)},
        {"01/02/06", on(2006, 2, 1), COleDateTimeEx::kParseDateOnly},
        {"01022006", on(2006, 2, 1)},
        {"01/02/2006", on(2006, 2, 1)},
        {"01-02-06", on(2006, 2, 1)},
        {"31/12/29", on(2029, 12, 31), COleDateTimeEx::kParseDateOnly},
    };
    for (const Row& row : gb) {
        check(row, QDateTime(kToday, kNow), britain);
    }
}

TEST_F(DatePhrase, LongAndDeepPhrasesFailCleanly) {
    // "1+" 4,000 times before "TODAY" overflowed the stack, and long phrases
    // took time and memory growing with the square of their length.
    std::string deep;
    // Gives 4,000 nested phrases, since what follows each plus sign is a phrase of its own.
    for (int i = 0; i < 4000; ++i) {
        deep += "1+";
    }
    deep += "TODAY";
    const std::string hundredKilobytes(100 * 1024, '1');
    const std::string pluses = std::string(50000, '+') + "1";
    // The same word after two blanks would parse, so the length limit has to apply before the
    // blanks are trimmed.
    const std::string longBlank = std::string(300, ' ') + "today";
    // The rows borrow the character data of the strings above, which must stay unchanged while the
    // rows are in use. Five nested additions are accepted and add five days, ten are refused.
    // Three times "half past" adds 90 minutes to noon, giving 13:30.
    const Row rows[] = {
        {deep.c_str(), kFails},
        {hundredKilobytes.c_str(), kFails},
        {pluses.c_str(), kFails},
        {longBlank.c_str(), kFails},
        {"1+1+1+1+1+today", today(5)},
        {"1+1+1+1+1+1+1+1+1+1+today", kFails}, // nested deeper than the bound
        {"half past half past half past noon", at(13, 30), COleDateTimeEx::kParseTimeOnly},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

// Odd spacing and case must only ever give a result or a clean failure.
TEST_F(DatePhrase, ScrambledTextNeverCrashes) {
    // Includes texts that are bare operators and counts far out of range, so scrambling starts
    // from refused phrases as well as valid ones.
    const char* texts[] = {"3 days from christmas",
                           "christmas + 3",
                           "10 till 5",
                           "2nd monday in may",
                           "x-mas eve 2008",
                           "1+1+1-2",
                           "+",
                           "- -",
                           "99999999 days ago",
                           "999999 years from now",
                           "in 999999 months",
                           "half past half past 5"};
    // The fixed seed yields the same sequence in each run, so a failure can be repeated.
    std::mt19937 random(6);
    FixedClock clock(QDateTime(kToday, kNow));
    for (const char* text : texts) {
        for (int round = 0; round < 10; ++round) {
            QString scrambled;
            for (QChar c : QString(text)) {
                scrambled += random() % 2 ? c.toLower() : c;
                // A blank is followed by up to two more each time, another character only about
                // once in six. That can split words and numbers as well as widen gaps.
                if (c == ' ' || random() % 6 == 0) {
                    scrambled += QString(int(random() % 3), ' ');
                }
            }
            COleDateTimeEx value;
            // Scrambling may turn a phrase into a different valid one, so a successful parse is
            // accepted without looking at its date. Only a refusal has a state to check.
            if (!value.parse(scrambled)) {
                EXPECT_EQ(value.status(), COleDateTimeEx::Status::Invalid);
            }
        }
    }
}

} // namespace
} // namespace tarn
