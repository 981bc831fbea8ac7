#pragma once

// A date-time as an automation date: days since 30 December 1899 as a double,
// the time of day as the fraction, with a status. Values read from text go
// through the locale's date and time formats first and then through a parser
// of English phrases ("next friday", "3 days from christmas", "ten till five").
// A value with no date part (a time of day alone) sits on 30 December 1899.

#include "dates/Calendar.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <string_view>

namespace tarn {

class COleDateTimeEx {
public:
    enum class Status : std::uint32_t { Valid = 0, Invalid = 1, Null = 2 };

    // What parse reads.
    static constexpr int kParseDateAndTime = 0;
    static constexpr int kParseTimeOnly = 1;
    static constexpr int kParseDateOnly = 2;

    // Hour modes: how a bare hour number ("5", "530", "0530") is read.
    static constexpr int kHourModeBefore7IsAfternoon = 0;
    static constexpr int kHourModeAfterCurrentHour = 1;
    static constexpr int kHourModeEveningThreshold = 2;
    static constexpr int kHourModeAsTyped = 3;

    // Now, from the clock (dates/Clock.h).
    COleDateTimeEx();
    // An invalid date or time gives an invalid value.
    COleDateTimeEx(const QDate& date, const QTime& time = QTime(0, 0));
    static COleDateTimeEx fromOleDate(double value, Status status = Status::Valid);
    static COleDateTimeEx invalid();

    double oleDate() const { return value_; }
    Status status() const { return status_; }
    bool isValid() const { return status_ == Status::Valid; }
    void setStatus(Status status) { status_ = status; }

    // Invalid QDate/QTime when the value is not valid.
    QDate date() const;
    QTime time() const;
    // Local time.
    QDateTime toDateTime() const;
    // Out of the range 1 January 100 to 31 December 9999, or an invalid date
    // or time, makes the value invalid; returns whether it is valid.
    bool setDateTime(const QDate& date, const QTime& time);

    int year() const { return date().year(); }
    int month() const { return date().month(); }
    int day() const { return date().day(); }
    int hour() const { return time().hour(); }
    int minute() const { return time().minute(); }
    int second() const { return time().second(); }
    // 1 = Sunday to 7 = Saturday; 0 when invalid.
    int dayOfWeek() const { return weekdayOf(date()); }

    void addDays(int days);

    int hourMode() const { return hour_mode_; }
    void setHourMode(int mode);
    int eveningThreshold() const { return evening_threshold_; }
    void setEveningThreshold(int hour);

    // Reads the text; on failure the status becomes invalid and the result is
    // false. The flags are kParse*; callers pass the user's default locale.
    bool parse(const QString& text, int flags = kParseDateAndTime,
               const QLocale& locale = QLocale());
    bool parse(std::string_view utf8, int flags = kParseDateAndTime,
               const QLocale& locale = QLocale());
    // Only the locale's own date and time formats, no phrases.
    bool parseWithLocale(const QString& text, int flags = kParseDateAndTime,
                         const QLocale& locale = QLocale());

    // Day kinds: 0 any day, 1 Monday to Friday, 2 Saturday or Sunday, 3 to 9
    // Sunday to Saturday; any other kind is false.
    bool isDayKind(int kind) const { return matchesDayKind(date(), kind); }
    bool isSunday() const { return dayOfWeek() == 1; }
    bool isMonday() const { return dayOfWeek() == 2; }
    bool isTuesday() const { return dayOfWeek() == 3; }
    bool isWednesday() const { return dayOfWeek() == 4; }
    bool isThursday() const { return dayOfWeek() == 5; }
    bool isFriday() const { return dayOfWeek() == 6; }
    bool isSaturday() const { return dayOfWeek() == 7; }
    bool isMonth(int month) const { return isValid() && date().month() == month; }

    // Makes the value the ordinal day (0 to 3 first to fourth, 4 last) of the
    // kind in the month, at 00:00; false and invalid when there is none.
    bool setOrdinalDay(int month, int year, int ordinal, int kind);

    static int daysInMonth(int month, int year) { return tarn::daysInMonth(month, year); }
    static bool isLeapYear(int year) { return tarn::isLeapYear(year); }
    // Month and day of Easter Sunday.
    static void easter(int year, int& month, int& day);

    // Equal value and equal status.
    friend bool operator==(const COleDateTimeEx& a, const COleDateTimeEx& b) {
        return a.status_ == b.status_ && a.value_ == b.value_;
    }
    // Chronological order of the values, whatever their status.
    friend bool operator<(const COleDateTimeEx& a, const COleDateTimeEx& b) {
        return a.chronological() < b.chronological();
    }
    friend bool operator>(const COleDateTimeEx& a, const COleDateTimeEx& b) { return b < a; }
    friend bool operator<=(const COleDateTimeEx& a, const COleDateTimeEx& b) { return !(b < a); }
    friend bool operator>=(const COleDateTimeEx& a, const COleDateTimeEx& b) { return !(a < b); }

private:
    bool assign(const QDateTime& naive);
    // Before 1899 the fraction counts forward from the day's start while the
    // whole part is negative; this undoes that for ordering.
    double chronological() const;

    double value_ = 0.0;
    Status status_ = Status::Valid;
    int hour_mode_ = kHourModeBefore7IsAfternoon;
    int evening_threshold_ = 7;
};

// The texts the recurrence patterns keep for a time of day and for a day, in
// forms that parse reads back under the same locale.
QString formatTimeText(const QTime& time, const QLocale& locale = QLocale());
QString formatDateText(const QDate& date, const QLocale& locale = QLocale());

} // namespace tarn
