#include "core/FtpListingParser.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

namespace tarn {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 to 2000-03-01, the start of the 400-year cycle the
// day count works in.
constexpr std::int64_t kDaysTo2000March = 11017;
constexpr std::int64_t kDaysPer400Years = 146097;
constexpr std::int64_t kDaysPer100Years = 36524;
constexpr std::int64_t kDaysPer4Years = 1461;
constexpr std::int64_t kDaysPerYear = 365;
// A date printed without a year is at most this many seconds in the past
// (350 days, less one second).
constexpr std::int64_t kRecentDateLimit = 30239999;
constexpr std::int64_t kYearGuessSpan = 100;

// Dates and times are read into values small enough that the 64-bit date
// arithmetic cannot overflow whatever a server prints.
constexpr std::int64_t kDateFieldLimit = 999'999'999;
// Sizes saturate here rather than wrap.
constexpr std::int64_t kSizeLimit = INT64_MAX / 10 - 9;

constexpr std::string_view kLinkArrow = " -> ";
constexpr std::string_view kVmsDirectorySuffix = ".DIR";

bool isBlank(char c) {
    return c == ' ';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isControlOrBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// The value of the decimal digits at the start of text; 0 when it starts
// with anything else. Saturates at limit.
std::int64_t leadingNumber(std::string_view text, std::int64_t limit) {
    std::int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c))
            break;
        value = value * 10 + (c - '0');
        if (value >= limit)
            return limit;
    }
    return value;
}

std::int64_t dateNumber(std::string_view text) {
    return leadingNumber(text, kDateFieldLimit);
}

std::int64_t sizeNumber(std::string_view text) {
    return leadingNumber(text, kSizeLimit);
}

// The first character of a UNIX long listing line: the file type.
bool isUnixType(char c) {
    switch (c) {
    case '-':
    case 'b':
    case 'c':
    case 'd':
    case 'l':
    case 'p':
    case 's':
        return true;
    default:
        return false;
    }
}

bool isDispatchedByFirstCharacter(char c) {
    return c == '+' || isUnixType(c);
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// 0 to 11 for "jan" to "dec" in any letter case; -1 for anything else,
// including texts that are not exactly three characters long.
int monthIndex(std::string_view text) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    if (text.size() != 3)
        return -1;
    const char a = lower(text[0]);
    const char b = lower(text[1]);
    const char c = lower(text[2]);
    for (int i = 0; i < 12; ++i) {
        if (kMonths[i][0] == a && kMonths[i][1] == b && kMonths[i][2] == c)
            return i;
    }
    return -1;
}

// Lower-case ASCII with the accented letters of month names (as UTF-8 or as
// Latin-1) taken to their base letter and one final "." dropped: "Mär",
// "févr.", "août" become "mar", "fevr", "aout". Empty for anything longer
// than a month name.
std::string monthKey(std::string_view text) {
    if (text.size() > 8)
        return {};
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    std::string key;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char base = lower(static_cast<char>(c));
        if (c == 0xc3 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[++i]);
            base = static_cast<char>(next | 0x40); // to the Latin-1 letter
        } else if (c < 0x80) {
            key += base;
            continue;
        }
        switch (static_cast<unsigned char>(base) | 0x20) {
        case 0xe4: // ä
            key += 'a';
            break;
        case 0xe9: // é
            key += 'e';
            break;
        case 0xfb: // û
            key += 'u';
            break;
        default:
            return {};
        }
    }
    return key;
}

// 0 to 11 for a month name in English, German, French, Spanish, Italian or
// Dutch as ls prints them in those locales ("Mär", "Okt", "févr.", "mag",
// "mrt"); -1 for anything else.
int anyMonthIndex(std::string_view text) {
    if (const int english = monthIndex(text); english >= 0)
        return english;
    static constexpr struct {
        std::string_view name;
        int month;
    } kNames[] = {
        {"jan", 0},  {"janv", 0}, {"ene", 0},  {"gen", 0},  {"feb", 1}, {"fevr", 1},  {"fev", 1},
        {"mar", 2},  {"mars", 2}, {"mrt", 2},  {"apr", 3},  {"avr", 3}, {"avril", 3}, {"abr", 3},
        {"mai", 4},  {"mag", 4},  {"mei", 4},  {"juin", 5}, {"giu", 5}, {"juil", 6},  {"lug", 6},
        {"aout", 7}, {"ago", 7},  {"sept", 8}, {"set", 8},  {"okt", 9}, {"ott", 9},   {"dez", 11},
        {"dec", 11}, {"dic", 11}, {"mrz", 2},
    };
    const std::string key = monthKey(text);
    for (const auto& n : kNames) {
        if (n.name == key)
            return n.month;
    }
    return -1;
}

