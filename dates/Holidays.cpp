/*
 * Recognises holiday names and works out the date of a holiday in a given year. The phrase parser
 * first calls holidayNamed to turn text into a Holiday, chooses the year by its own rules, and
 * then asks holidayIn for the day. Nothing here depends on today's date.
 */
#include "dates/Holidays.h"

#include "dates/Calendar.h"

#include <map>

namespace tarn::phrases {

namespace {

// Weekdays are numbered from Sunday as 1, as in the phrase parser.
constexpr int kMonday = 2;
constexpr int kThursday = 5;

const std::map<QString, Holiday>& holidayNames() {
    static const std::map<QString, Holiday> names = [] {
        std::map<QString, Holiday> m;
        for (const char* christmas : {"CHRISTMAS", "XMAS", "X-MAS", "X-MASS", "XMASS", "X MASS"}) {
            m[christmas] = Holiday::Christmas;
            // Each spelling of Christmas also gets its "EVE" form, so a new spelling in the list
            // covers both days.
            m[QString(christmas) + " EVE"] = Holiday::ChristmasEve;
        }
        m["NEW YEARS"] = m["NEW YEARS DAY"] = Holiday::NewYearsDay;
        m["NEW YEARS EVE"] = m["NEW YEARS EVE DAY"] = Holiday::NewYearsEve;
        m["HALLOWEEN"] = Holiday::Halloween;
        for (const char* name : {"JULY 4TH", "JULY FOURTH", "JULY FORTH", "4TH OF JULY",
                                 "FOURTH OF JULY", "FORTH OF JULY", "INDEPENDENCE DAY"}) {
            m[name] = Holiday::IndependenceDay;
        }
        m["EASTER"] = m["EASTER SUNDAY"] = Holiday::Easter;
        m["GOOD FRIDAY"] = Holiday::GoodFriday;
        m["ASH WEDNESDAY"] = Holiday::AshWednesday;
        m["VETERANS DAY"] = m["VETERAN DAY"] = Holiday::VeteransDay;
        m["MEMORIAL DAY"] = Holiday::MemorialDay;
        m["LABOR DAY"] = Holiday::LaborDay;
        m["COLUMBUS DAY"] = Holiday::ColumbusDay;
        m["THANKSGIVING"] = m["THANKSGIVING DAY"] = Holiday::Thanksgiving;
        for (const char* name :
             {"WASHINGTON'S BIRTHDAY", "WASHINGTONS BIRTHDAY", "WASHINGTON BIRTHDAY",
              "PRESIDENTS DAY", "PRESIDENT'S DAY", "PRESIDENT DAY"}) {
            m[name] = Holiday::PresidentsDay;
        }
        return m;
    }();
    return names;
}

} // namespace

// The match is exact: text must already be in upper case with single blanks and no words around
// the name.
std::optional<Holiday> holidayNamed(const QString& text) {
    const auto& names = holidayNames();
    const auto it = names.find(text);
    if (it == names.end()) {
        return std::nullopt;
    }
    return it->second;
}

QDate holidayIn(Holiday holiday, int year) {
    switch (holiday) {
    case Holiday::Christmas:
        return QDate(year, 12, 25);
    case Holiday::ChristmasEve:
        return QDate(year, 12, 24);
    case Holiday::NewYearsDay:
        return QDate(year, 1, 1);
    case Holiday::NewYearsEve:
        return QDate(year, 12, 31);
    case Holiday::Halloween:
        return QDate(year, 10, 31);
    case Holiday::IndependenceDay:
        return QDate(year, 7, 4);
    case Holiday::Easter:
        return easterSunday(year);
    case Holiday::GoodFriday:
        return easterSunday(year).addDays(-2);
    case Holiday::AshWednesday:
        // With Easter on 31 March 2024, 46 days back is 14 February.
        return easterSunday(year).addDays(-46);
    case Holiday::VeteransDay:
        return QDate(year, 11, 11);
    case Holiday::MemorialDay: {
        // The last Monday in May is the fifth or the fourth. May 2023 has a fifth, the 29th; May
        // 2024 has none, so the fourth, the 27th, is taken.
        const QDate fifth = nthWeekdayOfMonth(5, year, kMonday, 5);
        return fifth.isValid() ? fifth : nthWeekdayOfMonth(5, year, kMonday, 4);
    }
    case Holiday::LaborDay:
        return nthWeekdayOfMonth(9, year, kMonday, 1);
    case Holiday::ColumbusDay:
        return nthWeekdayOfMonth(10, year, kMonday, 2);
    case Holiday::Thanksgiving:
        return nthWeekdayOfMonth(11, year, kThursday, 4);
    case Holiday::PresidentsDay:
        return nthWeekdayOfMonth(2, year, kMonday, 3);
    }
    // Reached only by a value outside the enumerators handled above, and gives an invalid date.
    return {};
}

} // namespace tarn::phrases
