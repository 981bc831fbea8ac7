#pragma once

// Wall-clock date-times of the date parser, held as QDateTime in UTC so that
// day and hour arithmetic never meets a daylight-saving gap. A time of day
// alone sits on 30 December 1899, day 0 of the automation dates.

#include <QDateTime>

namespace tarn::phrases {

inline const QDate kNullDate{1899, 12, 30};

// Invalid when the date or the time is.
inline QDateTime wallClock(const QDate& date, const QTime& time) {
    if (!date.isValid() || !time.isValid()) {
        return {};
    }
    return QDateTime(date, time, Qt::UTC);
}

} // namespace tarn::phrases