// "15.", the day as ls prints it before the month in German and other
// day-first locales ("15. Okt 12:34"): 1 to 31; 0 for anything else.
std::int64_t dayWithDot(std::string_view c) {
    if (c.size() < 2 || c.size() > 3 || c.back() != '.')
        return 0;
    c.remove_suffix(1);
    if (!std::all_of(c.begin(), c.end(), isDigit))
        return 0;
    const std::int64_t day = dateNumber(c);
    return day <= 31 ? day : 0;
}

// "2024-07-15".
bool isIsoDate(std::string_view c) {
    if (c.size() != 10 || c[4] != '-' || c[7] != '-')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!isDigit(c[i]))
            return false;
    }
    const std::int64_t month = dateNumber(c.substr(5));
    const std::int64_t day = dateNumber(c.substr(8));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// "12:34", "9:05" or "12:34:56[.fraction]" as seconds into the day.
bool timeOfDay(std::string_view c, std::int64_t& seconds) {
    const auto colon = c.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || c.size() < colon + 3)
        return false;
    const std::string_view hh = c.substr(0, colon);
    const std::string_view mm = c.substr(colon + 1, 2);
    if (!std::all_of(hh.begin(), hh.end(), isDigit) || !std::all_of(mm.begin(), mm.end(), isDigit))
        return false;
    std::int64_t s = 0;
    std::string_view rest = c.substr(colon + 3);
    if (!rest.empty()) {
        if (rest.size() < 3 || rest[0] != ':' || !isDigit(rest[1]) || !isDigit(rest[2]))
            return false;
        s = dateNumber(rest.substr(1));
        rest.remove_prefix(3);
        if (!rest.empty() &&
            (rest[0] != '.' || !std::all_of(rest.begin() + 1, rest.end(), isDigit)))
            return false;
    }
    const std::int64_t h = dateNumber(hh);
    const std::int64_t m = dateNumber(mm);
    if (h > 23 || m > 59 || s > 60)
        return false;
    seconds = h * 3600 + m * 60 + s;
    return true;
}

// "+0200" or "-0530", as ls --full-time prints the zone.
bool isUtcOffset(std::string_view c) {
    return c.size() == 5 && (c[0] == '+' || c[0] == '-') &&
           std::all_of(c.begin() + 1, c.end(), isDigit) && dateNumber(c.substr(3)) < 60;
}

std::int64_t utcOffsetSeconds(std::string_view c) {
    const std::int64_t s = dateNumber(c.substr(1, 2)) * 3600 + dateNumber(c.substr(3)) * 60;
    return c[0] == '-' ? -s : s;
}

// A small cursor over one line for the layouts that are read field by field.
// Every move that would run off the end of the line fails.
class Scanner {
public:
    explicit Scanner(std::string_view line) : line_(line) {}

    bool atEnd() const { return pos_ >= line_.size(); }
    std::string_view rest() const { return line_.substr(std::min(pos_, line_.size())); }
    char peek() const { return atEnd() ? '\0' : line_[pos_]; }
    void advance() { ++pos_; }

    // Moves to the next occurrence of c; false when there is none.
    bool skipTo(char c) {
        const auto found = line_.find(c, pos_);
        if (found == std::string_view::npos)
            return false;
        pos_ = found;
        return true;
    }
    // Moves to the next occurrence of any of chars; false when there is none.
    bool skipToAny(std::string_view chars) {
        const auto found = line_.find_first_of(chars, pos_);
        if (found == std::string_view::npos)
            return false;
        pos_ = found;
        return true;
    }
    // Skips blanks; false when the line ends.
    bool skipBlanks() {
        while (!atEnd() && isBlank(line_[pos_]))
            ++pos_;
        return !atEnd();
    }
    // Returns the column at the cursor and moves past it.
    std::string_view column() {
        const std::size_t start = pos_;
        while (!atEnd() && !isBlank(line_[pos_]))
            ++pos_;
        return line_.substr(start, pos_ - start);
    }
    // Reads a number and moves to the next separator; false when there is
    // none. The separator itself is not skipped.
    bool numberUpTo(char separator, std::int64_t& value) {
        value = dateNumber(rest());
        return skipTo(separator);
    }

private:
    std::string_view line_;
    std::size_t pos_ = 0;
};

} // namespace

