#pragma once

// The parser behind COleDateTimeEx::parse. Values are wall-clock date-times
// held as QDateTime in UTC so that day and hour arithmetic never meets a
// daylight-saving gap; a time of day alone sits on 30 December 1899. An
// invalid result means the text could not be read.

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace tarn::phrases {

inline const QDate kNullDate{1899, 12, 30};

struct Context {
    QDateTime now; // wall clock, in UTC as above
    int hourMode = 0;
    int eveningThreshold = 7;
    QLocale locale;
};

QDateTime wallClock(const QDate& date, const QTime& time);

// Day-half markers, the locale's formats, then the English phrases.
QDateTime parse(const QString& text, int flags, const Context& context);
// The locale's formats alone.
QDateTime parseWithLocale(const QString& text, int flags, const QLocale& locale);

// The date formats parseWithLocale tries, the program's own day text first.
QString dayTextFormat();
QString timeTextFormat(const QLocale& locale);

} // namespace tarn::phrases
