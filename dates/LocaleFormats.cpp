/*
 * Turns typed text into a date, a time or both by trying a list of Qt format strings in turn and
 * taking the first one that fits. The lists start with the locale's own formats and go on to fixed
 * ones, so their order decides how ambiguous text is read. Matches are rebuilt as wall-clock
 * values, with a date alone at midnight and a time alone on day 0. Text that fits nothing gives an
 * invalid QDateTime.
 */
#include "dates/LocaleFormats.h"

#include "dates/WallClock.h"

#include <QRegularExpression>
#include <QStringList>

namespace tarn::phrases {

namespace {

// Two-digit years read 1930 to 2029.
constexpr int kTwoDigitYearPivot = 1930;

QDateTime atMidnight(const QDate& date) {
    return wallClock(date, QTime(0, 0));
}

QString withoutZone(QString format) {
    // "HH:mm:ss t" becomes "HH:mm:ss"; a zone is cut only at the very end of the format.
    format.remove(QRegularExpression(" ?t$"));
    return format;
}

QStringList dateFormats(const QLocale& locale) {
    const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
    QStringList formats{shortFormat};
    // Both year widths in the locale's order, whichever the locale writes:
    // en_GB writes "dd/MM/yyyy" and its users still type "01/02/06".
    if (shortFormat.contains("yyyy")) {
        formats << QString(shortFormat).replace("yyyy", "yy");
    } else if (shortFormat.contains("yy")) {
        formats << QString(shortFormat).replace("yy", "yyyy");
    }
    formats << locale.dateFormat(QLocale::LongFormat) << dayTextFormat() << "yyyy-MM-dd";
    // The first of two equal formats stays, so the locale's short format keeps its priority.
    formats.removeDuplicates();
    return formats;
}

QStringList timeFormats(const QLocale& locale) {
    // Besides the locale's own: the 24-hour forms, and the day-half forms the
    // markers ("8 p.m." becomes "8 PM") are rewritten for.
    QStringList formats{locale.timeFormat(QLocale::ShortFormat),
                        timeTextFormat(locale),
                        "H:mm:ss",
                        "H:mm",
                        "h:mm:ss AP",
                        "h:mm AP",
                        "h AP"};
    formats.removeDuplicates();
    return formats;
}

// Qt reads "yy" as 1900 to 1999; the system's window is 1930 to 2029.
QDate fixTwoDigitYear(const QDate& date, const QString& format) {
    // "yyyy" is tested too because it also contains "yy". With "dd/MM/yy", "01/02/06" is read as
    // 1906 and becomes 2006, while "01/02/45" stays in 1945.
    if (date.isValid() && !format.contains("yyyy") && format.contains("yy") &&
        date.year() < kTwoDigitYearPivot) {
        return date.addYears(100);
    }
    return date;
}

QDateTime localeTime(const QString& text, const QLocale& locale) {
    for (const QString& format : timeFormats(locale)) {
        const QTime time = locale.toTime(text, format);
        if (time.isValid()) {
            return wallClock(kNullDate, time);
        }
    }
    return QDateTime();
}

QDateTime localeDateTime(const QString& text, const QLocale& locale) {
    for (const QString& dateFormat : dateFormats(locale)) {
        for (const QString& timeFormat : timeFormats(locale)) {
            const QString format = dateFormat + ' ' + timeFormat;
            const QDateTime value = locale.toDateTime(text, format);
            if (value.isValid()) {
                // Only the date and time parts of Qt's local-time result are kept; wallClock puts
                // them into UTC.
                return wallClock(fixTwoDigitYear(value.date(), format), value.time());
            }
        }
    }
    return QDateTime();
}

} // namespace

QDateTime localeDate(const QString& text, const QLocale& locale) {
    for (const QString& format : dateFormats(locale)) {
        const QDate date = fixTwoDigitYear(locale.toDate(text, format), format);
        if (date.isValid()) {
            return atMidnight(date);
        }
    }
    return QDateTime();
}

QString dayTextFormat() {
    return QStringLiteral("dd MMM yyyy");
}

QString timeTextFormat(const QLocale& locale) {
    return withoutZone(locale.timeFormat(QLocale::LongFormat));
}

QDateTime parseWithLocale(const QString& text, int flags, const QLocale& locale) {
    switch (flags) {
    case 0: {
        // The combined form goes first, then a date alone, then a time alone; each is tried only
        // when the one before gave nothing.
        QDateTime value = localeDateTime(text, locale);
        if (!value.isValid()) {
            value = localeDate(text, locale);
        }
        return value.isValid() ? value : localeTime(text, locale);
    }
    case 1:
        return localeTime(text, locale);
    case 2: {
        const QDateTime value = localeDate(text, locale);
        // Day 0 is what a time without a date carries, so it does not count as a date here.
        return value.isValid() && value.date() != kNullDate ? value : QDateTime();
    }
    default:
        return QDateTime();
    }
}

} // namespace tarn::phrases
