#pragma once

// Reading dates and times in the locale's own short and long formats, and
// the texts the program itself writes for a day and a time of day, which
// those readings accept back.

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace tarn::phrases {

// Flags as for parse: 0 date and time (or either alone), 1 time only, 2 date
// only (not day 0). An invalid result when nothing fits.
QDateTime parseWithLocale(const QString& text, int flags, const QLocale& locale);
// A date alone, at 00:00; day 0 is a valid result here.
QDateTime localeDate(const QString& text, const QLocale& locale);

// The day as "%d %b %Y" writes it, with the locale's month abbreviations.
QString dayTextFormat();
// The locale's long time format without its time zone.
QString timeTextFormat(const QLocale& locale);

} // namespace tarn::phrases