std::int64_t DaySeconds(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Days are counted in years that start on March 1, so that the leap day
    // is the last day of its year, then in 4-, 100- and 400-year cycles.
    std::int64_t m = 0;
    std::int64_t y = 0;
    if (month >= 2) {
        m = month - 2;
        y = year;
    } else {
        m = month + 10;
        y = year - 1;
    }
    std::int64_t d = ((day - 1) * 10 + 5 + 306 * m) / 10;
    if (d == kDaysPerYear) {
        y -= 3;
        d = kDaysPer4Years - 1;
    } else {
        d += kDaysPerYear * (y % 4);
    }
    y /= 4;
    d += kDaysPer4Years * (y % 25);
    y /= 25;
    if (d == kDaysPer100Years) {
        y -= 3;
        d = kDaysPer400Years - 1;
    } else {
        d += kDaysPer100Years * (y % 4);
    }
    y /= 4;
    d += kDaysPer400Years * (y - 5) + kDaysTo2000March;
    return d * kSecondsPerDay;
}

std::int64_t systemUtcOffset(std::int64_t instant) {
    const std::time_t t = static_cast<std::time_t>(instant);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return 0;
    return local.tm_gmtoff;
}

FtpListingParser::FtpListingParser(std::int64_t now, UtcOffsetAt offsetAt)
    : offsetAt_(offsetAt), localNow_(now + offsetAt(now)) {}

const FtpListingParser::DayOffsets& FtpListingParser::offsetsAround(std::int64_t day) {
    DayOffsets& slot = dayCache_[static_cast<std::size_t>(day) % kDayCacheSize];
    if (slot.known && slot.day == day)
        return slot;
    // A local day maps to instants within 14 hours of its bounds (the
    // largest offsets in use). A day before and two after lie beyond them
    // in UTC, and zones never change offset twice in three days.
    const std::int64_t start = day * kSecondsPerDay;
    slot.day = day;
    slot.before = offsetAt_(start - kSecondsPerDay);
    slot.after = offsetAt_(start + 2 * kSecondsPerDay);
    slot.known = true;
    return slot;
}

std::int64_t FtpListingParser::toUtc(std::int64_t wallClock) {
    std::int64_t day = wallClock / kSecondsPerDay;
    if (wallClock % kSecondsPerDay < 0)
        --day;
    const DayOffsets& offsets = offsetsAround(day);
    const std::int64_t underOld = wallClock - offsets.before;
    if (offsets.before == offsets.after)
        return underOld;
    // The offset changes near this day. A wall-clock time is read with the
    // offset in force before the change whenever that is consistent: a time
    // that came twice (clocks set back) is its first occurrence, and a time
    // that never came (clocks set forward) lands as far after the change as
    // it was printed after it; otherwise with the new offset.
    if (offsetAt_(underOld) == offsets.before)
        return underOld;
    const std::int64_t underNew = wallClock - offsets.after;
    if (offsetAt_(underNew) == offsets.after)
        return underNew;
    return underOld;
}

std::int64_t FtpListingParser::CurrentYear() {
    if (currentYear_ >= 0)
        return currentYear_;
    // The inverse of DaySeconds: whole days since 1970, then 400-, 100- and
    // 4-year cycles counted from 2000-03-01.
    const std::int64_t s = localNow_;
    std::int64_t n = s / kSecondsPerDay;
    if (s % kSecondsPerDay < 0)
        --n;
    n -= kDaysTo2000March;
    std::int64_t y = 5 + n / kDaysPer400Years;
    n %= kDaysPer400Years;
    if (n < 0) {
        n += kDaysPer400Years;
        --y;
    }
    y *= 4;
    if (n == kDaysPer400Years - 1) {
        y += 3;
        n = kDaysPer100Years;
    } else {
        y += n / kDaysPer100Years;
        n %= kDaysPer100Years;
    }
    y = y * 25 + n / kDaysPer4Years;
    n %= kDaysPer4Years;
    y *= 4;
    if (n == kDaysPer4Years - 1) {
        y += 3;
        n = kDaysPerYear;
    } else {
        y += n / kDaysPerYear;
        n %= kDaysPerYear;
    }
    // January and February belong to the next calendar year.
    if ((n * 10 + 5) / 306 >= 10)
        ++y;
    currentYear_ = std::max<std::int64_t>(y, 0);
    return currentYear_;
}

