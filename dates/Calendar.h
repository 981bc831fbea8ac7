#pragma once

// Calendar helpers of the date parser and the recurrence engine. Weekdays are
// numbered 1 = Sunday to 7 = Saturday; months 1 to 12.

#include <QDate>

namespace tarn {

// Day kinds of the recurrence patterns: 0 any day, 1 Monday to Friday,
// 2 Saturday or Sunday, 3 to 9 Sunday to Saturday.
inline constexpr int kDayKindAny = 0;
inline constexpr int kDayKindWeekday = 1;
inline constexpr int kDayKindWeekendDay = 2;
inline constexpr int kDayKindSunday = 3;
inline constexpr int kDayKindSaturday = 9;

// Ordinals: 0 first to 3 fourth, 4 last.
inline constexpr int kOrdinalLast = 4;

// 1 = Sunday to 7 = Saturday; 0 for an invalid date.
int weekdayOf(const QDate& date);

bool isLeapYear(int year);
// 0 for a month outside 1 to 12.
int daysInMonth(int month, int year);

// Easter Sunday of the Gregorian calendar (Gauss's computus with its century
// terms and its two April exceptions).
QDate easterSunday(int year);

// Any other kind is no match.
bool matchesDayKind(const QDate& date, int kind);

// The ordinal day of a kind in a month: ordinals 0 to 3 count matching days
// forward from the 1st, ordinal 4 takes the last matching day. An invalid
// date when the month, ordinal or kind is out of range.
QDate ordinalDayOfMonth(int month, int year, int ordinal, int kind);

// The n-th (from 1) given weekday of a month, counting from the 1st; an
// invalid date when the month has fewer.
QDate nthWeekdayOfMonth(int month, int year, int weekday, int n);

// Month steps, either way: the same day N months away, or that month's last
// day when the month is shorter (31 March less one month is 28 or 29
// February, never 31 January).
QDate monthsForward(const QDate& date, int months);
QDate monthsBack(const QDate& date, int months);

} // namespace tarn
