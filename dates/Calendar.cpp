/*
 * Answers calendar questions: weekdays, month lengths, Easter, the n-th matching day of a month,
 * and steps by whole months. The searches walk a month day by day, with daysInMonth as the bound
 * and weekdayOf as the test. Bad input gives 0, false or an invalid QDate, which callers must
 * check for.
 */
#include "dates/Calendar.h"

#include <algorithm>

namespace tarn {

// Sunday gives 7 % 7 + 1 = 1 and Saturday 6 % 7 + 1 = 7.
int weekdayOf(const QDate& date) {
    if (!date.isValid()) {
        return 0;
    }
    // Qt counts Monday 1 to Sunday 7.
    return date.dayOfWeek() % 7 + 1;
}

// 1900 is no leap year, but 2000 is.
bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int month, int year) {
    switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        return isLeapYear(year) ? 29 : 28;
    default:
        return month >= 1 && month <= 12 ? 31 : 0;
    }
}

// d counts the days from 21 March to the full moon, and e leads on to the Sunday after it. For
// 2024, d is 4 and e is 5, which gives 31 March.
QDate easterSunday(int year) {
    const int a = year % 19;
    const int b = year % 4;
    const int c = year % 7;
    const int k = year / 100;
    const int p = (13 + 8 * k) / 25;
    const int q = k / 4;
    const int m = (15 - p + k - q) % 30;
    const int n = (4 + k - q) % 7;
    const int d = (19 * a + m) % 30;
    const int e = (2 * b + 4 * c + 6 * d + n) % 7;
    if (22 + d + e <= 31) {
        return QDate(year, 3, 22 + d + e);
    }
    // The March day less 31: for 2025, d is 23 and e is 6, so 20 April.
    int day = d + e - 9;
    if (d == 29 && e == 6) {
        day = 19; // not 26 April
    } else if (d == 28 && e == 6 && (11 * m + 11) % 30 < 19) {
        day = 18; // not 25 April
    }
    return QDate(year, 4, day);
}

bool matchesDayKind(const QDate& date, int kind) {
    const int weekday = weekdayOf(date);
    if (weekday == 0) {
        return false;
    }
    switch (kind) {
    case kDayKindAny:
        return true;
    case kDayKindWeekday:
        return weekday >= 2 && weekday <= 6;
    case kDayKindWeekendDay:
        return weekday == 1 || weekday == 7;
    default:
        return kind >= kDayKindSunday && kind <= kDayKindSaturday &&
               weekday == kind - kDayKindSunday + 1;
    }
}

QDate ordinalDayOfMonth(int month, int year, int ordinal, int kind) {
    const int days = daysInMonth(month, year);
    if (days == 0 || ordinal < 0 || ordinal > kOrdinalLast || kind < kDayKindAny ||
        kind > kDayKindSaturday) {
        return {};
    }
    if (ordinal == kOrdinalLast) {
        for (int day = days; day >= 1; --day) {
            const QDate date(year, month, day);
            if (matchesDayKind(date, kind)) {
                return date;
            }
        }
        return {};
    }
    int seen = 0;
    for (int day = 1; day <= days; ++day) {
        const QDate date(year, month, day);
        // seen rises only on a matching day and is compared before it rises, so ordinal 0 returns
        // the first match.
        if (matchesDayKind(date, kind) && seen++ == ordinal) {
            return date;
        }
    }
    // QDate has no year 0, so a search in that year finds no valid day and ends here.
    return {};
}

QDate nthWeekdayOfMonth(int month, int year, int weekday, int n) {
    const int days = daysInMonth(month, year);
    int seen = 0;
    for (int day = 1; day <= days && n > 0; ++day) {
        const QDate date(year, month, day);
        // Here seen rises before the comparison, so n counts from 1.
        if (weekdayOf(date) == weekday && ++seen == n) {
            return date;
        }
    }
    return {};
}

QDate monthsForward(const QDate& date, int months) {
    if (!date.isValid() || months < 0) {
        return {};
    }
    // Counts months from year 0, in long long so that the product cannot overflow. 31 January 2023
    // plus one month gives 24277: year 2023, remainder 1, so February, and the day is cut to 28.
    const long long index = static_cast<long long>(date.year()) * 12 + (date.month() - 1) + months;
    const int year = static_cast<int>(index / 12);
    const int month = static_cast<int>(index % 12) + 1;
    return QDate(year, month, std::min(date.day(), daysInMonth(month, year)));
}

QDate monthsBack(const QDate& date, int months) {
    if (!date.isValid() || months < 0) {
        return {};
    }
    const long long index = static_cast<long long>(date.year()) * 12 + (date.month() - 1) - months;
    // Floor division: months before year 0 still land on a real month.
    const long long yearIndex = index >= 0 ? index / 12 : (index - 11) / 12;
    const int year = static_cast<int>(yearIndex);
    // The remainder is 0 to 11 after floor division. 15 March 2024 less 5 months gives index
    // 24285, year 2023 and remainder 9: 15 October 2023.
    const int month = static_cast<int>(index - yearIndex * 12) + 1;
    return QDate(year, month, std::min(date.day(), daysInMonth(month, year)));
}

} // namespace tarn
