/*
 * Turns typed text into a wall-clock date-time by trying several readings in a fixed order. parse
 * lets the locale's formats go first, then normalises the text to upper case with abbreviations
 * expanded and hands it to the date phrases, the time phrases or both, as the flags ask. The date
 * forms answer with a Match, so the first one that applies settles the date. Composite forms, such
 * as a count from a date, call parse again on the inner text one level deeper, and the depth limit
 * ends that recursion. The current moment comes from the Context alone, so nested readings agree
 * on it.
 */
#include "dates/DatePhrases.h"

#include "dates/Calendar.h"
#include "dates/Holidays.h"

#include <QRegularExpression>
#include <QStringList>
#include <array>
#include <map>
#include <optional>

namespace tarn::phrases {

namespace {

// A matched phrase: nullopt when the form does not apply, an invalid
// QDateTime when it applies but gives no date (the whole parse then fails).
using Match = std::optional<QDateTime>;

// Default-constructed, so isValid() is false. Inside a Match it still counts as a value, which
// stops the search through the remaining date forms.
const QDateTime kFailed;

// Counts in phrases are capped so that date arithmetic stays in range; a
// larger count fails like any date beyond the year 9999.
constexpr int kMaxCountDigits = 6;
// Steps back are taken one month at a time; more than this leaves the
// years an automation date can hold anyway.
constexpr int kMaxMonthSteps = 12 * 10000;
// Counting weekdays back or forward ("3 SUNDAYS AGO") gives up after this.
constexpr int kWeekdayCountSpan = 200;

// The position is the weekday number less one. weekdayNumber and the abbreviations N1 to N7 and L1
// to L7 all rely on Sunday coming first.
const std::array<QString, 7> kWeekdayNames{"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                                           "THURSDAY", "FRIDAY", "SATURDAY"};
const std::array<QString, 12> kMonthNames{"JANUARY",   "FEBRUARY", "MARCH",    "APRIL",
                                          "MAY",       "JUNE",     "JULY",     "AUGUST",
                                          "SEPTEMBER", "OCTOBER",  "NOVEMBER", "DECEMBER"};

// The phrase patterns are kept per thread (thread_local where they are used):
// QRegularExpression is documented as reentrant, not as shareable, and the UI
// and the scheduler thread both read dates.
QRegularExpression anchored(const QString& pattern) {
    // The inner group makes both anchors apply to the whole pattern even if it has a top-level
    // "|". It does not capture, so the group numbers used by the callers stay as written.
    return QRegularExpression("^(?:" + pattern + ")$");
}

// Has no parentheses of its own: a caller must put it inside a group, or the "|" would split the
// surrounding pattern.
QString weekdayAlternatives() {
    QStringList names;
    for (const QString& name : kWeekdayNames) {
        names << name;
    }
    return names.join('|');
}

// 1 = Sunday to 7 = Saturday, 0 when the word is no weekday name.
int weekdayNumber(const QString& word) {
    for (std::size_t i = 0; i < kWeekdayNames.size(); ++i) {
        if (word == kWeekdayNames[i]) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

// Full names and their first three letters.
int monthNumber(const QString& word) {
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
        // "SEP" and "SEPTEMBER" both give 9, while "SEPT" gives 0. Text must already be in upper
        // case.
        if (word == kMonthNames[i] || word == kMonthNames[i].left(3)) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

// Accepts only the ASCII digits 0 to 9, so a sign, a blank or an empty text gives false.
bool allDigits(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (QChar c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// At most six digits reach toInt(), so the value is 999999 or less, and twelve times that, for
// years counted in months, still fits an int.
std::optional<int> number(const QString& text) {
    if (!allDigits(text) || text.size() > kMaxCountDigits) {
        return std::nullopt;
    }
    return text.toInt();
}

// A count before a unit: digits, or "ONE", "A" or nothing for one.
std::optional<int> count(const QString& text) {
    // An optional group that took no part in the match is captured as an empty text, so "MONTHS
    // AGO" means one month ago.
    if (text.isEmpty() || text == "ONE" || text == "A") {
        return 1;
    }
    return number(text);
}

QDateTime atMidnight(const QDate& date) {
    return wallClock(date, QTime(0, 0));
}

// Keeps the time of day of value. The check matters on 29 February: "NEXT YEAR" then asks for a 29
// February that does not exist, and the phrase fails.
QDateTime withDate(const QDateTime& value, const QDate& date) {
    return date.isValid() ? wallClock(date, value.time()) : kFailed;
}

// Negative months go back. The result is at midnight, unlike day and week shifts, which keep the
// time of day. "999999 YEARS AGO" arrives here as 11999988 months and is refused before any
// stepping starts.
QDateTime stepMonths(const QDateTime& from, int months) {
    if (months > kMaxMonthSteps || months < -kMaxMonthSteps) {
        return kFailed;
    }
    const QDate date =
        months >= 0 ? monthsForward(from.date(), months) : monthsBack(from.date(), -months);
    return date.isValid() ? atMidnight(date) : kFailed;
}

// The holiday alone: a few fall in this year whatever today is, New Year's Day
// is always the coming one, the rest move to next year once passed.
QDateTime holidayAlone(Holiday holiday, const QDateTime& now) {
    const int year = now.date().year();
    switch (holiday) {
    case Holiday::Christmas:
    case Holiday::ChristmasEve:
    case Holiday::NewYearsEve:
    case Holiday::Halloween:
        return atMidnight(holidayIn(holiday, year));
    case Holiday::NewYearsDay:
        return atMidnight(holidayIn(holiday, year + 1));
    default:
        break;
    }
    // Good Friday and Ash Wednesday belong to the Easter chosen by this rule,
    // even when they themselves have passed.
    const Holiday decides = holiday == Holiday::GoodFriday || holiday == Holiday::AshWednesday
                                ? Holiday::Easter
                                : holiday;
    // On the day itself it has not passed: "july 4th" on 4 July is today.
    const bool passed = holidayIn(decides, year) < now.date();
    // With Easter on 31 March 2024, "GOOD FRIDAY" asked on 30 March 2024 still gives 29 March
    // 2024. Asked on 1 April it gives 18 April 2025, two days before the next Easter.
    return atMidnight(holidayIn(holiday, passed ? year + 1 : year));
}

// --- normalising ------------------------------------------------------------

const std::map<QString, QString>& abbreviations() {
    // Built once on first use and only read afterwards, so threads can share it. Keys are whole
    // upper-case words as normalise cuts them out.
    static const std::map<QString, QString> table = [] {
        std::map<QString, QString> m{
            {"T", "TODAY"},
            {"N", "NOW"},
            {"Y", "YESTERDAY"},
            {"TM", "TOMORROW"},
            {"NW", "NEXT WEEK"},
            {"NM", "NEXT MONTH"},
            {"LW", "LAST WEEK"},
            {"LM", "LAST MONTH"},
            {"DY", "DAY BEFORE YESTERDAY"},
            {"DT", "DAY AFTER TOMORROW"},
            {"X", "CHRISTMAS"},
            {"XE", "CHRISTMAS EVE"},
            {"E", "EASTER"},
            {"GF", "GOOD FRIDAY"},
            {"AW", "ASH WEDNESDAY"},
            {"H", "HALLOWEEN"},
            {"NY", "NEW YEARS"},
            {"NYE", "NEW YEARS EVE"},
            {"J4", "JULY 4TH"},
            {"MD", "MEMORIAL DAY"},
            {"LD", "LABOR DAY"},
            {"VD", "VETERANS DAY"},
            {"CD", "COLUMBUS DAY"},
            {"TH", "THANKSGIVING"},
            {"PD", "PRESIDENTS DAY"},
        };
        // The digit is the weekday number with Sunday as 1: "N6" becomes "NEXT FRIDAY" and "L2"
        // becomes "LAST MONDAY".
        for (int day = 1; day <= 7; ++day) {
            m["N" + QString::number(day)] = "NEXT " + kWeekdayNames[day - 1];
            m["L" + QString::number(day)] = "LAST " + kWeekdayNames[day - 1];
        }
        return m;
    }();
    return table;
}

// Produces the form the phrase patterns expect: upper case, single blanks, abbreviations written
// out. Those patterns match literal upper-case words with one blank between them, so text that
// skips this step would not match.
QString normalise(const QString& text) {
    QString upper = text.simplified().toUpper();
    // "X-MAS" and "X MASS" would otherwise lose their X to the abbreviation
    // for Christmas and never match; the one-word spellings are no keys.
    thread_local const QRegularExpression spacedXmas("\\bX[- ]MAS(S?)\\b");
    upper.replace(spacedXmas, "XMAS\\1");

    const auto& table = abbreviations();
    QString result;
    result.reserve(upper.size());
    qsizetype i = 0;
    // Only whole runs of letters and digits are looked up, and everything else is copied through.
    // "xe-2" thus becomes "CHRISTMAS EVE-2", ready for dateAndDays, while the T inside "OCT" is
    // left alone. A replacement is not looked up again.
    while (i < upper.size()) {
        if (!upper[i].isLetterOrNumber()) {
            result += upper[i++];
            continue;
        }
        qsizetype end = i;
        while (end < upper.size() && upper[end].isLetterOrNumber()) {
            ++end;
        }
        const QString word = upper.mid(i, end - i);
        const auto it = table.find(word);
        result += it == table.end() ? word : it->second;
        i = end;
    }
    return result;
}

// Positions outside the text give false, so its start and end count as word boundaries and callers
// need no range checks.
bool isWordCharacter(const QString& text, qsizetype at) {
    return at >= 0 && at < text.size() && text[at].isLetterOrNumber();
}

// Blanks are trimmed first, and a marker counts only as a word of its own:
// "  a month ago" has no "A M" in it, and "8 a m" has.
QString rewriteDayHalf(const QString& input) {
    static const std::array<std::pair<const char*, const char*>, 10> markers{{
        {"A.M.", " AM "},
        {"A M", " AM "},
        {"A.M", " AM "},
        {"A M.", " AM "},
        {"AM.", " AM "},
        {"P.M.", " PM "},
        {"P M", " PM "},
        {"P.M", " PM "},
        {"P M.", " PM "},
        {"PM.", " PM "},
    }};
    const QString text = input.trimmed();
    const QString upper = text.toUpper();
    for (const auto& [marker, replacement] : markers) {
        const qsizetype length = qsizetype(qstrlen(marker));
        // The search starts at 1 because a marker needs something before it, normally the hour. A
        // rejected hit moves on by one character, and the first accepted hit ends the function.
        for (qsizetype at = upper.indexOf(QLatin1String(marker), 1); at >= 1;
             at = upper.indexOf(QLatin1String(marker), at + 1)) {
            // Only a letter directly before the marker rules it out. A digit is welcome, so
            // "8a.m." becomes "8 AM".
            if (isWordCharacter(upper, at - 1) && upper[at - 1].isLetter()) {
                continue;
            }
            // In "8 a month" the "A M" is followed by an O, so it is part of a word and is
            // skipped.
            if (isWordCharacter(upper, at + length)) {
                continue;
            }
            // Both halves come from the upper-case copy, so a rewritten text loses its original
            // case. Text with no accepted marker keeps it.
            const QString before = upper.left(at).trimmed();
            const QString after = upper.mid(at + length).trimmed();
            return (before + replacement + after).trimmed();
        }
    }
    return text;
}

// --- date phrases -----------------------------------------------------------

QDateTime weekdayBack(const QDateTime& now, int weekday) {
    // Adding 7 keeps the remainder from going negative. From a Wednesday (4) back to Friday (6) it
    // is (4 - 6 + 7) % 7 = 5 days. A remainder of 0 means today is that weekday, and "LAST" then
    // goes a full week back.
    int back = (weekdayOf(now.date()) - weekday + 7) % 7;
    return now.addDays(back == 0 ? -7 : -back);
}

QDateTime weekdayAhead(const QDateTime& now, int weekday) {
    // The mirror of weekdayBack: from Wednesday (4) to Friday (6) it is (6 - 4 + 7) % 7 = 2 days.
    // On a Friday, "FRIDAY" means the one a week later, not today.
    int ahead = (weekday - weekdayOf(now.date()) + 7) % 7;
    return now.addDays(ahead == 0 ? 7 : ahead);
}

// "2 DAYS AGO", "A WEEK FROM NOW", "MONTHS AGO", "3 YEARS FROM NOW".
Match countFromNow(const QString& text, const QDateTime& now) {
    thread_local const QRegularExpression form =
        anchored("(?:(\\d+|ONE|A) )?(DAYS?|WEEKS?|MONTHS?|YEARS?) (AGO|FROM NOW)");
    const auto m = form.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const std::optional<int> n = count(m.captured(1));
    if (!n) {
        return kFailed;
    }
    const int sign = m.captured(3) == "AGO" ? -1 : 1;
    // The pattern admits only DAY, WEEK, MONTH and YEAR, with or without S, so the first letter
    // tells them apart.
    const QChar unit = m.captured(2)[0];
    if (unit == 'D') {
        return now.addDays(sign * qint64(*n));
    }
    if (unit == 'W') {
        return now.addDays(sign * 7 * qint64(*n));
    }
    // Years become months so that both units share the limit and the midnight result of
    // stepMonths.
    const int months = unit == 'M' ? *n : 12 * *n;
    return stepMonths(now, sign * months);
}

// "2ND MONDAY IN MAY": this year's, or next year's once this year's has passed.
Match ordinalWeekday(const QString& text, const QDateTime& now) {
    thread_local const QRegularExpression form =
        anchored("(1ST|1|FIRST|2ND|2|SECOND|3RD|3|THIRD|4TH|4|FOURTH|FORTH|5TH|5|FIFTH) (" +
                 weekdayAlternatives() + ") IN (?:.* )?(\\w+)");
    const auto m = form.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    // Only the last word has to name a month, since the pattern lets other words stand before it,
    // as in "IN THE MONTH OF MAY". An unknown word means that this form does not apply, which
    // leaves the text to the later forms.
    const int month = monthNumber(m.captured(3));
    if (month == 0) {
        return std::nullopt;
    }
    const QChar first = m.captured(1)[0];
    int ordinal = 0;
    // "2ND" and "2" both give 2 from their first character. The lookup for the spelled words
    // cannot throw, because the pattern admits only words that are in the map.
    if (first.isDigit()) {
        ordinal = first.digitValue();
    } else {
        static const std::map<QString, int> words{{"FIRST", 1},  {"SECOND", 2}, {"THIRD", 3},
                                                  {"FOURTH", 4}, {"FORTH", 4},  {"FIFTH", 5}};
        ordinal = words.at(m.captured(1));
    }
    const int weekday = weekdayNumber(m.captured(2));
    const int year = now.date().year();
    QDateTime found = atMidnight(nthWeekdayOfMonth(month, year, weekday, ordinal));
    // Dates are compared without the time, since found is at midnight and would otherwise count as
    // passed on the day itself. On 14 May 2024, "2ND MONDAY IN MAY" finds 13 May 2024, which has
    // passed, and gives 12 May 2025. An invalid result is returned without trying the next year.
    if (found.isValid() && found.date() < now.date()) {
        found = atMidnight(nthWeekdayOfMonth(month, year + 1, weekday, ordinal));
    }
    return found;
}

// Tries the phrases that need no second reading of an inner text, exact words before patterns. Day
// shifts keep the time of day of now, while holidays and month steps come back at midnight.
Match fixedPhrase(const QString& text, const QDateTime& now) {
    if (text == "TODAY" || text == "NOW") {
        return now;
    }
    static const std::map<QString, int> dayShifts{{"YESTERDAY", -1}, {"DAY BEFORE YESTERDAY", -2},
                                                  {"TOMORROW", 1},   {"DAY AFTER TOMORROW", 2},
                                                  {"NEXT WEEK", 7},  {"LAST WEEK", -7}};
    if (const auto it = dayShifts.find(text); it != dayShifts.end()) {
        return now.addDays(it->second);
    }
    // Only reachable through the abbreviations NM and LM.
    if (text == "NEXT MONTH") {
        return stepMonths(now, 1);
    }
    if (text == "LAST MONTH") {
        return stepMonths(now, -1);
    }
    if (const auto holiday = holidayNamed(text)) {
        return holidayAlone(*holiday, now);
    }
    if (text == "NEXT YEAR" || text == "THIS NEXT YEAR") {
        const QDate d = now.date();
        return withDate(now, QDate(d.year() + 1, d.month(), d.day()));
    }
    if (text == "PAST YEAR" || text == "THIS PAST YEAR" || text == "LAST YEAR" ||
        text == "THIS LAST YEAR") {
        const QDate d = now.date();
        return withDate(now, QDate(d.year() - 1, d.month(), d.day()));
    }
    thread_local const QRegularExpression back =
        anchored("(?:LAST|THIS PAST|PAST) (" + weekdayAlternatives() + ")");
    // The prefix is required here, so a bare weekday falls through to the next pattern and is read
    // as a coming day.
    if (const auto m = back.match(text); m.hasMatch()) {
        return weekdayBack(now, weekdayNumber(m.captured(1)));
    }
    thread_local const QRegularExpression ahead =
        anchored("(?:NEXT )?(" + weekdayAlternatives() + ")");
    if (const auto m = ahead.match(text); m.hasMatch()) {
        return weekdayAhead(now, weekdayNumber(m.captured(1)));
    }
    // The test is whether the Match holds a value, not whether its date is valid: a count that is
    // too large stops here as a failure instead of reaching ordinalWeekday.
    if (Match m = countFromNow(text, now)) {
        return m;
    }
    return ordinalWeekday(text, now);
}

// The date inside a composite phrase, read one level deeper. A time of day
// alone is no date to count days from (it sits on day 0 in 1899): it fails.
QDateTime innerDate(const QString& text, const Context& context) {
    Context inner = context;
    ++inner.depth;
    // Runs the whole parser again, so the inner text may be in a locale format as well as a
    // phrase. Raising the depth in a copy leaves the caller's context as it was.
    const QDateTime value = parse(text, 0, inner);
    return value.isValid() && value.date() != kNullDate ? value : kFailed;
}

// "DAYS FROM CHRISTMAS" and the like, after a leading count.
Match countFromDate(const QString& text, const Context& context) {
    // The base takes the rest of the text and may itself be such a phrase. "3 DAYS AFTER 2 WEEKS
    // FROM CHRISTMAS" first reads the inner part as 8 January, then adds 3 days for 11 January.
    thread_local const QRegularExpression form =
        anchored("(\\d+) (DAYS FROM|DAYS AFTER|DAYS BEFORE|WEEKS FROM|WEEKS AFTER|MONTHS BEFORE|"
                 "MONTHS FROM|MONTHS AFTER|YEARS BEFORE|YEARS FROM|YEARS AFTER) (.+)");
    const auto m = form.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const std::optional<int> n = number(m.captured(1));
    const QDateTime base = innerDate(m.captured(3), context);
    if (!n || !base.isValid()) {
        return kFailed;
    }
    const QString keyword = m.captured(2);
    const int sign = keyword.endsWith("BEFORE") ? -1 : 1;
    if (keyword.startsWith("DAYS")) {
        return base.addDays(sign * qint64(*n));
    }
    if (keyword.startsWith("WEEKS")) {
        return base.addDays(sign * 7 * qint64(*n));
    }
    // Only month and year keywords are left at this point. Their result is at midnight, while the
    // day and week branches above keep the time of day of the base.
    const int months = keyword.startsWith("MONTHS") ? *n : 12 * *n;
    return stepMonths(base, sign * months);
}

// "CHRISTMAS + 3", "2 WEEKS PLUS TODAY", "NEXT FRIDAY - 1".
Match dateAndDays(const QString& text, const Context& context, const QStringList& marks, int sign) {
    // The order of the marks matters, because the first one found decides the split. In
    // "01-02-2006 - 3" the spaced " - " is found before the bare "-", so the date stays whole, and
    // a month-first locale gives 30 December 2005. Once a mark is found, the later ones are not
    // tried.
    for (const QString& mark : marks) {
        const qsizetype at = text.indexOf(mark);
        if (at < 0) {
            continue;
        }
        const QString before = text.left(at).trimmed();
        const QString after = text.mid(at + mark.size()).trimmed();
        thread_local const QRegularExpression daysOrWeeks = anchored("(\\d+) (DAYS?|WEEKS?)");
        std::optional<int> days;
        QString dateText;
        // The count may stand on either side of the mark, and plain digits are days. "2 WEEKS PLUS
        // TODAY" matches on the left side and becomes 14 days added to today.
        if (allDigits(before)) {
            days = number(before);
            dateText = after;
        } else if (allDigits(after)) {
            days = number(after);
            dateText = before;
        } else if (const auto m = daysOrWeeks.match(before); m.hasMatch()) {
            days = number(m.captured(1));
            if (days && m.captured(2).startsWith('W')) {
                *days *= 7;
            }
            dateText = after;
        } else if (const auto m2 = daysOrWeeks.match(after); m2.hasMatch()) {
            days = number(m2.captured(1));
            if (days && m2.captured(2).startsWith('W')) {
                *days *= 7;
            }
            dateText = before;
        } else {
            // Neither side is a count, so this may be another kind of phrase and the caller goes
            // on.
            return std::nullopt;
        }
        const QDateTime base = innerDate(dateText, context);
        // An empty days here means that the count had more than six digits, so the form applied
        // but gives no date.
        if (!days || !base.isValid()) {
            return kFailed;
        }
        return base.addDays(sign * qint64(*days));
    }
    return std::nullopt;
}

// "3 SUNDAYS AGO" counts back from yesterday, "2 FRIDAYS FROM NOW" forward
// from tomorrow.
Match countedWeekdays(const QString& text, const QDateTime& now) {
    thread_local const QRegularExpression form =
        anchored("(\\d+) (" + weekdayAlternatives() + ")S (AGO|FROM NOW|FROM TODAY)");
    const auto m = form.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const std::optional<int> n = number(m.captured(1));
    const int weekday = weekdayNumber(m.captured(2));
    const int step = m.captured(3) == "AGO" ? -1 : 1;
    int seen = 0;
    QDateTime day = now;
    // From a Wednesday, "2 FRIDAYS FROM NOW" meets its first Friday after 2 days and returns the
    // second after 9. 28 weekdays fit into the 200 days from whatever day the count starts, as 28
    // * 7 = 196, but 30 never do. A count of 0 is never reached and fails too.
    for (int i = 0; n && i < kWeekdayCountSpan; ++i) {
        day = day.addDays(step);
        if (weekdayOf(day.date()) == weekday && ++seen == *n) {
            return day;
        }
    }
    return kFailed;
}

Match relativeHoliday(const QString& text, const QDateTime& now) {
    const int year = now.date().year();
    for (const char* prefix : {"NEXT ", "THIS NEXT "}) {
        if (text.startsWith(prefix)) {
            if (const auto holiday = holidayNamed(text.mid(qstrlen(prefix)))) {
                const QDateTime thisYear = atMidnight(holidayIn(*holiday, year));
                // Midnight of the holiday is not later than now on the day itself, so "NEXT
                // CHRISTMAS" asked on 25 December is next year's.
                return thisYear > now ? thisYear : atMidnight(holidayIn(*holiday, year + 1));
            }
        }
    }
    for (const char* prefix : {"LAST ", "PAST ", "THIS LAST ", "THIS PAST "}) {
        if (text.startsWith(prefix)) {
            if (const auto holiday = holidayNamed(text.mid(qstrlen(prefix)))) {
                const QDateTime thisYear = atMidnight(holidayIn(*holiday, year));
                return thisYear < now ? thisYear : atMidnight(holidayIn(*holiday, year - 1));
            }
        }
    }
    // Splits at the last blank because holiday names contain blanks themselves: "NEW YEARS EVE
    // 2030" is the holiday "NEW YEARS EVE" in the year 2030.
    const qsizetype blank = text.lastIndexOf(' ');
    if (blank > 0 && allDigits(text.mid(blank + 1))) {
        if (const auto holiday = holidayNamed(text.left(blank))) {
            const std::optional<int> inYear = number(text.mid(blank + 1));
            return inYear ? atMidnight(holidayIn(*holiday, *inYear)) : kFailed;
        }
    }
    return std::nullopt;
}

Match inCount(const QString& text, const QDateTime& now) {
    thread_local const QRegularExpression form =
        anchored("(?:IN )?(\\d+) (DAYS|WEEKS|MONTHS|YEARS)");
    const auto m = form.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const std::optional<int> n = number(m.captured(1));
    if (!n) {
        return kFailed;
    }
    // The pattern leaves four possible first letters, so the default branch is years. Days and
    // weeks keep the time of day, months and years end at midnight.
    switch (m.captured(2)[0].unicode()) {
    case 'D':
        return now.addDays(*n);
    case 'W':
        return now.addDays(7 * qint64(*n));
    case 'M':
        return stepMonths(now, *n);
    default:
        return stepMonths(now, 12 * *n);
    }
}

Match compositePhrase(const QString& text, const Context& context) {
    const QDateTime& now = context.now;
    // The order decides how mixed phrases are read. Plus is tried before minus, so "CHRISTMAS - 3
    // + 1" splits at the plus: the inner "CHRISTMAS - 3" is 22 December, and one day more makes 23
    // December.
    if (Match m = countFromDate(text, context)) {
        return m;
    }
    if (Match m = dateAndDays(text, context, {" + ", " +", "+ ", "+", " PLUS "}, 1)) {
        return m;
    }
    if (Match m = dateAndDays(text, context, {" - ", "- ", " -", "-", " MINUS "}, -1)) {
        return m;
    }
    if (Match m = countedWeekdays(text, now)) {
        return m;
    }
    if (Match m = relativeHoliday(text, now)) {
        return m;
    }
    return inCount(text, now);
}

// Six or eight digits, or two, two and two or four digits joined by dashes
// ("01-02-06", "01-02-2006"): month, day and year, read in the locale's
// order; without dashes the parts are two, two and the rest.
Match digitsDate(const QString& text, const QLocale& locale) {
    const bool dashed = text.contains('-');
    if (text.size() != 6 && text.size() != 8 && !(dashed && text.size() == 10)) {
        return std::nullopt;
    }
    for (QChar c : text) {
        if (!c.isDigit() && c != '-') {
            return std::nullopt;
        }
    }
    QStringList parts;
    if (dashed) {
        parts = text.split('-');
        if (parts.size() != 3 || parts[0].size() != 2 || parts[1].size() != 2 ||
            (parts[2].size() != 2 && parts[2].size() != 4)) {
            return std::nullopt;
        }
    } else {
        // "01022006" becomes "01", "02" and "2006", and "010206" ends in the two-digit "06". The
        // parts are then joined with slashes for localeDate.
        parts = QStringList{text.left(2), text.mid(2, 2), text.mid(4)};
    }
    const QDateTime value = localeDate(parts.join('/'), locale);
    if (value.isValid() && value.date() != kNullDate) {
        return value;
    }
    // Digits that make no date are no failure here, so with flags 0 they can still be read as a
    // time.
    return std::nullopt;
}

QDateTime datePhrase(const QString& text, const Context& context) {
    // Has to run before the composite phrases, where dateAndDays would take the dashes of
    // "01-02-2006" for minus signs.
    if (Match m = digitsDate(text, context.locale)) {
        return *m;
    }
    if (Match m = fixedPhrase(text, context.now)) {
        return *m;
    }
    return compositePhrase(text, context).value_or(kFailed);
}

// --- time phrases -----------------------------------------------------------

QDateTime timeOfDay(int hour, int minute) {
    // Hours that are too large are lowered to 23 but minutes are not adjusted: "2530" gives 23:30,
    // and "2575" fails. The result sits on kNullDate, which marks it as a time without a date for
    // innerDate and shiftTime.
    if (hour > 23) {
        hour = 23;
    }
    if (minute < 0 || minute > 59) {
        return kFailed;
    }
    return wallClock(kNullDate, QTime(hour, minute));
}

// How the hour was typed, because modes 1 and 2 of bareHour judge the forms differently.
enum class BareHourForm { ThreeDigits, FourDigits, Other };

// Decides whether an hour typed without a day half means the afternoon. Mode 0 shifts hours below
// 7, so "630" is 18:30. Mode 1 shifts morning hours that are already behind now: at 14:00, "3" is
// 15:00. Mode 2 shifts hours below the threshold but leaves four digits as typed, so with 7 "630"
// is 18:30 and "0630" is 06:30. Other modes change nothing. A shifted hour stays within 23, since
// no branch shifts an hour of 12 or more.
int bareHour(int hour, BareHourForm form, const Context& context) {
    const int current = context.now.time().hour();
    const int threshold = context.eveningThreshold;
    bool afternoon = false;
    switch (context.hourMode) {
    case 0:
        afternoon = hour < 7;
        break;
    case 1:
        afternoon =
            form == BareHourForm::ThreeDigits
                ? hour < current
                : (form == BareHourForm::FourDigits ? hour <= 11 : hour < 12) && hour < current;
        break;
    case 2:
        afternoon = form == BareHourForm::ThreeDigits  ? hour < threshold
                    : form == BareHourForm::FourDigits ? false
                                                       : hour < 12 && hour < threshold;
        break;
    default:
        break;
    }
    return afternoon ? hour + 12 : hour;
}

QDateTime digitsTime(const QString& text, const Context& context) {
    if (text.size() == 3) {
        return timeOfDay(bareHour(text.left(1).toInt(), BareHourForm::ThreeDigits, context),
                         text.mid(1).toInt());
    }
    if (text.size() == 4) {
        return timeOfDay(bareHour(text.left(2).toInt(), BareHourForm::FourDigits, context),
                         text.mid(2).toInt());
    }
    // Any longer number is an hour beyond 23 and ends as 23.
    const int hour = text.size() > 2 ? 24 : text.toInt();
    return timeOfDay(bareHour(hour, BareHourForm::Other, context), 0);
}

// QTime::addSecs wraps around midnight, so a bare time cannot slip to the day before kNullDate. A
// base with a real date, such as "NOW", may move to another day.
QDateTime shiftTime(const QDateTime& base, int minutes) {
    if (base.date() == kNullDate) {
        // A time of day stays a time of day: ten till midnight is 23:50.
        return wallClock(kNullDate, base.time().addSecs(minutes * 60));
    }
    return base.addSecs(qint64(minutes) * 60);
}

QDateTime timePhrase(const QString& text, const Context& context) {
    // parse checks the depth as well, but the till and past forms call this function directly, so
    // the limit has to hold here too.
    if (context.depth > kMaxPhraseDepth) {
        return kFailed;
    }
    Context inner = context;
    ++inner.depth;
    const QDateTime& now = context.now;
    if (text == "NOW") {
        return now;
    }
    if (text == "NOON") {
        return timeOfDay(12, 0);
    }
    if (text == "MIDNIGHT") {
        return timeOfDay(0, 0);
    }
    if (allDigits(text)) {
        return digitsTime(text, context);
    }
    thread_local const QRegularExpression oclock = anchored("(\\d+) ?(?:OCLOCK|O'CLOCK|O CLOCK)");
    if (const auto m = oclock.match(text); m.hasMatch()) {
        const std::optional<int> hour = number(m.captured(1));
        if (!hour) {
            return timeOfDay(23, 0);
        }
        // Uses the fixed limit of 7 whatever the hour mode is: "3 O'CLOCK" is 15:00 and "8
        // O'CLOCK" is 08:00.
        return timeOfDay(*hour < 7 ? *hour + 12 : *hour, 0);
    }
    thread_local const QRegularExpression fromNow =
        anchored("(?:(\\d+|ONE|AN|A) )?(MINUTES?|HOURS?) (FROM NOW|AGO)");
    if (const auto m = fromNow.match(text); m.hasMatch()) {
        // count does not know "AN", so it is passed on as an empty text, which stands for one.
        const QString amount = m.captured(1) == "AN" ? QString() : m.captured(1);
        const std::optional<int> n = count(amount);
        if (!n) {
            return kFailed;
        }
        const qint64 seconds = qint64(*n) * (m.captured(2).startsWith('H') ? 3600 : 60);
        return now.addSecs(m.captured(3) == "AGO" ? -seconds : seconds);
    }
    thread_local const QRegularExpression till =
        anchored("(\\d+) (MINUTES TILL|TILL|TIL|MINUTES UNTIL|UNTIL) (.+)");
    thread_local const QRegularExpression past =
        anchored("(\\d+) (MINUTES PAST|PAST|MINUTES AFTER|AFTER) (.+)");
    for (const auto& [form, sign] : {std::pair{&till, -1}, std::pair{&past, 1}}) {
        const auto m = form->match(text);
        if (!m.hasMatch()) {
            continue;
        }
        const std::optional<int> minutes = number(m.captured(1));
        // The base is read by this function and not by parse, so it must be a time phrase or bare
        // digits, not a locale format. In mode 0, "20 PAST 3" reads "3" as 15:00 and gives 15:20.
        const QDateTime base = timePhrase(m.captured(3), inner);
        if (!minutes || *minutes < 1 || *minutes > 58 || !base.isValid()) {
            return kFailed;
        }
        return shiftTime(base, sign * *minutes);
    }
    if (text.startsWith("HALF PAST ")) {
        const QDateTime base = timePhrase(text.mid(10), inner);
        // The fixed 30 minutes need no range check, only a base that could be read.
        return base.isValid() ? shiftTime(base, 30) : kFailed;
    }
    return kFailed;
}

} // namespace

QDateTime parse(const QString& input, int flags, const Context& context) {
    if (flags < 0 || flags > 2 || input.size() > kMaxPhraseLength ||
        context.depth > kMaxPhraseDepth) {
        return kFailed;
    }
    // A date-only text skips the rewriting of day halves and is only trimmed.
    const QString text = flags == 2 ? input.trimmed() : rewriteDayHalf(input);
    const QDateTime value = parseWithLocale(text, flags, context.locale);
    if (value.isValid()) {
        return value;
    }
    // The locale has had its turn by now, so upper case and written-out abbreviations can no
    // longer disturb its formats.
    const QString normal = normalise(text);
    if (normal.isEmpty()) {
        return kFailed;
    }
    if (flags == 1) {
        return timePhrase(normal, context);
    }
    // With flags 0 dates are tried before times. An invalid date then goes on to the time phrases,
    // whether no date form applied or one applied and failed, and that is how "2 HOURS FROM NOW"
    // is read.
    const QDateTime date = datePhrase(normal, context);
    if (flags == 2 || date.isValid()) {
        return date;
    }
    return timePhrase(normal, context);
}

} // namespace tarn::phrases