std::int64_t FtpListingParser::guessYear(std::int64_t month, std::int64_t day) {
    const std::int64_t first = CurrentYear() - 1;
    std::int64_t seconds = 0;
    for (std::int64_t y = first; y < first + kYearGuessSpan + 1; ++y) {
        seconds = DaySeconds(y, month, day);
        if (localNow_ - seconds <= kRecentDateLimit)
            break;
    }
    return seconds;
}

bool FtpListingParser::ParseLine(std::string_view line, FileDetails& entry) {
    if (line.size() <= 1 || line.size() > kMaxListingLineLength)
        return false;
    if (line[0] == '+')
        return parseEplf(line, entry);
    if (isUnixType(line[0]))
        return parseUnix(line, entry);
    if (line.find(';') != std::string_view::npos) {
        if (parseVms(line, entry))
            return true;
        // An IIS line whose name holds ";" is no VMS line.
        if (!isDigit(line[0]))
            return false;
        entry = FileDetails();
    }
    if (isDigit(line[0]))
        return parseMsDos(line, entry);
    return false;
}

bool FtpListingParser::parseEplf(std::string_view line, FileDetails& entry) const {
    // "+fact,fact,...<TAB>name"; unknown facts are skipped.
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos)
        return false;
    std::string_view facts = line.substr(1, tab - 1);
    while (!facts.empty()) {
        const auto comma = facts.find(',');
        const std::string_view fact = facts.substr(0, comma);
        facts = comma == std::string_view::npos ? std::string_view() : facts.substr(comma + 1);
        if (fact.empty())
            continue;
        const std::string_view value = fact.substr(1);
        switch (fact[0]) {
        case '/':
            entry.is_directory = true;
            break;
        case 'm':
            // Already seconds since 1970 UTC: no time zone to take out.
            if (!value.empty() && isDigit(value[0]))
                entry.modified = sizeNumber(value);
            break;
        case 's':
            entry.size = sizeNumber(value);
            break;
        default:
            break;
        }
    }
    entry.name = line.substr(tab + 1);
    return true;
}

bool FtpListingParser::parseUnix(std::string_view line, FileDetails& entry) {
    entry.is_directory = line[0] == 'd';
    entry.is_link = line[0] == 'l';

    // Columns: mode, links (kept in link_target), owner, then either group
    // and size or just the size, month, day, time or year, name. The group
    // column is read as a size and overwritten by the real size after it.
    enum State { kMode, kSecond, kOwner, kFirstSize, kSizeOrMonth, kDay, kTimeOrYear, kDone };
    State state = kMode;
    std::int64_t month = 0;
    std::int64_t day = 0;
    std::string_view name;
    Scanner scan(line);
    while (state != kDone && scan.skipBlanks()) {
        const std::string_view column = scan.column();
        switch (state) {
        case kMode:
            entry.attributes = column;
            state = kSecond;
            break;
        case kSecond:
            entry.link_target = column;
            // Some servers print "folder" in place of the link count and
            // leave out the owner.
            state = (column.size() == 6 && column[0] == 'f') ? kFirstSize : kOwner;
            break;
        case kOwner:
            entry.owner = column;
            state = kFirstSize;
            break;
        case kFirstSize:
            entry.size = sizeNumber(column);
            state = kSizeOrMonth;
            break;
        case kSizeOrMonth: {
            const int index = monthIndex(column);
            if (index >= 0) {
                month = index;
                state = kDay;
            } else {
                entry.size = sizeNumber(column);
            }
            break;
        }
        case kDay:
            day = dateNumber(column);
            state = kTimeOrYear;
            break;
        case kTimeOrYear: {
            const bool shortTime = column.size() == 4 && column[1] == ':';
            const bool longTime = column.size() == 5 && column[2] == ':';
            if (shortTime || longTime) {
                const std::int64_t hours = dateNumber(column);
                const std::int64_t minutes = dateNumber(column.substr(shortTime ? 2 : 3));
                entry.modified = toUtc(guessYear(month, day) + (minutes + hours * 60) * 60);
            } else if (column.size() < 4) {
                return false;
            } else {
                entry.modified = toUtc(DaySeconds(dateNumber(column), month, day));
            }
            // The name starts after the single blank that ends the column;
            // further blanks are part of it.
            scan.advance();
            name = scan.rest();
            state = kDone;
            break;
        }
        case kDone:
            break;
        }
    }
    if (state != kDone) {
        // No date read: another layout may still give one.
        FileDetails other;
        if (parseUnixByDate(line, other)) {
            entry = std::move(other);
            return true;
        }
    }
    if (state < kSizeOrMonth)
        return false;
    setUnixName(line, name, entry);
    return true;
}

