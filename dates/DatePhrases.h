#pragma once

// The parser behind COleDateTimeEx::parse: the day-half markers, the locale's
// formats, then English phrases. Values are wall-clock date-times (see
// WallClock.h); an invalid result means the text could not be read.

#include "dates/LocaleFormats.h"
#include "dates/WallClock.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace tarn::phrases {

struct Context {
    QDateTime now; // wall clock
    int hourMode = 0;
    int eveningThreshold = 7;
    QLocale locale;
    int depth = 0; // how deep inside composite phrases the text being read is
};

// Longer texts are no date phrase and fail at once; composite phrases nest
// at most kMaxPhraseDepth deep. Both bound the work a text can cause.
inline constexpr int kMaxPhraseLength = 256;
inline constexpr int kMaxPhraseDepth = 8;

// Flags: 0 date and time, 1 time only, 2 date only.
QDateTime parse(const QString& text, int flags, const Context& context);

} // namespace tarn::phrases
