/*
 * Checks calendar rules against known dates, then the conversion between dates and OLE automation
 * day counts. The free functions work on QDate and return an invalid one when the asked day does
 * not exist, while COleDateTimeEx carries the same outcome as its own validity. Easter and the
 * ordinal days are run through both, so the two interfaces cannot drift apart unnoticed.
 */
#include "dates/Calendar.h"

#include "dates/OleDateTimeEx.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// Easter is 22 March plus d plus e days. For 2049 that is 22 + 28 + 6 = 56, or 25 April, which the
// exception moves a week back to the 18th. 2038 also reaches 25 April, but with d = 29 and e = 5,
// and keeps it. 2285 gives the earliest possible date.
TEST(Calendar, EasterFollowsTheGregorianComputus) {
    const struct {
        int year;
        QDate easter;
    } cases[] = {
        {2006, {2006, 4, 16}}, {2008, {2008, 3, 23}}, {1981, {1981, 4, 19}},
        {2049, {2049, 4, 18}}, // d = 28, e = 6: the 25 April exception
        {2076, {2076, 4, 19}}, // d = 29, e = 6: the 26 April exception
        {1954, {1954, 4, 18}}, {2285, {2285, 3, 22}}, {2038, {2038, 4, 25}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(easterSunday(c.year), c.easter) << c.year;
        // Starting from zero makes the QDate below invalid if easter() leaves an output unwritten.
        int month = 0;
        int day = 0;
        COleDateTimeEx::easter(c.year, month, day);
        EXPECT_EQ(QDate(c.year, month, day), c.easter) << c.year;
    }
}

TEST(Calendar, MonthLengthsAndLeapYears) {
    EXPECT_EQ(daysInMonth(2, 2000), 29) << "divisible by 400";
    EXPECT_EQ(daysInMonth(2, 1900), 28) << "divisible by 100 only";
    EXPECT_EQ(daysInMonth(2, 2008), 29);
    EXPECT_EQ(daysInMonth(2, 2006), 28);
    EXPECT_EQ(daysInMonth(4, 2006), 30);
    EXPECT_EQ(daysInMonth(12, 2006), 31);
    // A month outside 1 to 12 has length 0, so callers can test for it.
    EXPECT_EQ(daysInMonth(0, 2006), 0);
    EXPECT_EQ(daysInMonth(13, 2006), 0);
}

// weekdayOf runs from 1 for Sunday to 7 for Saturday, unlike QDate::dayOfWeek, which starts at
// Monday. The kind for a single weekday is that number plus two: Sunday is 3 and Wednesday,
// weekday 4, is 6.
TEST(Calendar, DayKindsNumberSundayFirst) {
    const QDate sunday(2006, 3, 5);
    const QDate wednesday(2006, 3, 8);
    EXPECT_EQ(weekdayOf(sunday), 1);
    EXPECT_EQ(weekdayOf(QDate(2006, 3, 11)), 7);
    EXPECT_TRUE(matchesDayKind(sunday, kDayKindWeekendDay));
    EXPECT_FALSE(matchesDayKind(sunday, kDayKindWeekday));
    EXPECT_TRUE(matchesDayKind(wednesday, kDayKindWeekday));
    EXPECT_TRUE(matchesDayKind(sunday, 3));
    EXPECT_TRUE(matchesDayKind(wednesday, 6));
    EXPECT_FALSE(matchesDayKind(wednesday, 5));
    EXPECT_FALSE(matchesDayKind(wednesday, 10)) << "unknown kinds match nothing";
    EXPECT_FALSE(matchesDayKind(wednesday, -1));
}

// Ordinals count from zero here, so 3 with kind 7 is the fourth Thursday. 1 April 2006 is a
// Saturday, which makes the first two weekend days the 1st and 2nd. Ordinal 5 is refused even for
// any day, although April has a sixth.
TEST(Calendar, OrdinalDaysOfAMonth) {
    const struct {
        int month, year, ordinal, kind;
        QDate expected;
    } cases[] = {
        {4, 2006, kOrdinalLast, kDayKindWeekday, {2006, 4, 28}}, // Sunday 30th is no weekday
        {4, 2006, 0, kDayKindWeekendDay, {2006, 4, 1}},
        {4, 2006, 1, kDayKindWeekendDay, {2006, 4, 2}},
        {11, 2006, 3, 7, {2006, 11, 23}}, // fourth Thursday
        {4, 2006, kOrdinalLast, kDayKindAny, {2006, 4, 30}},
        {2, 2008, kOrdinalLast, kDayKindAny, {2008, 2, 29}},
        {4, 2006, 5, kDayKindAny, {}},
        {4, 2006, 0, 10, {}},
        {13, 2006, 0, kDayKindAny, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.month << "/" << c.year << " #" << c.ordinal << " kind " << c.kind);
        EXPECT_EQ(ordinalDayOfMonth(c.month, c.year, c.ordinal, c.kind), c.expected);
        COleDateTimeEx value;
        // The return value and the object's validity must both tell whether the day exists.
        EXPECT_EQ(value.setOrdinalDay(c.month, c.year, c.ordinal, c.kind), c.expected.isValid());
        EXPECT_EQ(value.isValid(), c.expected.isValid());
    }
    // This function counts from one and takes the plain weekday number: 2 is Monday and 4 means
    // the fourth, after the 3rd, 10th and 17th.
    EXPECT_EQ(nthWeekdayOfMonth(4, 2006, 2, 4), QDate(2006, 4, 24));
    EXPECT_FALSE(nthWeekdayOfMonth(4, 2006, 2, 5).isValid()) << "April 2006 has four Mondays";
}

// A step lands on the same day of the target month, or on its last day if it is shorter, and
// carries into the neighbouring year.
TEST(Calendar, MonthSteps) {
    EXPECT_EQ(monthsForward(QDate(2006, 1, 31), 1), QDate(2006, 2, 28));
    EXPECT_EQ(monthsForward(QDate(2008, 1, 31), 1), QDate(2008, 2, 29));
    EXPECT_EQ(monthsForward(QDate(2006, 1, 31), 2), QDate(2006, 3, 31))
        << "the day is kept from the start, not from a shorter month on the way";
    EXPECT_EQ(monthsForward(QDate(2006, 12, 15), 1), QDate(2007, 1, 15));
    EXPECT_EQ(monthsBack(QDate(2006, 3, 31), 1), QDate(2006, 2, 28))
        << "the target month's last day, not one more month back";
    EXPECT_EQ(monthsBack(QDate(2024, 2, 29), 12), QDate(2023, 2, 28));
    EXPECT_EQ(monthsBack(QDate(2006, 3, 31), 2), QDate(2006, 1, 31));
    EXPECT_EQ(monthsBack(QDate(2006, 1, 15), 1), QDate(2005, 12, 15));
    EXPECT_EQ(monthsBack(QDate(2006, 3, 15), 12), QDate(2005, 3, 15));
}

// The whole part counts days from 30 December 1899 and the size of the fraction is the time of
// day. So -1.25 is one day earlier, the 29th, at a quarter of a day, 06:00.
TEST(OleDateTime, AutomationDateValues) {
    const struct {
        double value;
        QDate date;
        QTime time;
    } cases[] = {
        {0.0, {1899, 12, 30}, {0, 0}},
        {38782.5, {2006, 3, 6}, {12, 0}},
        {38782.75, {2006, 3, 6}, {18, 0}},
        {-1.25, {1899, 12, 29}, {6, 0}}, // before 1899 the fraction still counts forward
        {2.0 + 1.0 / 86400, {1900, 1, 1}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const COleDateTimeEx read = COleDateTimeEx::fromOleDate(c.value);
        EXPECT_EQ(read.date(), c.date);
        EXPECT_EQ(read.time(), c.time);
        const COleDateTimeEx made(c.date, c.time);
        // One second is 1/86400 of a day, which has no exact binary form, so the comparison allows
        // rounding in the last places.
        EXPECT_DOUBLE_EQ(made.oleDate(), c.value);
    }
    // Comparison must follow the moment, not the raw number: below zero the smaller value can be
    // the later time on the same day.
    EXPECT_LT(COleDateTimeEx::fromOleDate(-1.25), COleDateTimeEx::fromOleDate(-1.75))
        << "18:00 on 29 December 1899 is later than 06:00";
    EXPECT_LT(COleDateTimeEx::fromOleDate(-1.25), COleDateTimeEx::fromOleDate(0.0));
    EXPECT_FALSE(COleDateTimeEx(QDate(10000, 1, 1)).isValid());
    EXPECT_FALSE(COleDateTimeEx::fromOleDate(1e12).isValid());
    // NaN compares false with any bound, so a range check has to be written in a way that still
    // rejects it.
    EXPECT_FALSE(COleDateTimeEx::fromOleDate(std::numeric_limits<double>::quiet_NaN()).isValid());
    EXPECT_FALSE(COleDateTimeEx::fromOleDate(std::numeric_limits<double>::infinity()).isValid());
    EXPECT_FALSE(COleDateTimeEx(QDate(2006, 2, 29)).isValid());
}

TEST(OleDateTime, StoredValuesOutsideTheRangeAreInvalid) {
    // Without the range check, a day count beyond 64 bits was converted to an
    // integer, which is undefined behaviour (the sanitizer build stops on it).
    const struct {
        // Both end days are included, the last one with its fraction: 2958465.5 is noon on 31
        // December 9999. One whole day further on either side is out.
        double value;
        QDate date;
    } cases[] = {
        {-657434.0, QDate(100, 1, 1)},
        {2958465.5, QDate(9999, 12, 31)},
        {-657435.0, QDate()},
        {2958466.0, QDate()},
        {1e300, QDate()},
        {-1e300, QDate()},
        {std::numeric_limits<double>::max(), QDate()},
        {std::numeric_limits<double>::lowest(), QDate()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const COleDateTimeEx read = COleDateTimeEx::fromOleDate(c.value);
        EXPECT_EQ(read.isValid(), c.date.isValid());
        EXPECT_EQ(read.date(), c.date);
    }
}

// A refused value leaves the earlier one in place; it is neither clamped nor reset to the default.
TEST(OleDateTime, HourModeAndThresholdIgnoreOutOfRangeValues) {
    COleDateTimeEx value;
    value.setHourMode(2);
    value.setHourMode(4);
    value.setEveningThreshold(9);
    value.setEveningThreshold(12);
    value.setEveningThreshold(0);
    EXPECT_EQ(value.hourMode(), 2);
    EXPECT_EQ(value.eveningThreshold(), 9);
    const COleDateTimeEx copy = value;
    EXPECT_EQ(copy.hourMode(), 2) << "a copy carries the parse settings";
    EXPECT_EQ(copy.eveningThreshold(), 9);
}

} // namespace
} // namespace tarn