bool FtpListingParser::parseUnixByDate(std::string_view line, FileDetails& entry) {
    // The columns with where each starts; the date is found by its shape,
    // and what stands before it is mode, link count, owner, group and size
    // as far as they are there.
    static constexpr std::size_t kMaxColumns = 12;
    std::string_view columns[kMaxColumns];
    std::size_t ends[kMaxColumns] = {};
    std::size_t count = 0;
    Scanner scan(line);
    while (count < kMaxColumns && scan.skipBlanks()) {
        columns[count] = scan.column();
        ends[count] =
            static_cast<std::size_t>(columns[count].data() - line.data()) + columns[count].size();
        ++count;
    }
    std::int64_t year = 0;
    std::int64_t month = -1;
    std::int64_t day = 0;
    std::int64_t seconds = 0; // into the day
    std::size_t date = 0;     // the date's first column
    std::size_t last = 0;     // its last column
    bool guessYearFromNow = false;
    std::optional<std::int64_t> offset; // printed with the time: exact
    for (std::size_t i = 2; i + 1 < count && month < 0; ++i) {
        const std::string_view c = columns[i];
        if (isIsoDate(c)) {
            std::int64_t time = 0;
            if (!timeOfDay(columns[i + 1], time))
                return false;
            year = dateNumber(c);
            month = dateNumber(c.substr(5)) - 1;
            day = dateNumber(c.substr(8));
            seconds = time;
            date = i;
            last = i + 1;
            if (i + 2 < count && isUtcOffset(columns[i + 2])) {
                offset = utcOffsetSeconds(columns[i + 2]);
                last = i + 2;
            }
        } else if (i + 2 < count) {
            // "Okt 15 12:34", or day first: "15. Okt 12:34".
            const std::int64_t dayFirst = dayWithDot(c);
            const int m = anyMonthIndex(dayFirst > 0 ? columns[i + 1] : c);
            if (m < 0)
                continue;
            const std::int64_t d = dayFirst > 0 ? dayFirst : dateNumber(columns[i + 1]);
            const std::string_view third = columns[i + 2];
            std::int64_t time = 0;
            if (d < 1 || d > 31 ||
                (dayFirst == 0 &&
                 !std::all_of(columns[i + 1].begin(), columns[i + 1].end(), isDigit)))
                continue;
            if (timeOfDay(third, time)) {
                guessYearFromNow = true;
                seconds = time;
            } else if (third.size() == 4 && std::all_of(third.begin(), third.end(), isDigit)) {
                year = dateNumber(third);
            } else {
                continue;
            }
            month = m;
            day = d;
            date = i;
            last = i + 2;
        }
    }
    if (month < 0 || ends[last] >= line.size())
        return false;
    entry.is_directory = line[0] == 'd';
    entry.is_link = line[0] == 'l';
    entry.attributes = columns[0];
    // Before the date: [links] [owner [group]] size.
    entry.size = sizeNumber(columns[date - 1]);
    if (date >= 3)
        entry.link_target = columns[1];
    if (date >= 4)
        entry.owner = columns[2];
    const std::int64_t midnight =
        guessYearFromNow ? guessYear(month, day) : DaySeconds(year, month, day);
    entry.modified = offset ? midnight + seconds - *offset : toUtc(midnight + seconds);
    setUnixName(line, line.substr(ends[last] + 1), entry);
    return !entry.name.empty();
}

void FtpListingParser::setUnixName(std::string_view line, std::string_view name,
                                   FileDetails& entry) {
    // The name is cut on the line itself and copied once, so that each
    // string of a listing holds no more than its own text.
    if (entry.is_link) {
        const auto arrow = name.find(kLinkArrow);
        if (arrow != std::string_view::npos) {
            entry.link_target = name.substr(arrow + kLinkArrow.size());
            name = name.substr(0, arrow);
        } else {
            // Printed without its target: the link count is no target.
            entry.link_target.clear();
        }
    }
    // Servers that pad the mode column ("d [RWCEAFMS]") push the name three
    // blanks to the right.
    if ((line[1] == ' ' || line[1] == '[') && name.size() >= 4 && name.starts_with("   "))
        name.remove_prefix(3);
    entry.name = name;
}

