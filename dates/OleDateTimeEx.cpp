/*
 * Converts between calendar values and a double counting days from 30 December 1899, with the time
 * of day as its fraction. setDateTime encodes and checks the range, and parsing, day arithmetic
 * and ordinal days all store their result through it. fromOleDate stores a raw double instead and
 * tests it by decoding. For days before the epoch the fraction is subtracted, so raw doubles do
 * not sort by time and comparisons use chronological.
 */
#include "dates/OleDateTimeEx.h"

#include "dates/Clock.h"
#include "dates/DatePhrases.h"

#include <cmath>

namespace tarn {

namespace {

constexpr qint64 kSecondsPerDay = 24 * 60 * 60;
// The range an automation date can hold: 1 January 100 to 31 December 9999.
const QDate kFirstDate{100, 1, 1};
const QDate kLastDate{9999, 12, 31};

} // namespace

COleDateTimeEx::COleDateTimeEx() {
    const QDateTime now = clockNow();
    setDateTime(now.date(), now.time());
}

COleDateTimeEx::COleDateTimeEx(const QDate& date, const QTime& time) {
    setDateTime(date, time);
}

COleDateTimeEx COleDateTimeEx::fromOleDate(double value, Status status) {
    COleDateTimeEx result(phrases::kNullDate);
    result.value_ = value;
    result.status_ = status;
    // The number is kept even if it cannot be decoded. Only a Valid status is checked; Invalid and
    // Null stay as the caller gave them.
    if (status == Status::Valid && !result.date().isValid()) {
        result.status_ = Status::Invalid;
    }
    return result;
}

COleDateTimeEx COleDateTimeEx::invalid() {
    COleDateTimeEx result(phrases::kNullDate);
    result.status_ = Status::Invalid;
    return result;
}

QDate COleDateTimeEx::date() const {
    if (status_ != Status::Valid || !std::isfinite(value_)) {
        return {};
    }
    const double whole = std::trunc(value_);
    // A stored value may be any double; one beyond the range is checked here,
    // because converting it to an integer would be undefined.
    static const double firstDay = double(phrases::kNullDate.daysTo(kFirstDate));
    static const double lastDay = double(phrases::kNullDate.daysTo(kLastDate));
    if (whole < firstDay || whole > lastDay) {
        return {};
    }
    const qint64 seconds = std::llround(std::fabs(value_ - whole) * kSecondsPerDay);
    QDate date = phrases::kNullDate.addDays(static_cast<qint64>(whole));
    // A fraction that rounds up to a full day carries over: 1.999999 gives 86399.91 seconds,
    // rounded to 86400, so the date is day 2. time() wraps the same 86400 to 00:00 with its
    // modulo, and the two must stay in step.
    if (seconds >= kSecondsPerDay) {
        date = date.addDays(1);
    }
    // Checked again because the carry can step past 31 December 9999.
    if (date < kFirstDate || date > kLastDate) {
        return {};
    }
    return date;
}

QTime COleDateTimeEx::time() const {
    if (!date().isValid()) {
        return {};
    }
    const double whole = std::trunc(value_);
    const qint64 seconds = std::llround(std::fabs(value_ - whole) * kSecondsPerDay);
    return QTime(0, 0).addSecs(static_cast<int>(seconds % kSecondsPerDay));
}

QDateTime COleDateTimeEx::toDateTime() const {
    if (!isValid()) {
        return {};
    }
    return QDateTime(date(), time());
}

bool COleDateTimeEx::setDateTime(const QDate& date, const QTime& time) {
    if (!date.isValid() || !time.isValid() || date < kFirstDate || date > kLastDate) {
        // The stored number is left as it was; only the status tells that the call failed.
        status_ = Status::Invalid;
        return false;
    }
    const qint64 days = phrases::kNullDate.daysTo(date);
    // The integer division drops milliseconds, so whole seconds are stored.
    const double fraction = (time.msecsSinceStartOfDay() / 1000) / double(kSecondsPerDay);
    // 06:00 on 29 December 1899 is day -1 with fraction 0.25 and is stored as -1.25; date() and
    // time() split it back into -1 and 0.25.
    value_ = days >= 0 ? double(days) + fraction : double(days) - fraction;
    status_ = Status::Valid;
    return true;
}

bool COleDateTimeEx::assign(const QDateTime& naive) {
    if (!naive.isValid()) {
        status_ = Status::Invalid;
        return false;
    }
    return setDateTime(naive.date(), naive.time());
}

double COleDateTimeEx::chronological() const {
    if (value_ >= 0 || !std::isfinite(value_)) {
        return value_;
    }
    const double whole = std::trunc(value_);
    // -1.25 (06:00) becomes -0.75 and -1.75 (18:00) becomes -0.25, so the earlier time sorts
    // first.
    return whole + std::fabs(value_ - whole);
}

void COleDateTimeEx::addDays(int days) {
    if (isValid()) {
        // Goes through the calendar because adding to the double fails across day 0: -1.25 plus 2
        // would be 0.75, which is 18:00 instead of 06:00.
        setDateTime(date().addDays(days), time());
    }
}

void COleDateTimeEx::setHourMode(int mode) {
    // A mode outside the known range is ignored and the old one stays; setEveningThreshold treats
    // its hour likewise.
    if (mode >= kHourModeBefore7IsAfternoon && mode <= kHourModeAsTyped) {
        hour_mode_ = mode;
    }
}

void COleDateTimeEx::setEveningThreshold(int hour) {
    if (hour >= 1 && hour <= 11) {
        evening_threshold_ = hour;
    }
}

bool COleDateTimeEx::parse(const QString& text, int flags, const QLocale& locale) {
    const QDateTime now = clockNow();
    const phrases::Context context{phrases::wallClock(now.date(), now.time()), hour_mode_,
                                   evening_threshold_, locale};
    // The clock is read once for the whole text, so all parts of a phrase refer to the same
    // moment.
    return assign(phrases::parse(text, flags, context));
}

bool COleDateTimeEx::parse(std::string_view utf8, int flags, const QLocale& locale) {
    return parse(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())), flags,
                 locale);
}

bool COleDateTimeEx::parseWithLocale(const QString& text, int flags, const QLocale& locale) {
    return assign(phrases::parseWithLocale(text, flags, locale));
}

bool COleDateTimeEx::setOrdinalDay(int month, int year, int ordinal, int kind) {
    return setDateTime(ordinalDayOfMonth(month, year, ordinal, kind), QTime(0, 0));
}

void COleDateTimeEx::easter(int year, int& month, int& day) {
    const QDate date = easterSunday(year);
    month = date.month();
    day = date.day();
}

QString formatTimeText(const QTime& time, const QLocale& locale) {
    return locale.toString(time, phrases::timeTextFormat(locale));
}

QString formatDateText(const QDate& date, const QLocale& locale) {
    return locale.toString(date, phrases::dayTextFormat());
}

} // namespace tarn