bool FtpListingParser::parseVms(std::string_view line, FileDetails& entry) {
    // "NAME.EXT;VERSION  BLOCKS  DD-MMM-YYYY HH:MM:SS  [OWNER]  (PROTECTION)"
    const auto semicolon = line.find(';');
    std::string_view name = line.substr(0, semicolon);
    if (name.size() > kVmsDirectorySuffix.size() && name.ends_with(kVmsDirectorySuffix)) {
        name.remove_suffix(kVmsDirectorySuffix.size());
        entry.is_directory = true;
    }

    Scanner scan(line.substr(semicolon));
    if (!scan.skipTo(' ') || !scan.skipBlanks())
        return false;
    scan.column(); // block count
    std::int64_t day = 0;
    if (!scan.skipBlanks() || !scan.numberUpTo('-', day))
        return false;
    scan.advance();
    const std::string_view rest = scan.rest();
    const int month = monthIndex(rest.substr(0, rest.find('-')));
    if (month < 0 || !scan.skipTo('-'))
        return false;
    scan.advance();
    std::int64_t year = 0;
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    if (!scan.numberUpTo(' ', year) || !scan.skipBlanks() || !scan.numberUpTo(':', hours))
        return false;
    scan.advance();
    minutes = dateNumber(scan.rest());
    if (!scan.skipToAny(": "))
        return false;

    entry.name = name;
    entry.modified = toUtc(DaySeconds(year, month, day) + minutes * 60 + hours * 3600);
    return true;
}

bool FtpListingParser::parseMsDos(std::string_view line, FileDetails& entry) {
    // "MM-DD-YY  HH:MMAM  <DIR>  name" or "MM-DD-YY  HH:MMPM  size  name".
    Scanner scan(line);
    std::int64_t month = 0;
    std::int64_t day = 0;
    std::int64_t year = 0;
    if (!scan.numberUpTo('-', month))
        return false;
    scan.advance();
    if (!scan.numberUpTo('-', day))
        return false;
    scan.advance();
    if (!scan.numberUpTo(' ', year))
        return false;
    if (year < 50)
        year += 2000;
    if (year < 1000)
        year += 1900;

    std::int64_t hours = 0;
    if (!scan.skipBlanks() || !scan.numberUpTo(':', hours))
        return false;
    scan.advance();
    const std::int64_t minutes = dateNumber(scan.rest());
    while (isDigit(scan.peek()))
        scan.advance();
    // IIS prints a 12-hour clock with AM/PM; a 24-hour time has neither.
    if (scan.peek() == 'A' || scan.peek() == 'P') {
        if (hours == 12)
            hours = 0;
        if (scan.peek() == 'P')
            hours += 12;
        scan.advance();
        if (scan.peek() == 'M')
            scan.advance();
    }

    if (!scan.skipBlanks())
        return false;
    const std::string_view sizeColumn = scan.column();
    if (sizeColumn[0] == '<')
        entry.is_directory = true;
    else
        entry.size = sizeNumber(sizeColumn);
    if (!scan.skipBlanks())
        return false;

    entry.name = scan.rest();
    entry.modified = toUtc(DaySeconds(year, month - 1, day) + (minutes + hours * 60) * 60);
    return true;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Exactly n digits at the start of text, as a number; -1 otherwise.
std::int64_t fixedDigits(std::string_view text, std::size_t n) {
    if (text.size() < n)
        return -1;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!isDigit(text[i]))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYYMMDDHHMMSS[.sss]" in UTC; 0 when it is no such time.
std::int64_t mlsdTime(std::string_view value) {
    const std::int64_t year = fixedDigits(value, 4);
    const std::int64_t month = fixedDigits(value.substr(std::min<std::size_t>(4, value.size())), 2);
    const std::int64_t day = fixedDigits(value.substr(std::min<std::size_t>(6, value.size())), 2);
    const std::int64_t hour = fixedDigits(value.substr(std::min<std::size_t>(8, value.size())), 2);
    const std::int64_t minute =
        fixedDigits(value.substr(std::min<std::size_t>(10, value.size())), 2);
    const std::int64_t second =
        fixedDigits(value.substr(std::min<std::size_t>(12, value.size())), 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return 0;
    if (value.size() > 14 && value[14] != '.')
        return 0;
    return DaySeconds(year, month - 1, day) + hour * 3600 + minute * 60 + second;
}

// Octal digits, at most those of 07777 and the file type bits; -1 otherwise.
std::int64_t octalMode(std::string_view value) {
    if (value.empty() || value.size() > 7)
        return -1;
    std::int64_t mode = 0;
    for (char c : value) {
        if (c < '0' || c > '7')
            return -1;
        mode = mode * 8 + (c - '0');
    }
    return mode & 07777;
}

} // namespace

std::string unixModeText(char type, std::uint32_t mode) {
    std::string text(10, '-');
    text[0] = type;
    static constexpr char kLetters[] = "rwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400u >> i))
            text[static_cast<std::size_t>(i) + 1] = kLetters[i % 3];
    }
    const auto special = [&](std::size_t at, std::uint32_t bit, char set) {
        if (mode & bit)
            text[at] = text[at] == 'x' ? set : static_cast<char>(set - 'a' + 'A');
    };
    special(3, 04000, 's');
    special(6, 02000, 's');
    special(9, 01000, 't');
    return text;
}

bool parseMlsdLine(std::string_view line, FileDetails& entry) {
    if (line.size() > kMaxListingLineLength)
        return false;
    // "fact=value;fact=value; name": the facts end at the first blank.
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0 || line[blank - 1] != ';' ||
        blank + 1 >= line.size())
        return false;
    std::string_view facts = line.substr(0, blank);
    const std::string_view name = line.substr(blank + 1);
    char type = '-';
    std::int64_t mode = -1;
    std::string_view uid;
    bool ownerSet = false;
    bool current = false;
    bool parent = false;
    while (!facts.empty()) {
        const auto semicolon = facts.find(';');
        const std::string_view fact = facts.substr(0, semicolon);
        facts =
            semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
        const auto equals = fact.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = fact.substr(0, equals);
        const std::string_view value = fact.substr(equals + 1);
        if (equalsIgnoringCase(key, "type")) {
            if (equalsIgnoringCase(value, "dir")) {
                type = 'd';
            } else if (equalsIgnoringCase(value, "cdir")) {
                type = 'd';
                current = true;
            } else if (equalsIgnoringCase(value, "pdir")) {
                type = 'd';
                parent = true;
            } else if (value.size() >= 13 &&
                       equalsIgnoringCase(value.substr(0, 13), "OS.unix=slink")) {
                type = 'l';
                if (value.size() > 14 && value[13] == ':')
                    entry.link_target = value.substr(14);
            } else if (equalsIgnoringCase(value, "OS.unix=symlink")) {
                type = 'l';
            }
        } else if (equalsIgnoringCase(key, "size")) {
            entry.size = sizeNumber(value);
        } else if (equalsIgnoringCase(key, "modify")) {
            entry.modified = mlsdTime(value);
        } else if (equalsIgnoringCase(key, "UNIX.mode")) {
            mode = octalMode(value);
        } else if (equalsIgnoringCase(key, "UNIX.owner")) {
            entry.owner = value;
            ownerSet = true;
        } else if (equalsIgnoringCase(key, "UNIX.uid")) {
            uid = value;
        }
    }
    if (!ownerSet && !uid.empty())
        entry.owner = uid;
    entry.is_directory = type == 'd';
    entry.is_link = type == 'l';
    if (mode >= 0)
        entry.attributes = unixModeText(type, static_cast<std::uint32_t>(mode));
    if (entry.is_directory)
        entry.size = 0;
    if (current)
        entry.name = ".";
    else if (parent)
        entry.name = "..";
    else
        entry.name = name;
    return true;
}

bool isWrappedVmsName(std::string_view line) {
    if (line.empty() || isDispatchedByFirstCharacter(line[0]))
        return false;
    const auto semicolon = line.find(';');
    if (semicolon == std::string_view::npos || semicolon == 0)
        return false;
    return line.find(' ', semicolon) == std::string_view::npos;
}

bool isListableName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos;
}

namespace {

// Cuts the text into lines: a line ends at the first CR or LF after its
// first character. Blanks and control characters before a line are dropped;
// those at its end are kept, for they end a UNIX name ("notes ") as much as
// any other character.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    bool next(std::string_view& line) {
        while (pos_ < text_.size() && isControlOrBlank(text_[pos_]))
            ++pos_;
        if (pos_ >= text_.size())
            return false;
        std::size_t end = pos_ + 1;
        while (end < text_.size() && text_[end] != '\r' && text_[end] != '\n')
            ++end;
        line = text_.substr(pos_, end - pos_);
        pos_ = end;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The lines around the entries that name none: "total 1234", the block
// count a UNIX listing starts with, and the head ("Directory DISK:[DIR]")
// and foot ("Total of 2 files, 5/9 blocks.") of a VMS listing.
bool isFrameLine(std::string_view line) {
    while (!line.empty() && isControlOrBlank(line.back()))
        line.remove_suffix(1);
    if (line.starts_with("Directory ") || line.starts_with("Total of "))
        return true;
    if (!line.starts_with("total ") || line.size() == 6)
        return false;
    return std::all_of(line.begin() + 6, line.end(), isDigit);
}

// What an entry costs in a listing: its map node and the text its strings
// keep outside themselves.
std::size_t entryMemory(const FileDetails& e) {
    // A map node holds the value and, in common libraries, three pointers
    // and a colour.
    constexpr std::size_t kNodeSize = sizeof(Listing::value_type) + 4 * sizeof(void*);
    static const std::size_t kInlineCapacity = std::string().capacity();
    std::size_t bytes = kNodeSize;
    for (const std::string* s : {&e.name, &e.link_target, &e.owner, &e.attributes, &e.comment}) {
        if (s->capacity() > kInlineCapacity)
            bytes += s->capacity() + 1;
    }
    return bytes;
}

} // namespace

std::string leftOutNotice(std::size_t count, std::string_view first) {
    return std::to_string(count) + (count == 1 ? " listing line was" : " listing lines were") +
           " left out, the first: " + std::string(first.substr(0, kMaxLeftOutShown));
}

ListingResult parseFtpListing(std::string_view text, const ListingOptions& options) {
    ListingResult result;
    ListingBuilder builder(result.listing);
    FtpListingParser parser(options.now, options.utc_offset);
    LineReader reader(text);
    bool parentSeen = false;
    std::string joined;
    std::size_t entries = 0;
    std::size_t memory = 0;

    const bool mlsd = options.form == ListingForm::Mlsd;
    const auto leaveOut = [&result](std::string_view line, const char* why) {
        // A line may be megabytes long; the log shows its start.
        if (result.left_out++ == 0) {
            result.first_left_out = line.substr(0, kMaxLeftOutShown);
            result.left_out_why = why;
        }
    };
    std::string_view line;
    while (reader.next(line)) {
        FileDetails entry;
        bool parsed = mlsd ? parseMlsdLine(line, entry) : parser.ParseLine(line, entry);
        if (!parsed && !mlsd && isWrappedVmsName(line)) {
            // The rest of a wrapped VMS entry is on the next line.
            LineReader lookahead = reader;
            std::string_view continuation;
            if (lookahead.next(continuation)) {
                joined.assign(line);
                joined += ' ';
                joined += continuation;
                entry = FileDetails();
                parsed = parser.ParseLine(joined, entry);
                if (parsed)
                    reader = lookahead;
            }
        }
        if (!parsed) {
            if (mlsd || !isFrameLine(line))
                leaveOut(line, kUnreadableLine);
            continue;
        }
        if (entry.name == ".")
            continue;
        const bool parent = entry.name == "..";
        if (parent ? parentSeen : !isListableName(entry.name)) {
            if (!parent)
                leaveOut(line, kNotOneComponent);
            continue;
        }
        ++entries;
        memory += entryMemory(entry);
        if (entries > options.max_entries) {
            result.listing.clear();
            result.error =
                "Listing too large: more than " + std::to_string(options.max_entries) + " entries";
            return result;
        }
        if (memory > options.max_memory) {
            result.listing.clear();
            result.error = "Listing too large: its entries need more than " +
                           std::to_string(options.max_memory / (1024 * 1024)) + " MiB";
            return result;
        }
        if (parent) {
            entry.is_directory = true;
            builder.addParent(std::move(entry));
            parentSeen = true;
            continue;
        }
        if (entry.is_link && options.links_as_directories)
            entry.is_directory = true;
        builder.add(std::move(entry));
    }

    if (!parentSeen && options.current_directory != "/") {
        FileDetails parent;
        parent.name = "..";
        parent.is_directory = true;
        builder.addParent(std::move(parent));
    }
    return result;
}

} // namespace tarn
